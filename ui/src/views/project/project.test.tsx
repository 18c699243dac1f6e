import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { config, loadedWith, project, service, settle } from "../../testing/harness";
import { renderIn } from "../../testing/render";
import { resizeAll } from "../../testing/resize";
import type { ProjectLink } from "../../store/types";
import { linkFit, openableHref } from "./linkFit";
import { ProjectHeader } from "./ProjectHeader";
import { monogram, ProjectLogo } from "./ProjectLogo";
import { placeTabs } from "./tabFit";
import { stripTabs, TabStrip } from "./TabStrip";

/** jsdom lays nothing out: every element marked with the attribute is this wide, the row that wide. */
function layout(widthOf: (el: Element) => number, room: number) {
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const width = widthOf(this);
    return { width, height: 20, left: 0, right: width, top: 0, bottom: 20, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
  });
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(room);
}

describe("monograms", () => {
  it.each([
    ["web app", "WA"],
    ["api", "AP"],
    ["!!!", "??"],
    ["déjà vu", "DV"],
    ["x", "X"],
    ["  shop--front end ", "SF"],
    ["東京 app", "東A"],
    ["2048", "20"],
  ])("%s gives %s", (name, letters) => expect(monogram(name)).toBe(letters));
});

describe("link fit", () => {
  it.each([
    ["all fit with the fixed width alone", [50, 50, 50], 10, 200, 20, 60, 3],
    ["keeps room for the more button once some do not", [50, 50, 50, 50], 10, 200, 20, 60, 2],
    ["fits none when even the first does not", [300], 10, 200, 20, 60, 0],
    ["counts no gap before the first link", [100, 80], 10, 190, 0, 60, 2],
  ])("%s", (_, widths, gap, room, fixed, more, fit) => {
    expect(linkFit(widths as number[], gap as number, room as number, fixed as number, more as number)).toBe(fit);
  });

  it.each([
    ["https://example.com/x", true],
    ["http://localhost:3000", true],
    ["mailto:team@example.com", true],
    ["tel:+4930123", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["not a url", false],
  ])("draws %s as a link: %s", (url, drawn) => expect(openableHref(url) !== undefined).toBe(drawn));
});

describe("tab placement", () => {
  // Eight tabs of 100 px, 10 px gaps; the strip has 600 px, 150 of them fixed; more is 80 px.
  const base = { widths: Array(8).fill(100), fixed: 150, more: 80, gap: 10, room: 600 };
  it.each([
    ["shows all that fit without a more button", { ...base, widths: [100, 100, 100, 100] }, null],
    ["fills from the left without an active log tab", { ...base, active: null }, [0, 1, 2]],
    ["keeps the active last tab beside the ones that fit", { ...base, active: 7 }, [0, 1, 7]],
    ["keeps an active tab that is among the first anyway", { ...base, active: 1 }, [0, 1, 2]],
  ])("%s", (_, input, expected) => {
    expect(placeTabs({ active: null, ...input })).toEqual(expected);
  });
});

const links = (n: number): ProjectLink[] =>
  Array.from({ length: n }, (_, i) => ({ id: `l${i}`, label: `Link ${i}`, url: `https://example.com/${i}` }));

describe("the project header", () => {
  it("offers Start all, then Stop all with the running count, and nothing to start without services", async () => {
    const h = await loadedWith(config([project("p1", "Shop"), project("p2", "Empty")], [service("a", "p1"), service("b", "p1"), service("c", "p1")]));
    h.shell.handle("start_project", () => null).handle("stop_project", () => null);
    const s = () => h.app.store.getState();
    const view = renderIn(h.app, <ProjectHeader project={s().projects[0]} onEdit={() => undefined} />);
    const control = () => document.querySelector<HTMLButtonElement>("[data-project-service-control]")!;
    expect(control().textContent).toBe("Start all");
    expect(control().getAttribute("data-rung")).toBe("lead");
    expect(screen.getByText("0/3 RUNNING")).toBeTruthy();
    await act(async () => {
      fireEvent.click(control());
      await settle();
    });
    expect(h.shell.callsOf("start_project")).toHaveLength(1);
    await act(async () => h.shell.emit("service-status", { ...statusOf("b"), revision: 2 }));
    expect(control().textContent).toBe("Stop all");
    expect(control().getAttribute("data-rung")).toBe("stop-lead");
    expect(control().classList.contains("project-stop-all")).toBe(true);
    expect(screen.getByText("1/3 RUNNING")).toBeTruthy();

    view.rerenderIn(<ProjectHeader project={s().projects[1]} onEdit={() => undefined} />);
    expect(control().textContent).toBe("Start all");
    expect(control().disabled).toBe(true);
    expect(screen.getByText("NO SERVICES")).toBeTruthy();
  });

  it("shows the project's error line, banner and description", async () => {
    const h = await loadedWith(config([project("p1", "Shop", { description: "the store", banner: "moss" })]));
    await act(async () => h.app.store.setState({ projectErrors: { p1: "Port 3000 is already in use" } }));
    renderIn(h.app, <ProjectHeader project={h.app.store.getState().projects[0]} onEdit={() => undefined} />);
    expect(screen.getByRole("status").textContent).toBe("Port 3000 is already in use");
    expect(screen.getByText("the store")).toBeTruthy();
    const banner = document.querySelector("[data-banner]") as HTMLElement;
    expect(banner.getAttribute("data-banner")).toBe("moss");
    expect(banner.style.getPropertyValue("--banner-1")).toBe("var(--banner-moss-1)");
  });

  it("folds the links that do not fit, expands them, and collapses again for another project", async () => {
    const h = await loadedWith(config([project("p1", "A", { links: links(10) }), project("p2", "B", { links: links(10) })]));
    // Each link 80 px, the more button 60 px, the running count 70 px; the row 400 px with no gap.
    layout((el) => (el.hasAttribute("data-link") ? 80 : el.hasAttribute("data-measure-more") ? 60 : el.hasAttribute("data-running-count") || el.firstElementChild?.hasAttribute("data-running-count") ? 70 : 0), 400);
    const s = () => h.app.store.getState();
    const view = renderIn(h.app, <ProjectHeader project={s().projects[0]} onEdit={() => undefined} />);
    act(() => resizeAll());
    const row = document.querySelector("[data-links]") as HTMLElement;
    // 400 − 70 − 60 leaves 270 px: three links.
    expect(within(row).getAllByRole("link")).toHaveLength(3);
    fireEvent.click(screen.getByRole("button", { name: "+7 more" }));
    expect(within(row).getAllByRole("link")).toHaveLength(10);
    expect(screen.getByRole("button", { name: "Fewer" }).getAttribute("aria-expanded")).toBe("true");
    view.rerenderIn(<ProjectHeader project={s().projects[1]} onEdit={() => undefined} />);
    act(() => resizeAll());
    expect(screen.getByRole("button", { name: "+7 more" }).getAttribute("aria-expanded")).toBe("false");
  });

  it("opens links through the system opener and leaves a line in the active log when that fails", async () => {
    const h = await loadedWith(
      config([project("p1", "A", { links: [{ id: "l1", label: "Docs", url: "https://docs.example.com" }, { id: "l2", label: "Odd", url: "ftp://x" }] })], [service("web", "p1")]),
    );
    h.shell.reject("plugin:opener|open_url", "refused");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    renderIn(h.app, <ProjectHeader project={h.app.store.getState().projects[0]} onEdit={() => undefined} />);
    const docs = screen.getByRole("link", { name: /Docs/ });
    expect(docs.getAttribute("href")).toBe("https://docs.example.com");
    expect(screen.getByText("Odd").closest("a")!.hasAttribute("href")).toBe(false);

    // On the overview only the console hears of it.
    await act(async () => {
      fireEvent.click(docs);
      await settle();
    });
    expect(warn).toHaveBeenCalledWith("open link:", "refused");
    await act(async () => h.app.store.getState().openLogTab("web"));
    await act(async () => {
      fireEvent.click(screen.getByText("Odd"));
      await settle();
    });
    expect(h.shell.callsOf("plugin:opener|open_url")).toEqual([{ url: "https://docs.example.com" }, { url: "ftp://x" }]);
    const line = h.app.store.getState().logs.web.at(-1)!;
    expect(line.stream).toBe("system");
    expect(line.text).toBe("quorvane: could not open ftp://x");
  });
});

function statusOf(id: string) {
  return { service_id: id, generation: 1, revision: 1, process_status: "running", status: "running", exit_code: null, failure: null, conflict: null, recovery: null };
}

describe("the project logo", () => {
  it("shows the stored image once read, and the initials while it loads or when it cannot be read", async () => {
    const h = await loadedWith(config());
    let answer!: (url: string) => void;
    h.shell.handle("read_project_logo", (args) =>
      args.fileName === "logo-p1.png" ? new Promise((r) => (answer = r)) : Promise.reject("No such logo."),
    );
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const view = renderIn(h.app, <ProjectLogo name="web app" logo="logo-p1.png" size={56} ratio={0.42} />);
    const logo = () => document.querySelector("[data-logo]") as HTMLElement;
    expect(logo().textContent).toBe("WA");
    expect(logo().style.fontSize).toBe("max(var(--size-label-micro), calc(56px * var(--text-scale) * 0.42))");
    await act(() => settle());
    await act(async () => answer("data:image/png;base64,AAAA"));
    expect(logo().tagName).toBe("IMG");
    expect(logo().getAttribute("src")).toBe("data:image/png;base64,AAAA");
    view.rerenderIn(<ProjectLogo name="web app" logo="logo-gone.png" size={56} />);
    expect(logo().textContent).toBe("WA");
    await act(() => settle());
    expect(warn).toHaveBeenCalledWith("logo:", "No such logo.");
    expect(logo().textContent).toBe("WA");
  });
});

describe("the tab strip", () => {
  async function tabsPage() {
    const actions = [{ id: "act1", name: "Seed", command: "x", path: "", icon: "seed", confirm: false, group_id: "default" }];
    const h = await loadedWith(config([project("p1", "Shop", { actions })], [service("web", "p1", { name: "Web" }), service("api", "p1", { name: "API" })]));
    h.shell.handle("start_runner", () => null);
    await act(async () => h.app.store.getState().openProject("p1"));
    return h;
  }

  it("names services, actions and terminals, drops what no longer exists, and marks crashes in place", async () => {
    const h = await tabsPage();
    const s = () => h.app.store.getState();
    await act(async () => {
      s().openLogTab("web");
      s().openLogTab("act1");
      s().newRunnerTab();
      s().newRunnerTab();
      s().openLogTab("api");
    });
    expect(stripTabs(s()).map((t) => t.name)).toEqual(["Web", "Seed", "Terminal 1", "Terminal 2", "API"]);
    renderIn(h.app, <TabStrip />);
    await act(async () => h.shell.emit("service-status", { ...statusOf("web"), status: "crashed", revision: 2 }));
    const first = document.querySelector("[data-log-tab]") as HTMLElement;
    expect(first.textContent).toBe("WebCrashed");
    expect(first.className).toContain("bg-crashed-wash");
    // Not the active tab: dimmed like the others, its name still semibold.
    const webTab = first.querySelector("[role=tab]") as HTMLElement;
    expect(webTab.className.split(" ")).toEqual(expect.arrayContaining(["text-fg-dim", "font-semibold"]));
    expect(webTab.className.split(" ")).not.toContain("text-fg");
    await act(async () => s().deleteService("api"));
    expect([...document.querySelectorAll("[data-log-tab]")].map((t) => t.textContent)).toEqual(["WebCrashed", "Seed", "Terminal 1", "Terminal 2"]);
    fireEvent.click(screen.getByRole("tab", { name: "Seed" }));
    expect(s().activeTab.p1).toBe("act1");
    fireEvent.click(screen.getByRole("button", { name: "Close Seed" }));
    expect(s().openTabs.p1).not.toContain("act1");
    expect(s().activeTab.p1).toBe("overview");
  });

  it("lists the tabs that do not fit in the more menu and drops the button once all fit again", async () => {
    const h = await tabsPage();
    const s = () => h.app.store.getState();
    await act(async () => {
      for (let i = 0; i < 5; i++) s().newRunnerTab();
    });
    // Tabs of 100 px; Overview, New terminal and the spacer count as fixed; 450 px of room.
    layout((el) => (el.hasAttribute("data-log-tab") ? 100 : el.hasAttribute("data-measure-more") ? 80 : el.getAttribute("role") === "tab" ? 60 : 0), 450);
    renderIn(h.app, <TabStrip />);
    act(() => resizeAll());
    // The active tab is the last runner: as many from the left as fit beside it.
    expect([...document.querySelectorAll("[data-log-tab]")].map((t) => t.textContent)).toEqual(["Terminal 1", "Terminal 2", "Terminal 5"]);
    fireEvent.click(screen.getByRole("button", { name: "+2 more" }));
    const menu = screen.getByRole("group", { name: "Tabs not shown" });
    expect(within(menu).getAllByRole("button").map((b) => b.textContent)).toEqual(["Terminal 3", "", "Terminal 4", ""]);
    await act(async () => {
      fireEvent.click(within(menu).getByRole("button", { name: "Close Terminal 4" }));
      fireEvent.click(screen.getAllByRole("button", { name: "Close Terminal 1" })[0]);
    });
    act(() => resizeAll());
    expect(screen.queryByRole("group", { name: "Tabs not shown" })).toBeNull();
    expect(screen.queryByRole("button", { name: /more/ })).toBeNull();
    expect([...document.querySelectorAll("[data-log-tab]")].map((t) => t.textContent)).toEqual(["Terminal 2", "Terminal 3", "Terminal 5"]);
  });
});
