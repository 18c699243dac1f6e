// Test builds count what reaches each terminal widget, so the real window can measure how fast
// the page takes a service's output in.
import type { EngineFactory } from "../terminal/TerminalView";

export interface TerminalProbe {
  bytes: number;
  writes: number;
  /** Milliseconds from handing bytes to the widget until it had parsed them, summed. */
  writeMs: number;
  /** performance.now() when the first and the last write had been parsed. */
  firstAt: number | null;
  lastAt: number | null;
}

export function newProbe(): TerminalProbe {
  return { bytes: 0, writes: 0, writeMs: 0, firstAt: null, lastAt: null };
}

export function countingEngines(create: EngineFactory, probe: TerminalProbe, now: () => number): EngineFactory {
  return (host, textScale) => {
    const engine = create(host, textScale);
    const write = engine.write.bind(engine);
    engine.write = async (bytes) => {
      const handed = now();
      await write(bytes);
      const at = now();
      probe.bytes += bytes.length;
      probe.writes += 1;
      probe.writeMs += at - handed;
      probe.firstAt ??= at;
      probe.lastAt = at;
    };
    return engine;
  };
}
