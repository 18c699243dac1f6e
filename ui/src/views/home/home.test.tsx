import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { config, harness, loaded, loadedWith, project, service, settle } from "../../testing/harness";
import { renderIn } from "../../testing/render";
import { resizeAll } from "../../testing/resize";
import { HomeView } from "./HomeView";
import { chooseTier, listCellWidth, tierColumns, widthInCells } from "./listLayout";
import { byName, ProjectList } from "./ProjectList";
import { tileChips } from "./ProjectTile";

describe("list tiers", () => {
  it.each([
    [null, "full"],
    [120, "full"],
    [96, "full"],
    [90, "no-desc"],
    [82, "no-desc"],
    [80, "no-mem"],
    [74, "no-mem"],
    [60, "no-band"],
    [50, "no-band"],
  ] as const)("%s cells use the %s tier", (cells, tier) => expect(chooseTier(cells)).toBe(tier));

  it("takes the cell width at the chosen scale before the style catches up", () => {
    // The list shows 12 px at the old scale 1; the new scale is 1.5.
    expect(listCellWidth(12, 1, 1.5)).toBeCloseTo(10.8);
    expect(listCellWidth(18, 1.5, 1.5)).toBeCloseTo(10.8);
    expect(widthInCells(972, 10.8)).toBeCloseTo(90);
    expect(widthInCells(500, 0)).toBeNull();
  });

  it("gives the project column the rest of the width, at least 18 characters without a description", () => {
    expect(tierColumns("no-desc")).toContain("minmax(18ch, 1fr) 5ch 16ch 5ch 7ch 6ch");
    expect(tierColumns("no-band")).toMatch(/minmax\(0, 1fr\) 5ch 5ch 6ch$/);
  });

  it("sorts names by locale, not by code point", () => {
    expect(byName([project("1", "beta"), project("2", "Alpha"), project("3", "alpha")]).map((p) => p.name)).toEqual(["alpha", "Alpha", "beta"]);
  });
});

describe("tile chips", () => {
  const named = (...names: string[]) => names.map((n) => service(n, "p"));
  it("show four services, or three and a count of the rest, by name", () => {
    expect(tileChips(named("d", "b", "a", "c"))).toMatchObject({ rest: 0 });
    expect(tileChips(named("d", "b", "a", "c")).shown.map((s) => s.name)).toEqual(["a", "b", "c", "d"]);
    const five = tileChips(named("e", "d", "c", "b", "a"));
    expect(five.shown.map((s) => s.name)).toEqual(["a", "b", "c"]);
    expect(five.rest).toBe(2);
  });
});

async function shop() {
  return loadedWith(
    config(
      [project("p1", "Shop", { description: "the storefront" }), project("p2", "Ledger"), project("p3", "Empty")],
      [service("web", "p1"), service("api", "p1"), service("db", "p2"), service("jobs", "p2"), service("mail", "p2"), service("pdf", "p2"), service("zz", "p2")],
    ),
    { web: { status: "crashed", exit_code: 2 }, api: { status: "running" }, db: { status: "running" } },
  );
}

describe("the project list", () => {
  it("renders the full tier until measured, then the tier the width allows", async () => {
    const h = await shop();
    const font = vi.spyOn(window, "getComputedStyle");
    renderIn(h.app, <ProjectList projects={h.app.store.getState().projects} onEditProject={() => undefined} />);
    const list = document.querySelector("[data-project-list]") as HTMLElement;
    expect(list.getAttribute("data-list-ch")).toBe("unmeasured");
    expect(list.getAttribute("data-list-tier")).toBe("full");

    font.mockReturnValue({ fontSize: "12px", getPropertyValue: () => "1" } as unknown as CSSStyleDeclaration);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(90 * 7.2);
    act(() => resizeAll());
    expect(list.getAttribute("data-list-ch")).toBe("90.0");
    expect(list.getAttribute("data-list-tier")).toBe("no-desc");
    expect(screen.queryByText("the storefront")).toBeNull();
    expect(document.querySelector("[data-band]")).toBeTruthy();

    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(50 * 7.2);
    act(() => resizeAll());
    expect(list.getAttribute("data-list-tier")).toBe("no-band");
    expect(document.querySelector("[data-band]")).toBeNull();
    expect(list.firstElementChild!.textContent).toBe("StateProjectUpCpu");
  });

  it("shows each project's worst state, services up, figures or dashes, and edits without opening", async () => {
    const h = await shop();
    await act(async () => h.shell.emit("service-metrics", { metrics: { db: { cpu: 12.4, mem_bytes: 1_073_741_824 } } }));
    const onEdit = vi.fn();
    renderIn(h.app, <ProjectList projects={h.app.store.getState().projects} onEditProject={onEdit} />);
    const rows = [...document.querySelectorAll<HTMLElement>("[data-project-row]")];
    expect(rows.map((r) => within(r).getByRole("button", { name: /^Open / }).textContent)).toEqual(["Empty", "Ledger", "Shop"]);
    const [empty, ledger, shopRow] = rows;
    expect(empty.textContent).toContain("no services");
    expect(shopRow.className).toContain("bg-crashed-wash");
    expect(shopRow.textContent).toContain("Crashed");
    expect(shopRow.textContent).toContain("1/2");
    expect(within(shopRow).getAllByText("—")).toHaveLength(2);
    expect(ledger.textContent).toContain("1/5");
    expect(within(ledger).getByText("12%")).toBeTruthy();
    expect(within(ledger).getByText("1.0 GB")).toBeTruthy();

    fireEvent.click(within(shopRow).getByRole("button", { name: "Edit" }));
    expect(onEdit).toHaveBeenCalledWith("p1");
    expect(h.app.store.getState().currentProjectId).toBeNull();
    fireEvent.click(within(shopRow).getByRole("button", { name: "Open Shop" }));
    expect(h.app.store.getState().currentProjectId).toBe("p1");
  });
});

describe("home", () => {
  it("shows tiles with state, running count, chips and a count of the rest", async () => {
    const h = await shop();
    h.shell.handle("detect_frameworks", () => ({ "/work/db": "rust" }));
    await act(() => h.app.store.getState().refreshFrameworks());
    renderIn(h.app, <HomeView onCreateProject={() => undefined} onEditProject={() => undefined} />);
    const tiles = [...document.querySelectorAll<HTMLElement>("[data-tile]")];
    expect(tiles).toHaveLength(4);
    const [shopTile, ledgerTile, emptyTile, create] = tiles;
    const name = within(shopTile).getByRole("button", { name: "Open Shop" });
    expect(name.className).toContain("font-semibold");
    const state = shopTile.querySelector("[data-state-row]")!;
    expect(state.textContent).toBe("1/2Crashed");
    expect(state.querySelector('[data-glyph="crashed"]')).toBeTruthy();
    expect(within(ledgerTile).getByRole("button", { name: "Open Ledger" }).className).not.toContain("font-semibold");
    const chips = ledgerTile.querySelector("[data-chip-row]")!;
    expect(within(chips as HTMLElement).getAllByRole("button").map((b) => b.textContent)).toEqual(["db", "jobs", "mail"]);
    expect(within(chips as HTMLElement).getByLabelText("2 more services").textContent).toBe("+2");
    expect(chips.querySelector('[data-framework="rust"]')).toBeTruthy();
    expect(chips.querySelectorAll("[data-framework-slot]")).toHaveLength(2);
    expect(emptyTile.querySelector("[data-state-row]")!.textContent).toBe("no services");
    expect(emptyTile.querySelector("[data-chip-row]")).toBeNull();
    expect(create.getAttribute("data-dashed")).toBe("make-one");

    await act(async () => fireEvent.click(within(chips as HTMLElement).getByRole("button", { name: "jobs" })));
    const s = h.app.store.getState();
    expect(s.currentProjectId).toBe("p2");
    expect(s.activeTab.p2).toBe("jobs");
  });

  it("keeps the list choice in the saved configuration", async () => {
    const h = await shop();
    renderIn(h.app, <HomeView onCreateProject={() => undefined} onEditProject={() => undefined} />);
    fireEvent.click(screen.getByRole("radio", { name: "List" }));
    expect(document.querySelector("[data-project-list]")).toBeTruthy();
    await act(() => h.app.queue.flush(true));
    expect(h.file.config.display.project_view).toBe("list");

    // A new page on the same file starts in the list.
    const next = harness(h.file.config);
    await loaded(next);
    renderIn(next.app, <HomeView onCreateProject={() => undefined} onEditProject={() => undefined} />);
    expect(screen.getAllByRole("radio", { name: "List" }).at(-1)!.getAttribute("aria-checked")).toBe("true");
  });

  it("without projects shows the sleeping mark and offers to create one", async () => {
    const h = await loadedWith(config());
    const onCreate = vi.fn();
    renderIn(h.app, <HomeView onCreateProject={onCreate} onEditProject={() => undefined} terminalBar={<div data-bar="home terminal" />} />);
    expect(screen.getByText("No projects yet.")).toBeTruthy();
    expect(document.querySelector('svg[data-mark="sleeping"]')!.classList.contains("mark-bob")).toBe(false);
    expect(screen.getByRole("heading", { name: "Quorvane" })).toBeTruthy();
    expect(document.querySelector('[data-bar="home terminal"]')).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Create project" }));
    expect(onCreate).toHaveBeenCalledWith("");
    await act(() => settle());
  });
});
