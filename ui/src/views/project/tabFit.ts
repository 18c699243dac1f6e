// Which log tabs the strip shows: as many as fit from the left, always with the active one, and
// the room for the more button kept once some are hidden.

export interface TabFitInput {
  /** Width of each log tab, in order. */
  widths: number[];
  /** Everything else in the strip, each with a gap, plus the spacer's minimum and a gap. */
  fixed: number;
  /** The widest more button. */
  more: number;
  gap: number;
  room: number;
  /** Index of the active log tab, or null when the active tab is not a log tab. */
  active: number | null;
}

function fill(widths: number[], gap: number, start: number, limit: number, skip: number | null): number[] {
  const at: number[] = [];
  let used = start;
  for (let i = 0; i < widths.length; i++) {
    if (i === skip) continue;
    used += widths[i] + gap;
    if (used > limit) break;
    at.push(i);
  }
  return at;
}

/** Indexes of the visible log tabs, or null when all are visible. */
export function placeTabs({ widths, fixed, more, gap, room, active }: TabFitInput): number[] | null {
  if (fill(widths, gap, fixed, room, null).length === widths.length) return null;
  const limit = room - more - gap;
  if (active === null) return fill(widths, gap, fixed, limit, null);
  return [...fill(widths, gap, fixed + widths[active] + gap, limit, active), active].sort((a, b) => a - b);
}
