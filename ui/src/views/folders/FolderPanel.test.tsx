import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { config, harness, settle } from "../../testing/harness";
import { renderIn } from "../../testing/render";
import { resizeAll } from "../../testing/resize";
import { FolderPanel } from "./FolderPanel";
import { knownFolders, markMatch, virtualWindow, type FolderEntry, type FolderSearchResult } from "./folderRows";

const folder = (path: string, hasChildren = false): FolderEntry => ({
  name: path.split("/").pop()!,
  path,
  hasChildren,
  symlinkTarget: null,
});

/** A folder tree for the panel: each path's listing, or the rejection it reads with. */
function fakeDisk(tree: Record<string, FolderEntry[] | { kind: string; message: string; path: string }>) {
  const reads: string[] = [];
  const read = (path: string) => {
    reads.push(path);
    const listing = tree[path];
    if (listing === undefined) return Promise.reject({ kind: "not-found", message: "gone", path });
    return Array.isArray(listing) ? Promise.resolve(listing) : Promise.reject(listing);
  };
  return { read, reads };
}

function mount(props: Partial<Parameters<typeof FolderPanel>[0]> & { read: Parameters<typeof FolderPanel>[0]["read"] }) {
  const h = harness(config(), { subscribe: false });
  const onPick = vi.fn();
  const onClose = vi.fn();
  const view = renderIn(
    h.app,
    <FolderPanel cwd="" services={[]} onPick={onPick} onClose={onClose} find={() => new Promise(() => undefined)} pickDirectory={async () => null} {...props} />,
  );
  return { h, onPick, onClose, view };
}

const rowsIn = (selector: string) => [...document.querySelectorAll<HTMLElement>(`${selector} [data-row-index]`)];
const key = (k: string) => fireEvent.keyDown(document.activeElement!, { key: k });

describe("folder rows", () => {
  it("joins the services of one folder into one known row, named by its last segment", () => {
    expect(
      knownFolders([
        { name: "web", path: "/work/shop/" },
        { name: "api", path: " /work/api " },
        { name: "worker", path: "/work/shop/" },
        { name: "none", path: "  " },
        { name: "win", path: "C:\\work\\shop\\api\\" },
      ]),
    ).toEqual([
      { path: "/work/shop/", name: "shop", owners: "web · worker" },
      { path: "/work/api", name: "api", owners: "api" },
      { path: "C:\\work\\shop\\api\\", name: "api", owners: "win" },
    ]);
  });

  it.each([
    [10_000, 0, 240, 24, { first: 0, end: 26 }],
    [10_000, 24_000, 240, 24, { first: 992, end: 1018 }],
    [10_000, 239_760, 240, 24, { first: 9982, end: 10_000 }],
    [3, 0, 0, 24, { first: 0, end: 3 }],
  ])("draws a window of %i rows at offset %i", (count, top, height, row, expected) => {
    expect(virtualWindow(count, top, height, row)).toEqual(expected);
  });

  it("marks the first case-insensitive occurrence of the trimmed query", () => {
    expect(markMatch("my-API-api", " api ")).toEqual(["my-", "API", "-api"]);
    expect(markMatch("web", "x")).toEqual(["web", "", ""]);
  });
});

describe("the folder panel", () => {
  it("keeps about one screen of rows plus 16 in the document for 10,000 entries", async () => {
    const entries = Array.from({ length: 10_000 }, (_, i) => folder(`/home/u/d${String(i).padStart(5, "0")}`));
    const disk = fakeDisk({ "~": entries });
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.hasAttribute("data-folder-list") ? 240 : 0;
    });
    mount({ read: disk.read });
    await act(() => settle());
    act(() => resizeAll());
    expect(rowsIn("[data-folder-list]")).toHaveLength(10 + 16);

    const list = document.querySelector<HTMLElement>("[data-folder-list]")!;
    list.scrollTop = 24 * 5000;
    fireEvent.scroll(list);
    // The window moved; the focused row (the first) stays in the document beside it.
    const names = rowsIn("[data-folder-list]").map((r) => r.textContent);
    expect(names).toHaveLength(1 + 26);
    expect(names.slice(0, 2)).toEqual(["d00000", "d04992"]);
    expect(names[26]).toBe("d05017");
    expect(disk.reads).toEqual(["~"]);
  });

  it("opens folders from their slot or the arrow keys, reads each once, and shows unreadable ones as such", async () => {
    const disk = fakeDisk({
      "~": [folder("/h/a", true), folder("/h/b"), folder("/h/locked", true)],
      "/h/a": [folder("/h/a/x")],
      "/h/locked": { kind: "unreadable", message: "Permission denied (os error 13)", path: "/h/locked" },
    });
    const { onPick, onClose } = mount({ read: disk.read, cwd: "/h/b" });
    await act(() => settle());
    const row = (name: string) => rowsIn("[data-folder-list]").find((r) => r.textContent?.startsWith(name))!;
    expect(row("b").getAttribute("aria-pressed")).toBe("true");
    expect(row("b").hasAttribute("aria-expanded")).toBe(false);

    // A click on the slot opens; the row shows its children indented.
    fireEvent.click(row("a").querySelector("[data-disclose]")!);
    await act(() => settle());
    expect(row("a").getAttribute("aria-expanded")).toBe("true");
    expect(rowsIn("[data-folder-list]").map((r) => r.textContent)).toEqual(["a", "x", "b", "locked"]);

    // ArrowLeft closes, ArrowRight opens again without a second read.
    row("a").focus();
    key("ArrowLeft");
    expect(row("a").getAttribute("aria-expanded")).toBe("false");
    key("ArrowRight");
    await act(() => settle());
    expect(row("a").getAttribute("aria-expanded")).toBe("true");
    // Nothing happens for a folder without children.
    row("b").focus();
    key("ArrowRight");
    key("ArrowLeft");
    expect(rowsIn("[data-folder-list]").map((r) => r.textContent)).toEqual(["a", "x", "b", "locked"]);

    row("locked").focus();
    key("ArrowRight");
    await act(() => settle());
    expect(row("locked").textContent).toContain("Can't read this folder");
    expect(row("locked").querySelector("[data-disclose] svg")).toBeNull();
    expect(row("locked").hasAttribute("aria-expanded")).toBe(false);
    expect(disk.reads).toEqual(["~", "/h/a", "/h/locked"]);
    fireEvent.click(row("locked"));
    expect(onPick).toHaveBeenCalledWith("/h/locked");
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("shows a folder as loading until its listing arrives", async () => {
    let answer!: (entries: FolderEntry[]) => void;
    const read = (path: string) =>
      path === "~" ? Promise.resolve([folder("/h/slow", true)]) : new Promise<FolderEntry[]>((r) => (answer = r));
    mount({ read });
    await act(() => settle());
    const slow = () => rowsIn("[data-folder-list]")[0];
    fireEvent.click(slow().querySelector("[data-disclose]")!);
    expect(slow().hasAttribute("data-row-loading")).toBe(true);
    expect(slow().textContent).toBe("slow…");
    await act(async () => answer([folder("/h/slow/in")]));
    expect(slow().hasAttribute("data-row-loading")).toBe(false);
    expect(rowsIn("[data-folder-list]")).toHaveLength(2);
  });

  it("leaves the browse list empty when the home folder cannot be read", async () => {
    mount({ read: fakeDisk({}).read });
    await act(() => settle());
    expect(rowsIn("[data-folder-list]")).toHaveLength(0);
    expect(screen.getByText("Browse")).toBeTruthy();
  });

  it("offers the services' folders first and moves through all rows with the arrows", async () => {
    const disk = fakeDisk({ "~": [folder("/h/a"), folder("/h/b")] });
    const services = [
      { name: "web", path: "/work/shop" },
      { name: "worker", path: "/work/shop" },
    ];
    mount({ read: disk.read, services });
    await act(() => settle());
    const known = rowsIn("[data-target-in-width]:not([data-folder-list])");
    expect(known.map((r) => r.textContent)).toEqual(["shopweb · worker"]);
    known[0].focus();
    key("ArrowDown");
    expect(document.activeElement?.textContent).toBe("a");
    key("ArrowDown");
    key("ArrowDown");
    expect(document.activeElement?.textContent).toBe("b");
    key("ArrowUp");
    key("ArrowUp");
    key("ArrowUp");
    expect(document.activeElement).toBe(known[0]);
  });

  it("counts only the newest search, lands the first arrow on the first match, and leaves search on Escape", async () => {
    const disk = fakeDisk({ "~": [folder("/h/a")] });
    const answers: Array<(r: FolderSearchResult) => void> = [];
    const find = vi.fn(() => new Promise<FolderSearchResult>((r) => answers.push(r)));
    const { onClose } = mount({ read: disk.read, find });
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: "Search folders" }));
    const field = screen.getByLabelText("Find");
    expect(document.activeElement).toBe(field);
    fireEvent.change(field, { target: { value: "a" } });
    fireEvent.change(field, { target: { value: "ap" } });
    expect(find.mock.calls).toEqual([
      ["~", "a"],
      ["~", "ap"],
    ]);
    expect(screen.getByText("Searching…")).toBeTruthy();
    expect(field.getAttribute("aria-busy")).toBe("true");
    const match = (name: string) => ({ name, parent: "/h", path: `/h/${name}` });
    await act(async () => answers[1]({ matches: [match("api"), match("app")], cancelled: false, capped: false }));
    await act(async () => answers[0]({ matches: [match("a")], cancelled: false, capped: false }));
    const list = document.querySelector("[data-folder-list]") as HTMLElement;
    expect(rowsIn("[data-folder-list]").map((r) => r.textContent)).toEqual(["api\u200e/h", "app\u200e/h"]);
    expect(within(list).getAllByText("ap", { selector: "mark" })).toHaveLength(2);
    expect(screen.getByText("Matches").nextElementSibling?.textContent).toBe("2");

    key("ArrowDown");
    expect(document.activeElement?.textContent).toBe("api\u200e/h");
    field.focus();
    key("Escape");
    expect(screen.queryByLabelText("Find")).toBeNull();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Search folders" }));
    expect(onClose).not.toHaveBeenCalled();
    expect(rowsIn("[data-folder-list]").map((r) => r.textContent)).toEqual(["a"]);
    key("Escape");
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("ignores a cancelled search and says when nothing matches", async () => {
    const answers: Array<(r: FolderSearchResult) => void> = [];
    mount({ read: fakeDisk({ "~": [] }).read, find: () => new Promise((r) => answers.push(r)) });
    await act(() => settle());
    fireEvent.click(screen.getByRole("button", { name: "Search folders" }));
    fireEvent.change(screen.getByLabelText("Find"), { target: { value: "zz" } });
    await act(async () => answers[0]({ matches: [{ name: "zz", parent: "/", path: "/zz" }], cancelled: true, capped: false }));
    expect(screen.getByText("Searching…")).toBeTruthy();
    fireEvent.change(screen.getByLabelText("Find"), { target: { value: "zzz" } });
    await act(async () => answers[1]({ matches: [], cancelled: false, capped: true }));
    expect(screen.getByText("No folders match")).toBeTruthy();
  });

  it("picks from the system dialog, starting at the current folder, and only warns when it fails", async () => {
    const disk = fakeDisk({ "~": [] });
    const pickDirectory = vi.fn(async (start?: string) => (start ? `${start}/chosen` : null));
    const { onPick, onClose } = mount({ read: disk.read, pickDirectory, cwd: "/work" });
    await act(() => settle());
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open the system dialog" })));
    expect(pickDirectory).toHaveBeenCalledWith("/work");
    expect(onPick).toHaveBeenCalledWith("/work/chosen");
    expect(onClose).toHaveBeenCalledOnce();

    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const failing = mount({ read: disk.read, pickDirectory: () => Promise.reject("no portal"), cwd: "" });
    await act(() => settle());
    await act(async () => fireEvent.click(within(failing.view.container).getByRole("button", { name: "Open the system dialog" })));
    expect(warn).toHaveBeenCalledWith("pick folder:", "no portal");
    expect(failing.onPick).not.toHaveBeenCalled();
  });
});
