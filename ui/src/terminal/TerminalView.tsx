// One back-end pseudo-terminal session, live and interactive: a service's (id = service id) or a
// runner's ("runner:" + n). Output is polled, never pushed; one view per visible tab.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useApp, useAppStore } from "../appContext";
import { quietButton } from "../controls";
import { useShortcut } from "../shortcuts/hooks";
import { chordLeavesTerminal } from "../shortcuts/registry";
import { STATUS, TerminalController } from "./controller";
import { BASE_FONT_SIZE, createXtermEngine, type TerminalEngine } from "./engine";

export type EngineFactory = (host: HTMLElement, textScale: number) => TerminalEngine;

/** Which terminal widget views create; tests hand in a fake. */
export const TerminalEngineContext = createContext<EngineFactory>(createXtermEngine);

/** ended: the notice for a runner's ended shell, where closing a tab is not the way on. */
export function TerminalView({ id, ended }: { id: string; ended?: string }) {
  const app = useApp();
  const createEngine = useContext(TerminalEngineContext);
  const textScale = useAppStore((s) => s.display.text_scale);
  const host = useRef<HTMLDivElement>(null);
  const engine = useRef<TerminalEngine | null>(null);
  const controller = useRef<TerminalController | null>(null);
  const createdAtScale = useRef(textScale);
  const [reported, setStatus] = useState<string>(STATUS.connecting);
  const status = ended !== undefined && reported === STATUS.shellEnded ? ended : reported;
  const [findOpen, setFindOpen] = useState(false);
  const [query, setQuery] = useState("");
  const findInput = useRef<HTMLInputElement>(null);

  useLayoutEffect(() => {
    const element = host.current!;
    setStatus(STATUS.connecting);
    createdAtScale.current = app.store.getState().display.text_scale;
    const term = createEngine(element, createdAtScale.current);
    const link = new TerminalController(id, term, app.commands, setStatus);
    engine.current = term;
    controller.current = link;
    // In a service terminal the program's chords pass to its shortcuts; a runner's shell keeps them.
    term.setKeyFilter((event) => !chordLeavesTerminal(event, id, app.windowsBranch));
    const frame = requestAnimationFrame(() => term.focus());
    link.start();

    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => link.fit());
    observer?.observe(element);
    // Ctrl+C is the interrupt the terminal already sent; no application shortcut may act on it too.
    const onKey = (event: KeyboardEvent) => {
      if (event.ctrlKey && event.key.toLowerCase() === "c") event.stopPropagation();
    };
    element.addEventListener("keydown", onKey);

    return () => {
      cancelAnimationFrame(frame);
      link.dispose();
      observer?.disconnect();
      element.removeEventListener("keydown", onKey);
      term.dispose();
      engine.current = null;
      controller.current = null;
    };
  }, [id, app, createEngine]);

  useEffect(() => {
    if (textScale === createdAtScale.current) return;
    createdAtScale.current = textScale;
    controller.current?.rescale(BASE_FONT_SIZE * textScale);
  }, [textScale]);

  useShortcut("find-in-log", () => {
    setFindOpen(true);
    findInput.current?.focus();
  });
  useShortcut("clear-log", () => controller.current?.clear());
  useShortcut("jump-to-latest", () => engine.current?.scrollToBottom());

  useEffect(() => {
    if (findOpen) findInput.current?.focus();
  }, [findOpen]);

  const closeFind = () => {
    setFindOpen(false);
    engine.current?.clearFind();
    engine.current?.focus();
  };

  // While a notice shows, the terminal ends above it, so that it never covers a row, scrolled or
  // not. "Connecting…" shows before the first output, over an empty screen.
  const noticeBand = status !== "" && status !== STATUS.connecting;

  return (
    <div className="relative h-full w-full overflow-hidden bg-inset" data-terminal={id}>
      <div
        ref={host}
        className={`absolute left-2 right-2 top-[var(--log-scrim-reach)] ${
          noticeBand ? "bottom-[calc(3*var(--pad-1)+var(--line-label))]" : "bottom-2"
        }`}
        data-terminal-host
      />
      {status !== "" && (
        <div className="pointer-events-none absolute bottom-2 left-3 font-mono text-label text-fg-log-dim" data-terminal-status>
          {status}
        </div>
      )}
      {findOpen && (
        <div
          className="absolute right-3 top-[calc(var(--bar-height)+var(--pad-2))] z-10 flex items-center gap-1.5 rounded-box border border-log-hair bg-log-raised p-1"
          role="search"
        >
          <input
            ref={findInput}
            aria-label="Find in terminal"
            value={query}
            spellCheck={false}
            autoComplete="off"
            className="w-48 rounded-box border border-log-hair bg-inset px-2 py-1 text-body text-fg-log outline-none focus:border-accent"
            onChange={(event) => {
              const next = event.target.value;
              setQuery(next);
              if (next !== "") engine.current?.findNext(next, true);
            }}
            onKeyDown={(event) => {
              if (event.key === "Enter") {
                event.preventDefault();
                if (query === "") return;
                if (event.shiftKey) engine.current?.findPrevious(query);
                else engine.current?.findNext(query);
              } else if (event.key === "Escape") {
                event.preventDefault();
                closeFind();
              }
            }}
          />
          <button
            type="button"
            onClick={closeFind}
            className={quietButton("log")}
          >
            Close
          </button>
        </div>
      )}
    </div>
  );
}
