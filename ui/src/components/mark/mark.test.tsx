import { act, render } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bannerInk } from "./banner";
import { Mark } from "./Mark";
import { MARK_SPRITES, MARK_TIMING, stillFrame, type MarkState } from "./sprites";

const frameOf = () => Number(document.querySelector("svg[data-mark]")!.getAttribute("data-frame"));

function motion(reduce: boolean) {
  vi.spyOn(window, "matchMedia").mockImplementation(
    (query: string) => ({ matches: reduce && query.includes("reduce"), media: query }) as MediaQueryList,
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  // jsdom has no matchMedia of its own.
  (window as { matchMedia?: unknown }).matchMedia ??= () => ({ matches: false });
  motion(false);
});
afterEach(() => vi.useRealTimers());

describe("the mark's sprites", () => {
  it("stay on the 16 × 16 grid in every frame of every state", () => {
    for (const [state, frames] of Object.entries(MARK_SPRITES)) {
      expect(frames.length, state).toBeGreaterThan(0);
      for (const frame of frames)
        for (const layer of frame)
          for (const [x, y, w, h] of layer.rects) {
            expect(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= 16 && y + h <= 16, `${state} ${x},${y} ${w}×${h}`).toBe(true);
          }
    }
  });

  it("match the favicon, which draws the rest frame with its own colours", () => {
    const svg = readFileSync(join(import.meta.dirname, "..", "..", "assets", "mark-rest.svg"), "utf8");
    const favicon = [...svg.matchAll(/<g class="(\w+)">([\s\S]*?)<\/g>/g)].map((g) => ({
      key: g[1],
      rects: [...g[2].matchAll(/x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)"/g)].map((m) => m.slice(1).map(Number)),
    }));
    expect(favicon).toEqual(MARK_SPRITES.rest[0].map((l) => ({ key: l.key, rects: l.rects.map((r) => [...r]) })));
  });

  it.each([
    ["crash", 5],
    ["settled", 1],
    ["alert", 0],
    ["running", 0],
    ["sleeping", 0],
  ] as const)("%s drawn still shows frame %i", (state, frame) => {
    expect(stillFrame(state)).toBe(frame);
    render(<Mark state={state} size={32} still />);
    expect(frameOf()).toBe(frame);
  });
});

describe("the frame clock", () => {
  it("plays alert as 0, 1, 0, 1 and reports done once after four intervals, staying on frame 1", () => {
    const onDone = vi.fn();
    render(<Mark state="alert" size={32} onDone={onDone} />);
    const seen = [frameOf()];
    for (let i = 0; i < 3; i++) {
      act(() => vi.advanceTimersByTime(180));
      seen.push(frameOf());
    }
    expect(seen).toEqual([0, 1, 0, 1]);
    expect(onDone).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(180));
    expect(onDone).toHaveBeenCalledOnce();
    act(() => vi.advanceTimersByTime(5000));
    expect(onDone).toHaveBeenCalledOnce();
    expect(frameOf()).toBe(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it("plays settled once and holds its last frame without reporting done", () => {
    const onDone = vi.fn();
    render(<Mark state="settled" size={32} onDone={onDone} />);
    act(() => vi.advanceTimersByTime(6000));
    expect(frameOf()).toBe(1);
    expect(onDone).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
  });

  it.each([
    ["a state of one frame", "rest" as MarkState, false, false],
    ["a mark drawn still", "running" as MarkState, true, false],
    ["any mark under reduced motion", "scanning" as MarkState, false, true],
  ])("never starts a timer for %s", (_, state, still, reduce) => {
    motion(reduce);
    render(<Mark state={state} size={32} still={still} />);
    expect(vi.getTimerCount()).toBe(0);
    expect(frameOf()).toBe(stillFrame(state));
  });

  it("restarts at frame 0 of a new state without a late tick from the old one", () => {
    const { rerender } = render(<Mark state="running" size={32} />);
    act(() => vi.advanceTimersByTime(180 * 2 + 100));
    expect(frameOf()).toBe(2);
    rerender(<Mark state="scanning" size={32} />);
    expect(frameOf()).toBe(0);
    act(() => vi.advanceTimersByTime(100));
    expect(frameOf()).toBe(0);
    act(() => vi.advanceTimersByTime(50));
    expect(frameOf()).toBe(1);
    expect(vi.getTimerCount()).toBe(1);
    expect(MARK_TIMING.scanning).toEqual({ kind: "loop", interval: 150 });
  });
});

describe("drawing", () => {
  it("bobs a sleeping mark by one cell unless it is still", () => {
    const { rerender } = render(<Mark state="sleeping" size={64} />);
    const svg = () => document.querySelector("svg[data-mark]") as SVGElement;
    expect(svg().classList.contains("mark-bob")).toBe(true);
    expect(svg().style.getPropertyValue("--mark-bob")).toBe("4px");
    expect(svg().style.animationDuration).toBe("2400ms");
    rerender(<Mark state="sleeping" size={64} still />);
    expect(svg().classList.contains("mark-bob")).toBe(false);
  });

  it("in mono takes the text colour for everything but the holes, which keep the surface", () => {
    render(<Mark state="rest" size={16} mono on="raised" />);
    const svg = document.querySelector("svg[data-mark]") as SVGElement;
    expect(svg.style.getPropertyValue("--mark-hole")).toBe("var(--surface-raised)");
    const fills = [...svg.querySelectorAll("rect")].map((r) => (r as SVGRectElement).style.fill);
    const holes = fills.filter((f) => f.includes("--mark-hole"));
    expect(holes).toHaveLength(2);
    expect(fills.filter((f) => f === "currentcolor" || f === "currentColor")).toHaveLength(fills.length - 2);
  });

  it("gives the banner its preset's four stops", () => {
    expect(bannerInk("moss")).toEqual({
      "--banner-1": "var(--banner-moss-1)",
      "--banner-2": "var(--banner-moss-2)",
      "--banner-3": "var(--banner-moss-3)",
      "--banner-4": "var(--banner-moss-4)",
    });
  });
});
