// Whether a colour token reads well enough on a surface, from the computed tokens of the document.
// Answers are cached per token, surface and flavour; a token that cannot be read is remembered as
// a warning (the test build exposes the set) and the caller falls back to the dim text.
import { SURFACES, type Surface } from "./surfaces";

export const CONTRAST_THRESHOLD = 4.5;

/** A colour written as three or six hex digits, "#" optional; null for anything else. */
export function parseHex(text: string): [number, number, number] | null {
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text.trim());
  if (!m) return null;
  const hex = m[1].length === 3 ? [...m[1]].map((c) => c + c).join("") : m[1];
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
}

export function luminance([r, g, b]: [number, number, number]): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrastRatio(a: [number, number, number], b: [number, number, number]): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export interface ContrastChecker {
  /** True when the colour property reaches the threshold against the surface's background. */
  readable(property: string, surface: Surface, flavour: string): boolean;
  readonly warnings: ReadonlySet<string>;
}

export function createContrastChecker(win: Window): ContrastChecker {
  const cache = new Map<string, boolean>();
  const warnings = new Set<string>();
  return {
    warnings,
    readable(property, surface, flavour) {
      const key = `${property}|${surface}|${flavour}`;
      const held = cache.get(key);
      if (held !== undefined) return held;
      const style = win.getComputedStyle(win.document.documentElement);
      const background = SURFACES[surface].background;
      const fg = parseHex(style.getPropertyValue(property));
      const bg = parseHex(style.getPropertyValue(background));
      if (!fg || !bg) {
        warnings.add(`${key} (${fg ? background : property} unreadable)`);
        return false;
      }
      const answer = contrastRatio(fg, bg) >= CONTRAST_THRESHOLD;
      cache.set(key, answer);
      return answer;
    },
  };
}
