// Which tabs are open and active per view, how a tab finds its owner, and the runner terminals:
// numbered, started, commanded, moved between folders and stopped. Every command to a runner waits
// for its start call, so a command typed before the shell exists is written once it does.
import { errorText, utf8Bytes } from "../bridge/commands";
import {
  HOME_TABS,
  OVERVIEW,
  saveDefinitions,
  without,
  type ActionContext,
  type AppActions,
  type AppData,
  type TabOwner,
} from "./state";

export const RUNNER_PREFIX = "runner:";
export const NO_SESSION = "terminal session is unavailable";

export function ownerKey(owner: TabOwner): string {
  return owner.at === "home" ? HOME_TABS : owner.id;
}

export function viewOwner(s: Pick<AppData, "currentProjectId">): TabOwner {
  return s.currentProjectId === null ? { at: "home" } : { at: "project", id: s.currentProjectId };
}

export function tabOwnerOf(s: AppData, id: string): TabOwner | null {
  if (id.startsWith(RUNNER_PREFIX)) return s.runners[id]?.owner ?? null;
  const service = s.services.find((svc) => svc.id === id);
  if (service) return { at: "project", id: service.project_id };
  const project = s.projects.find((p) => p.actions.some((a) => a.id === id));
  return project ? { at: "project", id: project.id } : null;
}

export function openTabsOfView(s: AppData): string[] {
  return s.openTabs[ownerKey(viewOwner(s))] ?? [];
}

export function activeTabOfView(s: AppData): string {
  const key = ownerKey(viewOwner(s));
  const active = s.activeTab[key];
  if (!active || active === OVERVIEW || !(s.openTabs[key] ?? []).includes(active)) return OVERVIEW;
  return active;
}

export function tabSubject(s: AppData, id: string): { kind: "service" | "action"; name: string; command: string } | null {
  const service = s.services.find((svc) => svc.id === id);
  if (service) return { kind: "service", name: service.name, command: service.command };
  for (const project of s.projects) {
    const action = project.actions.find((a) => a.id === id);
    if (action) return { kind: "action", name: action.name, command: action.command };
  }
  return null;
}

/** The number after "runner:", when there is one. */
export function runnerNumber(id: string): number | null {
  if (!id.startsWith(RUNNER_PREFIX)) return null;
  const rest = id.slice(RUNNER_PREFIX.length);
  return /^\d+$/.test(rest) ? Number(rest) : null;
}

export function tabActions(ctx: ActionContext): Pick<
  AppActions,
  | "openProject"
  | "goHome"
  | "openLogTab"
  | "closeTab"
  | "setActiveTab"
  | "newRunnerTab"
  | "runInRunner"
  | "setRunnerCwd"
  | "syncRunnerCwd"
  | "stopRunner"
  | "setLogQuery"
  | "setLogCurrentSeq"
  | "setLogFindOpen"
> {
  const { store, commands, page } = ctx;
  const get = () => store.getState();
  const showError = (error: unknown) => store.setState({ appError: errorText(error) });

  const switchTo = (projectId: string | null) => {
    if (get().currentProjectId === projectId) return;
    store.setState({ currentProjectId: projectId });
    saveDefinitions(ctx);
  };

  // Waits for the runner's shell, then reads its session for the generation to write to.
  const session = async (runnerId: string) => {
    await page.runnerStarts.get(runnerId);
    const reply = await commands.terminalRead(runnerId, 0);
    if (reply === null) throw NO_SESSION;
    return reply;
  };

  const stopRunner = (runnerId: string) => {
    const started = page.runnerStarts.get(runnerId) ?? Promise.resolve();
    page.runnerStarts.delete(runnerId);
    const stop = () => {
      commands.stopRunner(runnerId).catch((error) => console.warn("stop runner:", error));
    };
    started.then(stop, stop);
  };

  return {
    openProject: (projectId) => switchTo(projectId),
    goHome: () => switchTo(null),

    openLogTab(id) {
      const s = get();
      const owner = tabOwnerOf(s, id);
      if (!owner) return;
      const key = ownerKey(owner);
      const tabs = s.openTabs[key] ?? [];
      store.setState({
        openTabs: tabs.includes(id) ? s.openTabs : { ...s.openTabs, [key]: [...tabs, id] },
        activeTab: { ...s.activeTab, [key]: id },
      });
      switchTo(owner.at === "project" ? owner.id : null);
    },

    closeTab(id) {
      const s0 = get();
      const owner = tabOwnerOf(s0, id) ?? viewOwner(s0);
      const runner = id.startsWith(RUNNER_PREFIX);
      if (runner) stopRunner(id);
      const s = get();
      const key = ownerKey(owner);
      store.setState({
        openTabs: { ...s.openTabs, [key]: (s.openTabs[key] ?? []).filter((t) => t !== id) },
        activeTab: s.activeTab[key] === id ? { ...s.activeTab, [key]: OVERVIEW } : s.activeTab,
        ...(runner
          ? {
              runners: without(s.runners, [id]),
              logs: without(s.logs, [id]),
              actionRuns: without(s.actionRuns, [id]),
            }
          : {}),
      });
    },

    setActiveTab(id) {
      const s = get();
      if (s.currentProjectId === null) return;
      store.setState({ activeTab: { ...s.activeTab, [s.currentProjectId]: id } });
    },

    newRunnerTab(given, folder = "~") {
      const s = get();
      const owner = given ?? viewOwner(s);
      const key = ownerKey(owner);
      const id = `${RUNNER_PREFIX}${page.nextRunner++}`;
      const used = new Set(Object.values(s.runners).filter((r) => ownerKey(r.owner) === key).map((r) => r.n));
      let n = 1;
      while (used.has(n)) n += 1;
      store.setState({
        runners: { ...s.runners, [id]: { id, owner, n, cwd: folder } },
        openTabs: { ...s.openTabs, [key]: [...(s.openTabs[key] ?? []), id] },
        activeTab: { ...s.activeTab, [key]: id },
      });
      const started = commands.startRunner(id, folder, owner.at === "project" ? owner.id : null, n);
      page.runnerStarts.set(id, started);
      started.catch(showError);
      return id;
    },

    async runInRunner(runnerId, text) {
      if (!get().runners[runnerId] || text.trim() === "") return;
      try {
        const reply = await session(runnerId);
        const enter = ctx.windowsBranch ? "\r" : "\n";
        await commands.terminalWrite(runnerId, reply.generation, utf8Bytes(text + enter));
      } catch (error) {
        showError(error);
      }
    },

    async setRunnerCwd(runnerId, folder) {
      if (!get().runners[runnerId] || folder.trim() === "") return;
      try {
        const reply = await session(runnerId);
        await commands.runnerCd(runnerId, reply.generation, folder);
      } catch (error) {
        showError(error);
      }
    },

    syncRunnerCwd(runnerId, folder) {
      const s = get();
      const runner = s.runners[runnerId];
      if (!runner || runner.cwd === folder) return;
      store.setState({ runners: { ...s.runners, [runnerId]: { ...runner, cwd: folder } } });
    },

    stopRunner,

    setLogQuery: (text) => store.setState({ logQuery: text, logCurrentSeq: null }),
    setLogCurrentSeq: (seq) => store.setState({ logCurrentSeq: seq }),
    setLogFindOpen: (open) =>
      store.setState(open ? { logFindOpen: true } : { logFindOpen: false, logQuery: "", logCurrentSeq: null }),
  };
}
