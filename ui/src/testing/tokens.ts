// The theme's colour tokens, read from the stylesheet and set on the root element, since jsdom does
// not apply stylesheets. Only plain values are taken (no var() or calc()).
import { readFileSync } from "node:fs";
import { join } from "node:path";

const css = readFileSync(join(import.meta.dirname, "..", "styles", "theme.css"), "utf8");

function block(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  if (start < 0) throw new Error(`no ${selector} block in the theme`);
  const body = css.slice(start, css.indexOf("}", start));
  const out: Record<string, string> = {};
  for (const m of body.matchAll(/(--[\w-]+):\s*([^;]+);/g)) if (!/var\(|calc\(/.test(m[2])) out[m[1]] = m[2].trim();
  return out;
}

export const DARK_TOKENS = block(":root");
export const LIGHT_TOKENS = { ...DARK_TOKENS, ...block(':root[data-flavour="light"]') };

export function applyTokens(flavour: "dark" | "light", overrides: Record<string, string> = {}): void {
  const root = document.documentElement;
  const tokens = { ...(flavour === "light" ? LIGHT_TOKENS : DARK_TOKENS), ...overrides };
  for (const [name, value] of Object.entries(tokens)) root.style.setProperty(name, value);
  root.setAttribute("data-flavour", flavour);
}

export function clearTokens(): void {
  document.documentElement.removeAttribute("style");
  document.documentElement.removeAttribute("data-flavour");
}
