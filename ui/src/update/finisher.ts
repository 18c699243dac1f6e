// The page's answer to each ready update: install now ("manual") or not now ("defer", with why).
// Every ready attempt gets at most one automatic answer; the user may ask to restart again and
// again. A restart stops owned work, so it goes ahead only when nothing is being edited, the
// saves are flushed, and the window was not hidden since the user asked for the download.
import type { FinishUpdateRequest, UpdateStatus } from "../store/types";

export type GuardReason = "state-unavailable" | "window-hidden" | "editing";

export interface GuardResult {
  reason?: GuardReason;
  pendingSave: boolean;
  failedSave: boolean;
}

export interface FinisherDeps {
  guard(): GuardResult;
  flush(retry: boolean): Promise<void>;
  finish(request: FinishUpdateRequest): Promise<void>;
  lock(on: boolean): void;
  failed(): void;
}

type Mode = "requested" | "manual" | "defer";

function attemptOf(status: UpdateStatus): string | null {
  return typeof status.attempt_id === "string" ? status.attempt_id : null;
}

/** The reason sent with a deferral when the guard names none. */
function fallbackReason(guard: GuardResult): string {
  return guard.pendingSave || guard.failedSave ? "config-save" : "state-unavailable";
}

export class UpdateFinisher {
  private deps: FinisherDeps | null = null;
  private awaiting = false;
  private attempt: string | null = null;
  private readonly decided = new Set<string>();
  private lostVisibility = false;

  /** Hands in the root's hooks; the returned function takes them back. */
  configure(deps: FinisherDeps): () => void {
    this.deps = deps;
    return () => {
      if (this.deps !== deps) return;
      this.deps = null;
      this.awaiting = false;
      this.attempt = null;
    };
  }

  /** The user started a download; its attempt id arrives with the first "downloading". */
  begin(): void {
    this.awaiting = true;
    this.attempt = null;
    this.lostVisibility = false;
  }

  failedStart(): void {
    this.awaiting = false;
    this.attempt = null;
  }

  hidden(): void {
    this.lostVisibility = true;
  }

  event(status: UpdateStatus): void {
    const id = attemptOf(status);
    if (status.kind === "downloading" && this.awaiting) {
      this.attempt = id;
      this.awaiting = false;
    }
    if (status.kind !== "ready" || id === null || this.decided.has(id)) return;
    this.decided.add(id);
    void this.complete(id, id === this.attempt && status.manual_only !== true ? "requested" : "defer");
  }

  /** A ready update found by a (re)load is always deferred first: nobody asked for it here. */
  snapshot(status: UpdateStatus): void {
    const id = attemptOf(status);
    if (status.kind !== "ready" || id === null || this.decided.has(id)) return;
    this.decided.add(id);
    void this.complete(id, "defer");
  }

  manual(status: UpdateStatus): Promise<void> {
    const id = attemptOf(status);
    const finishable = status.kind === "ready" || (status.kind === "error" && status.retry === "finish");
    if (!finishable || id === null) return Promise.resolve();
    return this.complete(id, "manual");
  }

  private async complete(attemptId: string, mode: Mode): Promise<void> {
    const deps = this.deps;
    if (!deps) return;
    const guard = deps.guard();
    const blocking = mode === "requested" && this.lostVisibility ? "window-hidden" : guard.reason;
    // The views keep their restart buttons disabled while the guard names a reason.
    if (mode === "manual" && blocking) return;
    if (mode === "defer" || blocking) {
      try {
        await deps.finish({ attemptId, mode: "defer", reason: blocking ?? fallbackReason(guard) });
      } catch {
        deps.failed();
      }
      return;
    }

    deps.lock(true);
    try {
      await deps.flush(true);
      const again = deps.guard();
      const changed = this.deps !== deps || (mode === "requested" && this.lostVisibility);
      if (again.reason || again.pendingSave || again.failedSave || changed) {
        await deps.finish({ attemptId, mode: "defer", reason: again.reason ?? fallbackReason(again) });
      } else {
        await deps.finish({ attemptId, mode: "manual" });
      }
    } catch {
      try {
        await deps.finish({ attemptId, mode: "defer", reason: "config-save" });
      } catch {
        // The failed hook re-reads the status; this deferral was only a courtesy.
      }
      deps.failed();
    } finally {
      deps.lock(false);
    }
  }
}
