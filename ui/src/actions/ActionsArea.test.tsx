import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ActionGroup, ProjectAction } from "../store/types";
import { config, harness, loaded, project } from "../testing/harness";
import { renderIn } from "../testing/render";
import { useAppStore } from "../appContext";
import { ActionsArea } from "./ActionsArea";

const action = (id: string, group_id = "default", extra: Partial<ProjectAction> = {}): ProjectAction => ({
  id,
  name: `Run ${id}`,
  command: `./${id}.sh`,
  path: "",
  icon: "",
  confirm: false,
  group_id,
  ...extra,
});

function Area(props: { onEdit: (a: ProjectAction) => void; onRun: (a: ProjectAction) => void; onAdd: (g: string) => void }) {
  const p = useAppStore((s) => s.projects[0]);
  return <ActionsArea project={p} {...props} />;
}

async function page(actions: ProjectAction[], action_groups: ActionGroup[] = [{ id: "default", name: "Actions" }]) {
  const h = harness(config([project("p1", "Shop", { actions, action_groups })]));
  await loaded(h);
  const calls = { onEdit: vi.fn(), onRun: vi.fn(), onAdd: vi.fn() };
  renderIn(h.app, <Area {...calls} />);
  const groups = () => h.app.store.getState().projects[0].action_groups.map((g) => g.name);
  const groupOf = (id: string) => h.app.store.getState().projects[0].actions.find((a) => a.id === id)!.group_id;
  return { h, calls, groups, groupOf };
}

const boxes = () => [...document.querySelectorAll("[data-action-group]")] as HTMLElement[];
const boxNamed = (name: string) => boxes().find((b) => b.querySelector("header")!.textContent!.includes(name))!;

// A pointer drag from the chip to a point whose elements the test names, ended by a release or a
// cancel. A cancel carries no position (the engine may send 0, 0).
function drag(chip: HTMLElement, to: { x: number; y: number }, under: Element[], end: "pointerUp" | "pointerCancel" = "pointerUp") {
  const x = 10 + to.x;
  const y = 10 + to.y;
  document.elementsFromPoint = (atX: number, atY: number) => (atX === x && atY === y ? under : []);
  fireEvent.pointerDown(chip, { button: 0, clientX: 10, clientY: 10 });
  fireEvent.pointerMove(window, { clientX: 10 + to.x / 2, clientY: 10 + to.y / 2 });
  fireEvent.pointerMove(window, { clientX: x, clientY: y });
  if (end === "pointerCancel") fireEvent.pointerCancel(window, { clientX: 0, clientY: 0 });
  else fireEvent.pointerUp(window, { clientX: x, clientY: y });
}

afterEach(() => {
  delete (document as { elementsFromPoint?: unknown }).elementsFromPoint;
});

describe("the actions area", () => {
  it("offers one Add action without actions", async () => {
    const empty = await page([]);
    fireEvent.click(screen.getByRole("button", { name: "Add action" }));
    expect(empty.calls.onAdd).toHaveBeenCalledWith("default");
    expect(boxes()).toHaveLength(0);
  });

  it("runs an action on click, and not while it runs", async () => {
    const { h, calls } = await page([action("a"), action("b", "missing")]);
    expect(boxes().map((b) => b.querySelector("header")!.textContent)).toEqual(["Actions2"]);
    fireEvent.click(screen.getByRole("button", { name: "Run a" }));
    expect(calls.onRun).toHaveBeenCalledWith(expect.objectContaining({ id: "a" }));
    expect(screen.getByRole("button", { name: "Run a" }).getAttribute("title")).toBe("$ ./a.sh");
    act(() => h.app.store.getState().applyActionRun({ action_id: "a", running: true, exit_code: null }));
    expect(screen.getByRole("button", { name: "Run a" }).hasAttribute("disabled")).toBe(true);
  });

  it("while arranging, opens the editor on a click or a drag shorter than 4 px, and moves nothing", async () => {
    const { calls, groupOf } = await page([action("a"), action("b", "g2")], [
      { id: "default", name: "Actions" },
      { id: "g2", name: "Deploy" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Actions" }));
    const chip = screen.getByRole("button", { name: "Run a" });
    expect(chip.getAttribute("data-dashed")).toBe("arranging-chip");
    drag(chip, { x: 3, y: 0 }, [boxNamed("Deploy")]);
    fireEvent.click(chip);
    expect(calls.onEdit).toHaveBeenCalledOnce();
    expect(calls.onRun).not.toHaveBeenCalled();
    expect(groupOf("a")).toBe("default");
    expect(document.querySelector("[data-drag-ghost]")).toBeNull();
  });

  it("moves an action dropped on another group, and makes a named group of one dropped on the new-group target", async () => {
    const { h, groups, groupOf } = await page([action("a"), action("b"), action("c", "g2")], [
      { id: "default", name: "Actions" },
      { id: "g2", name: "Deploy" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Actions" }));
    drag(screen.getByRole("button", { name: "Run a" }), { x: 40, y: 0 }, [boxNamed("Deploy").querySelector("header")!]);
    expect(groupOf("a")).toBe("g2");

    const chip = screen.getByRole("button", { name: "Run b" });
    document.elementsFromPoint = () => [];
    fireEvent.pointerDown(chip, { button: 0, clientX: 10, clientY: 10 });
    fireEvent.pointerMove(window, { clientX: 30, clientY: 40 });
    expect(chip.className).toContain("opacity-[0.35]");
    const ghost = document.querySelector("[data-drag-ghost]") as HTMLElement;
    expect([ghost.style.position, ghost.style.zIndex, ghost.style.left, ghost.style.top]).toEqual(["fixed", "9999", "40px", "52px"]);
    const target = screen.getByText("Drop here to make a group");
    expect(target.getAttribute("data-dashed")).toBe("drop-target");
    document.elementsFromPoint = () => [target];
    act(() => void fireEvent.pointerUp(window, { clientX: 30, clientY: 40 }));

    expect(groups()).toEqual(["Actions", "Deploy", "Action 3"]);
    const made = h.app.store.getState().projects[0].action_groups[2].id;
    expect(groupOf("b")).toBe(made);
    expect(document.querySelector("[data-drop-new]")).toBeNull();
    const field = screen.getByRole("textbox", { name: "Group name" }) as HTMLInputElement;
    expect(document.activeElement).toBe(field);
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, "Action 3".length]);
    fireEvent.change(field, { target: { value: "  Seed  " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(groups()).toEqual(["Actions", "Deploy", "Seed"]);
    expect(boxNamed("Seed").hasAttribute("data-arranging")).toBe(true);
  });

  it("takes a drag that ends in a pointer cancel to the target under the pointer", async () => {
    const { groupOf } = await page([action("a"), action("b", "g2")], [
      { id: "default", name: "Actions" },
      { id: "g2", name: "Deploy" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Actions" }));
    act(() => drag(screen.getByRole("button", { name: "Run a" }), { x: 40, y: 0 }, [boxNamed("Deploy")], "pointerCancel"));
    expect(groupOf("a")).toBe("g2");
    expect(document.querySelector("[data-drag-ghost]")).toBeNull();
  });

  it("moves through the menu, and prunes emptied groups but never the default when arranging stops", async () => {
    const { groups, groupOf } = await page([action("a", "g2")], [
      { id: "default", name: "Actions" },
      { id: "g2", name: "Deploy" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Deploy" }));
    fireEvent.click(screen.getByRole("button", { name: "Move Run a" }));
    const menu = screen.getByRole("group", { name: "Move Run a to a group" });
    expect(within(menu).getAllByRole("button").map((b) => b.textContent)).toEqual(["Actions", "New group"]);
    fireEvent.click(within(menu).getByRole("button", { name: "Actions" }));
    expect(groupOf("a")).toBe("default");
    fireEvent.click(screen.getByRole("button", { name: "Stop arranging Deploy" }));
    expect(groups()).toEqual(["Actions"]);
  });

  it("cancels a rename on Escape in its field but stops arranging on Escape elsewhere", async () => {
    const { groups } = await page([action("a", "g2")], [
      { id: "default", name: "Actions" },
      { id: "g2", name: "Deploy" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Deploy" }));
    fireEvent.click(within(boxNamed("Deploy")).getByRole("button", { name: "Deploy" }));
    const field = screen.getByRole("textbox", { name: "Group name" });
    fireEvent.change(field, { target: { value: "Ship" } });
    fireEvent.keyDown(field, { key: "Escape", bubbles: true });
    expect(groups()).toEqual(["Actions", "Deploy"]);
    expect(boxNamed("Deploy").hasAttribute("data-arranging")).toBe(true);

    fireEvent.keyDown(document.body, { key: "Escape", bubbles: true });
    expect(boxNamed("Deploy").hasAttribute("data-arranging")).toBe(false);
  });

  it("puts shut groups in a row of their own, and shutting the arranged group stops arranging", async () => {
    const { h } = await page([action("a"), action("b", "g2")], [
      { id: "default", name: "Actions" },
      { id: "g2", name: "Deploy" },
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Deploy" }));
    fireEvent.click(screen.getByRole("button", { name: "Collapse Deploy" }));
    expect(h.app.store.getState().projects[0].collapsed).toEqual(["group:g2"]);
    const shut = boxNamed("Deploy");
    expect(shut.hasAttribute("data-shut")).toBe(true);
    expect(shut.hasAttribute("data-arranging")).toBe(false);
    expect(shut.parentElement).not.toBe(boxNamed("Actions").parentElement);
    expect(within(shut).queryByRole("button", { name: "Run b" })).toBeNull();
  });
});
