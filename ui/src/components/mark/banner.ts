// The four colour stops of a banner preset, as inline properties for the banner classes.
import type { CSSProperties } from "react";

export function bannerInk(preset: string): CSSProperties {
  const style: Record<string, string> = {};
  for (let n = 1; n <= 4; n++) style[`--banner-${n}`] = `var(--banner-${preset}-${n})`;
  return style as CSSProperties;
}
