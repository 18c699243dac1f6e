// Find in an action's log: which lines match, where the current match is, and stepping between them.
import type { UiLogLine } from "../store/state";

export const FOLLOW_THRESHOLD_PX = 48;
/** Twice the digits of the 2000-line limit, plus the slash. */
export const COUNTER_WIDTH = 9;

export function matchSeqs(lines: readonly UiLogLine[], query: string): number[] {
  if (query === "") return [];
  const needle = query.toLowerCase();
  return lines.filter((l) => l.text.toLowerCase().includes(needle)).map((l) => l.seq);
}

/** The current match's position, or 0 when the held one is gone, or null without matches. */
export function currentIndex(matches: readonly number[], currentSeq: number | null): number | null {
  if (matches.length === 0) return null;
  const at = currentSeq === null ? -1 : matches.indexOf(currentSeq);
  return at >= 0 ? at : 0;
}

export function counterText(matches: readonly number[], index: number | null): string {
  const position = index === null ? 0 : index + 1;
  return `${position}/${matches.length}`.padStart(COUNTER_WIDTH, " ");
}

/** The seq one step away, wrapping around at both ends. */
export function stepMatch(matches: readonly number[], index: number | null, way: 1 | -1): number | null {
  if (matches.length === 0) return null;
  const from = index ?? 0;
  return matches[(from + way + matches.length) % matches.length];
}

/** How far to scroll so that the row sits centred in the list. */
export function centredScrollTop(scrollTop: number, listTop: number, listHeight: number, rowTop: number, rowHeight: number): number {
  return scrollTop + (rowTop - listTop - (listHeight - rowHeight) / 2);
}

export function isFollowing(scrollHeight: number, scrollTop: number, clientHeight: number): boolean {
  return scrollHeight - scrollTop - clientHeight < FOLLOW_THRESHOLD_PX;
}

/** Local time as HH:MM:SS. */
export function lineTime(ts: number): string {
  const d = new Date(ts);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}
