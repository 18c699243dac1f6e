// The state the views read, the actions that change it, and the page-wide values the actions share.
import type { CommandApi } from "../bridge/commands";
import { UpdateFinisher } from "../update/finisher";
import type { Store } from "./createStore";
import { DISPLAY_DEFAULTS } from "./definitions";
import type { ConfigSaveQueue } from "./saveQueue";
import type {
  ActionRun,
  DisplaySettings,
  LogLine,
  Project,
  ProjectAction,
  ProjectLink,
  Service,
  ServiceMetrics,
  ServicePort,
  ServiceStatus,
  UpdateStatus,
} from "./types";

export type ServiceUiStatus =
  | { state: "crashed"; exitCode: number | null }
  | { state: "starting"; ownership?: "adopted" }
  | { state: "running"; ownership: "spawned" | "adopted" }
  | { state: "stopped"; everStarted: boolean };

export interface UiLogLine extends LogLine {
  seq: number;
}

export type TabOwner = { at: "home" } | { at: "project"; id: string };

export interface RunnerTab {
  id: string;
  owner: TabOwner;
  n: number;
  cwd: string;
}

export interface ServiceError {
  generation: number;
  message: string;
}

export interface AppData {
  projects: Project[];
  services: Service[];
  frameworks: Record<string, string>;
  statuses: Record<string, ServiceUiStatus>;
  runtimeViews: Record<string, ServiceStatus>;
  ports: Record<string, ServicePort[]>;
  metrics: Record<string, ServiceMetrics>;
  logs: Record<string, UiLogLine[]>;
  cpuHistory: Record<string, number[]>;
  serviceErrors: Record<string, ServiceError>;
  servicePending: Record<string, boolean>;
  projectErrors: Record<string, string>;
  projectPending: Record<string, boolean>;
  display: DisplaySettings;
  logQuery: string;
  logCurrentSeq: number | null;
  logFindOpen: boolean;
  actionRuns: Record<string, ActionRun>;
  appError: string | null;
  /** The project names of the draft the save queue retained when it showed `error`. */
  retainedDraft: { error: string; projects: string[] } | null;
  currentProjectId: string | null;
  openTabs: Record<string, string[]>;
  activeTab: Record<string, string>;
  runners: Record<string, RunnerTab>;
  update: UpdateStatus;
  updateFinishing: boolean;
  updateCommandError: boolean;
  updateSeeded: boolean;
  appVersion: string | null;
  loaded: boolean;
  initError: string | null;
  crashAcknowledgement: { serviceId: string; generation: number } | null;
}

export interface AppActions {
  // Definitions
  init(): Promise<void>;
  addProject(fields: Partial<Project> & { name: string }): string;
  updateProject(projectId: string, fields: Partial<Project>): void;
  addLink(projectId: string, link: Omit<ProjectLink, "id">): void;
  updateLink(projectId: string, link: ProjectLink): void;
  removeLink(projectId: string, linkId: string): void;
  addAction(projectId: string, action: Omit<ProjectAction, "id">): void;
  updateAction(projectId: string, action: ProjectAction): void;
  deleteAction(projectId: string, actionId: string): void;
  addActionGroup(projectId: string, name: string): string;
  renameActionGroup(projectId: string, groupId: string, name: string): void;
  deleteActionGroup(projectId: string, groupId: string): void;
  moveAction(projectId: string, actionId: string, groupId: string): void;
  pruneEmptyActionGroups(projectId: string): void;
  toggleCollapsed(projectId: string, key: string): void;
  deleteProject(projectId: string): void;
  addService(fields: Omit<Service, "id" | "readiness"> & { readiness?: Service["readiness"] }): void;
  updateService(service: Service): boolean;
  deleteService(serviceId: string): void;
  setDisplay(partial: Partial<DisplaySettings>): void;
  refreshFrameworks(): Promise<void>;
  showInFinder(path: string): Promise<void>;
  openInEditor(path: string): Promise<void>;
  dismissError(): void;
  runAction(action: ProjectAction): Promise<void>;
  applyActionRun(run: ActionRun): void;
  // Runtime
  applyRuntimeView(view: ServiceStatus): void;
  applyPorts(ports: Record<string, ServicePort[]>): void;
  applyMetrics(metrics: Record<string, ServiceMetrics | null>): void;
  applyCpuHistory(history: Record<string, number[]>): void;
  appendLogs(id: string, lines: LogLine[]): void;
  setStatus(serviceId: string, status: ServiceUiStatus): void;
  startService(serviceId: string): Promise<void>;
  stopService(serviceId: string): Promise<void>;
  restartService(serviceId: string): Promise<void>;
  restartServices(serviceIds: string[]): void;
  recoverService(serviceId: string, action: string): Promise<void>;
  dismissServiceCrash(serviceId: string): Promise<void>;
  startProject(projectId: string): Promise<void>;
  stopProject(projectId: string): Promise<void>;
  clearLogs(id: string): void;
  // Tabs and runners
  openProject(projectId: string): void;
  goHome(): void;
  openLogTab(id: string): void;
  closeTab(id: string): void;
  setActiveTab(id: string): void;
  newRunnerTab(owner?: TabOwner, folder?: string): string;
  runInRunner(runnerId: string, text: string): Promise<void>;
  setRunnerCwd(runnerId: string, folder: string): Promise<void>;
  syncRunnerCwd(runnerId: string, folder: string): void;
  stopRunner(runnerId: string): void;
  setLogQuery(text: string): void;
  setLogCurrentSeq(seq: number | null): void;
  setLogFindOpen(open: boolean): void;
  // Updates
  hydrateUpdater(): Promise<void>;
  applyUpdateState(status: UpdateStatus): void;
  checkForUpdate(): Promise<void>;
  installUpdate(): Promise<void>;
  restartForUpdate(): Promise<void>;
}

export type AppState = AppData & AppActions;
export type AppStore = Store<AppState>;

/** Page-wide values the actions share; one set per page, never module globals. */
export interface PageState {
  serviceTokens: Map<string, number>;
  projectTokens: Map<string, number>;
  nextRunner: number;
  runnerStarts: Map<string, Promise<unknown>>;
  nextSeq: number;
  /** Set when the user starts a download; further download requests are ignored meanwhile. */
  installRequested: boolean;
  finisher: UpdateFinisher;
}

export interface ActionContext {
  store: AppStore;
  commands: CommandApi;
  queue: ConfigSaveQueue;
  page: PageState;
  /** Linux runs the Windows branch of every platform-keyed behaviour (Ctrl, "\r", window controls). */
  windowsBranch: boolean;
}

export const LOG_LIMIT = 2000;
export const HOME_TABS = "home:tabs";
export const OVERVIEW = "overview";

export function initialData(): AppData {
  return {
    projects: [],
    services: [],
    frameworks: {},
    statuses: {},
    runtimeViews: {},
    ports: {},
    metrics: {},
    logs: {},
    cpuHistory: {},
    serviceErrors: {},
    servicePending: {},
    projectErrors: {},
    projectPending: {},
    display: { ...DISPLAY_DEFAULTS },
    logQuery: "",
    logCurrentSeq: null,
    logFindOpen: false,
    actionRuns: {},
    appError: null,
    retainedDraft: null,
    currentProjectId: null,
    openTabs: {},
    activeTab: {},
    runners: {},
    update: { kind: "idle", revision: 0 },
    updateFinishing: false,
    updateCommandError: false,
    updateSeeded: false,
    appVersion: null,
    loaded: false,
    initError: null,
    crashAcknowledgement: null,
  };
}

export function newPageState(): PageState {
  return {
    serviceTokens: new Map(),
    projectTokens: new Map(),
    nextRunner: 0,
    runnerStarts: new Map(),
    nextSeq: 0,
    installRequested: false,
    finisher: new UpdateFinisher(),
  };
}

/** A copy of the record without the given keys (the same object when none is present). */
export function without<T>(record: Record<string, T>, keys: Iterable<string>): Record<string, T> {
  let copy: Record<string, T> | null = null;
  for (const key of keys) {
    if (!(key in record)) continue;
    copy ??= { ...record };
    delete copy[key];
  }
  return copy ?? record;
}

/** Hands the definitions to the save queue; nothing is saved before the first load. */
export function saveDefinitions(ctx: ActionContext): void {
  const s = ctx.store.getState();
  if (!s.loaded) return;
  ctx.queue.enqueue({
    projects: s.projects,
    services: s.services,
    display: s.display,
    last_project_id: s.currentProjectId,
  });
}

export function advance(tokens: Map<string, number>, id: string): number {
  const next = (tokens.get(id) ?? 0) + 1;
  tokens.set(id, next);
  return next;
}

export function tokenOf(tokens: Map<string, number>, id: string): number {
  return tokens.get(id) ?? 0;
}
