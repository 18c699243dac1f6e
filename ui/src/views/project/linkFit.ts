// How many links of a row fit on one line; the more button's room is kept only when some do not.

/** How many items, in order with a gap between them, fit within the limit. */
export function countFitting(widths: number[], gap: number, limit: number): number {
  let used = 0;
  for (let i = 0; i < widths.length; i++) {
    used += (i > 0 ? gap : 0) + widths[i];
    if (used > limit) return i;
  }
  return widths.length;
}

export function linkFit(widths: number[], gap: number, room: number, fixed: number, more: number): number {
  const all = countFitting(widths, gap, room - fixed);
  if (all === widths.length) return all;
  return countFitting(widths, gap, room - (fixed + more + gap));
}

/** Links are drawn as anchors only for the schemes the system's opener takes. */
export function openableHref(url: string): string | undefined {
  try {
    const scheme = new URL(url).protocol;
    return ["http:", "https:", "mailto:", "tel:"].includes(scheme) ? url : undefined;
  } catch {
    return undefined;
  }
}
