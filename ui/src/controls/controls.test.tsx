import { act, fireEvent, screen, within } from "@testing-library/react";
import { useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { config, harness } from "../testing/harness";
import { renderIn } from "../testing/render";
import { resizeAll } from "../testing/resize";
import { Checkbox, SegmentedControl } from "./choices";
import { ConfirmDialog } from "./ConfirmDialog";
import { DialogFrame } from "./DialogFrame";
import { DropDown } from "./DropDown";
import { HelpTip, placeTip } from "./HelpTip";
import { MenuItem, PopoverMenu, placeMenu } from "./PopoverMenu";
import { CHANGES_HERE, CHANGES_VIEW } from "./surfaces";
import { Toolbar, ToolbarButton } from "./Toolbar";

// jsdom lays nothing out; elements inside [hidden] count as not rendered, as in a browser.
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, "getClientRects").mockImplementation(function (this: HTMLElement) {
    return (this.closest("[hidden]") ? [] : [{}]) as unknown as DOMRectList;
  });
});

function Menu({ inDialog = false }: { inDialog?: boolean }) {
  const [open, setOpen] = useState(false);
  const menu = (
    <div className="relative">
      <button type="button" onClick={() => setOpen(true)}>
        Options
      </button>
      {open && (
        <PopoverMenu align="right" label="Options" onClose={() => setOpen(false)}>
          <MenuItem label="One" onClick={() => undefined} />
          <MenuItem label="Two" onClick={() => undefined} />
          <MenuItem label="Three" onClick={() => undefined} />
        </PopoverMenu>
      )}
    </div>
  );
  return inDialog ? <Dialog title="Outer">{menu}</Dialog> : menu;
}

function Dialog({ title, children }: { title: string; children?: React.ReactNode }) {
  const [open, setOpen] = useState(true);
  return open ? (
    <DialogFrame title={title} onClose={() => setOpen(false)}>
      {children}
    </DialogFrame>
  ) : null;
}

const key = (k: string, init: KeyboardEventInit = {}) => fireEvent.keyDown(document.activeElement ?? window, { key: k, ...init });

describe("the popover menu", () => {
  it("focuses its first item, wraps the arrows at both ends and gives the focus back on Escape", () => {
    const h = harness(config(), { subscribe: false });
    renderIn(h.app, <Menu />);
    const opener = screen.getByRole("button", { name: "Options" });
    opener.focus();
    fireEvent.click(opener);
    const group = screen.getByRole("group", { name: "Options" });
    const [one, , three] = within(group).getAllByRole("button");
    expect(document.activeElement).toBe(one);
    key("ArrowUp");
    expect(document.activeElement).toBe(three);
    key("ArrowDown");
    expect(document.activeElement).toBe(one);
    key("Escape");
    expect(screen.queryByRole("group")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});

describe("the popover menu's room", () => {
  // The anchor's container at a height in a 1000 x 600 window, 140 pixels wide from `left`,
  // inside a list that clips it to a band when one is given; the menu's rows 400 pixels tall,
  // 240 wide.
  function placedAt(top: number, band?: { top: number; bottom: number }, left = 40) {
    vi.spyOn(window, "innerHeight", "get").mockReturnValue(600);
    vi.spyOn(window, "innerWidth", "get").mockReturnValue(1000);
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
      return this.getAttribute("role") === "group" ? 400 : 0;
    });
    vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
      if (this.classList.contains("relative")) return { top, bottom: top + 30, left, right: left + 140 } as DOMRect;
      if (this.getAttribute("role") === "group") return { width: 240 } as DOMRect;
      return (this.style.overflowY === "auto" ? { left: 0, right: 1000, ...band } : {}) as DOMRect;
    });
    const h = harness(config(), { subscribe: false });
    renderIn(h.app, band ? <div style={{ overflowY: "auto" }}><Menu /></div> : <Menu />);
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    const group = screen.getByRole("group", { name: "Options" });
    return { side: group.getAttribute("data-menu-side"), max: group.style.maxHeight };
  }

  it.each([
    // Room for every row below the anchor: it opens below, bounded by that room.
    [40, "below", "530px"],
    // Too little room below and more above: it opens above, bounded by the room there.
    [420, "above", "420px"],
    // Too little room either way, more below: it stays below and scrolls.
    [200, "below", "370px"],
  ])("with its anchor at %i px opens %s, at most %s high", (top, side, max) => {
    expect(placedAt(top)).toEqual({ side, max });
  });

  it("counts only the room that a clipping list around it shows", () => {
    expect(placedAt(420, { top: 150, bottom: 560 })).toEqual({ side: "above", max: "270px" });
  });

  it("opens the other way where its aligned place leaves the window, placed from its container at its own width", () => {
    // Aligned right on a container from 40 to 180, it would reach from -60: it opens rightward.
    placedAt(40, undefined, 40);
    const group = screen.getByRole("group", { name: "Options" });
    expect([group.style.left, group.style.width, group.className.includes("right-0")]).toEqual(["0px", "240px", false]);
  });

  const room = { top: 0, bottom: 600, left: 0, right: 1000 };
  const chip = (left: number, right: number) => ({ top: 40, bottom: 70, left, right });
  it.each([
    ["at its anchor's left edge with room to the right", chip(100, 160), "left", 240, room, { left: 100, width: 240 }],
    ["toward the left near the right edge", chip(850, 990), "left", 240, room, { left: 750, width: 240 }],
    ["moved in, keeping the gap, when neither edge of a clipped anchor fits", chip(900, 1040), "left", 240, room, { left: 756, width: 240 }],
    ["toward the right near the left edge", chip(10, 100), "right", 240, room, { left: 10, width: 240 }],
    ["moved in from the left edge", chip(-50, 60), "right", 240, room, { left: 4, width: 240 }],
    ["as wide as the room and no wider", chip(100, 160), "left", 1200, room, { left: 4, width: 992 }],
    ["inside a list that clips it", chip(600, 650), "left", 240, { ...room, left: 200, right: 700 }, { left: 410, width: 240 }],
  ] as const)("opens %s", (_, anchor, align, width, within, expected) => {
    const place = placeMenu(anchor, { width, height: 100 }, within, align, 4);
    expect({ left: place.left, width: place.width }).toEqual(expected);
    expect([place.above, place.max]).toEqual([false, 522]);
  });

  it("brings the row the keyboard moves to into view", () => {
    const seen: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      seen.push(this);
    };
    try {
      const h = harness(config(), { subscribe: false });
      renderIn(h.app, <Menu />);
      fireEvent.click(screen.getByRole("button", { name: "Options" }));
      key("ArrowUp");
      key("ArrowUp");
      expect(seen.map((e) => e.textContent)).toEqual(["Three", "Two"]);
    } finally {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    }
  });
});

describe("the drop-down", () => {
  it("opens its entries in a menu, closes on a press outside, and gives a choice back with the focus on the field", () => {
    const h = harness(config(), { subscribe: false });
    const chosen = vi.fn();
    const options = [
      { value: "a", label: "Alpha" },
      { value: "b", label: "Beta" },
    ];
    renderIn(h.app, <DropDown label="Letter" value="b" options={options} onChange={chosen} />);
    const field = screen.getByRole("button", { name: "Letter" });
    expect(field.textContent).toBe("Beta");
    fireEvent.click(field);
    expect(within(screen.getByRole("group", { name: "Letter entries" })).getAllByRole("button").map((b) => b.textContent)).toEqual(["Alpha", "Beta"]);
    fireEvent.mouseDown(document.body);
    expect(screen.queryByRole("group")).toBeNull();
    fireEvent.click(field);
    fireEvent.click(screen.getByRole("button", { name: "Alpha" }));
    expect(chosen).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("group")).toBeNull();
    expect(document.activeElement).toBe(field);
  });
});

describe("the dialog frame", () => {
  it("keeps Tab inside, skipping disabled and hidden elements", () => {
    const h = harness(config(), { subscribe: false });
    renderIn(
      h.app,
      <DialogFrame title="Edit" onClose={() => undefined}>
        <input aria-label="first" />
        <button type="button" disabled>
          off
        </button>
        <div hidden>
          <button type="button">unseen</button>
        </div>
        <button type="button">last</button>
      </DialogFrame>,
    );
    const close = screen.getByRole("button", { name: "Close" });
    const last = screen.getByRole("button", { name: "last" });
    expect(document.activeElement).toBe(close);
    key("Tab", { shiftKey: true });
    expect(document.activeElement).toBe(last);
    key("Tab");
    expect(document.activeElement).toBe(close);
    // The focus somewhere outside comes back to the first element.
    (document.activeElement as HTMLElement).blur();
    key("Tab");
    expect(document.activeElement).toBe(close);
  });

  it("closes on a press that starts on the backdrop, not on one that starts inside", () => {
    const h = harness(config(), { subscribe: false });
    const onClose = vi.fn();
    renderIn(
      h.app,
      <DialogFrame title="Edit" onClose={onClose}>
        <p>body</p>
      </DialogFrame>,
    );
    const dialog = screen.getByRole("dialog", { name: "Edit" });
    const backdrop = dialog.parentElement!;
    fireEvent.mouseDown(screen.getByText("body"));
    fireEvent.mouseUp(backdrop);
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(backdrop);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("answers Escape with the innermost thing open: a menu, then a help tip, then the topmost frame", () => {
    const h = harness(config(), { subscribe: false });
    renderIn(
      h.app,
      <>
        <Dialog title="Settings">
          <HelpTip label="Text size">Bigger text everywhere.</HelpTip>
        </Dialog>
        <Menu inDialog />
      </>,
    );
    // Two frames: the later one is on top; Tab and Escape belong to it alone.
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    key("Escape");
    expect(screen.queryByRole("group", { name: "Options" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Outer" })).toBeTruthy();
    key("Escape");
    expect(screen.queryByRole("dialog", { name: "Outer" })).toBeNull();
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "About Text size" }));
    expect(screen.getByRole("tooltip").textContent).toBe("Bigger text everywhere.");
    key("Escape");
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(screen.getByRole("dialog", { name: "Settings" })).toBeTruthy();
    key("Escape");
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("gives the focus back to what had it before, even when a field inside takes it on opening", () => {
    const h = harness(config(), { subscribe: false });
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            Delete
          </button>
          {open && <ConfirmDialog title="Delete project?" message="Sure?" requireName="web" onConfirm={() => undefined} onCancel={() => setOpen(false)} />}
        </>
      );
    }
    renderIn(h.app, <Host />);
    const opener = screen.getByRole("button", { name: "Delete" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement?.id).toBe("confirm-name");
    key("Escape");
    expect(document.activeElement).toBe(opener);
  });
});

describe("the help tip", () => {
  const view = { width: 1000, height: 700 };
  const tip = { width: 320, height: 100 };
  it.each([
    ["under its button with room everywhere", { left: 100, top: 50, right: 120, bottom: 70 }, { left: 100, top: 78 }],
    ["shifted left near the right edge, keeping m", { left: 900, top: 50, right: 920, bottom: 70 }, { left: 672, top: 78 }],
    ["never left of m", { left: 2, top: 50, right: 22, bottom: 70 }, { left: 8, top: 78 }],
    ["above its button near the bottom", { left: 100, top: 600, right: 120, bottom: 620 }, { left: 100, top: 492 }],
    ["never above m", { left: 100, top: 60, right: 120, bottom: 650 }, { left: 100, top: 8 }],
  ])("is placed %s", (_, button, expected) => {
    expect(placeTip(button, tip, view, 8)).toEqual(expected);
  });

  it("hides 150 ms after the pointer leaves unless re-entered or focused, and keeps its text readable meanwhile", () => {
    vi.useFakeTimers();
    try {
      const h = harness(config(), { subscribe: false });
      renderIn(h.app, <HelpTip label="Port">The port it listens on.</HelpTip>);
      const button = screen.getByRole("button", { name: "About Port" });
      const describedBy = button.getAttribute("aria-describedby")!;
      expect(document.getElementById(describedBy)?.textContent).toBe("The port it listens on.");
      expect(screen.queryByRole("tooltip")).toBeNull();

      fireEvent.pointerEnter(button);
      expect(screen.getByRole("tooltip").id).toBe(describedBy);
      fireEvent.pointerLeave(button);
      act(() => vi.advanceTimersByTime(100));
      fireEvent.pointerEnter(screen.getByRole("tooltip"));
      act(() => vi.advanceTimersByTime(200));
      expect(screen.getByRole("tooltip")).toBeTruthy();
      fireEvent.pointerLeave(screen.getByRole("tooltip"));
      act(() => vi.advanceTimersByTime(150));
      expect(screen.queryByRole("tooltip")).toBeNull();

      fireEvent.focus(button);
      button.focus();
      fireEvent.pointerLeave(button);
      act(() => vi.advanceTimersByTime(500));
      expect(screen.getByRole("tooltip")).toBeTruthy();
      fireEvent.blur(button);
      expect(screen.queryByRole("tooltip")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps presses inside the tip from reaching a dialog's backdrop, and hides on a press elsewhere", () => {
    const h = harness(config(), { subscribe: false });
    const onClose = vi.fn();
    renderIn(
      h.app,
      <DialogFrame title="Edit" onClose={onClose}>
        <HelpTip label="Name">Shown in the title bar.</HelpTip>
        <p>elsewhere</p>
      </DialogFrame>,
    );
    fireEvent.click(screen.getByRole("button", { name: "About Name" }));
    const shown = screen.getByRole("tooltip");
    fireEvent.pointerDown(shown);
    fireEvent.mouseDown(shown);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("tooltip")).toBeTruthy();
    act(() => {
      fireEvent.pointerDown(screen.getByText("elsewhere"));
    });
    expect(screen.queryByRole("tooltip")).toBeNull();
  });
});

describe("the confirmation dialog", () => {
  it("enables its confirm button only for the exact name, spaces around it trimmed", () => {
    const h = harness(config(), { subscribe: false });
    const onConfirm = vi.fn();
    renderIn(
      h.app,
      <ConfirmDialog title="Delete action?" message="This deletes it." requireName="Seed DB" onConfirm={onConfirm} onCancel={() => undefined} />,
    );
    const field = screen.getByLabelText("Type Seed DB to continue");
    const confirm = screen.getByRole("button", { name: "Delete" }) as HTMLButtonElement;
    for (const typed of ["", "seed db", "Seed  DB", "Seed DBx"]) {
      fireEvent.change(field, { target: { value: typed } });
      expect(confirm.disabled).toBe(true);
      expect(screen.getByText("The name has to match exactly.")).toBeTruthy();
    }
    fireEvent.change(field, { target: { value: "  Seed DB " } });
    expect(confirm.disabled).toBe(false);
    expect(screen.queryByText("The name has to match exactly.")).toBeNull();
    fireEvent.click(confirm);
    expect(onConfirm).toHaveBeenCalledOnce();
  });
});

describe("the toolbar", () => {
  let measures: number[] = [];
  afterEach(() => {
    measures = [];
  });

  it("folds only its view-changing buttons, and measures again only when the text scale changes", async () => {
    const h = harness(config(), { subscribe: false });
    // The labelled row is 300 px wide per unit of text scale; the toolbar has 400 px.
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockImplementation(function (this: HTMLElement) {
      if (!this.hasAttribute("data-toolbar")) return 0;
      const width = 300 * h.app.store.getState().display.text_scale;
      measures.push(width);
      return width;
    });
    const room = vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(400);
    const bar = (extra = false) => (
      <Toolbar>
        <ToolbarButton label="Logs" icon="logs" effect={CHANGES_VIEW} claim={{ kind: "toggle" }} onClick={() => undefined} />
        <ToolbarButton label="Restart" icon="restart" effect={CHANGES_HERE} claim={{}} onClick={() => undefined} />
        <ToolbarButton label="Find" effect={CHANGES_VIEW} claim={{}} onClick={() => undefined} />
        {extra && <ToolbarButton label="Clear" icon="clear" effect={CHANGES_HERE} claim={{}} onClick={() => undefined} />}
      </Toolbar>
    );
    const { rerenderIn } = renderIn(h.app, bar());
    act(() => resizeAll());
    expect(screen.getByRole("button", { name: "Logs" }).textContent).toBe("Logs");
    expect(measures).toEqual([300]);

    rerenderIn(bar(true));
    expect(measures).toEqual([300]);

    await act(async () => h.app.store.setState({ display: { ...h.app.store.getState().display, text_scale: 1.5 } }));
    expect(measures).toEqual([300, 450]);
    const logs = screen.getByRole("button", { name: "Logs" });
    expect(logs.textContent).toBe("");
    expect(logs.getAttribute("title")).toBe("Logs");
    expect(screen.getByRole("button", { name: "Restart" }).textContent).toBe("Restart");
    expect(screen.getByRole("button", { name: "Find" }).textContent).toBe("Find");

    // The labels come back with the room, without measuring again.
    room.mockReturnValue(500);
    act(() => resizeAll());
    expect(screen.getByRole("button", { name: "Logs" }).textContent).toBe("Logs");
    expect(measures).toEqual([300, 450]);
  });

  it("never folds when told not to", () => {
    const h = harness(config(), { subscribe: false });
    vi.spyOn(HTMLElement.prototype, "scrollWidth", "get").mockReturnValue(900);
    vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(100);
    renderIn(
      h.app,
      <Toolbar collapses={false}>
        <ToolbarButton label="Logs" icon="logs" effect={CHANGES_VIEW} claim={{}} onClick={() => undefined} />
      </Toolbar>,
    );
    act(() => resizeAll());
    expect(screen.getByRole("button", { name: "Logs" }).textContent).toBe("Logs");
    expect(document.querySelector("[data-collapses]")?.getAttribute("data-collapses")).toBe("never");
  });
});

describe("the choice controls", () => {
  it("report the chosen value and carry their roles and states", () => {
    const h = harness(config(), { subscribe: false });
    const onLayout = vi.fn();
    const onCheck = vi.fn();
    renderIn(
      h.app,
      <>
        <SegmentedControl
          label="Project layout"
          on="base"
          value="tiles"
          options={[
            { value: "tiles", label: "Grid" },
            { value: "list", label: "List" },
          ]}
          onChange={onLayout}
        />
        <Checkbox checked={false} onChange={onCheck} label="api" hint="npm run dev" />
      </>,
    );
    const group = screen.getByRole("radiogroup", { name: "Project layout" });
    expect(within(group).getByRole("radio", { name: "Grid" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(within(group).getByRole("radio", { name: "List" }));
    expect(onLayout).toHaveBeenCalledWith("list");
    const box = screen.getByRole("checkbox");
    expect(box.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(box);
    expect(onCheck).toHaveBeenCalledWith(true);
  });
});
