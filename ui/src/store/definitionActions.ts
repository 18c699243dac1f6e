// Edits of the project definitions and the start-up load. Every edit changes the store at once and
// is then saved in the background; a failed save never undoes it, it raises the error dialog and
// reloads the saved state.
import { errorText } from "../bridge/commands";
import {
  collapseKey,
  DEFAULT_ACTION_GROUP,
  displayFrom,
  effectiveActionGroups,
  newId,
  projectDefaults,
  readinessProblem,
} from "./definitions";
import { isActive, newerView, numberLines, statusOf, uiStatusOf } from "./runtime";
import {
  advance,
  HOME_TABS,
  OVERVIEW,
  saveDefinitions,
  without,
  type ActionContext,
  type AppActions,
  type AppData,
  type RunnerTab,
  type ServiceUiStatus,
} from "./state";
import { ownerKey, runnerNumber } from "./tabs";
import type { ActionRun, Project, RunnerSession, ServiceMetrics, ServicePort, ServiceStatus } from "./types";

const CAPTURE_DELAY_MS = 700;

type DefinitionActionName =
  | "init"
  | "addProject"
  | "updateProject"
  | "addLink"
  | "updateLink"
  | "removeLink"
  | "addAction"
  | "updateAction"
  | "deleteAction"
  | "addActionGroup"
  | "renameActionGroup"
  | "deleteActionGroup"
  | "moveAction"
  | "pruneEmptyActionGroups"
  | "toggleCollapsed"
  | "deleteProject"
  | "addService"
  | "updateService"
  | "deleteService"
  | "setDisplay"
  | "refreshFrameworks"
  | "showInFinder"
  | "openInEditor"
  | "dismissError"
  | "runAction"
  | "applyActionRun";

async function orEmpty<T>(read: () => Promise<T>, empty: T): Promise<T> {
  try {
    return (await read()) ?? empty;
  } catch {
    return empty;
  }
}

function pick<T>(record: Record<string, T>, keep: (id: string) => boolean): Record<string, T> {
  const out: Record<string, T> = {};
  for (const [id, value] of Object.entries(record)) if (keep(id)) out[id] = value;
  return out;
}

export function definitionActions(ctx: ActionContext): Pick<AppActions, DefinitionActionName> {
  const { store, commands, queue, page } = ctx;
  const get = () => store.getState();
  const save = () => saveDefinitions(ctx);

  // Applies fn to one project; an unknown project changes nothing, and the edit still saves.
  const editProject = (projectId: string, fn: (p: Project) => Project) => {
    store.setState((s) => ({ projects: s.projects.map((p) => (p.id === projectId ? fn(p) : p)) }));
    save();
  };

  const init = async (): Promise<void> => {
    try {
      const first = await commands.loadConfigSnapshot();
      queue.seed(first);
      store.setState({ display: displayFrom(first.config.display) });

      const statuses = await orEmpty(commands.getStatuses, {} as Record<string, ServiceStatus>);
      const ports = await orEmpty(commands.getPorts, {} as Record<string, ServicePort[]>);
      const metrics = await orEmpty(commands.getMetrics, {} as Record<string, ServiceMetrics>);
      const actionRuns = await orEmpty(commands.getActionRuns, {} as Record<string, ActionRun>);
      const cpuHistory = await orEmpty(commands.getCpuHistory, {} as Record<string, number[]>);
      const sessions = await orEmpty(commands.runnerSessions, [] as RunnerSession[]);

      // A reload may have overtaken the first read meanwhile.
      const config = queue.snapshot?.config ?? first.config;
      const projects = config.projects ?? [];
      const services = config.services ?? [];
      const serviceIds = new Set(services.map((s) => s.id));
      const projectIds = new Set(projects.map((p) => p.id));
      const configured = (id: string) => serviceIds.has(id);

      const runners: Record<string, RunnerTab> = {};
      const openTabs: Record<string, string[]> = {};
      for (const session of sessions) {
        if (session.project_id && !projectIds.has(session.project_id)) continue;
        const owner = session.project_id ? { at: "project" as const, id: session.project_id } : { at: "home" as const };
        runners[session.id] = { id: session.id, owner, n: session.n, cwd: session.cwd };
        const key = ownerKey(owner);
        openTabs[key] = [...(openTabs[key] ?? []), session.id];
        page.runnerStarts.set(session.id, Promise.resolve());
        const number = runnerNumber(session.id);
        if (number !== null) page.nextRunner = Math.max(page.nextRunner, number + 1);
      }

      const s = get();
      const fetchedViews = pick(statuses, configured);
      const runtimeViews = pick(s.runtimeViews, configured);
      const overriding: Record<string, ServiceUiStatus> = {};
      for (const [id, view] of Object.entries(fetchedViews)) {
        if (newerView(runtimeViews[id], view)) {
          runtimeViews[id] = view;
          overriding[id] = uiStatusOf(view);
        }
      }
      const fetchedStatuses: Record<string, ServiceUiStatus> = {};
      for (const [id, view] of Object.entries(fetchedViews)) fetchedStatuses[id] = uiStatusOf(view);

      store.setState({
        projects,
        services,
        display: displayFrom(config.display),
        runtimeViews,
        statuses: { ...fetchedStatuses, ...pick(s.statuses, configured), ...overriding },
        ports: { ...pick(ports, configured), ...s.ports },
        metrics: { ...pick(metrics, configured), ...s.metrics },
        actionRuns: { ...actionRuns, ...s.actionRuns },
        runners: { ...runners, ...s.runners },
        openTabs: { ...openTabs, ...s.openTabs },
        cpuHistory: Object.keys(s.cpuHistory).length > 0 ? s.cpuHistory : pick(cpuHistory, (id) => projectIds.has(id)),
        currentProjectId:
          config.last_project_id && projectIds.has(config.last_project_id) ? config.last_project_id : null,
        loaded: true,
        initError: null,
      });
    } catch (error) {
      console.error("failed to load config:", error);
      store.setState({ initError: errorText(error) });
      return;
    }

    void get().refreshFrameworks();

    const loaded = get().services;
    const fetched = await Promise.all(
      loaded.map(async (svc) => [svc.id, await orEmpty(() => commands.getServiceLogs(svc.id), [])] as const),
    );
    const logs = { ...get().logs };
    let changed = false;
    for (const [id, lines] of fetched) {
      if ((logs[id]?.length ?? 0) === 0 && lines.length > 0) {
        logs[id] = numberLines(ctx, lines);
        changed = true;
      }
    }
    if (changed) store.setState({ logs });

    const surface = await orEmpty(commands.siteCaptureSurface, null);
    if (surface === "harbor-api-log") {
      setTimeout(() => get().openLogTab("capture-harbor-api"), CAPTURE_DELAY_MS);
    } else if (surface === "ledger-action") {
      const project = get().projects.find((p) => p.id === "capture-ledger");
      const action = project?.actions.find((a) => a.name === "Run sample import");
      if (action) setTimeout(() => void get().runAction(action), CAPTURE_DELAY_MS);
    }
  };

  return {
    init,

    addProject(fields) {
      const id = newId();
      const project = { id, ...projectDefaults(), ...fields } as Project;
      store.setState((s) => ({ projects: [...s.projects, project], currentProjectId: id }));
      save();
      return id;
    },

    updateProject: (projectId, fields) => editProject(projectId, (p) => ({ ...p, ...fields })),

    addLink: (projectId, link) =>
      editProject(projectId, (p) => ({ ...p, links: [...p.links, { ...link, id: newId() }] })),
    updateLink: (projectId, link) =>
      editProject(projectId, (p) => ({ ...p, links: p.links.map((l) => (l.id === link.id ? link : l)) })),
    removeLink: (projectId, linkId) =>
      editProject(projectId, (p) => ({ ...p, links: p.links.filter((l) => l.id !== linkId) })),

    addAction: (projectId, action) =>
      editProject(projectId, (p) => ({ ...p, actions: [...p.actions, { ...action, id: newId() }] })),
    updateAction: (projectId, action) =>
      editProject(projectId, (p) => ({ ...p, actions: p.actions.map((a) => (a.id === action.id ? action : a)) })),

    deleteAction(projectId, actionId) {
      store.setState((s) => ({
        projects: s.projects.map((p) =>
          p.id === projectId ? { ...p, actions: p.actions.filter((a) => a.id !== actionId) } : p,
        ),
        logs: without(s.logs, [actionId]),
        actionRuns: without(s.actionRuns, [actionId]),
        openTabs: s.openTabs[projectId]
          ? { ...s.openTabs, [projectId]: s.openTabs[projectId].filter((t) => t !== actionId) }
          : s.openTabs,
        activeTab: s.activeTab[projectId] === actionId ? { ...s.activeTab, [projectId]: OVERVIEW } : s.activeTab,
      }));
      save();
    },

    addActionGroup(projectId, name) {
      const id = newId();
      editProject(projectId, (p) => ({ ...p, action_groups: [...effectiveActionGroups(p), { id, name }] }));
      return id;
    },

    renameActionGroup: (projectId, groupId, name) =>
      editProject(projectId, (p) => ({
        ...p,
        action_groups: effectiveActionGroups(p).map((g) => (g.id === groupId ? { ...g, name } : g)),
      })),

    deleteActionGroup(projectId, groupId) {
      if (groupId === DEFAULT_ACTION_GROUP.id) {
        console.warn("deleteActionGroup: the default group cannot be deleted");
        return;
      }
      editProject(projectId, (p) => ({
        ...p,
        action_groups: effectiveActionGroups(p).filter((g) => g.id !== groupId),
      }));
    },

    moveAction: (projectId, actionId, groupId) =>
      editProject(projectId, (p) => ({
        ...p,
        actions: p.actions.map((a) => (a.id === actionId ? { ...a, group_id: groupId } : a)),
      })),

    pruneEmptyActionGroups(projectId) {
      editProject(projectId, (p) => {
        const named = new Set(p.actions.map((a) => a.group_id));
        const groups = effectiveActionGroups(p);
        const kept = groups.filter((g) => g.id === DEFAULT_ACTION_GROUP.id || named.has(g.id));
        if (kept.length === groups.length) return p;
        const gone = new Set(groups.filter((g) => !kept.includes(g)).map((g) => collapseKey(g.id)));
        return { ...p, action_groups: kept, collapsed: p.collapsed.filter((k) => !gone.has(k)) };
      });
    },

    toggleCollapsed: (projectId, key) =>
      editProject(projectId, (p) => ({
        ...p,
        collapsed: p.collapsed.includes(key) ? p.collapsed.filter((k) => k !== key) : [...p.collapsed, key],
      })),

    deleteProject(projectId) {
      const s0 = get();
      for (const runner of Object.values(s0.runners)) {
        if (runner.owner.at === "project" && runner.owner.id === projectId) s0.stopRunner(runner.id);
      }
      const serviceIds = s0.services.filter((svc) => svc.project_id === projectId).map((svc) => svc.id);
      commands.stopProject(projectId, serviceIds).catch((error) => console.warn("stop project:", error));
      for (const id of serviceIds) {
        commands.removeServiceState(id).catch((error) => console.warn("remove service state:", error));
      }
      const project = s0.projects.find((p) => p.id === projectId);
      const actionIds = project ? project.actions.map((a) => a.id) : [];
      store.setState((s) => {
        const runnerIds = Object.values(s.runners)
          .filter((r) => r.owner.at === "project" && r.owner.id === projectId)
          .map((r) => r.id);
        return {
          projects: s.projects.filter((p) => p.id !== projectId),
          services: s.services.filter((svc) => svc.project_id !== projectId),
          statuses: without(s.statuses, serviceIds),
          ports: without(s.ports, serviceIds),
          metrics: without(s.metrics, serviceIds),
          // Dropped as a single deletion drops them: a stale pending view would block restarts for good.
          runtimeViews: without(s.runtimeViews, serviceIds),
          serviceErrors: without(s.serviceErrors, serviceIds),
          servicePending: without(s.servicePending, serviceIds),
          logs: without(s.logs, [...serviceIds, ...actionIds, ...runnerIds]),
          actionRuns: without(s.actionRuns, actionIds),
          openTabs: without(s.openTabs, [projectId]),
          activeTab: without(s.activeTab, [projectId]),
          runners: without(s.runners, runnerIds),
          cpuHistory: without(s.cpuHistory, [projectId]),
          currentProjectId: s.currentProjectId === projectId ? null : s.currentProjectId,
        };
      });
      save();
    },

    addService(fields) {
      const problem = readinessProblem(fields.readiness);
      if (problem) {
        store.setState({ appError: problem });
        return;
      }
      const service = { ...fields, readiness: fields.readiness ?? null, id: newId() };
      store.setState((s) => ({ services: [...s.services, service] }));
      void get().refreshFrameworks();
      save();
    },

    updateService(service) {
      const problem = readinessProblem(service.readiness);
      if (problem) {
        store.setState({ appError: problem });
        return false;
      }
      if (isActive(statusOf(get().statuses, service.id))) return false;
      store.setState((s) => ({ services: s.services.map((svc) => (svc.id === service.id ? service : svc)) }));
      void get().refreshFrameworks();
      save();
      return true;
    },

    deleteService(serviceId) {
      advance(page.serviceTokens, serviceId);
      commands.stopService(serviceId).catch((error) => console.warn("stop service:", error));
      commands.removeServiceState(serviceId).catch((error) => console.warn("remove service state:", error));
      store.setState((s) => {
        const service = s.services.find((svc) => svc.id === serviceId);
        const projectId = service?.project_id;
        const known = projectId !== undefined && s.projects.some((p) => p.id === projectId);
        const ids = [serviceId];
        return {
          services: s.services.filter((svc) => svc.id !== serviceId),
          statuses: without(s.statuses, ids),
          ports: without(s.ports, ids),
          metrics: without(s.metrics, ids),
          logs: without(s.logs, ids),
          runtimeViews: without(s.runtimeViews, ids),
          serviceErrors: without(s.serviceErrors, ids),
          servicePending: without(s.servicePending, ids),
          ...(known && s.openTabs[projectId]
            ? { openTabs: { ...s.openTabs, [projectId]: s.openTabs[projectId].filter((t) => t !== serviceId) } }
            : {}),
          ...(known && s.activeTab[projectId] === serviceId
            ? { activeTab: { ...s.activeTab, [projectId]: OVERVIEW } }
            : {}),
        };
      });
      save();
    },

    setDisplay(partial) {
      store.setState((s) => ({ display: { ...s.display, ...partial } }));
      save();
    },

    async refreshFrameworks() {
      const paths = [...new Set(get().services.map((svc) => svc.path).filter((p) => p))];
      if (paths.length === 0) {
        store.setState({ frameworks: {} });
        return;
      }
      try {
        const frameworks = await commands.detectFrameworks(paths);
        store.setState({ frameworks });
      } catch {
        // Keep the old map: badges stay as they were.
      }
    },

    async showInFinder(path) {
      try {
        await commands.showInFinder(path);
      } catch (error) {
        store.setState({ appError: errorText(error) });
      }
    },

    async openInEditor(path) {
      try {
        await commands.openInEditor(path, get().display.editor);
      } catch (error) {
        store.setState({ appError: errorText(error) });
      }
    },

    dismissError: () => store.setState({ appError: null, retainedDraft: null }),

    async runAction(action) {
      get().openLogTab(action.id);
      try {
        await commands.runAction(action);
      } catch (error) {
        console.warn("run action:", error);
      }
    },

    applyActionRun: (run) => store.setState((s) => ({ actionRuns: { ...s.actionRuns, [run.action_id]: run } })),
  };
}

/** Used by the reload after a foreign change: only the definitions change, nothing is saved. */
export function snapshotState(s: AppData, config: { projects: Project[]; services: AppData["services"]; display: AppData["display"] }): Partial<AppData> {
  const projects = config.projects ?? [];
  const ids = new Set(projects.map((p) => p.id));
  return {
    projects,
    services: config.services ?? [],
    display: displayFrom(config.display),
    currentProjectId: s.currentProjectId !== null && ids.has(s.currentProjectId) ? s.currentProjectId : null,
    openTabs: pick(s.openTabs, (key) => key === HOME_TABS || ids.has(key)),
  };
}
