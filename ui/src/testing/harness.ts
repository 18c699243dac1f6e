// Builds the page's objects on a fake shell with a fake configuration file behind it, the way the
// back end answers: a save names the epoch and revision it builds on, a commit emits
// "config-changed" before the reply, and a stale save is refused with "state-changed".
import { createApp, type App } from "../app";
import { startEventSubscriptions } from "../bridge/events";
import type { Project, SaveRequest, Service, ServiceStatus, UiConfig } from "../store/types";
import { DISPLAY_DEFAULTS, projectDefaults } from "../store/definitions";
import { FakeShell } from "./fakeShell";

export function project(id: string, name = id, extra: Partial<Project> = {}): Project {
  return { id, name, ...projectDefaults(), ...extra };
}

export function service(id: string, projectId: string, extra: Partial<Service> = {}): Service {
  return { id, project_id: projectId, name: id, path: `/work/${id}`, command: "npm run dev", readiness: null, ...extra };
}

export function config(projects: Project[] = [], services: Service[] = [], extra: Partial<UiConfig> = {}): UiConfig {
  return { projects, services, display: { ...DISPLAY_DEFAULTS }, last_project_id: null, ...extra };
}

export class FakeConfigFile {
  epoch = "4c1e6a2e-1111-4aaa-8bbb-000000000001";
  revision = 5n;
  /** Rejection values for the next saves, in order. */
  failures: unknown[] = [];
  readonly saves: SaveRequest[] = [];

  constructor(
    private readonly shell: FakeShell,
    public config: UiConfig,
  ) {
    shell.handle("load_config_snapshot", () => this.snapshot());
    shell.handle("save_config_snapshot", (args) => this.save(args));
  }

  snapshot() {
    return { config: structuredClone(this.config), store_epoch: this.epoch, revision: String(this.revision) };
  }

  private save(args: Record<string, unknown>) {
    const request: SaveRequest = {
      config: args.config as UiConfig,
      store_epoch: args.storeEpoch as string,
      expected_revision: args.expectedRevision as string,
      ui_write_id: args.uiWriteId as string,
    };
    this.saves.push(request);
    if (this.failures.length > 0) throw this.failures.shift();
    if (request.store_epoch !== this.epoch || request.expected_revision !== String(this.revision)) {
      throw "state-changed";
    }
    this.commit(request.config, "ui", request.ui_write_id);
    return { ...this.snapshot(), ui_write_id: request.ui_write_id };
  }

  commit(next: UiConfig, origin: "ui" | "mcp" | "native", uiWriteId: string | null = null): void {
    this.revision += 1n;
    this.config = structuredClone(next);
    this.shell.emit("config-changed", {
      origin,
      ui_write_id: uiWriteId,
      store_epoch: this.epoch,
      revision: String(this.revision),
    });
  }

  names(): string[] {
    return this.config.projects.map((p) => p.name);
  }
}

/** The back end's answers to the start-up reads when nothing runs. */
export function quietBackEnd(shell: FakeShell): void {
  shell
    .handle("get_statuses", () => ({}))
    .handle("get_ports", () => ({}))
    .handle("get_metrics", () => ({}))
    .handle("get_action_runs", () => ({}))
    .handle("get_cpu_history", () => ({}))
    .handle("runner_sessions", () => [])
    .handle("get_service_logs", () => [])
    .handle("site_capture_surface", () => null)
    .handle("detect_frameworks", () => ({}))
    .handle("update_state", () => ({ kind: "idle", revision: 0 }))
    .handle("plugin:app|version", () => "0.1.8")
    .handle("stop_service", () => null)
    .handle("remove_service_state", () => null)
    .handle("stop_project", () => null)
    .handle("stop_runner", () => null)
    .handle("plugin:window|set_theme", () => null)
    .handle("plugin:window|is_fullscreen", () => false)
    .handle("plugin:window|is_maximized", () => false)
    .handle("plugin:window|is_focused", () => true)
    .handle("plugin:window|is_minimized", () => false)
    .handle("plugin:window|is_visible", () => true)
    .handle("plugin:window|minimize", () => null)
    .handle("plugin:window|toggle_maximize", () => null)
    .handle("plugin:window|internal_toggle_maximize", () => null)
    .handle("plugin:window|close", () => null)
    .handle("plugin:window|start_dragging", () => null)
    .handle("plugin:dialog|open", () => null)
    .handle("plugin:opener|open_url", () => null);
}

export interface Harness {
  shell: FakeShell;
  file: FakeConfigFile;
  app: App;
  stop: () => void;
}

/** A page whose subscriptions are in place; `load` waits for the first load to finish. */
export function harness(initial: UiConfig = config(), options: { subscribe?: boolean } = {}): Harness {
  const shell = new FakeShell();
  // As inside the desktop program's Linux window.
  shell.inShell = true;
  shell.platform = "linux";
  quietBackEnd(shell);
  const file = new FakeConfigFile(shell, initial);
  const app = createApp(shell, window);
  const stop = options.subscribe === false ? () => undefined : startEventSubscriptions(app);
  return { shell, file, app, stop };
}

export async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

export async function loaded(h: Harness): Promise<void> {
  for (let i = 0; i < 100 && !h.app.store.getState().loaded; i++) await settle();
  if (!h.app.store.getState().loaded) throw new Error("the store did not load");
  await settle();
}

/** A runtime view as the back end sends it in "service-status". */
export function statusView(id: string, extra: Partial<ServiceStatus> = {}): ServiceStatus {
  return {
    service_id: id,
    generation: 1,
    revision: 1,
    process_status: "running",
    status: "running",
    exit_code: null,
    failure: null,
    conflict: null,
    recovery: null,
    ...extra,
  };
}

/** A loaded page whose services have the given statuses. */
export async function loadedWith(initial: UiConfig, statuses: Record<string, Partial<ServiceStatus>> = {}): Promise<Harness> {
  const h = harness(initial);
  h.shell.handle("get_statuses", () =>
    Object.fromEntries(Object.entries(statuses).map(([id, extra]) => [id, statusView(id, extra)])),
  );
  await loaded(h);
  return h;
}
