// An update status in words and its next step, shared by the title bar's slot and the settings.
import type { UpdateStatus } from "../store/types";

export type UpdateAction = "check" | "download" | "finish";

export interface UpdatePresentation {
  status: string;
  label: string;
  action: UpdateAction | null;
}

const ERROR_TEXTS: Record<string, string> = {
  check: "Couldn’t check for updates.",
  download: "Couldn’t download the update.",
  verify: "Couldn’t verify the update. Download it again.",
  install: "Couldn’t install the update.",
  restart: "Couldn’t restart Quorvane.",
  "config-save": "Couldn’t save changes. Retry saving before restarting.",
};

const RETRY_LABELS: Record<string, string> = { check: "Retry check", download: "Retry update" };

export const SAVE_FIRST_TEXT = "Changes must be saved before restarting. Restart to update retries saving.";

function versionOf(status: UpdateStatus): string {
  return typeof status.version === "string" ? status.version : "";
}

export function percentOf(status: UpdateStatus): number | null {
  return status.kind === "downloading" && typeof status.percent === "number" ? status.percent : null;
}

function isRetry(value: unknown): value is UpdateAction {
  return value === "check" || value === "download" || value === "finish";
}

export function presentUpdate(status: UpdateStatus): UpdatePresentation {
  switch (status.kind) {
    case "up-to-date":
      return { status: "Up to date", label: "Check for updates", action: "check" };
    case "checking":
      return { status: "Checking for updates…", label: "", action: null };
    case "available":
      return { status: `Update available · ${versionOf(status)}`, label: "Update", action: "download" };
    case "downloading": {
      const percent = percentOf(status);
      return { status: `Downloading update…${percent === null ? "" : ` · ${percent}%`}`, label: "", action: null };
    }
    case "verifying":
      return { status: "Verifying update…", label: "", action: null };
    case "installing":
      return { status: "Installing update…", label: "", action: null };
    case "restarting":
      return { status: "Restarting Quorvane…", label: "", action: null };
    case "ready": {
      const blockers = Array.isArray(status.blocked_by) ? status.blocked_by : [];
      const text = blockers.includes("config-save") ? SAVE_FIRST_TEXT : `Ready to update · ${versionOf(status)}`;
      return { status: text, label: "Restart to update", action: "finish" };
    }
    case "error": {
      const retry = isRetry(status.retry) ? status.retry : null;
      return {
        status: ERROR_TEXTS[String(status.stage)] ?? "",
        label: RETRY_LABELS[String(status.retry)] ?? "Retry finish",
        action: retry,
      };
    }
    default:
      return { status: "Check for updates", label: "Check for updates", action: "check" };
  }
}

/** The status text up to its first " · ". */
export function shortStatus(text: string): string {
  const cut = text.indexOf(" · ");
  return cut === -1 ? text : text.slice(0, cut);
}
