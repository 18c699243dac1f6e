// Draws the bell in one of its states. Animated states run one timer per mark; a mark drawn still,
// a state of one frame and any mark under reduced motion never start one.
import { useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import type { Surface } from "../../controls/surfaces";
import { BOB_PERIOD_MS, MARK_PALETTE, MARK_SPRITES, MARK_TIMING, stillFrame, type MarkState } from "./sprites";

const REDUCED_MOTION = "(prefers-reduced-motion: reduce)";

function reducedMotion(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(REDUCED_MOTION).matches;
}

/** The index of the frame to show, restarted whenever the state changes. */
export function useMarkFrame(state: MarkState, still: boolean, onDone?: () => void): number {
  // The frame belongs to the state it was set for; a new state starts from its still frame.
  const [shown, setShown] = useState(() => ({ state, frame: stillFrame(state) }));
  const setFrame = (frame: number) => setShown({ state, frame });
  const done = useRef(onDone);
  done.current = onDone;

  useEffect(() => {
    const timing = MARK_TIMING[state];
    const count = MARK_SPRITES[state].length;
    if (still) return;
    if (timing.kind === "static" || count < 2) {
      setFrame(0);
      return;
    }
    if (reducedMotion()) {
      setFrame(stillFrame(state));
      return;
    }
    const limit = timing.kind === "shot" ? timing.shots * count - 1 : Infinity;
    let u = 0;
    setFrame(0);
    const timer = setInterval(() => {
      if (u >= limit) {
        clearInterval(timer);
        if (timing.kind === "shot" && !timing.holds) done.current?.();
        return;
      }
      u += 1;
      setFrame(u % count);
    }, timing.interval);
    return () => clearInterval(timer);
  }, [state, still]);

  if (still || shown.state !== state) return stillFrame(state);
  return shown.frame;
}

interface MarkProps {
  state: MarkState;
  size: number;
  on?: Surface;
  mono?: boolean;
  still?: boolean;
  onDone?: () => void;
}

export function Mark({ state, size, on = "base", mono = false, still = false, onDone }: MarkProps) {
  const index = useMarkFrame(state, still, onDone);
  const frames = MARK_SPRITES[state];
  const at = index % frames.length;
  const rects = useMemo(
    () =>
      frames[at].flatMap((layer, li) =>
        layer.rects.map(([x, y, w, h], ri) => ({
          key: `${li}.${ri}`,
          x,
          y,
          w,
          h,
          fill: mono && layer.key !== "hole" ? "currentColor" : MARK_PALETTE[layer.key],
        })),
      ),
    [frames, at, mono],
  );
  const bob = state === "sleeping" && !still;
  const style: Record<string, string | number> = { width: size, height: size, display: "block", flex: "none" };
  if (on === "base") style["--mark-hole"] = "var(--surface-base)";
  if (on === "raised") style["--mark-hole"] = "var(--surface-raised)";
  if (bob) {
    style["--mark-bob"] = `${size / 16}px`;
    style.animationDuration = `${BOB_PERIOD_MS}ms`;
  }
  return (
    <svg
      viewBox="0 0 16 16"
      width={size}
      height={size}
      shapeRendering="crispEdges"
      aria-hidden="true"
      focusable="false"
      className={bob ? "mark-bob" : undefined}
      style={style as CSSProperties}
      data-mark={state}
      data-frame={at}
    >
      {rects.map((r) => (
        <rect key={r.key} x={r.x} y={r.y} width={r.w} height={r.h} style={{ fill: r.fill }} />
      ))}
    </svg>
  );
}

/** The mark at rest beside the product name, as the title bar shows it. */
export function Wordmark() {
  return (
    <span className="flex items-center justify-center gap-2">
      <Mark state="rest" size={18} on="raised" />
      <span className="font-sans text-body-lg font-bold text-fg">Quorvane</span>
    </span>
  );
}

/** The sleeping mark above the product name, on the empty Home. */
export function MarkHero({ on }: { on: Surface }) {
  return (
    <div className="flex flex-col items-center justify-center gap-2">
      <Mark state="sleeping" size={64} on={on} still />
      <h1 className="font-sans text-display font-semibold tracking-display text-fg">Quorvane</h1>
    </div>
  );
}
