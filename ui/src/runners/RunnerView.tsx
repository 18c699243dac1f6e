// A runner's tab: its shell in a terminal under a bar with the shell's folder, a folder panel to
// change it, and a button that turns the folder into a new service (or a project, at Home).
import { useRef, useState } from "react";
import { useApp, useAppStore } from "../appContext";
import { CHANGES_HERE, CHANGES_VIEW, claimAttributes, Icon, ToolbarButton } from "../controls";
import { lastPathPiece, type ServicePrefill } from "../services/ServiceDialog";
import type { Service } from "../store/types";
import { TerminalView } from "../terminal/TerminalView";
import { FolderPanel } from "../views/folders/FolderPanel";
import { useRunnerCwd } from "./useRunnerCwd";

/** Leads a right-to-left folder so that its leading punctuation keeps its place. */
export const LRM = "\u200E";

export function prefillFor(folder: string): ServicePrefill {
  return { name: lastPathPiece(folder), path: folder, command: "" };
}

interface RunnerViewProps {
  id: string;
  services: Service[];
  onAddService?: (prefill: ServicePrefill) => void;
  promote?: { label: string; press: (prefill: ServicePrefill) => void };
  onCollapse?: () => void;
  /** The notice once the shell has ended, when it is not the tab's. */
  ended?: string;
}

export function RunnerView({ id, services, onAddService, promote, onCollapse, ended }: RunnerViewProps) {
  const app = useApp();
  const runner = useAppStore((s) => s.runners[id]);
  const [browsing, setBrowsing] = useState(false);
  const browse = useRef<HTMLButtonElement>(null);
  const folderError = useRunnerCwd(runner ? id : null);

  if (!runner) return <p className="flex h-full items-center justify-center text-body text-fg-dim">This no longer exists.</p>;

  const cwd = runner.cwd;
  const add = () => {
    const prefill = prefillFor(cwd);
    if (promote) promote.press(prefill);
    else onAddService?.(prefill);
  };
  const closePanel = () => {
    setBrowsing(false);
    browse.current?.focus();
  };

  return (
    <div className="flex h-full min-h-0">
      {browsing && (
        <FolderPanel
          cwd={cwd}
          services={services}
          onPick={(path) => void app.store.getState().setRunnerCwd(id, path)}
          onClose={closePanel}
        />
      )}
      <div className="relative min-h-0 min-w-0 flex-1 overflow-hidden border border-log-hair bg-inset" data-runner={id}>
        <TerminalView id={id} ended={ended} />
        {/* No blurred scrim under the bar: the terminal starts below the bar and its fade, so the
            blur showed nothing, yet the compositor redrew it with every frame of the terminal. */}
        <div className="absolute inset-x-0 top-0 flex h-[var(--bar-height)] items-center gap-2 px-2" data-bar="runner" data-name-floor="12">
          <button
            ref={browse}
            type="button"
            aria-expanded={browsing}
            onClick={() => (browsing ? closePanel() : setBrowsing(true))}
            className="inline-flex shrink-0 items-center gap-1.5 rounded-box border border-log-hair bg-log-raised px-2 py-1 text-label text-fg-log enabled:hover:border-accent-line enabled:hover:bg-highlight-chrome"
            {...claimAttributes({ effect: CHANGES_VIEW, kind: "toggle", recovers: "Press it again" })}
          >
            <Icon name="sidebar" size={3} />
            Browse
          </button>
          <span className="min-w-[12ch] shrink font-mono text-label text-fg-log" data-name="folder" title={cwd}>
            {LRM + cwd}
          </span>
          {folderError !== null && (
            <span className="min-w-0 truncate text-label text-log-crashed" data-folder-error>
              {folderError}
            </span>
          )}
          <span className="flex-1" />
          <ToolbarButton
            label={promote ? promote.label : "Add service"}
            icon="plus"
            on="log"
            effect={CHANGES_HERE}
            claim={{ kind: "make-one" }}
            disabled={folderError !== null}
            onClick={add}
          />
          {onCollapse && <ToolbarButton label="Collapse" on="log" effect={CHANGES_VIEW} claim={{}} onClick={onCollapse} />}
        </div>
      </div>
    </div>
  );
}
