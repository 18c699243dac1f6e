// Utilities generated ahead of time from the theme's tokens; only the classes the views use are
// emitted. Spacing N is N times the spacing unit, so every length follows the text scale.

const spacing = { 0: "0px", px: "1px" };
for (let n = 0.5; n <= 160; n += 0.5) spacing[String(n)] = `calc(var(--pad-1) * ${n})`;

const ramp = (step, line = true) => [
  `var(--size-${step})`,
  line ? { lineHeight: `var(--line-${step})` } : {},
];

/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  future: { hoverOnlyWhenSupported: true },
  theme: {
    spacing,
    colors: {
      transparent: "transparent",
      current: "currentColor",
      black: "#000000",
      shell: "var(--surface-base)",
      panel: "var(--surface-raised)",
      "panel-2": "var(--surface-overlay)",
      inset: "var(--surface-inset)",
      "inset-scrim": "var(--surface-inset-92)",
      "log-raised": "var(--log-raised)",
      edge: "var(--border-subtle)",
      "edge-strong": "var(--border-strong)",
      "log-hair": "var(--log-hair)",
      accent: "var(--interaction)",
      "accent-line": "var(--interaction-line)",
      "accent-lift": "var(--interaction-lift)",
      "accent-hi": "var(--interaction-hi)",
      fg: "var(--text-primary)",
      "fg-secondary": "var(--text-secondary)",
      "fg-dim": "var(--text-dim)",
      "fg-faint": "var(--text-faint)",
      "fg-log": "var(--log-text)",
      "fg-log-dim": "var(--log-text-dim)",
      "log-crashed": "var(--log-crashed)",
      crashed: "var(--state-crashed)",
      "crashed-wash": "var(--state-crashed-wash)",
      running: "var(--state-running)",
      "highlight-chrome": "var(--highlight-chrome)",
      "highlight-match": "var(--highlight-match)",
      "on-accent": "var(--on-interaction)",
    },
    fontSize: {
      "label-micro": ramp("label-micro"),
      label: ramp("label"),
      body: ramp("body"),
      log: ramp("log"),
      title: ramp("title"),
      inherited: ramp("inherited", false),
      "body-lg": ramp("body-lg"),
      heading: ramp("heading"),
      display: ramp("display"),
    },
    letterSpacing: {
      display: "var(--track-display)",
      label: "var(--track-label)",
      "label-micro": "var(--track-label-micro)",
    },
    borderRadius: {
      none: "0px",
      box: "var(--radius-corner)",
      dot: "var(--radius-round)",
    },
    fontFamily: {
      mono: "var(--font-mono)",
      sans: "var(--font-sans)",
    },
    extend: {
      transitionDuration: { hover: "var(--dur-hover)" },
    },
  },
};
