// The title bar's update control: a square to start an offered update, a ring while it downloads
// or installs, and a word button to restart or retry, with details on what a restart stops.
import { useId } from "react";
import { useAppStore } from "../appContext";
import { chromeButton, Icon, ProgressRing } from "../controls";
import type { UpdateStatus } from "../store/types";
import { percentOf, presentUpdate, shortStatus } from "./presentation";
import { restartNotice } from "./restart";
import { useRestartReason } from "./useRestartReason";

export const FINISH_EDITING_TEXT = "Finish editing before restarting.";

/** Kinds the slot leaves to the settings dialog. */
export function slotHidden(status: UpdateStatus): boolean {
  if (status.kind === "error") return status.retry === "check";
  return !["available", "downloading", "verifying", "installing", "restarting", "ready"].includes(status.kind);
}

export function UpdaterSlot() {
  const update = useAppStore((s) => s.update);
  const services = useAppStore((s) => s.services);
  const statuses = useAppStore((s) => s.statuses);
  const actionRuns = useAppStore((s) => s.actionRuns);
  const runners = useAppStore((s) => s.runners);
  const installUpdate = useAppStore((s) => s.installUpdate);
  const restartForUpdate = useAppStore((s) => s.restartForUpdate);
  const presented = presentUpdate(update);
  const hidden = slotHidden(update);
  const reason = useRestartReason(!hidden && presented.action === "finish");
  const detailsId = `update-details${useId().replace(/:/g, "-")}`;
  if (hidden) return null;

  const available = update.kind === "available";
  const notice = restartNotice({ services, statuses, actionRuns, runners });
  const label = available ? `Update to ${typeof update.version === "string" ? update.version : ""}` : presented.label;
  const finishable = update.kind === "ready" || (update.kind === "error" && update.retry === "finish");
  const details = available
    ? `Downloads, saves changes, and restarts Quorvane. ${notice}`
    : finishable
      ? notice
      : presented.status;
  const heading = available ? label : presented.status;
  const percent = percentOf(update);
  const blocked = presented.action === "finish" && reason !== null;
  const short = shortStatus(presented.status);

  let main;
  if (available) {
    main = (
      <button
        type="button"
        className="update-square"
        data-kind="update"
        data-update-square
        title={label}
        aria-label={label}
        aria-describedby={detailsId}
        onClick={() => void installUpdate()}
      >
        <Icon name="download" />
      </button>
    );
  } else if (presented.action === null) {
    main = (
      <div
        className="update-square"
        data-update-square
        role="progressbar"
        tabIndex={0}
        aria-label={short}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent ?? undefined}
        aria-describedby={detailsId}
      >
        <ProgressRing percent={percent} />
      </div>
    );
  } else {
    const download = presented.action === "download";
    main = (
      <button
        type="button"
        className={chromeButton("subtle")}
        data-update-word
        disabled={blocked}
        aria-describedby={detailsId}
        onClick={() => void (download ? installUpdate() : restartForUpdate())}
      >
        <Icon name={download ? "download" : "restart"} />
        <span>{presented.label}</span>
      </button>
    );
  }

  return (
    <div className="updater-slot flex items-center gap-1.5" data-updater-slot={update.kind}>
      {main}
      {percent !== null && (
        <span aria-hidden="true" className="text-label tabular-nums text-fg-secondary">
          {percent}%
        </span>
      )}
      <span role="status" className="sr-only">
        {short}
      </span>
      <div id={detailsId} role="tooltip" className="update-details text-body text-fg-secondary">
        <p className="font-semibold text-fg">{heading}</p>
        {details !== heading && <p>{details}</p>}
        {blocked && <p>{FINISH_EDITING_TEXT}</p>}
      </div>
    </div>
  );
}
