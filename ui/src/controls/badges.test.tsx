import { act, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { config, harness } from "../testing/harness";
import { renderIn } from "../testing/render";
import { resizeAll } from "../testing/resize";
import { applyTokens, clearTokens } from "../testing/tokens";
import { CpuTrendBand, StateLine, StateWord, stateColour } from "./badges";
import { createContrastChecker, parseHex } from "./contrast";
import { formatCpu, formatMemory, sumMetrics, trendBand } from "./figures";

afterEach(clearTokens);

describe("usage figures", () => {
  it.each([
    [-1, "0%"],
    [0, "0%"],
    [0.04, "0.0%"],
    [0.46, "0.5%"],
    [1.5, "2%"],
    [12.4, "12%"],
  ])("cpu %s prints as %s", (value, text) => expect(formatCpu(value)).toBe(text));

  it.each([
    [0, "0 MB"],
    [1_073_741_823, "1024 MB"],
    [1_073_741_824, "1.0 GB"],
    [5 * 1_073_741_824 + 300 * 1_048_576, "5.3 GB"],
  ])("%s bytes print as %s", (bytes, text) => expect(formatMemory(bytes)).toBe(text));

  it("sums cpu and memory", () => {
    expect(sumMetrics([{ cpu: 1.5, mem_bytes: 10 }, { cpu: 2, mem_bytes: 5 }])).toEqual({ cpu: 3.5, mem_bytes: 15 });
  });
});

describe("the CPU trend band", () => {
  it.each([
    ["scales to its own maximum and fills a fixed capacity", [0, 5, 10], 16, true, [[0, "▁"], [2, "▅"], [3, "█"], [0, "·".repeat(13)]]],
    ["draws all-zero samples as the lowest block", [0, 0, 0], 16, true, [[0, "▁▁▁·············"]]],
    ["shows only placeholders without samples", [], 5, false, [[0, "·····"]]],
    ["keeps the newest samples that fit", [100, 1, 2, 4], 3, true, [[1, "▃"], [2, "▅"], [3, "█"]]],
    ["fills nothing when the measured capacity is the sample count", [4, 4], 2, false, [[3, "██"]]],
    ["is empty with no room", [1, 2], 0, false, []],
    ["rounds a half level up", [1, 2], 2, true, [[2, "▅"], [3, "█"]]],
  ])("%s", (_, samples, capacity, fixed, runs) => {
    expect(trendBand(samples as number[], capacity as number, fixed as boolean).map((r) => [r.tone, r.text])).toEqual(runs);
  });

  it("measures its cells from its width when no capacity is fixed", () => {
    const h = harness(config(), { subscribe: false });
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(72);
    vi.spyOn(window, "getComputedStyle").mockReturnValue({ fontSize: "12px" } as CSSStyleDeclaration);
    renderIn(h.app, <CpuTrendBand samples={[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]} />);
    act(() => resizeAll());
    const band = document.querySelector("[data-band]")!;
    // 72 px at 7.2 px a cell: the ten newest samples.
    expect(band.textContent).toHaveLength(10);
    expect(band.getAttribute("data-samples")).toBe("12");
    expect(band.hasAttribute("data-band-capacity")).toBe(false);
  });
});

describe("state colours", () => {
  it.each([
    ["dark", "running", "raised", "var(--state-running)"],
    ["dark", "stopped", "raised", "var(--text-dim)"],
    ["dark", "crashed", "wash", "var(--state-crashed)"],
    ["light", "running", "raised", "var(--state-running)"],
    ["light", "running", "wash", "var(--text-secondary)"],
    ["light", "stopped", "base", "var(--text-dim)"],
  ] as const)("%s: %s on %s reads as %s", (flavour, state, on, colour) => {
    applyTokens(flavour);
    const checker = createContrastChecker(window);
    expect(stateColour(checker, state, on, flavour)).toBe(colour);
    expect([...checker.warnings]).toEqual([]);
  });

  it("reads three-digit tokens, so a shortened white still counts", () => {
    expect(parseHex("#fff")).toEqual([255, 255, 255]);
    expect(parseHex(" 0E7E49 ")).toEqual([14, 126, 73]);
    expect(parseHex("#ffff")).toBeNull();
    applyTokens("light", { "--surface-raised": "#fff" });
    const checker = createContrastChecker(window);
    expect(stateColour(checker, "running", "raised", "light")).toBe("var(--state-running)");
    expect(checker.warnings.size).toBe(0);
  });

  it("falls back to the dim text for an unreadable token, warns, and tries again next time", () => {
    applyTokens("dark", { "--state-running": "rgb(70, 224, 138)" });
    const checker = createContrastChecker(window);
    expect(stateColour(checker, "running", "base", "dark")).toBe("var(--text-dim)");
    expect([...checker.warnings]).toEqual(["--state-running|base|dark (--state-running unreadable)"]);
    applyTokens("dark");
    expect(stateColour(checker, "running", "base", "dark")).toBe("var(--state-running)");
  });

  it("colours a crashed line for the wash and redraws words when the flavour changes", async () => {
    applyTokens("light");
    const h = harness(config(), { subscribe: false });
    const spy = vi.spyOn(h.app.contrast, "readable");
    renderIn(
      h.app,
      <>
        <StateLine state="crashed" detail="exit 3" on="overlay" />
        <StateWord state="running" on="wash" />
      </>,
    );
    expect(spy).toHaveBeenCalledWith("--state-crashed", "wash", "light");
    const running = document.querySelector('[data-state-word="running"]') as HTMLElement;
    expect(running.style.color).toBe("var(--text-secondary)");
    expect(screen.getByText("exit 3")).toBeTruthy();
    await act(async () => applyTokens("dark"));
    expect(running.style.color).toBe("var(--state-running)");
  });
});
