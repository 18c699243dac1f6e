// Adds an action to a group of the current project, or edits one: name, command, folder, icon and
// whether it must be confirmed before it runs.
import { useState, type FormEvent } from "react";
import { useApp } from "../appContext";
import {
  ACTION_ICONS,
  CHANGES_HERE,
  Checkbox,
  choiceButton,
  claimAttributes,
  dangerButton,
  DialogFrame,
  FieldTitle,
  fieldClass,
  Icon,
  primaryButton,
  secondaryButton,
} from "../controls";
import type { ProjectAction } from "../store/types";
import { isActionIcon } from "./ActionIcon";

interface ActionDialogProps {
  projectId: string;
  groupId: string;
  action?: ProjectAction;
  onClose: () => void;
  onDelete?: () => void;
}

export function ActionDialog({ projectId, groupId, action, onClose, onDelete }: ActionDialogProps) {
  const app = useApp();
  const [name, setName] = useState(action?.name ?? "");
  const [command, setCommand] = useState(action?.command ?? "");
  const [path, setPath] = useState(action?.path ?? "");
  const [icon, setIcon] = useState(action?.icon ?? "");
  const [confirm, setConfirm] = useState(action?.confirm ?? false);
  const valid = name.trim() !== "" && command.trim() !== "";

  const browse = async () => {
    const picked = await app.commands.pickDirectory(path).catch((error) => {
      console.warn("pick folder:", error);
      return null;
    });
    if (picked !== null) setPath(picked);
  };

  const submit = (event?: FormEvent) => {
    event?.preventDefault();
    if (!valid) return;
    const record = { name: name.trim(), command: command.trim(), path: path.trim(), icon, confirm };
    const store = app.store.getState();
    if (action) store.updateAction(projectId, { ...record, id: action.id, group_id: action.group_id });
    else store.addAction(projectId, { ...record, group_id: groupId });
    onClose();
  };

  return (
    <DialogFrame title={action ? "Edit action" : "Add action"} onClose={onClose}>
      <form onSubmit={submit} className="flex flex-col gap-4">
        <div>
          <FieldTitle title="Name" htmlFor="action-name" help="The word on the button. Use sentence case and a verb phrase." />
          <input
            id="action-name"
            autoFocus
            value={name}
            placeholder="e.g. Reset db"
            onChange={(event) => setName(event.target.value)}
            className={fieldClass()}
          />
        </div>
        <div>
          <FieldTitle
            title="Command"
            htmlFor="action-command"
            help="Run through $SHELL -lc, so PATH matches your terminal. Its output opens in a tab of its own."
          />
          <input
            id="action-command"
            value={command}
            spellCheck={false}
            placeholder="e.g. ./scripts/reset-db.sh --yes"
            onChange={(event) => setCommand(event.target.value)}
            className={`${fieldClass()} font-mono`}
          />
        </div>
        <div>
          <FieldTitle
            title="Working directory"
            htmlFor="action-path"
            help="A project has no directory of its own, so an action names its own."
          />
          <div className="flex gap-2">
            <input
              id="action-path"
              value={path}
              spellCheck={false}
              placeholder="/absolute/path/to/repo"
              onChange={(event) => setPath(event.target.value)}
              className={`${fieldClass()} font-mono`}
            />
            <button type="button" onClick={() => void browse()} className={secondaryButton("overlay")} {...claimAttributes({ kind: "picker", recovers: "Cancel the dialog" })}>
              Browse
            </button>
          </div>
          <p className="mt-1 text-label text-fg-secondary">Left empty, the command runs wherever Quorvane was launched from.</p>
        </div>
        <div>
          <FieldTitle
            title="Icon"
            id="action-icon-label"
            help="Optional. An action with no icon keeps its word at every width; one with an icon drops to the icon alone when its row is too narrow for every word."
          />
          <IconPicker value={icon} onChange={setIcon} labelledBy="action-icon-label" />
        </div>
        <Checkbox
          align="start"
          checked={confirm}
          onChange={setConfirm}
          label="Confirm before running"
          hint="Asks first, and requires the action's name to be typed. Quorvane cannot tell whether your command can be undone, so the flag you set is the whole of what it knows."
        />
        <div className="flex items-center gap-2">
          {action && onDelete && (
            <button type="button" onClick={onDelete} className={dangerButton("overlay")}>
              Delete action
            </button>
          )}
          <span className="flex-1" />
          <button type="button" onClick={onClose} className={secondaryButton("overlay")}>
            Cancel
          </button>
          <button type="submit" disabled={!valid} className={primaryButton("overlay")} {...claimAttributes({ effect: CHANGES_HERE })}>
            {action ? "Save changes" : "Add action"}
          </button>
        </div>
      </form>
    </DialogFrame>
  );
}

export function IconPicker({ value, onChange, labelledBy }: { value: string; onChange: (icon: string) => void; labelledBy: string }) {
  const swatch = { kind: "swatch", recovers: "Pick another icon" };
  return (
    <div role="group" aria-labelledby={labelledBy} className="flex flex-wrap gap-1.5">
      <button
        type="button"
        aria-pressed={!isActionIcon(value)}
        title="No icon"
        onClick={() => onChange("")}
        className={`${choiceButton("overlay", !isActionIcon(value))} min-w-[calc(var(--pad-1)*16)] justify-center`}
        {...claimAttributes(swatch)}
      >
        None
      </button>
      {ACTION_ICONS.map((name) => (
        <button
          key={name}
          type="button"
          aria-pressed={value === name}
          title={`Icon ${name}`}
          onClick={() => onChange(name)}
          className={choiceButton("overlay", value === name)}
          {...claimAttributes(swatch)}
        >
          <Icon name={name} />
        </button>
      ))}
    </div>
  );
}
