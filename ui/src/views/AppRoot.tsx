// The page's frame: subscribes to the back-end events before the first load, shows the loading or
// configuration-error screen until the store is loaded, then the frame and the error dialog, and
// keeps the document-level attributes current.
import { useEffect, useLayoutEffect, useRef } from "react";
import { useApp, useAppStore } from "../appContext";
import { startEventSubscriptions } from "../bridge/events";
import { activeTabOfView } from "../store/tabs";
import { dragHandler } from "./dragRegion";
import { ErrorDialog } from "./ErrorDialog";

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

export function AppRoot() {
  const app = useApp();
  const loaded = useAppStore((s) => s.loaded);
  const initError = useAppStore((s) => s.initError);
  const textScale = useAppStore((s) => s.display.text_scale);
  const flavour = useAppStore((s) => s.display.flavour);
  const updateFinishing = useAppStore((s) => s.updateFinishing);
  const frame = useRef<HTMLDivElement>(null);

  useKeyboardMode();
  useEffect(() => app.shortcuts.installShortcutListener(), [app]);
  useEffect(() => startEventSubscriptions(app), [app]);
  useFullscreenWatch();

  useLayoutEffect(() => {
    document.documentElement.style.setProperty("--text-scale", String(textScale));
  }, [textScale]);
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

  return (
    <div
      ref={frame}
      className="flex h-screen w-screen flex-col border border-edge bg-shell"
      data-frame
      data-update-finalizing={updateFinishing ? "true" : undefined}
    >
      <FramePlaceholder />
      <ErrorDialog />
    </div>
  );
}

// Stands in for the title bar, Home and the project views, which are built on top of this frame.
function FramePlaceholder() {
  const app = useApp();
  const project = useAppStore((s) => s.projects.find((p) => p.id === s.currentProjectId) ?? null);
  const activeTab = useAppStore(activeTabOfView);
  return (
    <>
      <header
        className="flex h-[var(--titlebar-height)] items-center gap-2 border-b border-edge bg-panel px-3"
        data-bar="title bar"
        onMouseDown={dragHandler(app.shell)}
      >
        <span className="font-sans text-body-lg font-bold text-fg">Quorvane</span>
        {project && <span className="text-title text-fg-secondary" data-name="project">{project.name}</span>}
      </header>
      <main className="flex-1 overflow-auto p-4 text-body text-fg-dim" data-view={project ? "project" : "home"} data-active-tab={project ? activeTab : undefined} />
    </>
  );
}
