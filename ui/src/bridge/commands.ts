// One method per back-end command the views use. Every command failure is counted once as an IPC
// failure and then passed on unchanged, as the same text or record.
import type { Shell } from "../shell/shell";
import type { DiagnosticsApi } from "./diagnostics";
import type {
  ActionRun,
  ConfigSnapshot,
  FinishUpdateRequest,
  LogLine,
  ProjectAction,
  RunnerSession,
  SaveReply,
  SaveRequest,
  Service,
  ServiceMetrics,
  ServicePort,
  ServiceStatus,
  TerminalReadReply,
  UiConfig,
  UpdateStatus,
} from "../store/types";

export const IMAGE_FILTER = { name: "Image", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] };

export function createCommandApi(shell: Shell, diagnostics: DiagnosticsApi) {
  const callCommand = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    try {
      return await shell.invoke<T>(cmd, args);
    } catch (error) {
      void diagnostics.emit({
        event: "frontend.error",
        facts: { category: "ipc_failure", frames: ["ipc_boundary"] },
      });
      throw error;
    }
  };

  const pick = async (args: Record<string, unknown>): Promise<string | null> => {
    const chosen = await shell.invoke("plugin:dialog|open", args);
    return typeof chosen === "string" ? chosen : null;
  };

  return {
    loadConfig: () => callCommand<UiConfig>("load_config"),
    loadConfigSnapshot: () => callCommand<ConfigSnapshot>("load_config_snapshot"),
    saveConfig: (request: SaveRequest) =>
      callCommand<SaveReply>("save_config_snapshot", {
        config: request.config,
        storeEpoch: request.store_epoch,
        expectedRevision: request.expected_revision,
        uiWriteId: request.ui_write_id,
      }),
    siteCaptureSurface: () => callCommand<string | null>("site_capture_surface"),
    storeProjectLogo: (projectId: string, sourcePath: string) =>
      callCommand<string>("store_project_logo", { projectId, sourcePath }),
    readProjectLogo: (fileName: string) => callCommand<string | null>("read_project_logo", { fileName }),
    detectCommand: (path: string) => callCommand<unknown>("detect_command", { path }),
    detectFrameworks: (paths: string[]) => callCommand<Record<string, string>>("detect_frameworks", { paths }),
    scanServices: (path: string) => callCommand<unknown[]>("scan_services", { path }),
    startService: (service: Service) => callCommand<null>("start_service", { service }),
    stopService: (serviceId: string) => callCommand<null>("stop_service", { serviceId }),
    restartService: (service: Service) => callCommand<null>("restart_service", { service }),
    restartServices: (services: Service[]) => callCommand<null>("restart_services", { services }),
    dismissServiceCrash: (serviceId: string, generation: number, revision: number) =>
      callCommand<ServiceStatus>("dismiss_service_crash", { serviceId, generation, revision }),
    recoverService: (serviceId: string, generation: number, issueRevision: number | null, action: string) =>
      callCommand<null>("recover_service", { serviceId, generation, issueRevision, action }),
    recoverySaveFailed: (serviceId: string, generation: number, action: string) =>
      callCommand<null>("recovery_save_failed", { serviceId, generation, action }),
    startProject: (projectId: string, services: Service[]) =>
      callCommand<null>("start_project", { projectId, services }),
    stopProject: (projectId: string, serviceIds: string[]) =>
      callCommand<null>("stop_project", { projectId, serviceIds }),
    getStatuses: () => callCommand<Record<string, ServiceStatus>>("get_statuses"),
    getPorts: () => callCommand<Record<string, ServicePort[]>>("get_ports"),
    getMetrics: () => callCommand<Record<string, ServiceMetrics>>("get_metrics"),
    getCpuHistory: () => callCommand<Record<string, number[]>>("get_cpu_history"),
    showInFinder: (path: string) => callCommand<null>("show_in_finder", { path }),
    openInEditor: (path: string, editor: string) => callCommand<null>("open_in_editor", { path, editor }),
    installedEditors: () => callCommand<unknown[]>("installed_editors"),
    runAction: (action: ProjectAction) => callCommand<null>("run_action", { action }),
    stopAction: (actionId: string) => callCommand<null>("stop_action", { actionId }),
    folderExists: (path: string) => callCommand<boolean>("folder_exists", { path }),
    readFolder: (path: string) => callCommand<unknown[]>("read_folder", { path }),
    searchFolders: (root: string, query: string) => callCommand<unknown>("search_folders", { root, query }),
    getActionRuns: () => callCommand<Record<string, ActionRun>>("get_action_runs"),
    getServiceLogs: (serviceId: string) => callCommand<LogLine[]>("get_service_logs", { serviceId }),
    terminalRead: (id: string, after: number) =>
      callCommand<TerminalReadReply | null>("terminal_read", { id, after }),
    terminalWrite: (id: string, generation: number, bytes: number[]) =>
      callCommand<null>("terminal_write", { id, generation, bytes }),
    terminalResize: (id: string, generation: number, cols: number, rows: number) =>
      callCommand<null>("terminal_resize", { id, generation, cols, rows }),
    startRunner: (id: string, path: string, projectId: string | null, n: number) =>
      callCommand<null>("start_runner", { id, path, projectId, n }),
    runnerSessions: () => callCommand<RunnerSession[]>("runner_sessions"),
    stopRunner: (id: string) => callCommand<null>("stop_runner", { id }),
    runnerCwd: (id: string) => callCommand<string>("runner_cwd", { id }),
    runnerCd: (id: string, generation: number, path: string) =>
      callCommand<null>("runner_cd", { id, generation, path }),
    clearServiceLogs: (serviceId: string) => callCommand<null>("clear_service_logs", { serviceId }),
    removeServiceState: (serviceId: string) => callCommand<null>("remove_service_state", { serviceId }),
    updateState: () => callCommand<UpdateStatus>("update_state"),
    checkForUpdate: () => callCommand<null>("check_for_update"),
    installUpdate: () => callCommand<null>("install_update"),
    finishUpdate: (request: FinishUpdateRequest) => callCommand<null>("finish_update", { ...request }),
    restartForUpdate: () => callCommand<null>("restart_for_update"),

    // The native pickers and the version come from the shell itself and are not IPC failures.
    pickDirectory: (start?: string) =>
      pick(start ? { directory: true, multiple: false, defaultPath: start } : { directory: true, multiple: false }),
    pickImage: () => pick({ directory: false, multiple: false, filters: [IMAGE_FILTER] }),
    appVersion: () => shell.invoke<string>("plugin:app|version"),
  };
}

export type CommandApi = ReturnType<typeof createCommandApi>;

/** UTF-8 bytes of a text, as `terminal_write` takes them. */
export function utf8Bytes(text: string): number[] {
  return Array.from(new TextEncoder().encode(text));
}

/** The text of a rejection value: a command's text, an Error's message, a record's message. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}
