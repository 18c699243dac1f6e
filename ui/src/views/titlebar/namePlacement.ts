// Where the open project's name goes in the title bar: centred on the window while at least 16
// characters fit there, otherwise left-aligned in the room between the two button groups.

export const NAME_FLOOR = 16;

export interface NamePlacement {
  mode: "centred" | "left";
  left: number;
  width: number;
}

export interface BarMetrics {
  /** The bar's width. */
  width: number;
  /** Right edge of the left group and width of the right group, as measured with the labels shown. */
  leftEnd: number;
  rightWidth: number;
  padR: number;
  gap: number;
  /** Width of one character of the name. */
  advance: number;
}

/** Live edges of the two groups, for the left mode. */
export interface GroupEdges {
  leftGroupRight: number;
  rightGroupLeft: number;
}

export function placeName(m: BarMetrics, edges: GroupEdges): NamePlacement {
  const half = Math.min(m.width - m.padR - m.rightWidth - m.gap - m.width / 2, m.width / 2 - (m.leftEnd + m.gap));
  const centred = Math.max(0, 2 * half - 4 * m.gap);
  if (m.advance > 0 && centred / m.advance >= NAME_FLOOR) {
    return { mode: "centred", left: m.width / 2 - centred / 2, width: centred };
  }
  const left = edges.leftGroupRight + m.gap;
  return { mode: "left", left, width: Math.max(0, edges.rightGroupLeft - m.gap - left) };
}

/** A new placement replaces the held one only for a new mode or a move of half a pixel or more. */
export function placementMoved(held: NamePlacement, next: NamePlacement): boolean {
  return held.mode !== next.mode || Math.abs(held.left - next.left) >= 0.5 || Math.abs(held.width - next.width) >= 0.5;
}

export interface PlacementKeyInput {
  barHeight: number;
  padLeft: number;
  crashed: number;
  projectOpen: boolean;
  update: { kind: string; percent?: unknown; version?: unknown };
}

/** What the cached group widths depend on; a change measures the bar again. */
export function placementKey({ barHeight, padLeft, crashed, projectOpen, update }: PlacementKeyInput): string {
  const percent = update.kind === "downloading" ? String(update.percent ?? "") : "";
  const version = typeof update.version === "string" ? update.version : "";
  return [barHeight, padLeft, crashed, projectOpen ? 1 : 0, update.kind, percent, version].join("|");
}
