// "Run a command" along the bottom of Home: the first command starts Home's one runner, and the
// bar opens into that runner's terminal, whose button makes a project of its folder.
import { useEffect, useId, useRef, useState } from "react";
import { useApp, useAppStore } from "../appContext";
import { claimAttributes, Icon } from "../controls";
import { STATUS } from "../terminal/controller";
import { FolderPanel } from "../views/folders/FolderPanel";
import { LRM, RunnerView } from "./RunnerView";
import { useRunnerCwd } from "./useRunnerCwd";

const HOME = { at: "home" } as const;

export function HomeTerminalBar({ onCreateProject }: { onCreateProject: (name: string) => void }) {
  const app = useApp();
  const homeRunner = useAppStore((s) => Object.values(s.runners).find((r) => r.owner.at === "home") ?? null);
  const services = useAppStore((s) => s.services);
  const [expanded, setExpanded] = useState(false);
  const [browsing, setBrowsing] = useState(false);
  const [command, setCommand] = useState("");
  const [pendingFolder, setPendingFolder] = useState("~");
  const field = useRef<HTMLInputElement>(null);
  const folderId = useId();
  useRunnerCwd(homeRunner?.id ?? null);

  const open = expanded && homeRunner !== null;
  const folder = homeRunner?.cwd ?? pendingFolder;

  // Seen before the terminal, which stops the key; not stopped here, so the shell still gets it.
  // The panel closes after the key has been delivered: closing at once would take the terminal
  // away before it sent the key on.
  useEffect(() => {
    if (!open) return;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape" && timer === null) {
        timer = setTimeout(() => {
          timer = null;
          setExpanded(false);
        }, 0);
      }
    };
    window.addEventListener("keydown", onKey, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      if (timer !== null) clearTimeout(timer);
    };
  }, [open]);

  const shellEnded = async (id: string) => {
    const reply = await app.commands.terminalRead(id, 0).catch(() => null);
    return reply !== null && !reply.alive;
  };
  // Commands run in the order typed: one that finds Home's shell ended waits for the new one.
  const runs = useRef<Promise<void>>(Promise.resolve());
  const run = () => {
    const text = command.trim();
    if (text === "") return;
    const step = async () => {
      const store = app.store.getState();
      let runner = Object.values(store.runners).find((r) => r.owner.at === "home") ?? null;
      let folder = homeRunner?.cwd ?? pendingFolder;
      // An ended shell takes no input and Home has no tab to close: the next command starts the
      // new shell, in the folder the old one was last in, as the first command started the first.
      // Asked once more, since the shell may have changed folder and ended between two polls.
      if (runner !== null && (await shellEnded(runner.id))) {
        folder = (await app.commands.runnerCwd(runner.id).catch(() => null)) ?? runner.cwd;
        store.closeTab(runner.id);
        runner = null;
      }
      const id = runner?.id ?? store.newRunnerTab(HOME, folder);
      setExpanded(true);
      await app.store.getState().runInRunner(id, text);
    };
    runs.current = runs.current.then(step, step);
    setCommand("");
  };

  const closePanel = () => {
    setBrowsing(false);
    field.current?.focus();
  };
  const pick = (path: string) => {
    if (homeRunner) void app.store.getState().setRunnerCwd(homeRunner.id, path);
    else setPendingFolder(path);
  };

  return (
    <>
      {open && homeRunner && (
        <div className="absolute inset-x-0 bottom-0 z-20 flex h-1/2 flex-col border-t border-edge-strong bg-shell" data-home-terminal>
          <RunnerView
            id={homeRunner.id}
            services={services}
            promote={{ label: "Create project", press: (prefill) => onCreateProject(prefill.name) }}
            onCollapse={() => setExpanded(false)}
            ended={STATUS.homeShellEnded}
          />
        </div>
      )}
      {browsing && (
        <div className="absolute bottom-[var(--bar-height)] left-0 top-0 z-30 flex">
          <FolderPanel cwd={folder} services={services} onPick={pick} onClose={closePanel} />
        </div>
      )}
      {!open && (
        <div
          className="home-scrim absolute inset-x-0 bottom-0 z-10 flex items-end"
          data-bar="home terminal"
          data-name-floor="12"
          onClick={() => field.current?.focus()}
        >
          {/* The inset ground stays dark in both flavours, so the bar writes in the log's colours. */}
          <div className="flex h-[var(--bar-height)] w-full items-center gap-2 bg-inset-scrim px-3">
            <button
              type="button"
              title="Browse folders"
              aria-label="Browse folders"
              onClick={(event) => {
                event.stopPropagation();
                setBrowsing(true);
              }}
              className="inline-flex h-7 w-7 shrink-0 items-center justify-center rounded-box text-fg-log-dim enabled:hover:bg-highlight-chrome enabled:hover:text-fg-log"
              {...claimAttributes({ kind: "picker", recovers: "Esc" })}
            >
              <Icon name="finder" />
            </button>
            <span id={folderId} className="min-w-[12ch] max-w-[40%] shrink font-mono text-label text-fg-log" data-name="folder" title={folder}>
              {LRM + folder}
            </span>
            <span className="font-mono text-body text-fg-log-dim">$</span>
            <input
              ref={field}
              aria-labelledby={folderId}
              value={command}
              placeholder="Run a command"
              spellCheck={false}
              autoComplete="off"
              autoCorrect="off"
              autoCapitalize="off"
              onChange={(event) => setCommand(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter") {
                  event.preventDefault();
                  run();
                }
              }}
              className="min-w-0 flex-1 bg-transparent font-mono text-body text-fg-log placeholder:text-fg-log-dim"
            />
          </div>
        </div>
      )}
    </>
  );
}
