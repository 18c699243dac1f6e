// Every control is told which surface it sits on and takes its quiet colours from it. The class
// strings are written out whole so that the utility generator finds them.

export type Surface = "base" | "raised" | "overlay" | "wash" | "log";

export interface SurfaceStyle {
  /** Custom property of the background, for contrast checks. */
  background: string;
  /** Custom property of the dim text. */
  dimText: string;
  dim: string;
  quietBorder: string;
  fill: string;
  disabled: string;
}

export const SURFACES: Record<Surface, SurfaceStyle> = {
  base: {
    background: "--surface-base",
    dimText: "--text-dim",
    dim: "text-fg-dim",
    quietBorder: "border-edge",
    fill: "bg-panel-2",
    disabled: "disabled:cursor-not-allowed disabled:border-edge disabled:bg-transparent disabled:text-fg-dim",
  },
  raised: {
    background: "--surface-raised",
    dimText: "--text-dim",
    dim: "text-fg-dim",
    quietBorder: "border-edge",
    fill: "bg-panel-2",
    disabled: "disabled:cursor-not-allowed disabled:border-edge disabled:bg-transparent disabled:text-fg-dim",
  },
  overlay: {
    background: "--surface-overlay",
    dimText: "--text-secondary",
    dim: "text-fg-secondary",
    quietBorder: "border-edge-strong",
    fill: "bg-shell",
    disabled:
      "disabled:cursor-not-allowed disabled:border-edge-strong disabled:bg-transparent disabled:text-fg-secondary",
  },
  wash: {
    background: "--state-crashed-wash",
    dimText: "--text-secondary",
    dim: "text-fg-secondary",
    quietBorder: "border-edge-strong",
    fill: "bg-shell",
    disabled:
      "disabled:cursor-not-allowed disabled:border-edge-strong disabled:bg-transparent disabled:text-fg-secondary",
  },
  log: {
    background: "--log-raised",
    dimText: "--log-text-dim",
    dim: "text-fg-log-dim",
    quietBorder: "border-log-hair",
    fill: "bg-log-raised",
    disabled: "disabled:cursor-not-allowed disabled:border-log-hair disabled:bg-log-raised disabled:text-fg-log-dim",
  },
};

const BASE = "inline-flex min-h-7 items-center rounded-box border text-body transition-colors duration-hover";
const STANDARD =
  "enabled:hover:border-accent-line enabled:hover:bg-highlight-chrome enabled:active:border-accent enabled:active:bg-highlight-chrome";

function join(...parts: string[]): string {
  return parts.filter(Boolean).join(" ");
}

export function chipButton(on: Surface): string {
  const s = SURFACES[on];
  return join(BASE, "gap-1.5 px-2 py-1 text-label border-edge-strong text-fg", s.fill, STANDARD, s.disabled);
}

export function primaryButton(on: Surface): string {
  return join(
    BASE,
    "gap-2 px-2.5 py-1.5 font-semibold border-accent-line bg-highlight-chrome text-fg enabled:hover:border-accent enabled:active:border-accent",
    SURFACES[on].disabled,
  );
}

export function secondaryButton(on: Surface): string {
  const s = SURFACES[on];
  return join(BASE, "gap-2 px-2.5 py-1.5 border-edge-strong text-fg", s.fill, STANDARD, s.disabled);
}

export function quietButton(on: Surface): string {
  const s = SURFACES[on];
  return join(
    BASE,
    "gap-1 px-2 py-1",
    s.quietBorder,
    s.fill,
    s.dim,
    "enabled:hover:border-edge-strong enabled:hover:text-fg enabled:active:border-accent enabled:active:bg-highlight-chrome",
    s.disabled,
  );
}

export function choiceButton(on: Surface, selected: boolean): string {
  const s = SURFACES[on];
  const look = selected
    ? "border-accent bg-highlight-chrome font-semibold text-fg"
    : join("border-edge-strong", s.fill, s.dim, STANDARD, "enabled:hover:text-fg");
  return join(BASE, "gap-1.5 px-2.5 py-1.5", look, s.disabled);
}

export function dangerButton(on: Surface): string {
  return join(
    BASE,
    "gap-2 px-2.5 py-1.5 font-semibold border-accent-line bg-highlight-chrome text-fg",
    "enabled:hover:border-crashed enabled:hover:text-crashed enabled:hover:bg-crashed-wash",
    "enabled:active:border-crashed enabled:active:text-crashed enabled:active:bg-crashed-wash",
    SURFACES[on].disabled,
  );
}

export function iconButton(on: Surface): string {
  const s = SURFACES[on];
  return join(
    "inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-box transition-colors duration-hover",
    s.dim,
    "enabled:hover:bg-highlight-chrome enabled:hover:text-fg disabled:cursor-not-allowed",
  );
}

export type ChromeRung = "bare" | "subtle" | "solid";

export function chromeButton(rung: ChromeRung): string {
  const base = "inline-flex h-7 shrink-0 items-center gap-1.5 rounded-box px-2 py-0 text-body transition-colors duration-hover";
  switch (rung) {
    case "bare":
      return join(base, "text-fg-secondary enabled:hover:bg-highlight-chrome enabled:hover:text-fg");
    case "subtle":
      return join(base, "border border-edge-strong bg-panel-2 text-fg", STANDARD);
    case "solid":
      return join(
        base,
        "border border-accent bg-accent text-on-accent enabled:hover:border-accent-lift enabled:hover:bg-accent-lift",
      );
  }
}

export function leadButton(stop = false): string {
  return join(
    "lead-button inline-flex min-h-[var(--hit-target-lead)] items-center gap-1.5 rounded-box border px-3 py-0 text-body font-semibold",
    stop ? "project-stop-all" : "",
  );
}

export function crashChipButton(): string {
  return join(
    "inline-flex h-7 shrink-0 items-center gap-1.5 rounded-box border px-2 py-0 text-label transition-colors duration-hover",
    "border-crashed-wash bg-crashed-wash text-crashed enabled:hover:border-accent-line enabled:active:border-accent",
  );
}

/** An editable text field; a read-only one looks the same without hover and focus changes. */
export function fieldClass(readOnly = false): string {
  return join(
    "w-full rounded-box border border-edge-strong bg-shell px-2.5 py-1.5 text-title text-fg placeholder:text-fg-dim transition-colors duration-hover",
    readOnly ? "" : "hover:border-accent-line focus:border-accent",
  );
}

export function fieldLabel(on: Surface, inline = false): string {
  return join("text-label uppercase tracking-label", SURFACES[on].dim, inline ? "" : "mb-1 block");
}

/** The three affordance annotations a control declares in markup. */
export interface Claim {
  effect?: string;
  kind?: string;
  recovers?: string;
}

export function claimAttributes(claim: Claim): Record<string, string | undefined> {
  return { "data-effect": claim.effect, "data-kind": claim.kind, "data-recovers": claim.recovers };
}

export const CHANGES_VIEW = "changes which surface is in view";
export const CHANGES_HERE = "changes something here";
