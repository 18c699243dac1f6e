// The fixed keyboard shortcuts: a table the shortcuts dialog lists, one handler per shortcut (the
// tab in view registers it), a pause counter that open dialogs hold, and the window's key listeners.

export type ShortcutId =
  | "find-in-log"
  | "next-match"
  | "previous-match"
  | "clear-log"
  | "jump-to-latest"
  | "restart-service"
  | "stop-command";

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export interface Shortcut {
  id: ShortcutId;
  section: string;
  name: string;
  /** The keys as the dialog shows them on the Windows branch and elsewhere. */
  keys: { windows: string; other: string };
  /** Whether a key press is this shortcut; absent for shortcuts handled inside the find bar. */
  matches?: (press: KeyPress, windowsBranch: boolean) => boolean;
  /**
   * Inside a service terminal the chord reaches these shortcuts instead of the shell; inside a
   * runner terminal it always goes to the shell. The terminal view applies this to its key handler.
   */
  passesServiceTerminal: boolean;
}

function primary(press: KeyPress, windowsBranch: boolean): boolean {
  const [own, other] = windowsBranch ? [press.ctrlKey, press.metaKey] : [press.metaKey, press.ctrlKey];
  return own && !other && !press.altKey && !press.shiftKey;
}

const letter = (ch: string) => (press: KeyPress, windowsBranch: boolean) =>
  primary(press, windowsBranch) && press.key.toLowerCase() === ch;

export const SHORTCUTS: readonly Shortcut[] = [
  {
    id: "find-in-log",
    section: "Logs",
    name: "Find in log",
    keys: { windows: "Ctrl+F", other: "⌘F" },
    matches: letter("f"),
    passesServiceTerminal: true,
  },
  { id: "next-match", section: "Logs", name: "Next match", keys: { windows: "↵", other: "↵" }, passesServiceTerminal: false },
  {
    id: "previous-match",
    section: "Logs",
    name: "Previous match",
    keys: { windows: "⇧↵", other: "⇧↵" },
    passesServiceTerminal: false,
  },
  {
    id: "clear-log",
    section: "Logs",
    name: "Clear log",
    keys: { windows: "Ctrl+K", other: "⌘K" },
    matches: letter("k"),
    passesServiceTerminal: true,
  },
  {
    id: "jump-to-latest",
    section: "Logs",
    name: "Jump to latest",
    keys: { windows: "Ctrl+↓", other: "⌘↓" },
    matches: (press, windowsBranch) => primary(press, windowsBranch) && press.key === "ArrowDown",
    passesServiceTerminal: true,
  },
  {
    id: "restart-service",
    section: "Service",
    name: "Restart service",
    keys: { windows: "Ctrl+R", other: "⌘R" },
    matches: letter("r"),
    // Reaches the program through the capture listener before the terminal sees it.
    passesServiceTerminal: false,
  },
  {
    id: "stop-command",
    section: "Terminal",
    name: "Stop the running command",
    keys: { windows: "⌃C", other: "⌃C" },
    matches: (press) =>
      press.ctrlKey && !press.metaKey && !press.altKey && !press.shiftKey && press.key.toLowerCase() === "c",
    passesServiceTerminal: false,
  },
];

export function shortcutOf(id: ShortcutId): Shortcut {
  return SHORTCUTS.find((s) => s.id === id)!;
}

/** The first shortcut of the table that the press matches, or null. */
export function matchShortcut(press: KeyPress, windowsBranch: boolean): Shortcut | null {
  return SHORTCUTS.find((s) => s.matches?.(press, windowsBranch)) ?? null;
}

/**
 * For a terminal's key handler: whether a press inside the terminal `terminalId` belongs to the
 * program's shortcuts rather than to the shell.
 */
export function chordLeavesTerminal(press: KeyPress, terminalId: string, windowsBranch: boolean): boolean {
  if (terminalId.startsWith("runner:")) return false;
  return matchShortcut(press, windowsBranch)?.passesServiceTerminal ?? false;
}

export type ShortcutHandler = () => void;

export interface ShortcutRegistry {
  readonly windowsBranch: boolean;
  registerShortcut(id: ShortcutId, handler: ShortcutHandler): () => void;
  /** Raises the pause counter; the returned release lowers it exactly once. */
  pause(): () => void;
  paused(): boolean;
  installShortcutListener(): () => void;
}

export function createShortcutRegistry(win: Window, windowsBranch: boolean): ShortcutRegistry {
  const handlers = new Map<ShortcutId, ShortcutHandler>();
  let pauses = 0;
  const doc = win.document;
  const finalizing = () => doc.querySelector("[data-update-finalizing]") !== null;

  const onCapture = (event: KeyboardEvent) => {
    if (pauses > 0 || finalizing()) return;
    const target = event.target;
    if (!(target instanceof Element)) return;
    const terminal = target.closest("[data-terminal]");
    if (!terminal || (terminal.getAttribute("data-terminal") ?? "").startsWith("runner:")) return;
    const handler = handlers.get("restart-service");
    if (!handler || !shortcutOf("restart-service").matches!(event, windowsBranch)) return;
    event.preventDefault();
    event.stopPropagation();
    handler();
  };

  const onBubble = (event: KeyboardEvent) => {
    if (pauses > 0 || finalizing()) return;
    const shortcut = matchShortcut(event, windowsBranch);
    if (!shortcut) return;
    const handler = handlers.get(shortcut.id);
    if (!handler) return;
    event.preventDefault();
    handler();
  };

  return {
    windowsBranch,
    registerShortcut(id, handler) {
      handlers.set(id, handler);
      return () => {
        if (handlers.get(id) === handler) handlers.delete(id);
      };
    },
    pause() {
      pauses += 1;
      let released = false;
      return () => {
        if (released) return;
        released = true;
        pauses -= 1;
      };
    },
    paused: () => pauses > 0,
    installShortcutListener() {
      if (windowsBranch) win.addEventListener("keydown", onCapture, true);
      win.addEventListener("keydown", onBubble);
      return () => {
        win.removeEventListener("keydown", onCapture, true);
        win.removeEventListener("keydown", onBubble);
      };
    },
  };
}
