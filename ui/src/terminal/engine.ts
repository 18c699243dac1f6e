// The terminal widget behind a small interface, so the read loop, the write chain and the resize
// rules run against a fake in unit tests; the real one is xterm.js with its fit and search add-ons.
import type { FitAddon as Fit } from "@xterm/addon-fit";
import type { SearchAddon as Search } from "@xterm/addon-search";
import type { IBufferRange, ITheme, Terminal as XTerm } from "@xterm/xterm";

// The terminal library is a third of the page's script. Required here rather than imported, it
// stays in the one script but runs when the first terminal opens, not before the page's first
// command; the bundle runs each of these modules once and hands back the same exports after.
function terminalLibrary(): { Terminal: typeof XTerm; FitAddon: typeof Fit; SearchAddon: typeof Search } {
  return {
    Terminal: require("@xterm/xterm").Terminal,
    FitAddon: require("@xterm/addon-fit").FitAddon,
    SearchAddon: require("@xterm/addon-search").SearchAddon,
  };
}

export interface Subscription {
  dispose(): void;
}

export interface TerminalEngine {
  readonly cols: number;
  readonly rows: number;
  /** Resolves once the terminal has parsed the bytes. */
  write(bytes: Uint8Array): Promise<void>;
  /** Full reset: screen and scrollback emptied. */
  reset(): void;
  /** Scrollback and screen emptied; the cursor's line becomes the first line. */
  clear(): void;
  onData(handler: (text: string) => void): Subscription;
  onBinary(handler: (text: string) => void): Subscription;
  /** Fits the grid to the host; false when the host has no size to fit to. */
  fit(): boolean;
  /** Repaints every row. */
  refresh(): void;
  setFontSize(size: number): void;
  /** Keys for which the handler answers false are left to the page instead of the terminal. */
  setKeyFilter(keep: (event: KeyboardEvent) => boolean): void;
  findNext(query: string, incremental?: boolean): boolean;
  findPrevious(query: string): boolean;
  /** Removes what finding marked; a selection the user made since stays. */
  clearFind(): void;
  /** No cursor is drawn until the next reset: the session takes no more input. */
  hideCursor(): void;
  scrollToBottom(): void;
  focus(): void;
  dispose(): void;
}

export const BASE_FONT_SIZE = 12.5;
const LINE_HEIGHT = 19 / BASE_FONT_SIZE;
const SCROLLBACK = 2000;

const ANSI_NAMES: Array<keyof ITheme> = [
  "black",
  "red",
  "green",
  "yellow",
  "blue",
  "magenta",
  "cyan",
  "white",
  "brightBlack",
  "brightRed",
  "brightGreen",
  "brightYellow",
  "brightBlue",
  "brightMagenta",
  "brightCyan",
  "brightWhite",
];

/** The terminal's colours and font, read once from the host's custom properties. */
export function themeFrom(read: (property: string) => string): { fontFamily: string; theme: ITheme } {
  const theme: ITheme = {
    background: read("--surface-inset"),
    foreground: read("--log-text"),
    cursor: read("--log-text"),
    selectionBackground: read("--highlight-selection"),
  };
  ANSI_NAMES.forEach((name, i) => {
    (theme as Record<string, string>)[name] = read(`--ansi-${i}`);
  });
  return { fontFamily: read("--font-mono"), theme };
}

// One xterm.js terminal with its add-ons, as a view gets it and gives it back.
interface Xterm {
  term: XTerm;
  fit: Fit;
  search: Search;
}

type Look = ReturnType<typeof themeFrom>;

// A full reset (RIS) of xterm.js leaves a hidden cursor hidden: it is shown first.
const FULL_RESET = "\x1b[?25h\x1bc";

function newXterm(host: HTMLElement, textScale: number, look: Look): Xterm {
  const { Terminal, FitAddon, SearchAddon } = terminalLibrary();
  const term = new Terminal({
    fontFamily: look.fontFamily,
    fontSize: BASE_FONT_SIZE * textScale,
    lineHeight: LINE_HEIGHT,
    scrollback: SCROLLBACK,
    cursorBlink: true,
    allowTransparency: false,
    convertEol: false,
    theme: look.theme,
  });
  const fit = new FitAddon();
  const search = new SearchAddon();
  term.loadAddon(fit);
  term.loadAddon(search);
  term.open(host);
  return { term, fit, search };
}

/** A fresh terminal for each view, disposed with it. */
export function createXtermEngine(host: HTMLElement, textScale: number): TerminalEngine {
  return engineOver(newXterm(host, textScale, lookOf(host)), (x) => x.term.dispose());
}

/**
 * Views that hand their terminal on to the next one. Each new xterm.js terminal draws with style
 * sheets named after it, and the web engine keeps every distinct style sheet text it has parsed
 * (about 140 KiB for a terminal's colours) until it runs short of memory: a fresh terminal per
 * view cost the web process that much with every switch to a terminal tab. A terminal kept for
 * the next view brings back the texts it had. One waits; another given back meanwhile is disposed.
 */
export function reusedXtermEngines(): (host: HTMLElement, textScale: number) => TerminalEngine {
  let spare: Xterm | undefined;
  const giveBack = (x: Xterm) => {
    x.search.clearDecorations();
    x.term.attachCustomKeyEventHandler(() => true);
    // Queued behind any bytes still to be parsed, so none of this session reaches the next one.
    x.term.write(FULL_RESET);
    x.term.element?.remove();
    if (spare) x.term.dispose();
    else spare = x;
  };
  return (host, textScale) => {
    const look = lookOf(host);
    const x = spare;
    spare = undefined;
    if (!x) return engineOver(newXterm(host, textScale, look), giveBack);
    host.appendChild(x.term.element!);
    const options = x.term.options;
    if (options.fontSize !== BASE_FONT_SIZE * textScale) options.fontSize = BASE_FONT_SIZE * textScale;
    if (options.fontFamily !== look.fontFamily) options.fontFamily = look.fontFamily;
    if (JSON.stringify(options.theme) !== JSON.stringify(look.theme)) options.theme = look.theme;
    return engineOver(x, giveBack);
  };
}

function lookOf(host: HTMLElement): Look {
  const style = getComputedStyle(host);
  return themeFrom((p) => style.getPropertyValue(p).trim());
}

function engineOver(x: Xterm, release: (x: Xterm) => void): TerminalEngine {
  const { term, fit: fitAddon, search } = x;
  // The selection the last find made, so that clearing it never drops one the user made.
  let found: IBufferRange | undefined;
  const marked = (hit: boolean) => {
    found = hit ? term.getSelectionPosition() : undefined;
    return hit;
  };
  let released = false;

  return {
    get cols() {
      return term.cols;
    },
    get rows() {
      return term.rows;
    },
    write: (bytes) => new Promise<void>((resolve) => term.write(bytes, resolve)),
    // Queued, so that no byte of the run before lands on the new screen.
    reset: () => term.write(FULL_RESET),
    clear: () => term.clear(),
    onData: (handler) => term.onData(handler),
    onBinary: (handler) => term.onBinary(handler),
    fit() {
      const size = fitAddon.proposeDimensions();
      if (!size || !Number.isFinite(size.cols) || !Number.isFinite(size.rows)) return false;
      fitAddon.fit();
      return true;
    },
    refresh: () => term.refresh(0, term.rows - 1),
    setFontSize(size) {
      term.options.fontSize = size;
    },
    setKeyFilter: (keep) => term.attachCustomKeyEventHandler(keep),
    findNext: (query, incremental = false) => marked(search.findNext(query, { incremental })),
    findPrevious: (query) => marked(search.findPrevious(query)),
    clearFind() {
      search.clearDecorations();
      const now = term.getSelectionPosition();
      if (found && now && JSON.stringify(now) === JSON.stringify(found)) term.clearSelection();
      found = undefined;
    },
    hideCursor: () => term.write("\x1b[?25l"),
    scrollToBottom: () => term.scrollToBottom(),
    focus: () => term.focus(),
    dispose() {
      if (released) return;
      released = true;
      release(x);
    },
  };
}
