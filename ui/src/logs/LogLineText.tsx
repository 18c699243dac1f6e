// The content of one retained output line: system lines with their dimmed prefix, captured lines
// with their styled runs. Dark program colours are lifted so they stay readable on the log surface.
import type { CSSProperties } from "react";
import type { LogLine, StyledSpan } from "../store/types";

export const SYSTEM_PREFIX = "quorvane: ";

const MIN_LUMINANCE = 0.2;

const linear = (c: number) => (c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
const encode = (v: number) => {
  const s = v <= 0.0031308 ? 12.92 * v : 1.055 * v ** (1 / 2.4) - 0.055;
  return Math.min(255, Math.max(0, Math.round(s * 255)));
};

/** A 24-bit colour raised to a minimum luminance, as "rgb(R, G, B)". */
export function liftContrast([r, g, b]: readonly [number, number, number]): string {
  const channels = [r, g, b].map((c) => linear(c / 255));
  const luminance = 0.2126 * channels[0] + 0.7152 * channels[1] + 0.0722 * channels[2];
  let out: number[];
  if (luminance >= MIN_LUMINANCE) out = [r, g, b];
  else if (luminance < 0.000001) out = [1, 1, 1].map(() => encode(MIN_LUMINANCE));
  else out = channels.map((c) => encode(Math.min(1, (c * MIN_LUMINANCE) / luminance)));
  return `rgb(${out[0]}, ${out[1]}, ${out[2]})`;
}

function colour(index: number | null, rgb: StyledSpan["fg_rgb"]): string | undefined {
  if (index !== null && index !== undefined) return `var(--ansi-${index})`;
  if (rgb) return liftContrast(rgb);
  return undefined;
}

export function spanStyle(span: StyledSpan): CSSProperties {
  let fg = colour(span.fg, span.fg_rgb);
  let bg = colour(span.bg, span.bg_rgb);
  if (span.dim && fg === undefined) fg = "var(--log-text-dim)";
  if (span.reverse) [fg, bg] = [bg ?? "var(--surface-inset)", fg ?? "var(--log-text)"];
  const style: CSSProperties = {};
  if (fg !== undefined) style.color = fg;
  if (bg !== undefined) style.backgroundColor = bg;
  if (span.bold) style.fontWeight = 600;
  if (span.italic) style.fontStyle = "italic";
  if (span.underline) style.textDecoration = "underline";
  return style;
}

export function LogLineText({ line }: { line: Pick<LogLine, "stream" | "text" | "spans"> }) {
  if (line.stream === "system") {
    const rest = line.text.startsWith(SYSTEM_PREFIX) ? line.text.slice(SYSTEM_PREFIX.length) : line.text;
    return (
      <>
        <span className="log-prefix">{SYSTEM_PREFIX}</span>
        {rest}
      </>
    );
  }
  if (line.spans && line.spans.length > 0) {
    return (
      <>
        {line.spans.map((span, i) => (
          <span key={i} style={spanStyle(span)}>
            {span.text}
          </span>
        ))}
      </>
    );
  }
  // One blank keeps an empty line one line high.
  return <>{line.text === "" ? " " : line.text}</>;
}
