// Creates a project (name, description, banner, logo, links and services found in a folder, all in
// one go) or edits one: name, description and banner on Save, logo and links at once.
import { useId, useState, type FormEvent } from "react";
import { useApp, useAppStore } from "../../appContext";
import { errorText } from "../../bridge/commands";
import { bannerInk } from "../../components/mark/banner";
import { Checkbox } from "../../controls/choices";
import { DialogFrame } from "../../controls/DialogFrame";
import { FieldTitle } from "../../controls/HelpTip";
import { dangerButton, fieldClass, primaryButton, quietButton, secondaryButton } from "../../controls/surfaces";
import { BANNER_PRESETS, DEFAULT_BANNER, newId } from "../../store/definitions";
import type { ProjectLink } from "../../store/types";
import { monogram, ProjectLogo } from "../project/ProjectLogo";
import { LinksEditor } from "./LinksEditor";

export interface DetectedService {
  name: string;
  path: string;
  suggestion: string | null;
}

export interface ProjectFields {
  name: string;
  description: string;
  banner: string;
}

interface ProjectDialogProps {
  title: string;
  projectId?: string;
  initialName?: string;
  initialDescription?: string;
  initialBanner?: string;
  /** Adds the project and returns its id. */
  create?: (fields: ProjectFields) => string;
  save?: (fields: ProjectFields) => void;
  onDelete?: () => void;
  onClose: () => void;
}

function Swatch({ preset, className = "" }: { preset: string; className?: string }) {
  return (
    <span
      aria-hidden="true"
      className={`banner-ink banner-sweep-only inline-block shrink-0 rounded-box border border-edge-strong ${className}`}
      style={bannerInk(preset)}
    />
  );
}

function BannerPicker({ value, onChange, labelId }: { value: string; onChange: (preset: string) => void; labelId: string }) {
  const [open, setOpen] = useState(false);
  const current = BANNER_PRESETS.find((p) => p.id === value) ?? BANNER_PRESETS[0];
  return (
    <div>
      <button
        type="button"
        aria-expanded={open}
        aria-labelledby={labelId}
        data-banner-trigger
        onClick={() => setOpen((o) => !o)}
        className={`${secondaryButton("overlay")} w-full`}
      >
        <Swatch preset={current.id} className="h-4 w-10" />
        <span>{current.name}</span>
      </button>
      {open && (
        <div role="group" aria-labelledby={labelId} className="mt-2 flex flex-wrap gap-2">
          {BANNER_PRESETS.map((preset) => (
            <button
              key={preset.id}
              type="button"
              aria-pressed={preset.id === value}
              title={`Banner ${preset.name}`}
              aria-label={`Banner ${preset.name}`}
              data-kind="swatch"
              data-recovers="Pick another banner"
              onClick={() => {
                onChange(preset.id);
                setOpen(false);
              }}
              className={`rounded-box border-2 p-0.5 ${preset.id === value ? "border-accent" : "border-transparent hover:border-accent-line"}`}
            >
              <Swatch preset={preset.id} className="block h-6 w-16" />
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function HeaderPreview({ name, banner }: { name: string; banner: string }) {
  return (
    <div data-header-preview className="relative flex items-center gap-2 overflow-hidden rounded-box border border-edge-strong px-3 py-3">
      <span aria-hidden="true" className="banner-ink banner-sweep-only absolute inset-0" style={bannerInk(banner)} />
      <span className="relative inline-flex h-6 w-6 items-center justify-center rounded-box border border-edge-strong bg-panel-2 text-label-micro font-semibold uppercase text-fg-secondary">
        {monogram(name)}
      </span>
      <span className="relative min-w-0 truncate font-mono text-body-lg text-fg">{name.trim() === "" ? "Untitled" : name}</span>
    </div>
  );
}

export function ProjectDialog(props: ProjectDialogProps) {
  const { title, projectId, create, save, onDelete, onClose } = props;
  const app = useApp();
  const { commands, store } = app;
  const creating = projectId === undefined;
  const project = useAppStore((s) => (projectId === undefined ? null : (s.projects.find((p) => p.id === projectId) ?? null)));
  const id = useId();

  const [name, setName] = useState(props.initialName ?? "");
  const [description, setDescription] = useState(props.initialDescription ?? "");
  const [banner, setBanner] = useState(props.initialBanner || DEFAULT_BANNER);
  const [logoFile, setLogoFile] = useState<string | null>(null);
  const [links, setLinks] = useState<ProjectLink[]>([]);
  const [busy, setBusy] = useState(false);
  const [created, setCreated] = useState(false);
  const [logoError, setLogoError] = useState<string | null>(null);
  const [scanFolder, setScanFolder] = useState("");
  const [scanResult, setScanResult] = useState<DetectedService[] | null>(null);
  const [scanError, setScanError] = useState<string | null>(null);
  const [selected, setSelected] = useState<Set<string>>(new Set());

  const empty = name.trim() === "";

  const chooseLogo = async () => {
    let picked: string | null;
    try {
      picked = await commands.pickImage();
    } catch (error) {
      setLogoError(errorText(error));
      return;
    }
    if (picked === null) return;
    setLogoError(null);
    if (creating) {
      setLogoFile(picked);
      return;
    }
    if (!projectId) return;
    try {
      const file = await commands.storeProjectLogo(projectId, picked);
      store.getState().updateProject(projectId, { logo: file });
    } catch (error) {
      setLogoError(errorText(error));
    }
  };

  const browse = async () => {
    let picked: string | null;
    try {
      picked = await commands.pickDirectory(scanFolder);
    } catch (error) {
      setScanError(errorText(error));
      return;
    }
    if (picked === null) return;
    setScanFolder(picked);
    try {
      const found = ((await commands.scanServices(picked)) ?? []) as DetectedService[];
      setScanResult(found);
      setScanError(null);
      setSelected(new Set(found.filter((row) => row.suggestion !== null).map((row) => row.path)));
    } catch (error) {
      setScanResult(null);
      setSelected(new Set());
      setScanError(errorText(error));
    }
  };

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (empty || busy || created) return;
    const fields = { name: name.trim(), description: description.trim(), banner };
    if (!creating) {
      save?.(fields);
      onClose();
      return;
    }
    if (!create) return;
    setBusy(true);
    const newIdOf = create(fields);
    let keepOpen = false;
    if (logoFile !== null) {
      try {
        const file = await commands.storeProjectLogo(newIdOf, logoFile);
        store.getState().updateProject(newIdOf, { logo: file });
      } catch (error) {
        setLogoError(errorText(error));
        keepOpen = true;
      }
    }
    const s = store.getState();
    for (const link of links) s.addLink(newIdOf, { label: link.label, url: link.url });
    for (const row of scanResult ?? []) {
      if (selected.has(row.path)) s.addService({ project_id: newIdOf, name: row.name, path: row.path, command: row.suggestion ?? "" });
    }
    setCreated(true);
    setBusy(false);
    if (!keepOpen) onClose();
  };

  const toggle = (path: string, on: boolean) =>
    setSelected((held) => {
      const next = new Set(held);
      if (on) next.add(path);
      else next.delete(path);
      return next;
    });

  return (
    <DialogFrame title={title} onClose={onClose}>
      <form onSubmit={(event) => void submit(event)} className="flex flex-col gap-4">
        <fieldset disabled={busy || created} className="flex flex-col gap-4">
          {creating && (
            <div>
              <FieldTitle title="Header preview" />
              <HeaderPreview name={name} banner={banner} />
            </div>
          )}
          <div className="flex items-start gap-3">
            {creating && (
              <div className="flex shrink-0 flex-col items-center gap-2">
                <ProjectLogo name={name} logo={null} size={56} ratio={0.42} />
                <div className="flex gap-1">
                  <button type="button" onClick={() => void chooseLogo()} className={quietButton("overlay")}>
                    {logoFile === null ? "Choose" : "Replace"}
                  </button>
                  {logoFile !== null && (
                    <button type="button" onClick={() => setLogoFile(null)} className={quietButton("overlay")}>
                      Remove
                    </button>
                  )}
                </div>
              </div>
            )}
            <div className="flex min-w-0 flex-1 flex-col gap-3">
              <div>
                <FieldTitle title="Project name" htmlFor={`${id}-name`} />
                <input
                  id={`${id}-name`}
                  autoFocus
                  spellCheck={false}
                  autoComplete="off"
                  value={name}
                  placeholder="e.g. storefront"
                  onChange={(event) => setName(event.target.value)}
                  onKeyDown={(event) => {
                    if (creating && event.key === "Enter") event.preventDefault();
                  }}
                  className={fieldClass()}
                />
              </div>
              <div>
                <FieldTitle title="Banner" id={`${id}-banner`} />
                <BannerPicker value={banner} onChange={setBanner} labelId={`${id}-banner`} />
              </div>
            </div>
          </div>
          {creating && logoError !== null && (
            <p role="alert" className="text-body text-crashed">
              {logoError}
            </p>
          )}
          {(creating || project) && (
            <div>
              <FieldTitle
                title="Description"
                htmlFor={`${id}-description`}
                help="One line, under the project name in its header and Home card. Leave it empty to hide it."
              />
              <input
                id={`${id}-description`}
                spellCheck={false}
                autoComplete="off"
                value={description}
                placeholder="e.g. the desktop app and its harness"
                onChange={(event) => setDescription(event.target.value)}
                className={fieldClass()}
              />
            </div>
          )}
          {!creating && project && (
            <div>
              <FieldTitle
                title="Logo"
                help="PNG, JPEG, GIF, WebP or SVG. Copied into Quorvane’s own folder so moving the original does not break it. Without one the project draws its initials."
              />
              <div className="flex items-center gap-2">
                <ProjectLogo name={project.name} logo={project.logo} size={40} />
                <button type="button" onClick={() => void chooseLogo()} className={quietButton("overlay")}>
                  {project.logo ? "Replace" : "Choose"}
                </button>
                {project.logo && (
                  <button
                    type="button"
                    onClick={() => store.getState().updateProject(project.id, { logo: null })}
                    className={quietButton("overlay")}
                  >
                    Remove
                  </button>
                )}
              </div>
              {logoError !== null && (
                <p role="alert" className="mt-1 text-body text-crashed">
                  {logoError}
                </p>
              )}
            </div>
          )}
          {creating ? (
            <LinksEditor
              links={links}
              startAdding
              onAdd={(link) => setLinks((held) => [...held, { ...link, id: newId() }])}
              onUpdate={(link) => setLinks((held) => held.map((l) => (l.id === link.id ? link : l)))}
              onRemove={(linkId) => setLinks((held) => held.filter((l) => l.id !== linkId))}
            />
          ) : (
            project && (
              <LinksEditor
                links={project.links}
                onAdd={(link) => store.getState().addLink(project.id, link)}
                onUpdate={(link) => store.getState().updateLink(project.id, link)}
                onRemove={(linkId) => store.getState().removeLink(project.id, linkId)}
              />
            )
          )}
          {creating && (
            <div>
              <FieldTitle
                title="Add services"
                htmlFor={`${id}-scan`}
                help="Optional. Choose a folder and Quorvane looks one level inside for Cargo.toml or package.json to add recognised services."
              />
              <div className="flex gap-2">
                <input id={`${id}-scan`} readOnly value={scanFolder} placeholder="No folder chosen" className={`${fieldClass(true)} font-mono`} />
                <button type="button" onClick={() => void browse()} className={secondaryButton("overlay")}>
                  Browse
                </button>
              </div>
              {scanError !== null ? (
                <p role="alert" className="mt-2 text-body text-crashed">
                  {scanError}
                </p>
              ) : scanResult !== null && scanResult.length === 0 ? (
                <p className="mt-2 text-body text-fg-secondary">Nothing recognised one level inside this folder.</p>
              ) : (
                scanResult !== null && (
                  <div data-scan-results className="mt-2 flex max-h-[calc(var(--row-height-dense)*6)] flex-col gap-1 overflow-y-auto">
                    {scanResult.map((row) => (
                      <Checkbox
                        key={row.path}
                        align="start"
                        checked={selected.has(row.path)}
                        onChange={(on) => toggle(row.path, on)}
                        label={row.name}
                        hint={row.suggestion ?? "no command guessed"}
                      />
                    ))}
                  </div>
                )
              )}
            </div>
          )}
        </fieldset>
        <div className="flex items-center gap-2">
          {onDelete && (
            <button type="button" onClick={onDelete} className={dangerButton("overlay")}>
              Delete project
            </button>
          )}
          <span className="flex-1" />
          {created ? (
            <button type="button" onClick={onClose} className={secondaryButton("overlay")}>
              Close
            </button>
          ) : (
            <>
              <button type="button" onClick={onClose} className={secondaryButton("overlay")}>
                Cancel
              </button>
              <button type="submit" disabled={empty || busy} className={primaryButton("overlay")}>
                {creating ? "Create project" : "Save"}
              </button>
            </>
          )}
        </div>
      </form>
    </DialogFrame>
  );
}
