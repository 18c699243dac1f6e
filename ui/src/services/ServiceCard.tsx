// One service on a project's overview: its state, first port and usage, the readiness wait, the way
// out of a crash, its main buttons, its ports and a glimpse of its latest output.
import { useEffect, useRef, useState } from "react";
import { useApp, useAppStore } from "../appContext";
import { FrameworkMark } from "../components/framework/FrameworkMark";
import { CHANGES_HERE, CHANGES_VIEW, chipButton, claimAttributes, Icon } from "../controls";
import { AdoptedTag, StateLine } from "../controls/badges";
import { formatCpu, formatMemory } from "../controls/figures";
import { LogLineText } from "../logs/LogLineText";
import { crashSummary, isActive, ownershipOf, statusDetail, statusOf } from "../store/runtime";
import type { UiLogLine } from "../store/state";
import type { Service } from "../store/types";
import { fileManagerLabel } from "./fileManager";
import { openAddress, PortList } from "./PortList";
import { firstWebPort, webAddress } from "./ports";
import { ReadinessDetail } from "./ReadinessDetail";
import { RecoveryPanel } from "./RecoveryPanel";

const PREVIEW_LINES = 6;
const NO_LINES: UiLogLine[] = [];

/** The last two pieces of a folder, after "…/"; a short path as it is. */
export function shortFolder(path: string): string {
  const pieces = path.split(/[/\\]/).filter((p) => p !== "");
  if (pieces.length < 2) return path;
  return `…/${pieces.slice(-2).join("/")}`;
}

export function ServiceCard({ service, onEdit }: { service: Service; onEdit: () => void }) {
  const app = useApp();
  const id = service.id;
  const status = useAppStore((s) => statusOf(s.statuses, id));
  const view = useAppStore((s) => s.runtimeViews[id]);
  const pending = useAppStore((s) => s.servicePending[id] === true);
  const ports = useAppStore((s) => s.ports[id]);
  const metrics = useAppStore((s) => s.metrics[id]);
  const lines = useAppStore((s) => s.logs[id] ?? NO_LINES);
  const framework = useAppStore((s) => s.frameworks[service.path]);
  const acknowledgement = useAppStore((s) => s.crashAcknowledgement);
  const act = () => app.store.getState();
  const card = useRef<HTMLDivElement>(null);
  const [announcement, setAnnouncement] = useState("");

  const active = isActive(status);
  const crashed = status.state === "crashed";
  const busy = pending || view?.recovery?.phase === "pending";
  const ownership = active ? ownershipOf(status) : null;
  const list = ports ?? [];
  const first = list[0];
  const web = firstWebPort(list);

  useEffect(() => {
    if (view?.status === "crashed") {
      setAnnouncement("");
      return;
    }
    if (acknowledgement?.serviceId !== id || !view || acknowledgement.generation !== view.generation || view.status !== "idle") return;
    const start = [...(card.current?.querySelectorAll("button") ?? [])].find((b) => b.textContent === "Start");
    start?.focus();
    setAnnouncement(`${service.name} returned to Stopped. Logs kept.`);
    app.store.setState({ crashAcknowledgement: null });
  }, [acknowledgement, view?.generation, view?.status, id, service.name, app.store, view]);

  const detail = crashed ? (view ? crashSummary(view) : null) : statusDetail(status);
  // A stopped card without a port or usage to show has no state row at all.
  const stateRow = status.state !== "stopped" || first !== undefined || metrics !== undefined;

  return (
    <div
      ref={card}
      className="flex flex-col overflow-hidden rounded-box border border-edge bg-panel"
      data-card
      data-state={status.state}
      data-state-in-shape
    >
      <div className={crashed ? "crash-wash-in bg-crashed-wash" : ""}>
        {/* Without a state row the head keeps its distance from the buttons itself. */}
        <div className={`flex min-w-0 items-center gap-2 px-3 pt-3 ${stateRow ? "" : "pb-2"}`} data-card-head>
          <FrameworkMark framework={framework ?? null} size={20} showEmpty={false} boxed={false} />
          <span className={`min-w-0 truncate text-title text-fg ${crashed ? "font-semibold" : ""}`}>{service.name}</span>
          {ownership === "adopted" && <AdoptedTag ownership="adopted" />}
          <span className="ml-auto min-w-0 truncate font-mono text-label text-fg-dim" title={shortFolder(service.path)}>
            {shortFolder(service.path)}
          </span>
        </div>
        {stateRow && (
          <div className="flex min-h-7 min-w-0 items-center gap-2 px-3 pb-2 pt-1" data-state-row>
            {status.state !== "stopped" && <StateLine state={status.state} detail={detail} on={crashed ? "wash" : "raised"} />}
            {!crashed && first && (
              <span className="shrink-0 font-mono text-label tabular-nums text-fg-secondary" data-first-port>
                {`${first.host}:${first.port}`}
                {list.length > 1 && ` +${list.length - 1}`}
              </span>
            )}
            {!crashed && metrics && (
              <span className="ml-auto flex shrink-0 gap-2 text-label tabular-nums text-fg-secondary">
                <span>
                  <span className="text-fg-dim">CPU </span>
                  {formatCpu(metrics.cpu)}
                </span>
                <span>
                  <span className="text-fg-dim">MEM </span>
                  {formatMemory(metrics.mem_bytes)}
                </span>
              </span>
            )}
          </div>
        )}
      </div>

      <ReadinessDetail serviceId={id} />
      <RecoveryPanel service={service} onDismiss={() => void act().dismissServiceCrash(id)} />
      <div aria-live="polite" className="sr-only" data-announcement>
        {announcement}
      </div>

      {!crashed && (
        <div className="flex flex-wrap items-center gap-1.5 px-3 pb-3">
          {active ? (
            <button type="button" onClick={() => void act().stopService(id)} className={chipButton("raised")} {...claimAttributes({ effect: CHANGES_HERE })}>
              <Icon name="stop" size={3} />
              Stop
            </button>
          ) : (
            <button
              type="button"
              disabled={busy}
              onClick={() => void act().startService(id)}
              className={chipButton("raised")}
              {...claimAttributes({ effect: CHANGES_HERE })}
            >
              <Icon name="start" size={3} />
              Start
            </button>
          )}
          {active && web && (
            <button type="button" onClick={() => openAddress(app.shell, webAddress(web))} className={chipButton("raised")}>
              <Icon name="globe" size={3} />
              Open
            </button>
          )}
          <button type="button" onClick={() => void act().openInEditor(service.path)} className={chipButton("raised")}>
            <Icon name="editor" size={3} />
            Code
          </button>
          <button type="button" onClick={() => void act().showInFinder(service.path)} className={chipButton("raised")}>
            <Icon name="finder" size={3} />
            {fileManagerLabel(app)}
          </button>
          {!active && (
            <button type="button" onClick={onEdit} className={chipButton("raised")} {...claimAttributes({ effect: CHANGES_VIEW })}>
              <Icon name="edit" size={3} />
              Edit
            </button>
          )}
        </div>
      )}

      {!crashed && list.length > 1 && <PortList ports={list} />}

      {active && lines.length > 0 && (
        // Grows into whatever height a taller card beside it gives the row.
        <div className="relative flex-1 border-t border-log-hair bg-inset px-3 py-2 font-mono text-label text-fg-log" data-preview>
          {lines.slice(-PREVIEW_LINES).map((line) => (
            <div key={line.seq} className="overflow-hidden whitespace-pre" data-lane={line.stream === "stdout" ? undefined : line.stream}>
              <LogLineText line={line} />
            </div>
          ))}
          <button
            type="button"
            aria-label={`Open logs for ${service.name}`}
            onClick={() => act().openLogTab(id)}
            className="absolute inset-0 flex items-start justify-end py-2 pr-3 text-label text-fg-log-dim hover:text-fg-log"
            {...claimAttributes({ effect: CHANGES_VIEW })}
          >
            {/* Its own ground, so the label never sits on top of a line's text. */}
            <span className="bg-inset pl-2">Open logs</span>
          </button>
        </div>
      )}
    </div>
  );
}
