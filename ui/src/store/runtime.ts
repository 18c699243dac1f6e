// The runtime half of the store: back-end events and start-up reads become runtime views, UI
// statuses, ports, metrics and log lines; service and project operations carry tokens so that a
// late reply never overwrites a newer state.
import { errorText } from "../bridge/commands";
import {
  advance,
  LOG_LIMIT,
  tokenOf,
  without,
  type ActionContext,
  type AppActions,
  type AppData,
  type ServiceUiStatus,
  type UiLogLine,
} from "./state";
import type { LogLine, Service, ServiceMetrics, ServicePort, ServiceStatus } from "./types";

export function uiStatusOf(view: Pick<ServiceStatus, "status" | "process_status" | "exit_code">): ServiceUiStatus {
  switch (view.status) {
    case "starting":
      return view.process_status === "adopted" ? { state: "starting", ownership: "adopted" } : { state: "starting" };
    case "running":
      return { state: "running", ownership: "spawned" };
    case "adopted":
      return { state: "running", ownership: "adopted" };
    case "stopped":
      return { state: "stopped", everStarted: true };
    case "crashed":
      return { state: "crashed", exitCode: view.exit_code ?? null };
    default:
      return { state: "stopped", everStarted: false };
  }
}

const NEVER_STARTED: ServiceUiStatus = { state: "stopped", everStarted: false };

export function statusOf(statuses: Record<string, ServiceUiStatus>, id: string): ServiceUiStatus {
  return statuses[id] ?? NEVER_STARTED;
}

export function isActive(status: ServiceUiStatus): boolean {
  return status.state === "starting" || status.state === "running";
}

export function ownershipOf(status: ServiceUiStatus): "spawned" | "adopted" | null {
  if (status.state === "running") return status.ownership;
  if (status.state === "starting") return status.ownership ?? null;
  return null;
}

const RANK: Record<ServiceUiStatus["state"], number> = { crashed: 0, starting: 1, running: 2, stopped: 3 };

export function worstStatus(
  services: Service[],
  statuses: Record<string, ServiceUiStatus>,
): { service: Service; status: ServiceUiStatus } | null {
  let worst: { service: Service; status: ServiceUiStatus } | null = null;
  for (const service of services) {
    const status = statusOf(statuses, service.id);
    if (!worst || RANK[status.state] < RANK[worst.status.state]) worst = { service, status };
  }
  return worst;
}

export function statusDetail(status: ServiceUiStatus): string | null {
  if (status.state === "stopped" && !status.everStarted) return "never started";
  if (status.state === "crashed" && status.exitCode !== null && status.exitCode !== undefined) {
    return `exit ${status.exitCode}`;
  }
  return null;
}

export function crashSummary(view: Pick<ServiceStatus, "conflict" | "failure">): string {
  const conflict = view.conflict;
  if (conflict) {
    const docker = conflict.holders.some((h) => h.kind === "docker-infra");
    return `Port ${conflict.port} ${docker ? "is held by Docker" : "is already in use"}`;
  }
  const failure = view.failure;
  if (failure && (failure.kind === "spawn" || failure.kind === "terminal") && failure.message) {
    return Array.from(failure.message.replace(/\s+/g, " ").trim()).slice(0, 160).join("");
  }
  if (failure && failure.kind === "signal") return "Process terminated by a signal";
  return "Service stopped unexpectedly";
}

/** A view replaces the held one only when none is held or the held one is older. */
export function newerView(held: ServiceStatus | undefined, view: ServiceStatus): boolean {
  return !held || held.revision < view.revision;
}

function isConfigured(s: AppData, serviceId: string): boolean {
  return s.services.some((svc) => svc.id === serviceId);
}

function knownTabSubject(s: AppData, id: string): boolean {
  if (s.runners[id]) return true;
  if (isConfigured(s, id)) return true;
  return s.projects.some((p) => p.actions.some((a) => a.id === id));
}

export function numberLines(ctx: ActionContext, lines: LogLine[]): UiLogLine[] {
  return lines.map((line) => ({ ...line, seq: ctx.page.nextSeq++ }));
}

export function runtimeActions(ctx: ActionContext): Pick<
  AppActions,
  | "applyRuntimeView"
  | "applyPorts"
  | "applyMetrics"
  | "applyCpuHistory"
  | "appendLogs"
  | "setStatus"
  | "startService"
  | "stopService"
  | "restartService"
  | "restartServices"
  | "recoverService"
  | "dismissServiceCrash"
  | "startProject"
  | "stopProject"
  | "clearLogs"
> {
  const { store, commands, queue, page } = ctx;
  const get = () => store.getState();
  const heldGeneration = (id: string) => get().runtimeViews[id]?.generation ?? 0;
  const serviceExists = (id: string) => isConfigured(get(), id);
  const projectExists = (id: string) => get().projects.some((p) => p.id === id);
  const setServiceError = (id: string, generation: number, message: string) =>
    store.setState((s) => ({ serviceErrors: { ...s.serviceErrors, [id]: { generation, message } } }));
  const setServicePending = (id: string, pending: boolean) =>
    store.setState((s) => ({ servicePending: { ...s.servicePending, [id]: pending } }));
  const setProjectError = (id: string, text: string) =>
    store.setState((s) => ({ projectErrors: { ...s.projectErrors, [id]: text } }));
  const setProjectPending = (id: string, pending: boolean) =>
    store.setState((s) => ({ projectPending: { ...s.projectPending, [id]: pending } }));

  const keepFor = <T,>(entries: Record<string, T | null>, apply: (acc: Record<string, T>, id: string, v: T | null) => void) => {
    const s = get();
    let next: Record<string, T> | null = null;
    for (const [id, value] of Object.entries(entries)) {
      if (s.loaded && !isConfigured(s, id)) continue;
      next ??= {};
      apply(next, id, value);
    }
    return next;
  };

  const recoverService = async (id: string, action: string): Promise<void> => {
    const s = get();
    const held = s.runtimeViews[id];
    if (s.servicePending[id] || held?.recovery?.phase === "pending" || !isConfigured(s, id)) return;
    const generation = held?.generation ?? 0;
    const issueRevision = held?.conflict?.issue_revision ?? null;
    const token = advance(page.serviceTokens, id);
    store.setState((st) => ({
      servicePending: { ...st.servicePending, [id]: true },
      serviceErrors: { ...st.serviceErrors, [id]: { generation, message: "" } },
    }));
    try {
      try {
        await queue.flush(true);
      } catch {
        commands.recoverySaveFailed(id, generation, action).catch(() => undefined);
        throw "config-save";
      }
      if (tokenOf(page.serviceTokens, id) !== token || !serviceExists(id)) return;
      await commands.recoverService(id, generation, issueRevision, action);
    } catch (error) {
      if (serviceExists(id) && heldGeneration(id) === generation) setServiceError(id, generation, errorText(error));
    } finally {
      setServicePending(id, false);
    }
  };

  return {
    applyRuntimeView(view) {
      const s = get();
      const id = view.service_id;
      if (s.loaded && !isConfigured(s, id)) return;
      if (!newerView(s.runtimeViews[id], view)) return;
      const slot = s.serviceErrors[id];
      const idle = view.status === "idle";
      store.setState({
        serviceErrors: slot && slot.generation !== view.generation ? without(s.serviceErrors, [id]) : s.serviceErrors,
        ports: idle ? { ...s.ports, [id]: [] } : s.ports,
        metrics: idle ? without(s.metrics, [id]) : s.metrics,
        runtimeViews: { ...s.runtimeViews, [id]: view },
        statuses: { ...s.statuses, [id]: uiStatusOf(view) },
      });
    },

    applyPorts(ports) {
      const next = keepFor<ServicePort[]>(ports, (acc, id, list) => (acc[id] = list ?? []));
      if (next) store.setState((s) => ({ ports: { ...s.ports, ...next } }));
    },

    applyMetrics(metrics) {
      const removed: string[] = [];
      const next = keepFor<ServiceMetrics>(metrics, (acc, id, value) => {
        if (value === null) removed.push(id);
        else acc[id] = value;
      });
      if (next) store.setState((s) => ({ metrics: without({ ...s.metrics, ...next }, removed) }));
    },

    applyCpuHistory(history) {
      store.setState({ cpuHistory: history });
    },

    appendLogs(id, lines) {
      if (lines.length === 0) return;
      const s = get();
      if (s.loaded && !knownTabSubject(s, id)) return;
      const numbered = numberLines(ctx, lines);
      const held = s.logs[id] ?? [];
      const joined = held.length + numbered.length > LOG_LIMIT ? [...held, ...numbered].slice(-LOG_LIMIT) : [...held, ...numbered];
      store.setState({ logs: { ...s.logs, [id]: joined } });
    },

    setStatus(id, status) {
      const s = get();
      if (s.loaded && !isConfigured(s, id)) return;
      store.setState({ statuses: { ...s.statuses, [id]: status } });
    },

    startService: (id) => recoverService(id, "retry"),

    async stopService(id) {
      advance(page.serviceTokens, id);
      const generation = heldGeneration(id);
      try {
        await commands.stopService(id);
      } catch (error) {
        if (serviceExists(id) && heldGeneration(id) === generation) setServiceError(id, generation, errorText(error));
      }
    },

    async restartService(id) {
      const token = advance(page.serviceTokens, id);
      if (!serviceExists(id)) return;
      try {
        await queue.flush(true);
        const service = get().services.find((svc) => svc.id === id);
        if (service && tokenOf(page.serviceTokens, id) === token) await commands.restartService(service);
      } catch (error) {
        if (tokenOf(page.serviceTokens, id) === token && serviceExists(id)) {
          setServiceError(id, heldGeneration(id), errorText(error));
        }
      }
    },

    restartServices(ids) {
      for (const id of ids) void recoverService(id, "retry");
    },

    recoverService,

    async dismissServiceCrash(id) {
      const s = get();
      const held = s.runtimeViews[id];
      if (!held || held.status !== "crashed" || s.servicePending[id] || held.recovery?.phase === "pending") return;
      if (!isConfigured(s, id)) return;
      advance(page.serviceTokens, id);
      setServicePending(id, true);
      try {
        const reply = await commands.dismissServiceCrash(id, held.generation, held.revision);
        get().applyRuntimeView(reply);
        const now = get().runtimeViews[id];
        if (now && now.generation === reply.generation && now.status === "idle") {
          store.setState({ crashAcknowledgement: { serviceId: id, generation: reply.generation } });
        }
      } catch (error) {
        if (get().runtimeViews[id]?.generation === held.generation && serviceExists(id)) {
          setServiceError(id, held.generation, errorText(error));
        }
      } finally {
        setServicePending(id, false);
      }
    },

    async startProject(projectId) {
      const services = get().services.filter((svc) => svc.project_id === projectId);
      const token = advance(page.projectTokens, projectId);
      if (services.length === 0) return;
      const current = () => tokenOf(page.projectTokens, projectId) === token;
      setProjectError(projectId, "");
      setProjectPending(projectId, true);
      try {
        await queue.flush(true);
        if (current() && projectExists(projectId)) {
          const now = get().services.filter((svc) => svc.project_id === projectId);
          await commands.startProject(projectId, now);
        }
      } catch (error) {
        if (current() && projectExists(projectId)) setProjectError(projectId, errorText(error));
      } finally {
        if (current()) setProjectPending(projectId, false);
      }
    },

    async stopProject(projectId) {
      const token = advance(page.projectTokens, projectId);
      const ids = get()
        .services.filter((svc) => svc.project_id === projectId)
        .map((svc) => svc.id);
      for (const id of ids) advance(page.serviceTokens, id);
      if (ids.length === 0) return;
      const current = () => tokenOf(page.projectTokens, projectId) === token;
      setProjectError(projectId, "");
      setProjectPending(projectId, true);
      try {
        await commands.stopProject(projectId, ids);
      } catch (error) {
        if (current() && projectExists(projectId)) setProjectError(projectId, errorText(error));
      } finally {
        if (current()) setProjectPending(projectId, false);
      }
    },

    clearLogs(id) {
      commands.clearServiceLogs(id).catch((error) => console.warn("clear logs:", error));
      store.setState((s) => ({ logs: { ...s.logs, [id]: [] } }));
    },
  };
}
