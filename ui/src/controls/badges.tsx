// A service's state as a glyph, a word and a line, the "Adopted" tag, and the CPU trend band.
import { useLayoutEffect, useRef, useState } from "react";
import { useApp } from "../appContext";
import type { ServiceUiStatus } from "../store/state";
import type { ContrastChecker } from "./contrast";
import { BAND_TONES, trendBand } from "./figures";
import { observeResize } from "./measure";
import { SURFACES, type Surface } from "./surfaces";

export type ServiceState = ServiceUiStatus["state"];

export const STATE_STYLES: Record<
  ServiceState,
  { word: string; colour: string; shape: "square" | "dot"; filled: boolean; wash: string | null }
> = {
  crashed: { word: "Crashed", colour: "--state-crashed", shape: "square", filled: true, wash: "--state-crashed-wash" },
  starting: { word: "Starting", colour: "--state-starting", shape: "dot", filled: true, wash: null },
  running: { word: "Running", colour: "--state-running", shape: "dot", filled: false, wash: null },
  stopped: { word: "Idle", colour: "--state-stopped", shape: "square", filled: false, wash: null },
};

/** The state's colour where it reads on the surface, else the surface's dim text. */
export function stateColour(checker: ContrastChecker, state: ServiceState, on: Surface, flavour: string): string {
  const colour = STATE_STYLES[state].colour;
  return checker.readable(colour, on, flavour) ? `var(${colour})` : `var(${SURFACES[on].dimText})`;
}

export function StateGlyph({ state }: { state: ServiceState }) {
  const style = STATE_STYLES[state];
  const colour = `var(${style.colour})`;
  return (
    <span
      aria-hidden="true"
      data-glyph={state}
      className={`inline-block h-2 w-2 shrink-0 ${style.shape === "dot" ? "rounded-dot" : "rounded-none"}`}
      style={style.filled ? { background: colour } : { border: `1px solid ${colour}` }}
    />
  );
}

export function StateWord({ state, on, className = "" }: { state: ServiceState; on: Surface; className?: string }) {
  const app = useApp();
  const flavour = app.flavour.useFlavour();
  return (
    <span className={className} data-state-word={state} style={{ color: stateColour(app.contrast, state, on, flavour) }}>
      {STATE_STYLES[state].word}
    </span>
  );
}

export function StateLine({ state, detail, on }: { state: ServiceState; detail?: string | null; on: Surface }) {
  const surface = state === "crashed" ? "wash" : on;
  return (
    <span className="flex min-w-0 items-center gap-1 text-label">
      <StateWord state={state} on={surface} className="shrink-0 uppercase tracking-label" />
      {detail !== undefined && detail !== null && (
        <>
          <span className="shrink-0 text-fg-faint">·</span>
          <span className={`min-w-0 truncate tabular-nums ${SURFACES[surface].dim}`}>{detail}</span>
        </>
      )}
    </span>
  );
}

export function AdoptedTag({ ownership }: { ownership: "spawned" | "adopted" }) {
  if (ownership === "spawned") return null;
  return (
    <span className="px-[calc(5px*var(--text-scale))] py-[calc(1px*var(--text-scale))] text-label-micro uppercase tracking-label-micro text-fg-dim">
      Adopted
    </span>
  );
}

/** One line of block characters, one per recent CPU sample; with fixed, a set number of cells. */
export function CpuTrendBand({ samples, fixed }: { samples: number[]; fixed?: number }) {
  const band = useRef<HTMLSpanElement>(null);
  const [measured, setMeasured] = useState(0);
  useLayoutEffect(() => {
    const el = band.current;
    if (fixed !== undefined || !el) return;
    return observeResize(el, () => {
      const cell = 0.6 * (parseFloat(getComputedStyle(el).fontSize) || 0);
      setMeasured(cell > 0 ? Math.floor(el.clientWidth / cell) : 0);
    });
  }, [fixed]);
  const capacity = fixed ?? measured;
  const runs = trendBand(samples, capacity, fixed !== undefined);
  return (
    <span
      ref={band}
      aria-hidden="true"
      data-band
      data-samples={samples.length}
      data-band-capacity={fixed}
      className="block w-full overflow-hidden whitespace-nowrap text-body leading-none"
    >
      {runs.map((run, i) => (
        <span key={i} style={{ color: `var(${BAND_TONES[run.tone]})` }}>
          {run.text}
        </span>
      ))}
    </span>
  );
}
