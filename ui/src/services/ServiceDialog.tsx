// Adds a service to the current project or edits one: name, folder, run command (found by
// inspecting the folder on request) and the optional wait for a local web server. A running
// service cannot be edited until it is stopped.
import { useState, type FormEvent } from "react";
import { useApp, useAppStore } from "../appContext";
import { errorText } from "../bridge/commands";
import {
  CHANGES_HERE,
  Checkbox,
  choiceButton,
  claimAttributes,
  dangerButton,
  DialogFrame,
  FieldTitle,
  fieldClass,
  primaryButton,
  secondaryButton,
} from "../controls";
import { FrameworkBadge } from "../components/framework/FrameworkMark";
import { READINESS_PROBLEM, readinessProblem } from "../store/definitions";
import { isActive, statusOf } from "../store/runtime";
import type { Readiness, Service } from "../store/types";

export interface DetectedCommand {
  cargo: boolean;
  npm_scripts: string[];
  suggestion: string | null;
  framework: string | null;
}

export interface ServicePrefill {
  name: string;
  path: string;
  command: string;
}

/** The last non-empty piece of a path, split at either separator. */
export function lastPathPiece(path: string): string {
  const pieces = path.split(/[/\\]/).filter((p) => p !== "");
  return pieces.length > 0 ? pieces[pieces.length - 1] : "";
}

/** The commands a detection offers: cargo first, then "dev", "start" and the other scripts as found. */
export function offeredCommands(detected: DetectedCommand): string[] {
  const scripts = detected.npm_scripts ?? [];
  const ordered = [
    ...scripts.filter((s) => s === "dev"),
    ...scripts.filter((s) => s === "start"),
    ...scripts.filter((s) => s !== "dev" && s !== "start"),
  ];
  return [...(detected.cargo ? ["cargo run"] : []), ...ordered.map((s) => `npm run ${s}`)];
}

interface ServiceDialogProps {
  projectId: string;
  service?: Service;
  prefill?: ServicePrefill;
  onClose: () => void;
  onDelete?: () => void;
}

export function ServiceDialog({ projectId, service, prefill, onClose, onDelete }: ServiceDialogProps) {
  const app = useApp();
  const running = useAppStore((s) => (service ? isActive(statusOf(s.statuses, service.id)) : false));
  const [name, setName] = useState(service?.name ?? prefill?.name ?? "");
  const [path, setPath] = useState(service?.path ?? prefill?.path ?? "");
  const [command, setCommand] = useState(service?.command ?? prefill?.command ?? "");
  const [waitForWeb, setWaitForWeb] = useState(service ? service.readiness !== null : false);
  const [url, setUrl] = useState(service?.readiness?.url ?? "");
  const [detected, setDetected] = useState<DetectedCommand | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [detecting, setDetecting] = useState(false);

  const readiness: Readiness | null = waitForWeb ? { mode: "http", url: url.trim() } : null;
  const problem = readinessProblem(readiness) === null ? null : READINESS_PROBLEM;
  const valid = name.trim() !== "" && path.trim() !== "" && command.trim() !== "" && problem === null;

  const forgetDetection = () => {
    setDetected(null);
    setMessage(null);
  };

  const browse = async () => {
    const picked = await app.commands.pickDirectory(path).catch((error) => {
      console.warn("pick folder:", error);
      return null;
    });
    if (picked === null) return;
    setPath(picked);
    forgetDetection();
    if (name.trim() === "") setName(lastPathPiece(picked));
  };

  const detect = async () => {
    const folder = path.trim();
    if (folder === "") {
      setMessage("Pick a folder first.");
      return;
    }
    setDetecting(true);
    setMessage(null);
    try {
      const found = (await app.commands.detectCommand(folder)) as DetectedCommand;
      setDetected(found);
      if (found.suggestion && command.trim() === "") setCommand(found.suggestion);
      if (!found.cargo && (found.npm_scripts ?? []).length === 0) setMessage("No Cargo.toml or package.json found in this folder.");
    } catch (error) {
      setDetected(null);
      setMessage(errorText(error));
    } finally {
      setDetecting(false);
    }
  };

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    if (!valid || running) return;
    const record = {
      project_id: service?.project_id ?? projectId,
      name: name.trim(),
      path: path.trim(),
      command: command.trim(),
      readiness,
    };
    const store = app.store.getState();
    if (service) {
      if (!store.updateService({ ...record, id: service.id })) return;
    } else {
      store.addService(record);
    }
    onClose();
  };

  const choices = detected ? offeredCommands(detected) : [];
  const field = (mono = false) => `${fieldClass(running)} ${mono ? "font-mono" : ""}`;

  return (
    <DialogFrame title={service ? "Edit service" : "Add service"} onClose={onClose}>
      <form onSubmit={submit} className="flex flex-col gap-4">
        {service && (
          <p className="text-body text-fg-secondary" data-service-note>
            {running ? "This service is running. Stop it to save." : "Changes apply the next time the service starts."}
          </p>
        )}
        <div className="flex items-start gap-3">
          <FrameworkBadge framework={detected?.framework ?? null} detecting={detecting} />
          <div className="min-w-0 flex-1">
            <FieldTitle title="Name" htmlFor="service-name" />
            <input
              id="service-name"
              autoFocus
              readOnly={running}
              value={name}
              placeholder="e.g. backend"
              onChange={(event) => setName(event.target.value)}
              className={field()}
            />
          </div>
        </div>
        <div>
          <FieldTitle title="Working directory" htmlFor="service-path" />
          <div className="flex gap-2">
            <input
              id="service-path"
              readOnly={running}
              value={path}
              spellCheck={false}
              placeholder="/absolute/path/to/repo"
              onChange={(event) => {
                setPath(event.target.value);
                forgetDetection();
              }}
              className={field(true)}
            />
            <button
              type="button"
              disabled={running}
              onClick={() => void browse()}
              className={secondaryButton("overlay")}
              {...claimAttributes({ kind: "picker", recovers: "Cancel the dialog" })}
            >
              Browse
            </button>
          </div>
        </div>
        <div>
          <FieldTitle title="Run command" htmlFor="service-command" />
          <div className="flex gap-2">
            <input
              id="service-command"
              readOnly={running}
              value={command}
              spellCheck={false}
              placeholder="e.g. cargo run, npm run dev"
              onChange={(event) => setCommand(event.target.value)}
              className={field(true)}
            />
            {/* Keeps its label on one line; the field beside it gives up the room. */}
            <button type="button" disabled={detecting || running} onClick={() => void detect()} className={`shrink-0 whitespace-nowrap ${secondaryButton("overlay")}`}>
              {detecting ? "Detecting…" : "Auto-detect"}
            </button>
          </div>
          {message !== null && <p className="mt-1 text-label text-fg-secondary" data-detect-message>{message}</p>}
          {choices.length > 0 && (
            <div className="mt-2 flex flex-wrap gap-1.5" data-detected-commands>
              {choices.map((choice) => (
                <button
                  key={choice}
                  type="button"
                  disabled={running}
                  aria-pressed={command.trim() === choice}
                  onClick={() => setCommand(choice)}
                  className={`${choiceButton("overlay", command.trim() === choice)} font-mono`}
                >
                  {choice}
                </button>
              ))}
            </div>
          )}
        </div>
        <Checkbox checked={waitForWeb} disabled={running} onChange={setWaitForWeb} label="Wait for web server" />
        {waitForWeb && (
          <div>
            <FieldTitle
              title="Local URL"
              htmlFor="service-local-url"
              help="Running when this URL returns a successful HTTP response. Requires a native listener attributed to this service."
            />
            <input
              id="service-local-url"
              required
              readOnly={running}
              aria-invalid={problem !== null}
              value={url}
              spellCheck={false}
              onChange={(event) => setUrl(event.target.value)}
              className={`${field(true)} ${problem !== null ? "border-crashed" : ""}`}
            />
            {problem !== null && <p className="mt-1 text-label text-crashed">{`× ${problem}`}</p>}
          </div>
        )}
        <div className="flex items-center gap-2">
          {service && onDelete && (
            <button type="button" onClick={onDelete} className={dangerButton("overlay")}>
              Delete service
            </button>
          )}
          <span className="flex-1" />
          <button type="button" onClick={onClose} className={secondaryButton("overlay")}>
            Cancel
          </button>
          <button type="submit" disabled={!valid || running} className={primaryButton("overlay")} {...claimAttributes({ effect: CHANGES_HERE })}>
            {service ? "Save changes" : "Add service"}
          </button>
        </div>
      </form>
    </DialogFrame>
  );
}
