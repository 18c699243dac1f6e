// A service's or an action's tab: a service shows its live terminal under a bar of its buttons and
// state; an action shows its retained output lines with times, lanes, find and follow.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useApp, useAppStore } from "../appContext";
import { CHANGES_HERE, CHANGES_VIEW, quietButton, Toolbar, ToolbarButton } from "../controls";
import { StateGlyph, StateWord } from "../controls/badges";
import { firstWebPort, webAddress } from "../services/ports";
import { openAddress } from "../services/PortList";
import { fileManagerLabel } from "../services/fileManager";
import { ReadinessDetail } from "../services/ReadinessDetail";
import { isWaitingForReadiness } from "../services/recovery";
import { useShortcut } from "../shortcuts/hooks";
import { isActive, ownershipOf, statusDetail, statusOf } from "../store/runtime";
import type { UiLogLine } from "../store/state";
import type { Service } from "../store/types";
import { TerminalView } from "../terminal/TerminalView";
import { centredScrollTop, counterText, currentIndex, isFollowing, lineTime, matchSeqs, stepMatch } from "./find";
import { LogLineText, SYSTEM_PREFIX } from "./LogLineText";

const NO_LINES: UiLogLine[] = [];
const GONE = "This no longer exists.";
const ADOPTED =
  "This process was adopted. Its input and output cannot be attached. Stop it, then Start the configured service in Quorvane to use this terminal.";

export function LogTab({ id, onEditService }: { id: string; onEditService: (service: Service) => void }) {
  const service = useAppStore((s) => s.services.find((svc) => svc.id === id));
  const action = useAppStore((s) => {
    for (const p of s.projects) {
      const found = p.actions.find((a) => a.id === id);
      if (found) return found;
    }
    return undefined;
  });
  if (service) return <ServiceLog service={service} onEdit={() => onEditService(service)} />;
  if (action) return <ActionLog id={id} />;
  return <p className="flex h-full items-center justify-center text-body text-fg-dim">{GONE}</p>;
}

function ServiceLog({ service, onEdit }: { service: Service; onEdit: () => void }) {
  const app = useApp();
  const id = service.id;
  const status = useAppStore((s) => statusOf(s.statuses, id));
  const view = useAppStore((s) => s.runtimeViews[id]);
  const ports = useAppStore((s) => s.ports[id]);
  const act = () => app.store.getState();
  useShortcut("restart-service", () => void act().restartService(id));

  const active = isActive(status);
  const adopted = active && ownershipOf(status) === "adopted";
  const web = firstWebPort(ports);
  const detail = statusDetail(status);

  return (
    <div className="flex h-full min-h-0 flex-col" data-log={id}>
      {isWaitingForReadiness(view) && (
        <div className="border-b border-edge">
          <ReadinessDetail serviceId={id} />
        </div>
      )}
      <div className="relative min-h-0 flex-1 overflow-hidden border border-log-hair bg-inset">
        {adopted ? (
          <p className="flex h-full items-center justify-center px-8 text-center text-body text-fg-log-dim">{ADOPTED}</p>
        ) : (
          <TerminalView id={id} />
        )}
        {/* No blurred scrim under the bar: the terminal starts below the bar and its fade, so the
            blur showed nothing, yet the compositor redrew it with every frame of the terminal. */}
        <div className="absolute inset-x-0 top-0 flex h-[var(--bar-height)] items-center gap-2 px-2" data-bar="log pane" data-names="none">
          <div className="min-w-0 flex-1">
            <Toolbar>
              {active ? (
                <ToolbarButton label="Stop" icon="stop" on="log" effect={CHANGES_HERE} claim={{}} onClick={() => void act().stopService(id)} />
              ) : (
                <ToolbarButton
                  label={status.state === "crashed" ? "Retry" : "Start"}
                  icon="start"
                  on="log"
                  effect={CHANGES_HERE}
                  claim={{}}
                  onClick={() => void act().startService(id)}
                />
              )}
              <ToolbarButton
                label="Open"
                icon="globe"
                on="log"
                effect={CHANGES_VIEW}
                claim={{}}
                disabled={!web}
                onClick={() => web && openAddress(app.shell, webAddress(web))}
              />
              <ToolbarButton label="Code" icon="editor" on="log" effect={CHANGES_VIEW} claim={{}} onClick={() => void act().openInEditor(service.path)} />
              <ToolbarButton
                label={fileManagerLabel(app)}
                icon="finder"
                on="log"
                effect={CHANGES_VIEW}
                claim={{}}
                onClick={() => void act().showInFinder(service.path)}
              />
              <ToolbarButton label="Edit" icon="edit" on="log" effect={CHANGES_VIEW} claim={{}} onClick={onEdit} />
            </Toolbar>
          </div>
          <span className="flex shrink-0 items-center gap-1.5 text-label" data-state-chip>
            <StateGlyph state={status.state} />
            <StateWord state={status.state} on="log" />
            {detail && <span className="text-fg-log-dim">{`· ${detail}`}</span>}
          </span>
        </div>
      </div>
    </div>
  );
}

const LogLineRow = memo(function LogLineRow({ line, match }: { line: UiLogLine; match: "current" | "match" | undefined }) {
  return (
    <div
      className="log-line whitespace-pre-wrap break-all"
      data-ts={lineTime(line.ts)}
      data-lane={line.stream === "stdout" ? undefined : line.stream}
      data-match={match}
      data-seq={line.seq}
    >
      <LogLineText line={line} />
    </div>
  );
});

function ActionLog({ id }: { id: string }) {
  const app = useApp();
  const lines = useAppStore((s) => s.logs[id] ?? NO_LINES);
  const query = useAppStore((s) => s.logQuery);
  const currentSeq = useAppStore((s) => s.logCurrentSeq);
  const findOpen = useAppStore((s) => s.logFindOpen);
  const act = () => app.store.getState();
  const list = useRef<HTMLDivElement>(null);
  const [follow, setFollow] = useState(true);

  const matches = useMemo(() => matchSeqs(lines, query), [lines, query]);
  const index = currentIndex(matches, currentSeq);
  const current = index === null ? null : matches[index];
  const matchSet = useMemo(() => new Set(matches), [matches]);

  const toBottom = () => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  };
  const jump = () => {
    setFollow(true);
    toBottom();
  };

  useShortcut("clear-log", () => act().clearLogs(id));
  useShortcut("find-in-log", () => {
    act().setLogFindOpen(true);
    // Already open: the shortcut takes the focus back to the field.
    document.getElementById("log-search")?.focus();
  });
  useShortcut("jump-to-latest", jump);

  useLayoutEffect(() => {
    if (follow) toBottom();
  }, [lines, follow]);

  useLayoutEffect(() => {
    if (current === null) return;
    const el = list.current;
    const row = el?.querySelector<HTMLElement>(`[data-seq="${current}"]`);
    if (!el || !row) return;
    setFollow(false);
    const box = el.getBoundingClientRect();
    const at = row.getBoundingClientRect();
    el.scrollTop = centredScrollTop(el.scrollTop, box.top, box.height, at.top, at.height);
  }, [current]);

  return (
    <div className="relative flex h-full min-h-0 flex-col border border-log-hair bg-inset" data-log={id}>
      <div
        ref={list}
        tabIndex={-1}
        onScroll={(event) => {
          const el = event.currentTarget;
          setFollow(isFollowing(el.scrollHeight, el.scrollTop, el.clientHeight));
        }}
        className="log-body select-text min-h-0 flex-1 overflow-y-scroll pb-2 pt-[var(--log-scrim-reach)] font-mono text-log text-fg-log"
        data-log-lines
      >
        {lines.length === 0 ? (
          <div className="log-line" data-ts="" data-lane="system">
            <span className="log-prefix">{SYSTEM_PREFIX}</span>no output yet
          </div>
        ) : (
          lines.map((line) => (
            <LogLineRow
              key={line.seq}
              line={line}
              match={line.seq === current ? "current" : matchSet.has(line.seq) ? "match" : undefined}
            />
          ))
        )}
      </div>
      {!follow && (
        <button type="button" onClick={jump} className={`absolute bottom-3 right-4 ${quietButton("log")}`} {...{ "data-effect": CHANGES_VIEW }}>
          Jump to latest
        </button>
      )}
      {findOpen && (
        <LogFindBar
          query={query}
          matches={matches}
          index={index}
          onQuery={(text) => act().setLogQuery(text)}
          onStep={(way) => act().setLogCurrentSeq(stepMatch(matches, index, way))}
          onClose={() => {
            act().setLogFindOpen(false);
            list.current?.focus();
          }}
        />
      )}
    </div>
  );
}

interface LogFindBarProps {
  query: string;
  matches: number[];
  index: number | null;
  onQuery: (text: string) => void;
  onStep: (way: 1 | -1) => void;
  onClose: () => void;
}

function LogFindBar({ query, matches, index, onQuery, onStep, onClose }: LogFindBarProps) {
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const none = matches.length === 0;
  const step = { kind: "step", recovers: "Step the other way" };
  // An action's log has no floating bar: the box takes the band the list keeps clear at its top, so
  // it never covers the first line.
  return (
    <div
      role="search"
      className="absolute right-3 top-2 z-10 flex items-center gap-1.5 rounded-box border border-log-hair bg-log-raised p-1"
    >
      <label htmlFor="log-search" className="px-1 text-label uppercase tracking-label text-fg-log-dim">
        Find
      </label>
      <input
        ref={input}
        id="log-search"
        value={query}
        spellCheck={false}
        autoComplete="off"
        autoCorrect="off"
        autoCapitalize="off"
        onChange={(event) => onQuery(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            onStep(event.shiftKey ? -1 : 1);
          } else if (event.key === "Escape") {
            event.preventDefault();
            event.stopPropagation();
            onClose();
          }
        }}
        className="w-48 rounded-box border border-log-hair bg-inset px-2 py-1 text-body text-fg-log outline-none focus:border-accent"
      />
      <span id="log-search-count" className="whitespace-pre font-mono text-label tabular-nums text-fg-log-dim">
        {counterText(matches, index)}
      </span>
      <ToolbarButton label="Previous" on="log" effect={CHANGES_VIEW} claim={step} disabled={none} onClick={() => onStep(-1)} />
      <ToolbarButton label="Next" on="log" effect={CHANGES_VIEW} claim={step} disabled={none} onClick={() => onStep(1)} />
      <ToolbarButton label="Close" on="log" effect={CHANGES_VIEW} claim={{}} onClick={onClose} />
    </div>
  );
}
