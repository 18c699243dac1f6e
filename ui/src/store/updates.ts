// The store's side of update statuses: the newest accepted status, read at start and fed by
// "update-state" events. A status is kept only when it is newer than the held one, so a slow read
// never overwrites a newer event.
import type { ActionContext, AppActions, AppData } from "./state";
import type { UpdateStatus } from "./types";

const FINISHING = new Set(["installing", "restarting"]);

export function acceptsUpdate(s: Pick<AppData, "updateSeeded" | "update">, status: UpdateStatus): boolean {
  return !s.updateSeeded || status.revision > s.update.revision;
}

export function updateActions(ctx: ActionContext): Pick<AppActions, "hydrateUpdater" | "applyUpdateState"> {
  const { store, commands, page } = ctx;
  return {
    async hydrateUpdater() {
      const [status, version] = await Promise.allSettled([commands.updateState(), commands.appVersion()]);
      if (status.status === "fulfilled" && acceptsUpdate(store.getState(), status.value)) {
        store.setState({
          update: status.value,
          updateSeeded: true,
          updateFinishing: FINISHING.has(status.value.kind),
        });
        page.updateListener?.snapshot(status.value);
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
      page.updateListener?.event(status);
    },
  };
}
