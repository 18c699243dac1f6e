import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { ProjectAction, Service, ServiceStatus } from "../store/types";
import { config, harness, loaded, project, service, settle } from "../testing/harness";
import { renderIn } from "../testing/render";
import { OverviewTab } from "./OverviewTab";

const resetDb: ProjectAction = {
  id: "a1",
  name: "Reset db",
  command: "./reset.sh --yes",
  path: "/srv/shop",
  icon: "db",
  confirm: true,
  group_id: "default",
};

async function page(services: Service[], actions: ProjectAction[] = []) {
  const h = harness(config([project("p1", "Shop", { actions })], services, { last_project_id: "p1" }));
  h.shell.handle("run_action", () => null);
  await loaded(h);
  const onNewService = vi.fn();
  renderIn(h.app, <OverviewTab onNewService={onNewService} onEditService={() => undefined} />);
  return { h, onNewService };
}

const view = (id: string, status: ServiceStatus["status"]): ServiceStatus => ({
  service_id: id,
  generation: 1,
  revision: 1,
  process_status: status,
  status,
  exit_code: status === "crashed" ? 1 : null,
  failure: null,
  conflict: null,
  recovery: null,
});

describe("the overview", () => {
  it("groups the cards crashed, running, stopped, with Add service after the last card", async () => {
    const { h, onNewService } = await page([service("s1", "p1"), service("s2", "p1"), service("s3", "p1"), service("s4", "p1")]);
    act(() => {
      h.app.store.getState().applyRuntimeView(view("s2", "running"));
      h.app.store.getState().applyRuntimeView(view("s4", "crashed"));
    });
    const grids = [...document.querySelectorAll('[data-grid="cards"]')];
    const content = grids.map((g) => [...g.children].map((c) => c.getAttribute("data-state") ?? c.textContent));
    expect(content).toEqual([["crashed"], ["running"], ["stopped", "stopped", "Add service"]]);
    expect(grids[0].querySelector("[data-card]")!.textContent).toContain("s4");
    fireEvent.click(screen.getByRole("button", { name: "Add service" }));
    expect(onNewService).toHaveBeenCalledOnce();
  });

  it("shows only Add service for a project without services", async () => {
    await page([]);
    const grids = [...document.querySelectorAll('[data-grid="cards"]')];
    expect(grids.map((g) => g.textContent)).toEqual(["Add service"]);
  });

  it("asks for the typed name before running an action marked for confirmation", async () => {
    const { h } = await page([], [resetDb]);
    fireEvent.click(screen.getByRole("button", { name: "Reset db" }));
    const dialog = screen.getByRole("dialog", { name: "Run this action?" });
    expect(within(dialog).getByText(/^This runs/).textContent).toBe(
      'This runs "Reset db": $ ./reset.sh --yes in /srv/shop. You marked it as needing confirmation, so Quorvane assumes it cannot be undone.',
    );
    const run = within(dialog).getByRole("button", { name: "Run" });
    const name = within(dialog).getByRole("textbox");
    fireEvent.change(name, { target: { value: "reset db" } });
    expect(run.hasAttribute("disabled")).toBe(true);
    fireEvent.change(name, { target: { value: " Reset db " } });
    expect(run.hasAttribute("disabled")).toBe(false);
    await act(async () => {
      fireEvent.click(run);
      await settle();
    });
    expect(h.shell.callsOf("run_action")).toEqual([{ action: resetDb }]);
    expect(h.app.store.getState().activeTab).toEqual({ p1: "a1" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("closes the action dialog before asking to delete the action", async () => {
    const { h } = await page([], [{ ...resetDb, confirm: false }]);
    fireEvent.click(screen.getByRole("button", { name: "Arrange Actions" }));
    fireEvent.click(screen.getByRole("button", { name: "Reset db" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Edit action" })).getByRole("button", { name: "Delete action" }));
    expect(screen.getAllByRole("dialog")).toEqual([screen.getByRole("dialog", { name: "Delete action?" })]);
    expect(screen.getByText(/^This deletes/).textContent).toBe(
      'This deletes "Reset db", which runs: $ ./reset.sh --yes. Nothing that it has already done is undone.',
    );
    fireEvent.click(screen.getByRole("button", { name: "Delete" }));
    expect(h.app.store.getState().projects[0].actions).toEqual([]);
  });
});
