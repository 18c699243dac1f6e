// Diagnostics calls never throw: each resolves to an outcome, so reporting a failure can never
// fail, throw, or cause a further report.
import type { Shell } from "../shell/shell";

export const DIAGNOSTICS_CODES = [
  "disabled",
  "degraded",
  "unavailable_scope",
  "unavailable_range",
  "invalid_selection",
  "snapshot_exists",
  "too_large",
] as const;

export type DiagnosticsCode = (typeof DIAGNOSTICS_CODES)[number];

export type DiagnosticsOutcome<T = unknown> = { kind: "success"; value: T } | { kind: DiagnosticsCode };

export type FrontendEvent =
  | { event: "frontend.error"; facts: { category: "unhandled_exception" | "unhandled_rejection" } }
  | { event: "frontend.error"; facts: { category: "render"; frames: ["app_root"] } }
  | { event: "frontend.error"; facts: { category: "ipc_failure"; frames: ["ipc_boundary"] } }
  | { event: "app.ui_ready" };

export interface DiagnosticsApi {
  status(): Promise<DiagnosticsOutcome>;
  setEnabled(enabled: boolean): Promise<DiagnosticsOutcome>;
  clear(): Promise<DiagnosticsOutcome>;
  scopes(): Promise<DiagnosticsOutcome>;
  prepareSnapshot(selection: unknown): Promise<DiagnosticsOutcome>;
  readSnapshot(id: string): Promise<DiagnosticsOutcome>;
  discardSnapshot(id: string): Promise<DiagnosticsOutcome>;
  emit(event: FrontendEvent): Promise<DiagnosticsOutcome>;
}

function codeOf(error: unknown): DiagnosticsCode {
  return typeof error === "string" && (DIAGNOSTICS_CODES as readonly string[]).includes(error)
    ? (error as DiagnosticsCode)
    : "degraded";
}

export function createDiagnosticsApi(shell: Shell): DiagnosticsApi {
  const callDiagnostics = async (cmd: string, args: Record<string, unknown> = {}): Promise<DiagnosticsOutcome> => {
    try {
      const value = await shell.invoke(cmd, args);
      return { kind: "success", value };
    } catch (error) {
      return { kind: codeOf(error) };
    }
  };
  return {
    status: () => callDiagnostics("diagnostics_status"),
    setEnabled: (enabled) => callDiagnostics("diagnostics_set_enabled", { enabled }),
    clear: () => callDiagnostics("diagnostics_clear"),
    scopes: () => callDiagnostics("diagnostics_scopes"),
    prepareSnapshot: (selection) => callDiagnostics("diagnostics_prepare_snapshot", { selection }),
    readSnapshot: (id) => callDiagnostics("diagnostics_read_snapshot", { id }),
    discardSnapshot: (id) => callDiagnostics("diagnostics_discard_snapshot", { id }),
    emit: (event) => callDiagnostics("diagnostics_frontend_event", { input: JSON.stringify(event) }),
  };
}
