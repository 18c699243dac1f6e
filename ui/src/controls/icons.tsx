// The icon set: 16 × 16 drawings stroked in the current colour, hidden from assistive technology.
// A path given as { d, filled: true } is filled instead of stroked.

type IconPath = string | { d: string; filled: true };

export const ICONS = {
  help: ["M8 1.5a6.5 6.5 0 1 0 0 13 6.5 6.5 0 1 0 0-13", "M8 4.5v4M8 11h.01"],
  start: [{ d: "M4 2.5v11l9-5.5z", filled: true }],
  stop: [{ d: "M3.5 3.5h9v9h-9z", filled: true }],
  download: ["M8 2v8M4.5 6.5 8 10l3.5-3.5M3 10.5v3h10v-3"],
  restart: ["M13.5 8a5.5 5.5 0 1 1-1.9-4.2", "M13.8 1.8v3.4h-3.4"],
  logs: ["M2.5 3.5h11M2.5 6.5h11M2.5 9.5h7M2.5 12.5h9"],
  clear: ["M2.5 13.5h11", "M6.5 11.5 3 8l6-6 3.5 3.5z"],
  edit: ["M2.5 13.5v-3l8-8 3 3-8 8z", "M9 4 12 7"],
  delete: ["M2.5 4h11", "M6 4V2.5h4V4", "M4 4l.7 9.5h6.6L12 4"],
  finder: ["M1.5 12.5v-9h4l1.5 2h7.5v7z"],
  editor: ["M5.5 4.5 2 8l3.5 3.5", "M10.5 4.5 14 8l-3.5 3.5"],
  home: ["M2.5 7.5 8 3l5.5 4.5", "M4.3 6.7v6.8h7.4V6.7"],
  gear: [
    "M8 3.6a4.4 4.4 0 1 0 0 8.8 4.4 4.4 0 1 0 0-8.8",
    "M8 6.3a1.7 1.7 0 1 0 0 3.4 1.7 1.7 0 1 0 0-3.4",
    "M8 4.6V1.5M8 11.4v3.1M4.6 8H1.5M11.4 8h3.1",
    "M10.4 5.6 12.6 3.4M5.6 5.6 3.4 3.4M10.4 10.4 12.6 12.6M5.6 10.4 3.4 12.6",
  ],
  copy: ["M5.5 5.5h8v8h-8z", "M10.5 5.5v-3h-8v8h3"],
  menu: ["M2.5 4.5h11M2.5 8h11M2.5 11.5h11"],
  db: [
    "M3 4a5 2 0 1 0 10 0 5 2 0 1 0-10 0",
    "M3 4v8c0 1.1 2.2 2 5 2s5-.9 5-2V4",
    "M3 8c0 1.1 2.2 2 5 2s5-.9 5-2",
  ],
  seed: ["M8 2v7", "M5 6.5 8 9.5l3-3", "M2.5 12.5h11"],
  check: ["M2.5 8.5 6 12l7.5-8"],
  reset: ["M13.5 8a5.5 5.5 0 1 1-1.9-4.2", "M13.8 1.8v3.4h-3.4"],
  server: ["M2 2.5h12v4.5H2z", "M2 9h12v4.5H2z", "M4.6 4.75h.01M4.6 11.25h.01"],
  globe: [
    "M2.5 8a5.5 5.5 0 1 0 11 0 5.5 5.5 0 1 0-11 0",
    "M2.5 8h11",
    "M8 2.5c1.8 1.8 1.8 9.2 0 11",
    "M8 2.5c-1.8 1.8-1.8 9.2 0 11",
  ],
  term: ["M3 4.5 6.5 8 3 11.5", "M8.5 11.5h4.5"],
  box: ["M2.5 2.5h11v11h-11z"],
  disclosed: [{ d: "M4 6.25h8L8 11.25z", filled: true }],
  folded: [{ d: "M6.25 4v8L11.25 8z", filled: true }],
  close: ["M4.75 4.75l6.5 6.5", "M11.25 4.75l-6.5 6.5"],
  minimize: ["M3.5 10.5h9"],
  maximize: ["M3.5 3.5h9v9h-9z"],
  restore: ["M5 5V3.5h7.5V11H11", "M3.5 5h7.5v7.5H3.5z"],
  plus: ["M8 3.5v9", "M3.5 8h9"],
  search: ["M2.5 7a4.5 4.5 0 1 0 9 0 4.5 4.5 0 1 0-9 0", "M10.5 10.5 14 14"],
  sidebar: ["M2.5 3.5h11v9h-11z", "M6.5 3.5v9", { d: "M3.2 4.2h2.6v7.6h-2.6z", filled: true }],
  pencil: ["M11.2 2.4l2.4 2.4L5.6 12.8 2.5 13.5l.7-3.1z", "M9.9 3.7l2.4 2.4"],
} satisfies Record<string, IconPath[]>;

export type IconName = keyof typeof ICONS;

/** The icons a user may pick for an action, in the order offered. */
export const ACTION_ICONS: IconName[] = ["db", "seed", "check", "reset", "server", "globe", "term", "box"];
export const DEFAULT_ACTION_ICON: IconName = "term";

export function isIconName(name: unknown): name is IconName {
  return typeof name === "string" && Object.prototype.hasOwnProperty.call(ICONS, name);
}

export function Icon({ name, size = 4 }: { name: IconName; size?: 3 | 4 }) {
  const paths: readonly IconPath[] = ICONS[name];
  return (
    <svg
      viewBox="0 0 16 16"
      aria-hidden="true"
      focusable="false"
      className={size === 3 ? "h-3 w-3 shrink-0" : "h-4 w-4 shrink-0"}
      fill="none"
      stroke="currentColor"
      strokeWidth={1.4}
      strokeLinecap="square"
      data-icon={name}
    >
      {paths.map((p, i) =>
        typeof p === "string" ? (
          <path key={i} d={p} />
        ) : (
          <path key={i} d={p.d} fill="currentColor" stroke="none" />
        ),
      )}
    </svg>
  );
}

/** The dash pattern of a progress ring: the percent drawn, or a turning arc when unknown. */
export function ringDash(percent: number | null): string {
  if (percent === null) return "28 72";
  const p = Math.min(100, Math.max(0, percent));
  return `${p} ${100 - p}`;
}

export function ProgressRing({ percent }: { percent: number | null }) {
  return (
    <svg
      viewBox="0 0 16 16"
      aria-hidden="true"
      focusable="false"
      className={percent === null ? "update-indeterminate h-4 w-4" : "h-4 w-4"}
      fill="none"
    >
      <circle
        cx={8}
        cy={8}
        r={5.5}
        stroke="currentColor"
        strokeWidth={1.4}
        pathLength={100}
        strokeDasharray={ringDash(percent)}
        transform="rotate(-90 8 8)"
      />
    </svg>
  );
}
