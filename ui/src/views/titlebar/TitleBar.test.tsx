import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { config, loadedWith, project, service, settle } from "../../testing/harness";
import { renderIn } from "../../testing/render";
import { placeName, placementKey, placementMoved } from "./namePlacement";
import { TitleBar } from "./TitleBar";

describe("name placement", () => {
  const wide = { width: 1000, leftEnd: 150, rightWidth: 200, padR: 0, gap: 8, advance: 7.8 };
  it.each([
    ["centres a name with room for 16 characters", wide, { leftGroupRight: 150, rightGroupLeft: 800 }, { mode: "centred", left: 224, width: 552 }],
    [
      "goes left between the groups when the centre is too narrow",
      { width: 700, leftEnd: 300, rightWidth: 330, padR: 0, gap: 8, advance: 7.8 },
      { leftGroupRight: 250, rightGroupLeft: 420 },
      { mode: "left", left: 258, width: 154 },
    ],
    [
      "counts the right padding",
      { ...wide, width: 600, padR: 24 },
      { leftGroupRight: 150, rightGroupLeft: 376 },
      // right room 600-24-200-8-300 = 68, 2*68-32 = 104 px = 13.3 characters
      { mode: "left", left: 158, width: 210 },
    ],
    [
      "centres at exactly 16 characters",
      // 2 × 390 − 4 × 10 = 740 px, 16 advances of 46.25 px
      { width: 1000, leftEnd: 100, rightWidth: 100, padR: 0, gap: 10, advance: 46.25 },
      { leftGroupRight: 100, rightGroupLeft: 900 },
      { mode: "centred", left: 130, width: 740 },
    ],
    [
      "never has a negative width",
      { width: 400, leftEnd: 250, rightWidth: 250, padR: 0, gap: 8, advance: 7.8 },
      { leftGroupRight: 250, rightGroupLeft: 150 },
      { mode: "left", left: 258, width: 0 },
    ],
  ])("%s", (_, metrics, edges, expected) => {
    expect(placeName(metrics, edges)).toEqual(expected);
  });

  it("moves only for a new mode or half a pixel", () => {
    const held = { mode: "centred" as const, left: 100, width: 300 };
    expect(placementMoved(held, { ...held, left: 100.4 })).toBe(false);
    expect(placementMoved(held, { ...held, width: 300.5 })).toBe(true);
    expect(placementMoved(held, { ...held, mode: "left" })).toBe(true);
  });

  it("measures again after a new crash, a download step or a new version", () => {
    const base = { barHeight: 38, padLeft: 0, crashed: 0, projectOpen: true, update: { kind: "idle" } };
    const key = placementKey(base);
    expect(placementKey({ ...base, crashed: 1 })).not.toBe(key);
    const downloading = (percent: number | null) => placementKey({ ...base, update: { kind: "downloading", percent, version: "0.2.0" } });
    expect(downloading(10)).not.toBe(downloading(40));
    expect(downloading(null)).not.toBe(downloading(0));
    expect(placementKey({ ...base, update: { kind: "available", version: "0.2.0" } })).not.toBe(
      placementKey({ ...base, update: { kind: "available", version: "0.2.1" } }),
    );
  });
});

const callbacks = () => ({ onSettings: vi.fn(), onMcp: vi.fn(), onCreateProject: vi.fn(), onShortcuts: vi.fn() });

async function crashedPage() {
  return loadedWith(
    config(
      [project("p1", "Shop"), project("p2", "Ledger")],
      [service("web", "p1"), service("api", "p1"), service("jobs", "p1"), service("db", "p2"), service("ok", "p2")],
    ),
    {
      web: { status: "crashed", exit_code: 3 },
      api: { status: "crashed", exit_code: 1 },
      db: { status: "crashed", exit_code: null },
      ok: { status: "running" },
    },
  );
}

describe("the title bar", () => {
  it("at Home lists every crashed service under its project and restarts them all", async () => {
    const h = await crashedPage();
    h.shell.handle("recover_service", () => null);
    renderIn(h.app, <TitleBar project={null} {...callbacks()} />);
    const bar = document.querySelector('[data-bar="title bar"]')!;
    expect(bar.getAttribute("data-names")).toBe("none");
    expect(screen.queryByRole("button", { name: "Home" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "3 Crashed" }));
    const menu = screen.getByRole("group", { name: "Crashed services" });
    const items = within(menu).getAllByRole("button");
    expect(items.map((b) => b.textContent)).toEqual(["Shop·webexit 3", "Shop·apiexit 1", "Ledger·db", "Restart all crashed"]);
    await act(async () => {
      fireEvent.click(items[3]);
      await settle();
    });
    expect(h.shell.callsOf("recover_service").map((a) => a.serviceId)).toEqual(["web", "api", "db"]);
    expect(screen.queryByRole("group", { name: "Crashed services" })).toBeNull();
  });

  it("in a project lists its own crashed services, offers Restart both, and opens a service's log", async () => {
    const h = await crashedPage();
    const shop = h.app.store.getState().projects[0];
    await act(async () => h.app.store.getState().openProject("p1"));
    renderIn(h.app, <TitleBar project={shop} {...callbacks()} />);
    const bar = document.querySelector('[data-bar="title bar"]')!;
    expect(bar.getAttribute("data-name-floor")).toBe("16");
    expect(bar.getAttribute("data-collapses-at")).toBe("name floor");
    expect(screen.getByRole("heading", { name: "Shop" }).getAttribute("title")).toBe("Shop");
    fireEvent.click(screen.getByRole("button", { name: "2 Crashed" }));
    const items = within(screen.getByRole("group", { name: "Crashed services" })).getAllByRole("button");
    expect(items.map((b) => b.textContent)).toEqual(["webexit 3", "apiexit 1", "Restart both"]);
    await act(async () => fireEvent.click(items[1]));
    expect(h.app.store.getState().activeTab.p1).toBe("api");
    expect(screen.queryByRole("group")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Home" }));
    expect(h.app.store.getState().currentProjectId).toBeNull();
  });

  it("reads no layout at Home, where there is no name to place, and measures once a project is open", async () => {
    // Home is the first frame of a start: a read here forces the page's first style and layout
    // before the frame has even been handed to the engine.
    const h = await crashedPage();
    const boxes = vi.spyOn(Element.prototype, "getBoundingClientRect");
    const styles = vi.spyOn(window, "getComputedStyle");
    const view = renderIn(h.app, <TitleBar project={null} {...callbacks()} />);
    await act(async () => settle());
    const bar = document.querySelector('[data-bar="title bar"]')!;
    const barStyles = () => styles.mock.calls.filter(([el]) => bar.contains(el));
    expect(boxes).not.toHaveBeenCalled();
    expect(barStyles()).toEqual([]);

    const shop = h.app.store.getState().projects[0];
    await act(async () => view.rerenderIn(<TitleBar project={shop} {...callbacks()} />));
    expect(boxes).toHaveBeenCalled();
    expect(barStyles()).not.toEqual([]);
  });

  it("keeps one menu open at a time and closes it on a press outside its group, window controls included", async () => {
    const h = await crashedPage();
    renderIn(h.app, <TitleBar project={null} {...callbacks()} />);
    fireEvent.click(screen.getByRole("button", { name: "3 Crashed" }));
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    expect(screen.queryByRole("group", { name: "Crashed services" })).toBeNull();
    expect(screen.getByRole("group", { name: "Options" })).toBeTruthy();
    fireEvent.mouseDown(screen.getByRole("button", { name: "Minimize" }));
    expect(screen.queryByRole("group", { name: "Options" })).toBeNull();
  });

  it("closes the Options menu before calling back, so the dialog can take the focus", async () => {
    const h = await crashedPage();
    const cb = callbacks();
    let menuWhenCalled: unknown = "unset";
    cb.onShortcuts.mockImplementation(() => (menuWhenCalled = document.querySelector('[role="group"]')));
    renderIn(h.app, <TitleBar project={null} {...cb} />);
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    const items = within(screen.getByRole("group", { name: "Options" })).getAllByRole("button");
    expect(items.map((b) => b.textContent)).toEqual(["Create project", "Keyboard shortcuts", "MCP", "Settings"]);
    fireEvent.click(items[1]);
    expect(cb.onShortcuts).toHaveBeenCalledOnce();
    expect(menuWhenCalled).toBeNull();
  });

  it("moves the window from the bar but not from its buttons or an open menu", async () => {
    const h = await crashedPage();
    h.shell.handle("plugin:window|start_dragging", () => null);
    renderIn(h.app, <TitleBar project={null} {...callbacks()} />);
    fireEvent.mouseDown(screen.getByText("Quorvane"), { button: 0, detail: 1 });
    fireEvent.mouseDown(screen.getByRole("button", { name: "Options" }).querySelector("svg")!, { button: 0, detail: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.mouseDown(screen.getByRole("group", { name: "Options" }), { button: 0, detail: 1 });
    await act(() => settle());
    expect(h.shell.callsOf("plugin:window|start_dragging")).toHaveLength(1);
  });

  it("draws the window controls, which follow the window's maximized state", async () => {
    const h = await crashedPage();
    let maximized = false;
    h.shell
      .handle("plugin:window|is_maximized", () => maximized)
      .handle("plugin:window|toggle_maximize", () => {
        maximized = !maximized;
        return null;
      })
      .handle("plugin:window|minimize", () => null);
    h.shell.reject("plugin:window|close", "not granted");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    renderIn(h.app, <TitleBar project={null} {...callbacks()} />);
    await act(() => settle());
    const max = screen.getByRole("button", { name: "Maximize" });
    expect(max.getAttribute("data-kind")).toBe("window-control");
    expect(max.getAttribute("data-recovers")).toBe("Restore");
    await act(async () => {
      fireEvent.click(max);
      await settle();
    });
    expect(screen.getByRole("button", { name: "Restore" }).getAttribute("data-recovers")).toBe("Maximize");
    // Maximized from outside (a double press on the bar): the next resize tells.
    maximized = false;
    await act(async () => {
      h.shell.emit("window-resized", null);
      await settle();
    });
    expect(screen.getByRole("button", { name: "Maximize" })).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Minimize" }));
      fireEvent.click(screen.getByRole("button", { name: "Close" }));
      await settle();
    });
    expect(h.shell.callsOf("plugin:window|minimize")).toHaveLength(1);
    expect(warn).toHaveBeenCalledWith("window close:", "not granted");
    expect(screen.getByRole("button", { name: "Close" }).getAttribute("data-recovers")).toBe("Open Quorvane from system tray");
  });
});
