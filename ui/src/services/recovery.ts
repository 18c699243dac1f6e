// What a crashed or conflicted service may be offered, and the words for recovery errors and for
// what the readiness probe last found. Pure functions over the runtime view the store keeps.
import type { ServiceError, ServiceUiStatus } from "../store/state";
import type { PortHolder, ReadinessState, ServiceStatus } from "../store/types";

export const RECOVERY_SENTENCES: Record<string, string> = {
  "conflict-changed": "The port holder changed. Review the updated targets and choose again.",
  "config-save": "Configuration could not be saved. Retry after saving it.",
  "not-eligible": "These targets cannot be adopted or stopped safely.",
  "port-not-free": "The port is still occupied. No new service was started.",
  "start-failed": "The service could not start. Check the configuration and try again.",
  "stop-failed": "The existing target could not be stopped.",
  "state-changed": "The service or configuration changed. Review its current state and try again.",
  internal: "The current service state could not be read. Try again.",
};

/** A code is shown as its sentence; any other text as it is. */
export function recoverySentence(text: string): string {
  return Object.hasOwn(RECOVERY_SENTENCES, text) ? RECOVERY_SENTENCES[text] : text;
}

/** The error to show: the view's recovery error, else the stored error of the view's generation. */
export function recoveryErrorText(view: ServiceStatus | undefined, stored: ServiceError | undefined): string | null {
  const own = view?.recovery?.error;
  if (own) return own;
  const generation = view?.generation ?? 0;
  if (stored && stored.generation === generation && stored.message !== "") return stored.message;
  return null;
}

export function configMatches(view: ServiceStatus | undefined): boolean {
  return view?.config_matches ?? view?.conflict?.config_matches ?? true;
}

export function holdersOf(view: ServiceStatus | undefined): PortHolder[] {
  return view?.conflict?.holders ?? [];
}

const hasIdentity = (h: PortHolder) => typeof h.identity === "string" && h.identity !== "";

export function canUseExisting(view: ServiceStatus | undefined): boolean {
  const holders = holdersOf(view);
  if (!configMatches(view) || holders.length === 0) return false;
  const groups = new Set(holders.map((h) => h.pgid));
  return holders.every((h) => h.kind === "native" && hasIdentity(h) && (h.pgid ?? 0) > 0) && groups.size === 1;
}

export function canStopAndStart(view: ServiceStatus | undefined): boolean {
  const holders = holdersOf(view);
  if (!configMatches(view) || holders.length === 0) return false;
  return holders.every((h) => h.kind !== "docker-infra" && hasIdentity(h));
}

export function holderNames(holders: PortHolder[]): string {
  return holders.map((h) => h.container || `${h.name ?? ""} (PID ${h.pid})`).join(", ");
}

/** One line per holder: name, PID, container, folder. */
export function holderLine(h: PortHolder): string {
  let line = `${h.name ?? ""} · PID ${h.pid}`;
  if (h.container) line += ` · ${h.container}`;
  const folder = h.cwd || h.workdir;
  if (folder) line += ` · ${folder}`;
  return line;
}

/** Opened details stay open only while the finding they were opened for is the current one. */
export function detailsKey(view: ServiceStatus | undefined): string {
  return [
    view?.generation ?? "",
    view?.conflict?.issue_revision ?? "",
    configMatches(view),
    view?.failure?.kind ?? "",
    view?.failure?.message ?? "",
  ].join(":");
}

/** The paragraphs of a crash's details block, in order. */
export function crashDetails(view: ServiceStatus | undefined, status: ServiceUiStatus, serviceName: string): string[] {
  const lines: string[] = [];
  const failure = view?.failure ?? null;
  if (failure?.message) lines.push(failure.message);
  if (status.state === "crashed" && status.exitCode !== null && status.exitCode !== undefined) {
    lines.push(`Exit code: ${status.exitCode}`);
  }
  if (failure?.kind === "signal" && !failure.message) lines.push("Process terminated by a signal.");
  if (!configMatches(view)) lines.push("Previous run. Configuration changed. Retry with the updated command.");
  const conflict = view?.conflict;
  if (conflict) {
    const holders = conflict.holders;
    lines.push(`Port ${conflict.port} is occupied by:`);
    for (const h of holders) lines.push(holderLine(h));
    if (holders.some((h) => h.kind === "docker-infra")) {
      lines.push("Free this port from Docker manually. Quorvane cannot stop Docker infrastructure.");
    }
    if (holders.some((h) => h.kind !== "docker-infra" && !hasIdentity(h))) {
      lines.push("Target identity is unavailable. Port recovery cannot safely act on it.");
    }
    if (canUseExisting(view)) lines.push("Use the existing process. Quorvane cannot attach its output or terminal input.");
    if (canStopAndStart(view)) {
      lines.push("Stop the existing process, then start this service.");
      lines.push(`Stops ${holderNames(holders)} and starts ${serviceName}.`);
    }
  }
  return lines;
}

const READINESS_TEXTS: Record<string, string> = {
  pending: "Waiting for web server",
  "no-listener": "Waiting for a listener owned by this service",
  "unattributed-listener": "Waiting for a listener owned by this service",
  "port-probe-unavailable": "Listener observation unavailable; waiting",
  "connection-failed": "Waiting for an HTTP response",
  timeout: "HTTP request timed out; waiting",
  ready: "Web server ready",
};

export function readinessText(readiness: ReadinessState): string {
  const result = readiness.last_result ?? "pending";
  if (result === "http-status") return `HTTP ${readiness.http_status}; waiting for a successful response`;
  return READINESS_TEXTS[result] ?? READINESS_TEXTS.pending;
}

export function isWaitingForReadiness(view: ServiceStatus | undefined): boolean {
  return view?.status === "starting" && view.readiness?.kind === "waiting";
}

/** The back end's figure, counted on locally while the view's revision is the anchor's. */
export function readinessElapsed(
  view: Pick<ServiceStatus, "revision" | "readiness">,
  anchor: { revision: number; time: number },
  now: number,
): number {
  const base = view.readiness?.elapsed_ms ?? 0;
  return anchor.revision === view.revision ? base + Math.max(0, now - anchor.time) : base;
}
