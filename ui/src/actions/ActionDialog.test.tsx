import { fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ProjectAction } from "../store/types";
import { config, harness, loaded, project } from "../testing/harness";
import { renderIn } from "../testing/render";
import { ActionDialog } from "./ActionDialog";
import { Icon } from "../controls";
import { ActionIcon } from "./ActionIcon";

const seed: ProjectAction = { id: "a1", name: "Seed", command: "npm run seed", path: "/srv", icon: "sparkles", confirm: false, group_id: "g1" };

async function page(props: { action?: ProjectAction; groupId?: string } = {}) {
  const h = harness(config([project("p1", "Shop", { actions: [seed], action_groups: [{ id: "default", name: "Actions" }, { id: "g1", name: "Data" }] })]));
  h.shell.handle("plugin:dialog|open", () => "/srv/shop");
  await loaded(h);
  const onClose = vi.fn();
  renderIn(h.app, <ActionDialog projectId="p1" groupId={props.groupId ?? "default"} action={props.action} onClose={onClose} />);
  const actions = () => h.app.store.getState().projects[0].actions;
  return { h, onClose, actions };
}

const type = (id: string, value: string) => fireEvent.change(document.getElementById(id)!, { target: { value } });

describe("the action dialog", () => {
  it("adds an action to its group only once it has a name and a command, trimmed", async () => {
    const { h, onClose, actions } = await page({ groupId: "g1" });
    const add = screen.getByRole("button", { name: "Add action" });
    expect(document.activeElement).toBe(document.getElementById("action-name"));
    type("action-name", "  Reset db ");
    expect(add.hasAttribute("disabled")).toBe(true);
    fireEvent.submit(add.closest("form")!);
    expect(actions()).toHaveLength(1);

    type("action-command", " ./reset.sh ");
    fireEvent.click(screen.getByRole("button", { name: "Browse" }));
    await vi.waitFor(() => expect((document.getElementById("action-path") as HTMLInputElement).value).toBe("/srv/shop"));
    expect(h.shell.callsOf("plugin:dialog|open")).toEqual([{ directory: true, multiple: false }]);
    fireEvent.click(screen.getByTitle("Icon db"));
    fireEvent.click(screen.getByRole("checkbox", { name: /Confirm before running/ }));
    fireEvent.click(add);
    expect(actions()[1]).toEqual({
      id: expect.any(String),
      name: "Reset db",
      command: "./reset.sh",
      path: "/srv/shop",
      icon: "db",
      confirm: true,
      group_id: "g1",
    });
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("keeps an edited action in its own group, and shows an unknown icon as none", async () => {
    const { actions } = await page({ action: seed, groupId: "default" });
    const picker = screen.getByRole("group", { name: "Icon" });
    expect(within(picker).getAllByRole("button").filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.textContent)).toEqual(["None"]);
    expect(screen.getByText(/^Run through \$SHELL -lc/)).toBeTruthy();
    type("action-name", "Seed data");
    fireEvent.click(screen.getByRole("button", { name: "Save changes" }));
    expect(actions()).toEqual([{ ...seed, name: "Seed data" }]);
  });
});

describe("the action icon", () => {
  it.each([
    { icon: "", paths: null },
    { icon: "db", paths: "db" },
    { icon: "gear", paths: "term" },
    { icon: "sparkles", paths: "term" },
  ] as const)("for $icon", ({ icon, paths }) => {
    const { container } = render(<ActionIcon icon={icon} />);
    const reference = paths === null ? "" : render(<Icon name={paths} />).container.innerHTML;
    expect(container.innerHTML).toBe(reference);
  });
});
