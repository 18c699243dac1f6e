// The page's frame: subscribes to the back-end events before the first load, shows the loading or
// configuration-error screen until the store is loaded, then the frame, its dialogs and the error
// dialog, hands the update finisher its hooks, and keeps the document-level attributes current.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useApp, useAppStore } from "../appContext";
import { startEventSubscriptions } from "../bridge/events";
import { activeTabOfView } from "../store/tabs";
import { ConfirmDialog } from "../controls/ConfirmDialog";
import { ProjectDialog } from "./dialogs/ProjectDialog";
import { dragHandler } from "./dragRegion";
import { ErrorDialog } from "./ErrorDialog";
import { HomeView } from "./home/HomeView";
import { ProjectHeader } from "./project/ProjectHeader";
import { TabStrip } from "./project/TabStrip";
import { TitleBar } from "./titlebar/TitleBar";
import { HomeTerminalBar } from "../runners/HomeTerminalBar";
import { useServiceDialogs } from "./serviceDialogs";
import { TabContent } from "./TabContent";
import { McpDialog } from "../mcp/McpDialog";
import { SettingsDialog } from "../settings/SettingsDialog";
import { ShortcutsDialog } from "../settings/ShortcutsDialog";
import { UpdaterSlot } from "../update/UpdaterSlot";
import { finisherDeps } from "../update/wiring";

const NAVIGATION_KEYS = new Set(["Tab", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Home", "End", "PageUp", "PageDown"]);

function useKeyboardMode() {
  useEffect(() => {
    const root = document.documentElement;
    const onKey = (event: KeyboardEvent) => {
      if (NAVIGATION_KEYS.has(event.key)) root.setAttribute("data-kbd", "true");
    };
    const onPointer = () => root.removeAttribute("data-kbd");
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerdown", onPointer, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerdown", onPointer, true);
    };
  }, []);
}

function useFullscreenWatch() {
  const { shell } = useApp();
  useEffect(() => {
    if (!shell.inShell) return;
    const root = document.documentElement;
    let reading = false;
    let stopped = false;
    const read = () => {
      if (reading) return;
      reading = true;
      shell
        .invoke<boolean>("plugin:window|is_fullscreen")
        .then((fullscreen) => {
          if (stopped) return;
          if (fullscreen) root.setAttribute("data-fullscreen", "true");
          else root.removeAttribute("data-fullscreen");
        })
        .catch((error) => console.warn("read fullscreen:", error))
        .finally(() => (reading = false));
    };
    read();
    const watching = shell.listen("window-resized", read);
    watching.catch((error) => console.warn("watch fullscreen:", error));
    return () => {
      stopped = true;
      watching.then((unlisten) => unlisten(), () => undefined);
    };
  }, [shell]);
}

// Written from the store's own change notice, which comes before React renders the change: every
// view that measures text in a layout effect then reads widths at the new size, whatever its place
// in the tree (a child's layout effect runs before its parent's).
function useTextScaleProperty() {
  const { store } = useApp();
  useLayoutEffect(() => {
    const write = (scale: number) => document.documentElement.style.setProperty("--text-scale", String(scale));
    write(store.getState().display.text_scale);
    return store.subscribe((next, previous) => {
      if (next.display.text_scale !== previous.display.text_scale) write(next.display.text_scale);
    });
  }, [store]);
}

export function AppRoot() {
  const app = useApp();
  const loaded = useAppStore((s) => s.loaded);
  const initError = useAppStore((s) => s.initError);
  const flavour = useAppStore((s) => s.display.flavour);
  const updateFinishing = useAppStore((s) => s.updateFinishing);
  const frame = useRef<HTMLDivElement>(null);

  useKeyboardMode();
  useEffect(() => app.shortcuts.installShortcutListener(), [app]);
  useEffect(() => {
    const release = app.page.finisher.configure(finisherDeps(app, document, () => frame.current));
    const onVisibility = () => {
      if (document.visibilityState !== "visible") app.page.finisher.hidden();
    };
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      release();
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [app]);
  useEffect(() => startEventSubscriptions(app), [app]);
  useFullscreenWatch();

  useTextScaleProperty();
  useEffect(() => app.flavour.applyFlavour(flavour), [app, flavour]);
  useEffect(() => {
    if (!loaded || app.uiReadySent) return;
    app.uiReadySent = true;
    void app.diagnostics.emit({ event: "app.ui_ready" });
  }, [app, loaded]);

  // While an update finishes no click, key or focus reaches the frame.
  useEffect(() => {
    frame.current?.toggleAttribute("inert", updateFinishing);
  }, [loaded, updateFinishing]);

  if (!loaded) {
    return (
      <div className="flex h-screen w-screen flex-col items-center justify-center bg-shell" onMouseDown={dragHandler(app.shell)}>
        {initError !== null && (
          <div className="flex max-w-[40rem] flex-col gap-2 p-6" data-config-error>
            <span className="text-label uppercase tracking-label text-fg-dim">Configuration error</span>
            <h1 className="text-heading font-semibold text-fg">Could not read your configuration</h1>
            <p className="select-text text-body text-fg-secondary">{initError}</p>
            <p className="text-body text-fg-dim">Fix or remove the config file, then relaunch Quorvane.</p>
          </div>
        )}
      </div>
    );
  }

  // The frame holds every absolutely placed element inside the window: a hidden live region or
  // help text below the fold would otherwise grow the page past it, with dead scroll bars.
  return (
    <div
      ref={frame}
      className="relative flex h-screen w-screen flex-col overflow-clip border border-edge bg-shell"
      data-frame
      data-update-finalizing={updateFinishing ? "true" : undefined}
    >
      <Frame />
      <ErrorDialog />
    </div>
  );
}

function Frame() {
  const app = useApp();
  const project = useAppStore((s) => s.projects.find((p) => p.id === s.currentProjectId) ?? null);
  const activeTab = useAppStore(activeTabOfView);
  const projects = useAppStore((s) => s.projects);
  const services = useAppStore((s) => s.services);
  const [createRequest, setCreateRequest] = useState<{ name: string } | null>(null);
  const [editId, setEditId] = useState<string | null>(null);
  const [deleteId, setDeleteId] = useState<string | null>(null);
  const [mcpOpen, setMcpOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [shortcutsOpen, setShortcutsOpen] = useState(false);
  const serviceDialogs = useServiceDialogs();
  const editing = projects.find((p) => p.id === editId) ?? null;
  const deleting = projects.find((p) => p.id === deleteId) ?? null;

  return (
    <>
      <TitleBar
        project={project}
        updater={<UpdaterSlot />}
        onCreateProject={() => setCreateRequest({ name: "" })}
        onSettings={() => setSettingsOpen(true)}
        onMcp={() => setMcpOpen(true)}
        onShortcuts={() => setShortcutsOpen(true)}
      />
      {project ? (
        <>
          <ProjectHeader project={project} onEdit={() => setEditId(project.id)} />
          <div className="flex min-h-0 flex-1 flex-col">
            <TabStrip />
            <main className="min-h-0 flex-1" data-view="project" data-active-tab={activeTab}>
              <TabContent onNewService={serviceDialogs.newService} onEditService={serviceDialogs.editService} />
            </main>
          </div>
        </>
      ) : (
        <HomeView
          onCreateProject={(name) => setCreateRequest({ name })}
          onEditProject={setEditId}
          terminalBar={<HomeTerminalBar onCreateProject={(name) => setCreateRequest({ name })} />}
        />
      )}
      {serviceDialogs.dialogs}
      {createRequest && (
        <ProjectDialog
          title="Create project"
          initialName={createRequest.name}
          create={(fields) => app.store.getState().addProject(fields)}
          onClose={() => setCreateRequest(null)}
        />
      )}
      {editing && (
        <ProjectDialog
          key={editing.id}
          title="Edit project"
          projectId={editing.id}
          initialName={editing.name}
          initialDescription={editing.description}
          initialBanner={editing.banner}
          save={(fields) => app.store.getState().updateProject(editing.id, fields)}
          onDelete={() => {
            setEditId(null);
            setDeleteId(editing.id);
          }}
          onClose={() => setEditId(null)}
        />
      )}
      {deleting && (
        <ConfirmDialog
          title="Delete project?"
          message={`This deletes "${deleting.name}" and its ${services.filter((s) => s.project_id === deleting.id).length} service(s). Running processes will be stopped.`}
          onConfirm={() => {
            setDeleteId(null);
            app.store.getState().deleteProject(deleting.id);
          }}
          onCancel={() => setDeleteId(null)}
        />
      )}
      {mcpOpen && <McpDialog onClose={() => setMcpOpen(false)} />}
      {settingsOpen && <SettingsDialog onClose={() => setSettingsOpen(false)} />}
      {shortcutsOpen && <ShortcutsDialog onClose={() => setShortcutsOpen(false)} />}
    </>
  );
}
