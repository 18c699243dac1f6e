// A service's framework as its logo glyph. Near-black glyphs are drawn white in the dark flavour
// (and a near-white one would be drawn black in the light flavour) so that every glyph shows.
import { useApp } from "../../appContext";
import { FRAMEWORK_BRANDS } from "./brands";

export interface BrandEntry {
  name: string;
  hex: string;
  path: string;
}

export function frameworkBrand(key: string | null | undefined): BrandEntry | null {
  if (!key) return null;
  const row = FRAMEWORK_BRANDS.find((b) => b.key === key);
  return row ? { name: row.name, hex: row.hex, path: row.path } : null;
}

export function relativeLuminance(hex: string): number {
  const lin = (byte: number) => {
    const c = byte / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  const [r, g, b] = [0, 2, 4].map((i) => lin(parseInt(hex.slice(i, i + 2), 16)));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrastRatio(a: string, b: string): number {
  const la = relativeLuminance(a);
  const lb = relativeLuminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export function brandTone(hex: string): "black" | "white" | null {
  if (contrastRatio(hex, "000000") < 1.5) return "black";
  if (contrastRatio(hex, "FFFFFF") < 1.5) return "white";
  return null;
}

export function brandInk(hex: string, flavour: string): { ink: string; brand: boolean } {
  const tone = brandTone(hex);
  if (tone === "black" && flavour !== "light") return { ink: "FFFFFF", brand: false };
  if (tone === "white" && flavour === "light") return { ink: "000000", brand: false };
  return { ink: hex, brand: true };
}

// Encoded once per glyph and ink for the page's life; the key tells every path of the table apart.
const glyphUrls = new Map<string, string>();

export function brandGlyphUrl(ink: string, path: string): string {
  const key = `${ink}|${path.length}|${path.slice(0, 24)}`;
  const held = glyphUrls.get(key);
  if (held) return held;
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#${ink}"><path d="${path}"/></svg>`;
  const url = `data:image/svg+xml,${encodeURIComponent(svg)}`;
  glyphUrls.set(key, url);
  return url;
}

const px = (n: number) => `calc(${n}px * var(--text-scale))`;

interface FrameworkMarkProps {
  framework: string | null | undefined;
  detecting?: boolean;
  size: number;
  showEmpty: boolean;
  boxed?: boolean;
}

export function FrameworkMark({ framework, detecting = false, size, showEmpty, boxed = true }: FrameworkMarkProps) {
  const flavour = useApp().flavour.useFlavour();
  const entry = detecting ? null : frameworkBrand(framework);
  const element = boxed ? size : Math.round(size * 1.4);
  const glyph = boxed ? Math.round((size * 4) / 7) : size;
  const box = { width: px(element), height: px(element) };

  if (!entry && !showEmpty) {
    return <span aria-hidden="true" data-framework-slot className="inline-block shrink-0" style={box} />;
  }
  const ink = entry ? brandInk(entry.hex, flavour).ink : undefined;
  return (
    <span
      data-framework={detecting ? "detecting" : entry ? (framework as string) : "none"}
      data-framework-ink={ink}
      data-framework-brand={entry?.hex}
      className={`inline-flex shrink-0 items-center justify-center ${boxed ? "overflow-hidden rounded-box border border-edge bg-shell" : ""}`}
      style={box}
    >
      {entry ? (
        <img
          alt=""
          aria-hidden="true"
          src={brandGlyphUrl(ink as string, entry.path)}
          data-framework-mark={entry.hex}
          style={{ width: px(glyph), height: px(glyph) }}
        />
      ) : (
        <span aria-hidden="true" className="text-body text-fg-secondary">
          ?
        </span>
      )}
    </span>
  );
}

export function FrameworkBadge({ framework, detecting = false }: { framework: string | null | undefined; detecting?: boolean }) {
  const entry = detecting ? null : frameworkBrand(framework);
  return (
    <span className="flex shrink-0 flex-col items-center gap-1">
      <FrameworkMark framework={framework} detecting={detecting} size={28} showEmpty boxed />
      <span data-framework-caption className="whitespace-nowrap text-label text-fg-secondary">
        {detecting ? "Detecting…" : entry ? entry.name : "Not detected"}
      </span>
    </span>
  );
}
