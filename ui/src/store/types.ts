// Records as the back end sends and reads them (snake_case keys, as on the wire).

export interface Readiness {
  mode: string;
  url: string;
}

export interface Service {
  id: string;
  project_id: string;
  name: string;
  path: string;
  command: string;
  readiness: Readiness | null;
}

export interface ProjectAction {
  id: string;
  name: string;
  command: string;
  path: string;
  icon: string;
  confirm: boolean;
  group_id: string;
}

export interface ActionGroup {
  id: string;
  name: string;
}

export interface ProjectLink {
  id: string;
  label: string;
  url: string;
}

export interface Project {
  id: string;
  name: string;
  description: string;
  logo: string | null;
  checks: unknown[];
  actions: ProjectAction[];
  action_groups: ActionGroup[];
  links: ProjectLink[];
  collapsed: string[];
  banner: string;
}

export type FlavourSetting = "system" | "light" | "dark";

export interface DisplaySettings {
  text_scale: number;
  flavour: FlavourSetting;
  language: string;
  project_view: string;
  editor: string;
  check_view?: unknown;
}

export interface UiConfig {
  projects: Project[];
  services: Service[];
  display: DisplaySettings;
  last_project_id: string | null;
}

export interface ConfigSnapshot {
  config: UiConfig;
  store_epoch: string;
  /** Decimal text of an unsigned 64-bit counter. */
  revision: string;
}

export interface SaveRequest {
  config: UiConfig;
  store_epoch: string;
  expected_revision: string;
  ui_write_id: string;
}

export interface SaveReply extends ConfigSnapshot {
  ui_write_id: string;
}

export interface ConfigChanged {
  origin: "ui" | "mcp" | "native";
  ui_write_id: string | null;
  store_epoch: string;
  revision: string;
}

export interface ReadinessState {
  kind: string;
  url?: string;
  slow?: boolean;
  elapsed_ms?: number;
  last_result?: string;
  http_status?: number | null;
}

export interface ServiceFailure {
  kind: "spawn" | "terminal" | "exit" | "signal";
  message: string;
}

export interface PortHolder {
  identity?: string;
  pid?: number;
  pgid?: number;
  name?: string;
  cwd?: string;
  container?: string;
  workdir?: string;
  kind: "native" | "docker" | "docker-infra";
}

export interface PortConflict {
  port: number;
  holders: PortHolder[];
  match_kind?: string;
  default_action?: string;
  issue_revision: number;
  config_matches?: boolean;
}

export interface RecoveryState {
  action: string;
  phase: "pending" | "error" | "start-failed";
  error?: string | null;
}

export type ServiceStatusWord = "idle" | "starting" | "running" | "adopted" | "stopped" | "crashed";

export interface ServiceStatus {
  service_id: string;
  generation: number;
  revision: number;
  process_status: string;
  config_matches?: boolean;
  status: ServiceStatusWord;
  exit_code: number | null;
  readiness?: ReadinessState | null;
  failure: ServiceFailure | null;
  conflict: PortConflict | null;
  recovery: RecoveryState | null;
}

export interface ServicePort {
  host: string;
  port: number;
}

export interface ServiceMetrics {
  cpu: number;
  mem_bytes: number;
}

export interface StyledSpan {
  text: string;
  fg: number | null;
  bg: number | null;
  fg_rgb: [number, number, number] | null;
  bg_rgb: [number, number, number] | null;
  bold: boolean;
  dim: boolean;
  italic: boolean;
  underline: boolean;
  reverse: boolean;
}

export interface LogLine {
  stream: "stdout" | "stderr" | "system";
  text: string;
  spans: StyledSpan[];
  ts: number;
}

export interface ActionRun {
  action_id: string;
  running: boolean;
  exit_code: number | null;
}

export interface RunnerSession {
  id: string;
  project_id: string | null;
  n: number;
  cwd: string;
}

export interface TerminalReadReply {
  generation: number;
  start: number;
  end: number;
  reset: boolean;
  bytes: number[];
  alive: boolean;
  pid: number;
}

export interface UpdateStatus {
  revision: number;
  kind: string;
  [field: string]: unknown;
}

export type McpClient = "codex" | "claude-desktop";

export interface McpStateView {
  supported: boolean;
  enabled: boolean;
  connections: unknown[];
  /** Set when the agent endpoint's storage could not be loaded. */
  error?: string;
}

export interface FinishUpdateRequest {
  attemptId: string;
  mode: "manual" | "defer";
  reason?: string;
}
