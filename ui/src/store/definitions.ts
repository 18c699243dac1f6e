// Pure helpers over project definitions, shared by the store, the dialogs and the actions area.
import type { ActionGroup, DisplaySettings, Project, ProjectAction, Readiness } from "./types";

export const DISPLAY_DEFAULTS: DisplaySettings = {
  text_scale: 1,
  flavour: "system",
  language: "en",
  project_view: "tiles",
  editor: "",
};

export const TEXT_SCALE_STEPS = [1, 1.15, 1.3, 1.5] as const;

export const DEFAULT_ACTION_GROUP: ActionGroup = { id: "default", name: "Actions" };

export const BANNER_PRESETS = [
  { id: "dusk", name: "Dusk" },
  { id: "ember", name: "Ember" },
  { id: "moss", name: "Moss" },
  { id: "tide", name: "Tide" },
  { id: "slate", name: "Slate" },
] as const;

export const DEFAULT_BANNER = "dusk";

export function projectDefaults(): Omit<Project, "id" | "name"> {
  return {
    description: "",
    logo: null,
    checks: [],
    actions: [],
    collapsed: [],
    links: [],
    action_groups: [{ ...DEFAULT_ACTION_GROUP }],
    banner: "",
  };
}

export function collapseKey(groupId: string): string {
  return `group:${groupId}`;
}

/** A display object from the configuration laid over the defaults; a missing key reads as its default. */
export function displayFrom(display: Partial<DisplaySettings> | null | undefined): DisplaySettings {
  return { ...DISPLAY_DEFAULTS, ...(display ?? {}) };
}

export function effectiveActionGroups(project: Pick<Project, "action_groups">): ActionGroup[] {
  const stored = project.action_groups ?? [];
  if (stored.some((g) => g.id === DEFAULT_ACTION_GROUP.id)) return stored;
  if (stored.length === 0) return [DEFAULT_ACTION_GROUP];
  return [DEFAULT_ACTION_GROUP, ...stored];
}

export function actionGroupOf(action: Pick<ProjectAction, "group_id">, groups: ActionGroup[]): string {
  return groups.some((g) => g.id === action.group_id) ? action.group_id : DEFAULT_ACTION_GROUP.id;
}

export function bannerPreset(project: Pick<Project, "banner">): string {
  return BANNER_PRESETS.some((p) => p.id === project.banner) ? project.banner : DEFAULT_BANNER;
}

export const READINESS_PROBLEM =
  "Use a local HTTP URL with an explicit port, without credentials, query or fragment.";

const LOCAL_HTTP = /^http:\/\/(localhost|127\.0\.0\.1|\[::1\]):(\d+)(\/[^\\]*)?$/;

export function readinessProblem(readiness: Readiness | null | undefined): string | null {
  if (readiness === null || readiness === undefined) return null;
  const url = readiness.url;
  if (readiness.mode !== "http" || typeof url !== "string") return READINESS_PROBLEM;
  if (/[?#@]/.test(url) || url !== url.trim()) return READINESS_PROBLEM;
  const match = LOCAL_HTTP.exec(url);
  if (!match) return READINESS_PROBLEM;
  const port = Number(match[2]);
  if (port < 1 || port > 65535) return READINESS_PROBLEM;
  try {
    new URL(url);
  } catch {
    return READINESS_PROBLEM;
  }
  return null;
}

/** A UUID version 4; the page runs in a secure context, the fallback covers engines without randomUUID. */
export function newId(): string {
  const c = globalThis.crypto;
  if (typeof c.randomUUID === "function") return c.randomUUID();
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
