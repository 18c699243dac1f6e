// The way out of a crash or a port conflict: which recovery the service is offered, who holds its
// port, the last recovery error in words, and dismissing the crash.
import { useEffect, useId, useState } from "react";
import { useAppStore } from "../appContext";
import { CHANGES_HERE, CHANGES_VIEW, claimAttributes, primaryButton, quietButton, secondaryButton } from "../controls";
import { statusOf } from "../store/runtime";
import type { Service } from "../store/types";
import {
  canStopAndStart,
  canUseExisting,
  crashDetails,
  detailsKey,
  recoveryErrorText,
  recoverySentence,
} from "./recovery";

export function RecoveryPanel({ service, onDismiss }: { service: Service; onDismiss: () => void }) {
  const id = service.id;
  const view = useAppStore((s) => s.runtimeViews[id]);
  const status = useAppStore((s) => statusOf(s.statuses, id));
  const stored = useAppStore((s) => s.serviceErrors[id]);
  const pending = useAppStore((s) => s.servicePending[id] === true);
  const recoverService = useAppStore((s) => s.recoverService);
  const openLogTab = useAppStore((s) => s.openLogTab);
  const detailsId = useId();
  const [openedFor, setOpenedFor] = useState<string | null>(null);

  // A new state closes the details; a new finding does too, through the key.
  useEffect(() => setOpenedFor(null), [status.state]);

  const crashed = status.state === "crashed";
  const busy = pending || view?.recovery?.phase === "pending";
  const error = recoveryErrorText(view, stored);
  if (!crashed && !busy && error === null) return null;

  const key = detailsKey(view);
  const open = openedFor === key;
  const useExisting = canUseExisting(view);
  const stopAndStart = canStopAndStart(view);
  const recover = (action: string) => void recoverService(id, action);

  return (
    <div className="flex flex-col gap-2 px-3 py-2" data-recovery-panel>
      {crashed && (
        <div className="flex flex-wrap items-center gap-1.5" data-crash-actions>
          {useExisting && (
            <button type="button" disabled={busy} onClick={() => recover("adopt")} className={primaryButton("raised")} {...claimAttributes({ effect: CHANGES_HERE })}>
              Use existing
            </button>
          )}
          {stopAndStart && (
            <button
              type="button"
              disabled={busy}
              onClick={() => recover("replace")}
              className={useExisting ? secondaryButton("raised") : primaryButton("raised")}
              {...claimAttributes({ effect: CHANGES_HERE })}
            >
              Stop &amp; start
            </button>
          )}
          {!useExisting && !stopAndStart && (
            <button type="button" disabled={busy} onClick={() => recover("retry")} className={primaryButton("raised")} {...claimAttributes({ effect: CHANGES_HERE })}>
              Retry
            </button>
          )}
          <button type="button" onClick={() => openLogTab(id)} className={quietButton("raised")} {...claimAttributes({ effect: CHANGES_VIEW })}>
            View logs
          </button>
          <span className="flex-1" />
          <button
            type="button"
            aria-expanded={open}
            aria-controls={detailsId}
            onClick={() => setOpenedFor(open ? null : key)}
            className={quietButton("raised")}
            data-crash-disclosure
            {...claimAttributes({ effect: CHANGES_VIEW, kind: "toggle", recovers: "Press it again" })}
          >
            {`Details ${open ? "⌃" : "⌄"}`}
          </button>
        </div>
      )}
      {crashed && (
        <div id={detailsId} hidden={!open} className="select-text flex flex-col gap-1 text-body text-fg-secondary" data-crash-details>
          {crashDetails(view, status, service.name).map((line, i) => (
            <p key={i} className="break-words">
              {line}
            </p>
          ))}
        </div>
      )}
      {busy && (
        <p className="text-body text-fg-secondary" role="status">
          {view?.recovery?.phase === "pending" ? "Recovery in progress…" : "Service operation in progress…"}
        </p>
      )}
      {error !== null && (
        <p className="select-text text-body text-crashed" data-recovery-error>
          {recoverySentence(error)}
        </p>
      )}
      {crashed && (
        <div className="flex flex-wrap items-center gap-2">
          <button
            type="button"
            disabled={busy || !view}
            onClick={onDismiss}
            className={secondaryButton("raised")}
            {...claimAttributes({ effect: CHANGES_HERE })}
          >
            Dismiss crash
          </button>
          <span className="text-label text-fg-dim">Return to Stopped. Keep logs.</span>
        </div>
      )}
    </div>
  );
}
