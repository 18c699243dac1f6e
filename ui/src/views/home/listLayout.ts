// The project list drops columns in a fixed order as it narrows, so that a row never wraps.

export type ListTier = "full" | "no-desc" | "no-mem" | "no-band";

export const LIST_TIERS: ReadonlyArray<{ tier: ListTier; needs: number; description: boolean; memory: boolean; band: boolean }> = [
  { tier: "full", needs: 96, description: true, memory: true, band: true },
  { tier: "no-desc", needs: 82, description: false, memory: true, band: true },
  { tier: "no-mem", needs: 74, description: false, memory: false, band: true },
  { tier: "no-band", needs: 56, description: false, memory: false, band: false },
];

export const BAND_CELLS = 16;

/**
 * The width of a character at the chosen text scale, from the list's font size at the scale the
 * document shows now, so that the tier is right before the style has caught up.
 */
export function listCellWidth(fontSize: number, rootScale: number, textScale: number): number {
  return (fontSize / rootScale) * textScale * 0.6;
}

export function widthInCells(clientWidth: number, cell: number): number | null {
  return cell > 0 ? clientWidth / cell : null;
}

export function chooseTier(cells: number | null): ListTier {
  if (cells === null) return "full";
  return LIST_TIERS.find((t) => t.needs <= cells)?.tier ?? "no-band";
}

export function tierColumns(tier: ListTier): string {
  const state = "calc(9ch + 8px * var(--text-scale) + var(--pad-2))";
  switch (tier) {
    case "full":
      return `${state} 18ch minmax(0, 1fr) 5ch 16ch 5ch 7ch 6ch`;
    case "no-desc":
      return `${state} minmax(18ch, 1fr) 5ch 16ch 5ch 7ch 6ch`;
    case "no-mem":
      return `${state} minmax(0, 1fr) 5ch 16ch 5ch 6ch`;
    case "no-band":
      return `${state} minmax(0, 1fr) 5ch 5ch 6ch`;
  }
}

export function tierShows(tier: ListTier) {
  const t = LIST_TIERS.find((x) => x.tier === tier)!;
  return { description: t.description, memory: t.memory, band: t.band };
}
