// The subscriptions to the eight back-end events, each routed to one store or save-queue action.
// The first loads start only once the events they race with can no longer be missed.
import type { App } from "../app";
import type { ActionRun, ConfigChanged, LogLine, ServiceMetrics, ServicePort, ServiceStatus, UpdateStatus } from "../store/types";

type Routes = Record<string, (payload: never) => void>;

export const RUNTIME_EVENTS = [
  "config-changed",
  "service-status",
  "service-log",
  "service-ports",
  "service-metrics",
  "project-cpu-history",
  "action-run",
] as const;

export function startEventSubscriptions(app: App): () => void {
  const { shell, store, queue } = app;
  const act = () => store.getState();
  const routes: Routes = {
    "config-changed": (p: ConfigChanged) => {
      if (queue.event(p)) void app.reloadSavedConfig();
    },
    "service-status": (p: ServiceStatus) => act().applyRuntimeView(p),
    "service-log": (p: { service_id: string; lines: LogLine[] }) => act().appendLogs(p.service_id, p.lines),
    "service-ports": (p: { ports: Record<string, ServicePort[]> }) => act().applyPorts(p.ports),
    "service-metrics": (p: { metrics: Record<string, ServiceMetrics | null> }) => act().applyMetrics(p.metrics),
    "project-cpu-history": (p: { history: Record<string, number[]> }) => act().applyCpuHistory(p.history),
    "action-run": (p: ActionRun) => act().applyActionRun(p),
    "update-state": (p: UpdateStatus) => act().applyUpdateState(p),
  };

  let disposed = false;
  const registrations = Object.entries(routes).map(([event, route]) => ({
    event,
    pending: shell.listen(event, (payload) => route(payload as never)),
  }));
  const byName = (name: string) => registrations.find((r) => r.event === name)!.pending;

  void byName("update-state").then(() => act().hydrateUpdater());
  void Promise.all(RUNTIME_EVENTS.map(byName)).then(() => {
    if (!disposed) void act().init();
  });

  return () => {
    disposed = true;
    for (const r of registrations) void r.pending.then((unlisten) => unlisten());
  };
}
