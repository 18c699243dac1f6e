import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useLayoutEffect } from "react";
import { AppContext, useAppStore } from "../appContext";
import { CONFLICT_TEXT, SAVE_FAILED_TEXT } from "../store/saveQueue";
import { config, harness, loaded, project, service, settle, type Harness } from "../testing/harness";
import { AppRoot } from "./AppRoot";

function mount(h: Harness) {
  return render(
    <AppContext.Provider value={h.app}>
      <AppRoot />
    </AppContext.Provider>,
  );
}

async function ready(h: Harness) {
  const view = mount(h);
  await act(async () => {
    for (let i = 0; i < 20 && !h.app.store.getState().loaded; i++) await settle();
  });
  return view;
}

afterEach(() => {
  for (const name of ["data-flavour", "data-kbd", "data-fullscreen", "style"]) document.documentElement.removeAttribute(name);
});

describe("the application root", () => {
  it("shows the configuration error instead of the frame when the configuration cannot be read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const h = harness(config(), { subscribe: false });
    h.shell.reject("load_config_snapshot", "Configuration owner unavailable.");
    mount(h);
    await act(() => settle(100));
    expect(screen.getByText("Configuration error")).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Could not read your configuration" })).toBeTruthy();
    expect(screen.getByText("Configuration owner unavailable.")).toBeTruthy();
    expect(screen.getByText("Fix or remove the config file, then relaunch Quorvane.")).toBeTruthy();
    expect(document.querySelector("[data-frame]")).toBeNull();
    expect(h.shell.diagnosticsEvents()).not.toContainEqual({ event: "app.ui_ready" });
  });

  it("reports the page ready once and keeps the document attributes in step with the display settings", async () => {
    const h = harness(config([], [], { display: { text_scale: 1.3, flavour: "light", language: "en", project_view: "tiles", editor: "" } }), {
      subscribe: false,
    });
    const view = await ready(h);
    expect(document.querySelector("[data-frame]")).toBeTruthy();
    const root = document.documentElement;
    expect(root.style.getPropertyValue("--text-scale")).toBe("1.3");
    expect(root.getAttribute("data-flavour")).toBe("light");
    await act(async () => h.app.store.getState().setDisplay({ text_scale: 1.5, flavour: "dark" }));
    expect(root.style.getPropertyValue("--text-scale")).toBe("1.5");
    expect(root.getAttribute("data-flavour")).toBe("dark");
    view.unmount();
    mount(h);
    await act(() => settle());
    expect(h.shell.diagnosticsEvents().filter((e) => e.event === "app.ui_ready")).toHaveLength(1);
  });

  it("writes a new text scale before any view measures at it, wherever the view sits in the tree", async () => {
    const h = harness(config(), { subscribe: false });
    const seen: string[] = [];
    // Its layout effects run before the root's.
    function Measurer() {
      const scale = useAppStore((s) => s.display.text_scale);
      useLayoutEffect(() => {
        seen.push(`${scale} ${document.documentElement.style.getPropertyValue("--text-scale")}`);
      }, [scale]);
      return null;
    }
    render(
      <AppContext.Provider value={h.app}>
        <Measurer />
        <AppRoot />
      </AppContext.Provider>,
    );
    await act(() => loaded(h));
    for (const text_scale of [1.5, 1]) await act(async () => h.app.store.getState().setDisplay({ text_scale }));
    expect(seen.slice(-2)).toEqual(["1.5 1.5", "1 1"]);
  });

  it("lets the loading surface move the window, and a double press maximize it", async () => {
    const h = harness(config(), { subscribe: false });
    h.shell.handle("plugin:window|start_dragging", () => null).handle("plugin:window|internal_toggle_maximize", () => null);
    h.shell.defer("load_config_snapshot");
    const { container } = mount(h);
    const surface = container.firstElementChild!;
    fireEvent.mouseDown(surface, { button: 0, detail: 1 });
    fireEvent.mouseDown(surface, { button: 0, detail: 2 });
    fireEvent.mouseDown(surface, { button: 2, detail: 1 });
    await act(() => settle());
    expect(h.shell.calls.map((c) => c.cmd).filter((c) => c.includes("drag") || c.includes("maximize"))).toEqual([
      "plugin:window|start_dragging",
      "plugin:window|internal_toggle_maximize",
    ]);
  });

  it("follows the window into and out of full screen on every resize", async () => {
    const h = harness(config(), { subscribe: false });
    const answers = [false, true, false];
    h.shell.handle("plugin:window|is_fullscreen", () => answers.shift());
    await ready(h);
    const root = document.documentElement;
    expect(root.hasAttribute("data-fullscreen")).toBe(false);
    await act(async () => {
      h.shell.emit("window-resized", null);
      await settle();
    });
    expect(root.getAttribute("data-fullscreen")).toBe("true");
    await act(async () => {
      h.shell.emit("window-resized", null);
      await settle();
    });
    expect(root.hasAttribute("data-fullscreen")).toBe(false);
  });

  it("marks keyboard mode after a navigation key and clears it on a pointer press", async () => {
    const h = harness(config(), { subscribe: false });
    await ready(h);
    fireEvent.keyDown(window, { key: "Tab" });
    expect(document.documentElement.getAttribute("data-kbd")).toBe("true");
    fireEvent.pointerDown(window);
    expect(document.documentElement.hasAttribute("data-kbd")).toBe(false);
  });

  it("makes the frame inert and marked while an update finishes", async () => {
    const h = harness(config(), { subscribe: false });
    await ready(h);
    await act(async () => h.app.store.setState({ updateFinishing: true }));
    const frame = document.querySelector("[data-frame]")!;
    expect(frame.getAttribute("data-update-finalizing")).toBe("true");
    expect(frame.hasAttribute("inert")).toBe(true);
  });
});

describe("the frame", () => {
  it("shows Home, opens a project under its header and tabs, and deletes it after asking", async () => {
    const h = harness(config([project("p1", "Shop"), project("p2", "Ledger")], [service("web", "p1"), service("api", "p1")]), {
      subscribe: false,
    });
    await ready(h);
    expect(document.querySelector('main[data-view="home"]')).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Open Shop" }));
    expect(document.querySelector("[data-project-header]")).toBeTruthy();
    expect(screen.getByRole("tab", { name: "Overview" })).toBeTruthy();
    expect(screen.getByRole("heading", { name: "Shop", level: 1 })).toBeTruthy();

    fireEvent.click(within(document.querySelector("[data-project-header]") as HTMLElement).getByRole("button", { name: "Edit" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Edit project" })).getByRole("button", { name: "Delete project" }));
    const confirm = screen.getByRole("dialog", { name: "Delete project?" });
    expect(within(confirm).getByText('This deletes "Shop" and its 2 service(s). Running processes will be stopped.')).toBeTruthy();
    await act(async () => {
      fireEvent.click(within(confirm).getByRole("button", { name: "Delete" }));
      await settle();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.querySelector('main[data-view="home"]')).toBeTruthy();
    expect(h.app.store.getState().projects.map((p) => p.name)).toEqual(["Ledger"]);
    expect(h.shell.callsOf("stop_project")).toEqual([{ projectId: "p1", serviceIds: ["web", "api"] }]);
  });

  it("opens the keyboard shortcuts, MCP and settings dialogs from Options and shows an offered update in the bar", async () => {
    const h = harness(config());
    h.shell.handle("mcp_state", () => ({ supported: true, enabled: false, connections: [] })).handle("installed_editors", () => []);
    h.shell.handle("update_state", () => ({ kind: "available", revision: 2, version: "0.2.0" }));
    await ready(h);
    await act(() => settle());
    expect(within(document.querySelector("[data-bar='title bar']") as HTMLElement).getByRole("button", { name: "Update to 0.2.0" })).toBeTruthy();
    for (const [item, title] of [
      ["Keyboard shortcuts", "Keyboard shortcuts"],
      ["MCP", "MCP"],
      ["Settings", "Settings"],
    ]) {
      fireEvent.click(screen.getByRole("button", { name: "Options" }));
      fireEvent.click(within(screen.getByRole("group", { name: "Options" })).getByRole("button", { name: item }));
      const dialog = screen.getByRole("dialog", { name: title });
      await act(() => settle());
      fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
      expect(screen.queryByRole("dialog")).toBeNull();
    }
  });

  it("creates a project from the Options menu and opens it", async () => {
    const h = harness(config(), { subscribe: false });
    await ready(h);
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.click(within(screen.getByRole("group", { name: "Options" })).getByRole("button", { name: "Create project" }));
    const dialog = screen.getByRole("dialog", { name: "Create project" });
    fireEvent.change(within(dialog).getByLabelText("Project name"), { target: { value: "Shop" } });
    await act(async () => {
      fireEvent.click(within(dialog).getAllByRole("button", { name: "Create project" }).at(-1)!);
      await settle();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("heading", { name: "Shop", level: 1 })).toBeTruthy();
    await act(() => h.app.queue.flush(true));
    expect(h.file.names()).toEqual(["Shop"]);
  });
});

describe("the error dialog", () => {
  /** A page holding "Alpha" whose save of an added "Beta" is refused with `failure`. */
  async function addingBetaFails(failure: string) {
    const h = harness(config([project("p1", "Alpha")]), { subscribe: false });
    await ready(h);
    h.file.failures.push(failure);
    await act(async () => {
      h.app.store.getState().addProject({ name: "Beta" });
      await settle();
    });
    return { h, dialog: screen.getByRole("dialog", { name: "That did not work" }) };
  }

  it("closes a plain error with its Close button", async () => {
    const h = harness(config(), { subscribe: false });
    await ready(h);
    await act(async () => h.app.store.setState({ appError: "There is nothing at /gone any more." }));
    const dialog = screen.getByRole("dialog", { name: "That did not work" });
    expect(within(dialog).getByText("There is nothing at /gone any more.")).toBeTruthy();
    expect(within(dialog).queryByText(/Retained draft/)).toBeNull();
    fireEvent.click(within(dialog).getAllByRole("button", { name: "Close" })[1]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("after a conflict names the retained draft and leads back to the saved state", async () => {
    const { h, dialog } = await addingBetaFails("config-external-change");
    expect(within(dialog).getByText(CONFLICT_TEXT)).toBeTruthy();
    expect(within(dialog).getByText("Retained draft: Alpha, Beta")).toBeTruthy();
    expect(
      within(dialog).getByText("Open forms keep their entered values. Review them against the saved state before pressing Save again."),
    ).toBeTruthy();
    expect(h.app.store.getState().projects.map((p) => p.name)).toEqual(["Alpha"]);

    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Review saved state" }));
      await settle();
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(h.app.queue.conflict).toBe(false);
    await act(async () => {
      h.app.store.getState().addProject({ name: "Gamma" });
      await h.app.queue.flush(true);
    });
    expect(h.file.names()).toEqual(["Alpha", "Gamma"]);
  });

  it("after a plain save failure names the retained draft as it was, also once a later edit is saved", async () => {
    const { h, dialog } = await addingBetaFails("save-failed");
    expect(within(dialog).getByText(SAVE_FAILED_TEXT)).toBeTruthy();
    expect(within(dialog).getByText("Retained draft: Alpha, Beta")).toBeTruthy();
    expect(within(dialog).queryByRole("button", { name: "Review saved state" })).toBeNull();

    await act(async () => {
      h.app.store.getState().addProject({ name: "Gamma" });
      await h.app.queue.flush(true);
    });
    expect(h.app.queue.draft).toBeNull();
    expect(h.file.names()).toEqual(["Alpha", "Gamma"]);
    expect(within(screen.getByRole("dialog", { name: "That did not work" })).getByText("Retained draft: Alpha, Beta")).toBeTruthy();
  });

  it("closes on Escape, and holds the shortcuts while open", async () => {
    const h = harness(config(), { subscribe: false });
    await ready(h);
    await act(async () => h.app.store.setState({ appError: "x" }));
    expect(h.app.shortcuts.paused()).toBe(true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(h.app.shortcuts.paused()).toBe(false);
  });
});
