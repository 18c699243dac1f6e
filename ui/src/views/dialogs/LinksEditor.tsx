// A project's links: listed in order, each editable in place, with a form for a new one.
import { useId, useState } from "react";
import { FieldTitle } from "../../controls/HelpTip";
import { chipButton, fieldClass, primaryButton, quietButton, secondaryButton } from "../../controls/surfaces";
import type { ProjectLink } from "../../store/types";
import { checkLinkUrl, defaultLinkLabel } from "./links";

interface LinkFormProps {
  link?: ProjectLink;
  /** The URL field takes the focus when the form opens, unless it opens with its dialog. */
  focusFirst?: boolean;
  onSave: (link: { url: string; label: string }) => void;
  onCancel: () => void;
  onRemove?: () => void;
}

export function LinkForm({ link, focusFirst = true, onSave, onCancel, onRemove }: LinkFormProps) {
  const id = useId();
  const [url, setUrl] = useState(link?.url ?? "");
  const [label, setLabel] = useState(link?.label ?? "");
  const [error, setError] = useState<string | null>(null);
  const submit = () => {
    const problem = checkLinkUrl(url);
    setError(problem);
    if (problem === null) onSave({ url: url.trim(), label: defaultLinkLabel(label, url) });
  };
  // The form sits inside the dialog's own form: Enter saves the link, not the dialog.
  const onKey = (event: React.KeyboardEvent) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    submit();
  };
  return (
    <div className="flex flex-col gap-2 rounded-box border border-edge-strong p-3" data-link-form>
      <div>
        <FieldTitle title="Link URL" htmlFor={`${id}-url`} help="Opens in your browser. Only http and https links are supported." />
        <input
          id={`${id}-url`}
          autoFocus={focusFirst}
          spellCheck={false}
          autoComplete="off"
          value={url}
          placeholder="https://docs.example.com"
          aria-invalid={error !== null}
          onChange={(event) => setUrl(event.target.value)}
          onKeyDown={onKey}
          className={`${fieldClass()} font-mono`}
        />
      </div>
      <div>
        <FieldTitle title="Link label" htmlFor={`${id}-label`} help="Leave empty to use the site’s host as the label." />
        <input
          id={`${id}-label`}
          spellCheck={false}
          autoComplete="off"
          value={label}
          placeholder={url.trim() === "" ? "e.g. Docs" : defaultLinkLabel("", url)}
          onChange={(event) => setLabel(event.target.value)}
          onKeyDown={onKey}
          className={fieldClass()}
        />
      </div>
      {error !== null && (
        <p role="alert" className="text-body text-crashed">
          {error}
        </p>
      )}
      <div className="flex items-center gap-2">
        <button type="button" onClick={submit} className={primaryButton("overlay")}>
          {link ? "Save link" : "Add link"}
        </button>
        <button type="button" onClick={onCancel} className={secondaryButton("overlay")}>
          Cancel
        </button>
        <span className="flex-1" />
        {link && onRemove && (
          <button type="button" onClick={onRemove} className={quietButton("overlay")}>
            Remove
          </button>
        )}
      </div>
    </div>
  );
}

interface LinksEditorProps {
  links: ProjectLink[];
  onAdd: (link: { url: string; label: string }) => void;
  onUpdate: (link: ProjectLink) => void;
  onRemove: (id: string) => void;
  /** Opens the new-link form at once. */
  startAdding?: boolean;
}

export function LinksEditor({ links, onAdd, onUpdate, onRemove, startAdding = false }: LinksEditorProps) {
  const [editing, setEditing] = useState<string | null>(startAdding ? "new" : null);
  const [opened, setOpened] = useState(false);
  const edit = (target: string | null) => {
    setOpened(true);
    setEditing(target);
  };
  return (
    <div data-links-editor>
      <FieldTitle title="Links" help="Links appear under the project’s name, in the order you add them." />
      {links.length === 0 && editing !== "new" && <p className="text-body text-fg-secondary">None yet.</p>}
      {links.length > 0 && (
        <ul className="mb-2 divide-y divide-edge-strong rounded-box border border-edge-strong">
          {links.map((link) =>
            editing === link.id ? (
              <li key={link.id} className="p-2">
                <LinkForm
                  link={link}
                  onSave={(saved) => {
                    onUpdate({ ...link, ...saved });
                    setEditing(null);
                  }}
                  onCancel={() => setEditing(null)}
                  onRemove={() => {
                    onRemove(link.id);
                    setEditing(null);
                  }}
                />
              </li>
            ) : (
              <li key={link.id} className="flex min-w-0 items-center gap-2 px-3 py-1.5">
                <span className="shrink-0 text-body text-fg">{link.label}</span>
                <span className="min-w-0 flex-1 truncate font-mono text-label text-fg-dim">{link.url}</span>
                <button type="button" onClick={() => edit(link.id)} className={chipButton("overlay")}>
                  Edit
                </button>
              </li>
            ),
          )}
        </ul>
      )}
      {editing === "new" ? (
        <LinkForm
          focusFirst={opened}
          onSave={(link) => {
            onAdd(link);
            edit(null);
          }}
          onCancel={() => edit(null)}
        />
      ) : (
        <button type="button" onClick={() => edit("new")} className={secondaryButton("overlay")}>
          Add link
        </button>
      )}
    </div>
  );
}
