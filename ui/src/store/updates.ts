// The store's side of update statuses: the newest accepted status, read at start and fed by
// "update-state" events, and the user's requests to check, download and restart. A status is kept
// only when it is newer than the held one, so a slow read never overwrites a newer event.
import type { ActionContext, AppActions, AppData } from "./state";
import type { UpdateStatus } from "./types";

// The kinds in which the program is finishing an update.
export const FINISHING = new Set(["installing", "restarting"]);

export function acceptsUpdate(s: Pick<AppData, "updateSeeded" | "update">, status: UpdateStatus): boolean {
  return !s.updateSeeded || status.revision > s.update.revision;
}

export function canStartDownload(status: UpdateStatus): boolean {
  return status.kind === "available" || (status.kind === "error" && status.retry === "download");
}

type UpdateActionNames =
  | "hydrateUpdater"
  | "applyUpdateState"
  | "checkForUpdate"
  | "installUpdate"
  | "restartForUpdate";

export function updateActions(ctx: ActionContext): Pick<AppActions, UpdateActionNames> {
  const { store, commands, page } = ctx;
  const act = () => store.getState();
  const commandFailed = () => {
    store.setState({ updateCommandError: true });
    return act().hydrateUpdater();
  };

  return {
    async hydrateUpdater() {
      const [status, version] = await Promise.allSettled([commands.updateState(), commands.appVersion()]);
      if (status.status === "fulfilled" && acceptsUpdate(store.getState(), status.value)) {
        store.setState({
          update: status.value,
          updateSeeded: true,
          updateFinishing: FINISHING.has(status.value.kind),
        });
        page.finisher.snapshot(status.value);
      }
      if (version.status === "fulfilled") store.setState({ appVersion: version.value });
    },

    applyUpdateState(status) {
      if (!acceptsUpdate(store.getState(), status)) return;
      if (status.kind !== "available") page.installRequested = false;
      store.setState({
        update: status,
        updateSeeded: true,
        updateCommandError: false,
        updateFinishing: FINISHING.has(status.kind),
      });
      page.finisher.event(status);
    },

    async checkForUpdate() {
      try {
        await commands.checkForUpdate();
      } catch {
        await commandFailed();
      }
    },

    async installUpdate() {
      if (!canStartDownload(act().update) || page.installRequested) return;
      page.installRequested = true;
      page.finisher.begin();
      try {
        await commands.installUpdate();
      } catch {
        page.installRequested = false;
        page.finisher.failedStart();
        await commandFailed();
      }
    },

    restartForUpdate() {
      return page.finisher.manual(act().update);
    },
  };
}
