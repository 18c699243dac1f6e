import { describe, expect, it } from "vitest";
import type { UiLogLine } from "../store/state";
import { counterText, currentIndex, matchSeqs, stepMatch } from "./find";

const line = (seq: number, text: string): UiLogLine => ({ seq, text, stream: "stdout", spans: [], ts: 0 });
const lines = [line(10, "Error: boom"), line(11, "ok"), line(12, "an ERROR again"), line(13, "errors: 0")];

describe("find in a log", () => {
  it("matches lines case-insensitively, counts and steps with wrap-around", () => {
    const matches = matchSeqs(lines, "ERROR");
    expect(matches).toEqual([10, 12, 13]);
    let index = currentIndex(matches, null);
    expect(counterText(matches, index)).toBe("      1/3");
    const seen: number[] = [];
    for (let i = 0; i < 3; i++) {
      const seq = stepMatch(matches, index, 1)!;
      seen.push(seq);
      index = currentIndex(matches, seq);
    }
    expect(seen).toEqual([12, 13, 10]);
    expect(stepMatch(matches, currentIndex(matches, 10), -1)).toBe(13);
  });

  it("falls back to the first match when the held one is gone, and to nothing without matches", () => {
    expect(currentIndex([10, 12], 99)).toBe(0);
    expect(currentIndex([], 10)).toBeNull();
    expect(counterText([], null)).toBe("      0/0");
    expect(matchSeqs(lines, "")).toEqual([]);
    expect(stepMatch([], null, 1)).toBeNull();
  });
});
