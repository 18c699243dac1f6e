// The display settings and the update controls. Every change is applied at once and saved in the
// background; there is no OK button.
import { useEffect, useId, useState, type ReactNode } from "react";
import { useApp, useAppStore } from "../appContext";
import { DialogFrame, DropDown, FieldTitle, fieldClass, SectionTitle, SegmentedControl, secondaryButton } from "../controls";
import type { FlavourSetting } from "../store/types";
import { FINISH_EDITING_TEXT } from "../update/UpdaterSlot";
import { presentUpdate } from "../update/presentation";
import { restartNotice } from "../update/restart";
import { useRestartReason } from "../update/useRestartReason";
import { commandNameNote, OTHER, readEditors, selectedEditor, type EditorEntry } from "./editor";

const FLAVOURS: ReadonlyArray<{ value: FlavourSetting; label: string }> = [
  { value: "system", label: "Match system" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

const TEXT_SCALES: ReadonlyArray<{ value: string; label: string }> = [
  { value: "1", label: "Default" },
  { value: "1.15", label: "Large" },
  { value: "1.3", label: "Larger" },
  { value: "1.5", label: "Largest" },
];

const LANGUAGES: ReadonlyArray<{ value: string; label: string }> = [
  { value: "en", label: "English" },
  { value: "th", label: "ไทย" },
];

export const REQUEST_FAILED_TEXT = "Couldn’t complete the request. Try again.";

/** The text-size choices; a value outside the four shows as its own percentage. */
export function textScaleOptions(scale: number): Array<{ value: string; label: string }> {
  if (TEXT_SCALES.some((o) => Number(o.value) === scale)) return [...TEXT_SCALES];
  return [...TEXT_SCALES, { value: String(scale), label: `${Math.round(scale * 100)}%` }];
}

function Section({ title, help, children }: { title: string; help: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <SectionTitle title={title} help={help} />
      {children}
    </section>
  );
}

interface EditorState {
  installed: EditorEntry[] | null;
  otherChosen: boolean;
  setOtherChosen(on: boolean): void;
}

/** The installed editors, scanned once per opening; a failed scan counts as none found. */
function useEditorState(): EditorState {
  const { commands } = useApp();
  const [installed, setInstalled] = useState<EditorEntry[] | null>(null);
  const [otherChosen, setOtherChosen] = useState(false);
  useEffect(() => {
    let live = true;
    commands
      .installedEditors()
      .then(readEditors, () => [])
      .then((found) => live && setInstalled(found));
    return () => {
      live = false;
    };
  }, [commands]);
  return { installed, otherChosen, setOtherChosen };
}

function commandFieldShown(editor: string, state: EditorState): boolean {
  return state.installed !== null && selectedEditor(editor, state.installed, state.otherChosen) === OTHER;
}

function EditorSection({ state }: { state: EditorState }) {
  const { store } = useApp();
  const editor = useAppStore((s) => s.display.editor);
  const { installed, otherChosen, setOtherChosen } = state;
  const id = useId();

  const setEditor = (value: string) => store.getState().setDisplay({ editor: value });
  const selected = installed === null ? "" : selectedEditor(editor, installed, otherChosen);
  const note = commandNameNote(editor);

  return (
    <Section title="Editor" help="Opens a service's folder. Detected automatically, or set your own.">
      <DropDown
        label="Editor"
        disabled={installed === null}
        value={installed === null ? "scanning" : selected}
        options={
          installed === null
            ? [{ value: "scanning", label: "Scanning…" }]
            : [
                ...(editor === "" ? [{ value: "", label: "No editor set" }] : []),
                ...installed.map((e) => ({ value: e.command, label: e.name })),
                { value: OTHER, label: "Other…" },
              ]
        }
        onChange={(value) => {
          setOtherChosen(value === OTHER);
          setEditor(value === OTHER ? "" : value);
        }}
      />
      {commandFieldShown(editor, state) && (
        <div>
          <FieldTitle title="Command name" htmlFor={`${id}-command`} />
          <input
            id={`${id}-command`}
            spellCheck={false}
            autoComplete="off"
            placeholder="e.g. nvim"
            value={editor}
            onChange={(event) => setEditor(event.target.value)}
            className={`${fieldClass()} font-mono`}
          />
          {note !== null && <p className="mt-1 text-label text-fg-secondary">{note}</p>}
        </div>
      )}
    </Section>
  );
}

function UpdatesSection({ commandFieldOpen }: { commandFieldOpen: boolean }) {
  const update = useAppStore((s) => s.update);
  const appVersion = useAppStore((s) => s.appVersion);
  const commandError = useAppStore((s) => s.updateCommandError);
  const services = useAppStore((s) => s.services);
  const statuses = useAppStore((s) => s.statuses);
  const actionRuns = useAppStore((s) => s.actionRuns);
  const runners = useAppStore((s) => s.runners);
  const { store } = useApp();
  const presented = presentUpdate(update);
  const finish = presented.action === "finish";
  const reason = useRestartReason(finish, { ignoreSettings: true });
  const disabled = finish && (commandFieldOpen || reason !== null);
  // Idle and up-to-date offer "Check"; a failed check keeps its "Retry check".
  const buttonLabel = presented.action === "check" && update.kind !== "error" ? "Check" : presented.label;

  const run = () => {
    const act = store.getState();
    if (presented.action === "download") void act.installUpdate();
    else if (finish) void act.restartForUpdate();
    else void act.checkForUpdate();
  };

  return (
    <Section title="Updates" help="Update downloads the new version, saves changes, and restarts Quorvane.">
      <div className="flex items-center gap-3">
        <p className="flex-1 text-body text-fg">Current version · {appVersion ?? "Unavailable"}</p>
        {presented.action !== null && (
          <button type="button" disabled={disabled} onClick={run} className={secondaryButton("overlay")}>
            {buttonLabel}
          </button>
        )}
      </div>
      {update.kind !== "idle" && update.kind !== "up-to-date" && (
        <p role="status" className="text-body text-fg-secondary">
          {presented.status}
        </p>
      )}
      {commandError && <p className="text-body text-fg-secondary">{REQUEST_FAILED_TEXT}</p>}
      {(presented.action === "download" || finish) && (
        <p className="text-label text-fg-secondary">{restartNotice({ services, statuses, actionRuns, runners })}</p>
      )}
      {finish && disabled && <p className="text-label text-fg-secondary">{FINISH_EDITING_TEXT}</p>}
    </Section>
  );
}

export function SettingsDialog({ onClose }: { onClose: () => void }) {
  const { store } = useApp();
  const display = useAppStore((s) => s.display);
  const editorState = useEditorState();
  const setDisplay = store.getState().setDisplay;

  return (
    <DialogFrame title="Settings" width="w-105" onClose={onClose}>
      <div className="flex flex-col gap-5">
        <Section title="Appearance" help="Follows the OS while selected, or pick one to override it.">
          <SegmentedControl
            label="Appearance"
            on="overlay"
            value={display.flavour}
            options={FLAVOURS}
            onChange={(flavour) => setDisplay({ flavour })}
          />
        </Section>
        <Section title="Text size" help="Scales the whole interface, not just the type.">
          <SegmentedControl
            label="Text size"
            on="overlay"
            value={String(display.text_scale)}
            options={textScaleOptions(display.text_scale)}
            onChange={(value) => setDisplay({ text_scale: Number(value) })}
          />
        </Section>
        <EditorSection state={editorState} />
        <Section title="Language" help="Changes the app's own text. Nothing reads this yet.">
          <SegmentedControl
            label="Language"
            on="overlay"
            value={display.language}
            options={LANGUAGES}
            onChange={(language) => setDisplay({ language })}
          />
        </Section>
        <UpdatesSection commandFieldOpen={commandFieldShown(display.editor, editorState)} />
      </div>
    </DialogFrame>
  );
}
