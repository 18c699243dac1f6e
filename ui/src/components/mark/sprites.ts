// The bell on a 16 × 16 grid: every state as frames of coloured layers, painted in order, and how
// each state plays. Rectangles are [x, y, width, height] in cells from the top-left.

export type Rect = readonly [number, number, number, number];
export type MarkColour =
  | "ink"
  | "inkDim"
  | "rim"
  | "dim"
  | "off"
  | "hole"
  | "danger"
  | "settled"
  | "tail1"
  | "tail2"
  | "crash2"
  | "crash3"
  | "crash4";
export interface Layer {
  key: MarkColour;
  rects: Rect[];
}
export type Frame = Layer[];

export const MARK_PALETTE: Record<MarkColour, string> = {
  ink: "var(--interaction)",
  inkDim: "var(--mark-ink-dim)",
  rim: "var(--text-primary)",
  dim: "var(--text-dim)",
  off: "var(--state-stopped)",
  hole: "var(--mark-hole, var(--surface-base))",
  danger: "var(--mark-danger)",
  settled: "var(--state-running)",
  tail1: "var(--mark-radar-1)",
  tail2: "var(--mark-radar-2)",
  crash2: "var(--mark-crash-2)",
  crash3: "var(--mark-crash-3)",
  crash4: "var(--mark-crash-4)",
};

const cells = (...xy: Array<[number, number]>): Rect[] => xy.map(([x, y]) => [x, y, 1, 1]);

const BODY: Rect[] = [
  [6, 1, 4, 1],
  [6, 2, 4, 1],
  [5, 3, 6, 1],
  [4, 4, 8, 1],
  [4, 5, 8, 6],
];
const CLAPPER = (x = 7): Rect[] => [[x, 13, 2, 2]];
const RIM: Rect[] = [[2, 11, 12, 2]];
const EYE: Rect[] = [[7, 1, 2, 1]];
const GLASS: Rect[] = [[5, 5, 6, 3]];
const EYES = (a: number, b: number, y: number): Rect[] => cells([a, y], [b, y]);
const STROKES1: Rect[] = [
  [2, 6, 1, 2],
  [13, 6, 1, 2],
];
const STROKES2: Rect[] = [
  [1, 5, 1, 4],
  [14, 5, 1, 4],
];

const L = (key: MarkColour, ...groups: Rect[][]): Layer => ({ key, rects: groups.flat() });

const REST: Frame = [L("ink", BODY, CLAPPER()), L("rim", RIM), L("hole", EYE, GLASS), L("ink", EYES(6, 8, 6))];
const restWith = (...inkExtra: Rect[][]): Frame => [
  L("ink", BODY, ...inkExtra),
  L("rim", RIM),
  L("hole", EYE, GLASS),
  L("ink", EYES(6, 8, 6)),
];

// The radar beam's eight segments, turning clockwise from the top.
const SWEEP: Rect[][] = [
  [[6, 1, 1, 1], [9, 1, 1, 1], [6, 2, 4, 1], [6, 3, 3, 1], [6, 4, 3, 1], [7, 5, 1, 1], [7, 6, 1, 1]],
  [[9, 3, 2, 1], [9, 4, 3, 1], [8, 5, 4, 1], [8, 6, 2, 1]],
  [[10, 6, 2, 1], [7, 7, 5, 1], [10, 8, 2, 1]],
  [[8, 8, 2, 1], [8, 9, 4, 1], [9, 10, 3, 1]],
  [[7, 8, 1, 1], [7, 9, 1, 1], [6, 10, 3, 1]],
  [[5, 8, 2, 1], [4, 9, 3, 1], [4, 10, 2, 1]],
  [[4, 6, 1, 1], [4, 7, 3, 1], [4, 8, 1, 1]],
  [[5, 3, 1, 1], [4, 4, 2, 1], [4, 5, 3, 1], [5, 6, 2, 1]],
];
const seg = (i: number) => SWEEP[(i + 8) % 8];

const HOURGLASS: Rect[] = [
  [5, 5, 6, 1],
  [6, 6, 4, 1],
  [7, 7, 2, 1],
  [6, 8, 4, 1],
  [5, 9, 6, 1],
];
const [H0, H1, H2, H3, H4] = HOURGLASS.map((r) => [r]);
const waiting = (...fill: Layer[]): Frame => [L("ink", BODY, CLAPPER()), L("rim", RIM), L("hole", EYE, HOURGLASS), ...fill];

const filling = (level: Rect, rim: MarkColour = "dim"): Frame => [
  L("off", BODY, CLAPPER()),
  L("ink", [level]),
  L(rim, RIM),
  L("hole", EYE),
];

const EXCLAIM: Rect[] = [
  [7, 5, 2, 3],
  [7, 9, 2, 1],
];

const CROSS: Array<[number, number]> = [
  [4, 5],
  [8, 5],
  [5, 6],
  [7, 6],
  [6, 7],
  [5, 8],
  [7, 8],
  [4, 9],
  [8, 9],
];
const errorFrame = (k: number): Frame => [
  L("danger", BODY, CLAPPER(6)),
  L("rim", RIM),
  L("hole", EYE, cells(...CROSS.map(([x, y]) => [4 + ((x - 4 + k) % 8), y] as [number, number]))),
];

const CRACKED_RIM: Rect[] = [
  [2, 11, 12, 1],
  [2, 12, 9, 1],
  [12, 12, 2, 1],
];

const slash = (dx: number): Rect[] => cells(...Array.from({ length: 12 }, (_, i) => [dx + i, 13 - i] as [number, number]));

export type MarkState =
  | "rest"
  | "running"
  | "scanning"
  | "waiting"
  | "filling"
  | "alert"
  | "settled"
  | "error"
  | "crash"
  | "stopped"
  | "sleeping"
  | "offline"
  | "muted";

export const MARK_SPRITES: Record<MarkState, Frame[]> = {
  rest: [REST],
  running: [
    [L("ink", BODY, CLAPPER(6)), L("rim", RIM), L("hole", EYE, GLASS), L("ink", EYES(6, 8, 6))],
    restWith(STROKES1, CLAPPER(8)),
    restWith(STROKES2, CLAPPER(7)),
    REST,
  ],
  scanning: Array.from({ length: 8 }, (_, i) => [
    L("off", BODY),
    L("tail2", seg(i - 2)),
    L("tail1", seg(i - 1)),
    L("ink", seg(i)),
    L("rim", RIM),
    L("ink", CLAPPER()),
    L("hole", EYE),
  ]),
  waiting: [
    waiting(),
    waiting(L("inkDim", H4)),
    waiting(L("inkDim", H3, H4)),
    waiting(L("inkDim", H2, H3), L("ink", H4)),
    waiting(L("inkDim", H1, H2), L("ink", H3, H4)),
    waiting(L("inkDim", H0, H1), L("ink", H2, H3, H4)),
  ],
  filling: [
    filling([4, 10, 8, 1]),
    filling([4, 9, 8, 2]),
    filling([4, 8, 8, 3]),
    filling([4, 6, 8, 5]),
    filling([4, 4, 8, 7], "rim"),
    REST,
  ],
  alert: [
    [L("danger", BODY, CLAPPER()), L("danger", STROKES2), L("rim", RIM), L("hole", EYE, EXCLAIM)],
    [L("danger", BODY, CLAPPER()), L("danger", RIM), L("hole", EYE, EXCLAIM)],
  ],
  settled: [
    REST,
    [L("settled", BODY, CLAPPER()), L("rim", RIM), L("hole", EYE, cells([5, 8], [6, 9], [7, 8], [8, 7], [9, 6], [10, 5]))],
  ],
  error: Array.from({ length: 8 }, (_, k) => errorFrame(k)),
  crash: [
    REST,
    [L("ink", BODY, CLAPPER(5), STROKES2), L("rim", RIM), L("hole", EYE, GLASS), L("ink", EYES(5, 9, 6))],
    [L("crash2", BODY, CLAPPER()), L("rim", RIM), L("hole", EYE, GLASS, cells([8, 10])), L("crash2", EYES(5, 9, 6))],
    [
      L("crash3", BODY, CLAPPER()),
      L("rim", [
        [2, 11, 12, 1],
        [2, 12, 11, 1],
      ]),
      L("hole", EYE, GLASS, cells([8, 10], [8, 9])),
      L("crash3", EYES(5, 9, 7)),
    ],
    [
      L("crash4", BODY, CLAPPER()),
      L("rim", CRACKED_RIM),
      L("hole", EYE, GLASS, cells([8, 10], [8, 9], [7, 8])),
      L("crash4", EYES(5, 9, 7)),
    ],
    [
      L("danger", [
        [6, 2, 4, 1],
        [5, 3, 6, 1],
        [4, 4, 8, 1],
        [4, 5, 8, 6],
        [11, 14, 2, 1],
        [4, 14, 1, 1],
      ]),
      L("rim", CRACKED_RIM),
      L("hole", GLASS, cells([8, 10], [8, 9], [7, 8], [9, 10])),
      L("danger", EYES(5, 9, 7)),
    ],
  ],
  stopped: [[L("off", BODY, CLAPPER()), L("dim", RIM), L("hole", EYE, GLASS)]],
  sleeping: [
    [
      L("inkDim", BODY, CLAPPER()),
      L("dim", RIM),
      L("hole", EYE, [
        [5, 7, 2, 1],
        [8, 7, 2, 1],
      ]),
    ],
  ],
  offline: [
    [
      L("off", cells([6, 1], [9, 1], [5, 3], [10, 3]), [
        [6, 2, 4, 1],
        [4, 4, 1, 7],
        [11, 4, 1, 7],
      ]),
      L("dim", cells([2, 11], [3, 11], [12, 11], [13, 11], [7, 13], [8, 13], [7, 14], [8, 14]), [
        [2, 12, 5, 1],
        [9, 12, 5, 1],
      ]),
    ],
  ],
  muted: [
    [
      L("ink", BODY),
      L("rim", RIM),
      L("hole", EYE, GLASS),
      L("ink", EYES(6, 8, 6)),
      L("hole", slash(3)),
      L("danger", slash(2)),
    ],
  ],
};

export type MarkTiming =
  | { kind: "static" }
  | { kind: "loop"; interval: number }
  | { kind: "shot"; interval: number; shots: number; holds: boolean };

export const MARK_TIMING: Record<MarkState, MarkTiming> = {
  rest: { kind: "static" },
  stopped: { kind: "static" },
  sleeping: { kind: "static" },
  offline: { kind: "static" },
  muted: { kind: "static" },
  running: { kind: "loop", interval: 180 },
  scanning: { kind: "loop", interval: 150 },
  waiting: { kind: "loop", interval: 300 },
  filling: { kind: "loop", interval: 200 },
  error: { kind: "loop", interval: 110 },
  alert: { kind: "shot", interval: 180, shots: 2, holds: false },
  settled: { kind: "shot", interval: 600, shots: 1, holds: true },
  crash: { kind: "shot", interval: 240, shots: 1, holds: true },
};

/** The frame a mark drawn still shows: the last for a shot that holds it, else the first. */
export function stillFrame(state: MarkState): number {
  const timing = MARK_TIMING[state];
  return timing.kind === "shot" && timing.holds ? MARK_SPRITES[state].length - 1 : 0;
}

export const BOB_PERIOD_MS = 2400;
