// Why a restart must wait right now, and what a restart would stop. Open dialogs and text fields
// are not store state, so the guard reads the document as well as the store and the save queue.
import type { ConfigSaveQueue } from "../store/saveQueue";
import { ownershipOf, statusOf } from "../store/runtime";
import type { AppData } from "../store/state";
import type { GuardResult } from "./finisher";

export interface GuardOptions {
  /** Leaves a dialog titled "Settings" out of the editing test (the settings dialog asks so). */
  ignoreSettings?: boolean;
}

type GuardState = Pick<AppData, "loaded" | "updateSeeded" | "projectPending" | "servicePending" | "runtimeViews">;

function titleOf(dialog: Element, doc: Document): string {
  const ids = (dialog.getAttribute("aria-labelledby") ?? "").split(/\s+/).filter(Boolean);
  return ids
    .map((id) => doc.getElementById(id)?.textContent ?? "")
    .join(" ")
    .trim();
}

function hasTextField(dialog: Element): boolean {
  if (dialog.querySelector("textarea")) return true;
  return [...dialog.querySelectorAll("input")].some((input) => input.type !== "checkbox" && input.type !== "radio");
}

function dialogCounts(dialog: Element, doc: Document, options: GuardOptions): boolean {
  if (dialog.querySelector('[data-mcp-editing="true"]')) return true;
  const title = titleOf(dialog, doc);
  if (title === "Settings") return !options.ignoreSettings && hasTextField(dialog);
  return title !== "Keyboard shortcuts" && title !== "Shortcuts";
}

export function someoneIsEditing(state: GuardState, doc: Document, options: GuardOptions = {}): boolean {
  const dialogs = doc.querySelectorAll('[role="dialog"], [role="alertdialog"]');
  if ([...dialogs].some((d) => dialogCounts(d, doc, options))) return true;
  if (Object.values(state.projectPending).some(Boolean)) return true;
  if (Object.values(state.servicePending).some(Boolean)) return true;
  return Object.values(state.runtimeViews).some((view) => view.recovery?.phase === "pending");
}

export function restartGuard(
  state: GuardState,
  queue: Pick<ConfigSaveQueue, "pending" | "failed">,
  doc: Document,
  options: GuardOptions = {},
): GuardResult {
  const saves = { pendingSave: queue.pending > 0, failedSave: queue.failed };
  if (!state.loaded || !state.updateSeeded) return { reason: "state-unavailable", ...saves };
  if (doc.visibilityState !== "visible") return { reason: "window-hidden", ...saves };
  if (someoneIsEditing(state, doc, options)) return { reason: "editing", ...saves };
  return saves;
}

function counted(count: number, word: string): string | null {
  if (count === 0) return null;
  return `${count} ${word}${count === 1 ? "" : "s"}`;
}

/** The sentence that tells the user what a restart stops. */
export function restartNotice(state: Pick<AppData, "services" | "statuses" | "actionRuns" | "runners">): string {
  let services = 0;
  for (const service of state.services) {
    const status = statusOf(state.statuses, service.id);
    if ((status.state === "running" && ownershipOf(status) === "spawned") || (status.state === "starting" && ownershipOf(status) !== "adopted")) {
      services += 1;
    }
  }
  const actions = Object.values(state.actionRuns).filter((run) => run.running).length;
  const terminals = Object.keys(state.runners).length;
  const parts = [counted(services, "active service"), counted(actions, "running action"), counted(terminals, "terminal")].filter(
    (p): p is string => p !== null,
  );
  if (parts.length === 0) {
    return "Restarting Quorvane stops any owned work still active across projects. Adopted processes keep running.";
  }
  return `Restarting Quorvane stops owned work: ${parts.join(", ")}. Adopted processes keep running.`;
}
