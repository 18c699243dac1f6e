// CPU and memory as the views print them, and the text sparkline of recent CPU samples.
import type { ServiceMetrics } from "../store/types";

export function formatCpu(percent: number): string {
  if (!(percent > 0)) return "0%";
  if (percent < 1) return `${percent.toFixed(1)}%`;
  return `${Math.round(percent)}%`;
}

export function formatMemory(bytes: number): string {
  const mb = bytes / 1_048_576;
  if (mb < 1024) return `${Math.round(mb)} MB`;
  return `${(mb / 1024).toFixed(1)} GB`;
}

export function sumMetrics(list: ServiceMetrics[]): ServiceMetrics {
  let cpu = 0;
  let mem = 0;
  for (const m of list) {
    cpu += m.cpu;
    mem += m.mem_bytes;
  }
  return { cpu, mem_bytes: mem };
}

export const BAND_LEVELS = "▁▂▃▄▅▆▇█";
export const BAND_PLACEHOLDER = "·";
/** Tones from faint to primary; placeholders are faint. */
export const BAND_TONES = ["--text-faint", "--text-dim", "--text-secondary", "--text-primary"] as const;

export interface BandRun {
  tone: 0 | 1 | 2 | 3;
  text: string;
}

/** The band's characters grouped into runs of one tone. Each band is scaled to its own maximum. */
export function trendBand(samples: number[], capacity: number, fixed: boolean): BandRun[] {
  const taken = capacity > 0 ? samples.slice(-capacity) : [];
  const max = taken.reduce((a, b) => Math.max(a, b), 0);
  const runs: BandRun[] = [];
  const push = (tone: BandRun["tone"], ch: string) => {
    const last = runs[runs.length - 1];
    if (last && last.tone === tone) last.text += ch;
    else runs.push({ tone, text: ch });
  };
  for (const sample of taken) {
    const ratio = max > 0 ? Math.min(1, Math.max(0, sample / max)) : 0;
    const level = Math.min(7, Math.floor(ratio * 7 + 0.5));
    const tone = Math.min(3, Math.floor((level / 7) * 4)) as BandRun["tone"];
    push(tone, BAND_LEVELS[level]);
  }
  if (samples.length === 0 && capacity > 0) push(0, BAND_PLACEHOLDER.repeat(capacity));
  else if (fixed && taken.length > 0 && taken.length < capacity) push(0, BAND_PLACEHOLDER.repeat(capacity - taken.length));
  return runs;
}
