import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { StyledSpan } from "../store/types";
import { liftContrast, LogLineText, spanStyle } from "./LogLineText";

const span = (extra: Partial<StyledSpan>): StyledSpan => ({
  text: "x",
  fg: null,
  bg: null,
  fg_rgb: null,
  bg_rgb: null,
  bold: false,
  dim: false,
  italic: false,
  underline: false,
  reverse: false,
  ...extra,
});

describe("log line colours", () => {
  it.each([
    { rgb: [0, 0, 128], out: "rgb(0, 0, 255)" },
    { rgb: [0, 0, 0], out: "rgb(124, 124, 124)" },
    { rgb: [200, 200, 200], out: "rgb(200, 200, 200)" },
    { rgb: [128, 0, 0], out: "rgb(248, 0, 0)" },
    { rgb: [40, 60, 40], out: "rgb(93, 133, 93)" },
  ] as const)("lifts $rgb to $out", ({ rgb, out }) => {
    expect(liftContrast(rgb)).toBe(out);
  });

  it.each([
    { name: "palette colour", span: span({ fg: 4, bg: 0 }), style: { color: "var(--ansi-4)", backgroundColor: "var(--ansi-0)" } },
    { name: "24-bit colour", span: span({ fg_rgb: [0, 0, 128] }), style: { color: "rgb(0, 0, 255)" } },
    { name: "dim without colour", span: span({ dim: true }), style: { color: "var(--log-text-dim)" } },
    { name: "dim keeps its colour", span: span({ dim: true, fg: 2 }), style: { color: "var(--ansi-2)" } },
    {
      name: "reverse without colours",
      span: span({ reverse: true }),
      style: { color: "var(--surface-inset)", backgroundColor: "var(--log-text)" },
    },
    {
      name: "reverse of a dim foreground",
      span: span({ reverse: true, dim: true, bg: 1 }),
      style: { color: "var(--ansi-1)", backgroundColor: "var(--log-text-dim)" },
    },
    {
      name: "weights and decorations",
      span: span({ bold: true, italic: true, underline: true }),
      style: { fontWeight: 600, fontStyle: "italic", textDecoration: "underline" },
    },
  ])("styles a span: $name", ({ span: s, style }) => {
    expect(spanStyle(s)).toEqual(style);
  });
});

describe("log line text", () => {
  it("shows the system prefix once, dimmed, whether or not the stored text carries it", () => {
    for (const text of ["quorvane: started", "started"]) {
      const { container, unmount } = render(<LogLineText line={{ stream: "system", text, spans: [] }} />);
      expect(container.textContent).toBe("quorvane: started");
      expect(container.querySelectorAll(".log-prefix")).toHaveLength(1);
      expect(container.querySelector(".log-prefix")!.textContent).toBe("quorvane: ");
      unmount();
    }
  });

  it("draws styled runs, and an empty line as one blank", () => {
    const styled = render(
      <LogLineText line={{ stream: "stderr", text: "ab", spans: [span({ text: "a", fg: 1 }), span({ text: "b", bold: true })] }} />,
    );
    const runs = styled.container.querySelectorAll("span");
    expect([...runs].map((r) => [r.textContent, r.getAttribute("style")])).toEqual([
      ["a", "color: var(--ansi-1);"],
      ["b", "font-weight: 600;"],
    ]);
    const empty = render(<LogLineText line={{ stream: "stdout", text: "", spans: [] }} />);
    expect(empty.container.textContent).toBe(" ");
  });
});
