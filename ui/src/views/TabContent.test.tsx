import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { FakeEngine, FakeSessions } from "../testing/fakeTerminal";
import { config, harness, project, service, settle } from "../testing/harness";
import { renderIn } from "../testing/render";
import { TerminalEngineContext } from "../terminal/TerminalView";
import { AppRoot } from "./AppRoot";

async function page() {
  const h = harness(config([project("p1", "Shop")], [service("web", "p1", { name: "web" })], { last_project_id: "p1" }), { subscribe: false });
  new FakeSessions(h.shell);
  h.shell.handle("start_runner", () => null).handle("runner_cwd", () => "/home/dev").handle("read_project_logo", () => null);
  renderIn(
    h.app,
    <TerminalEngineContext.Provider value={() => new FakeEngine()}>
      <AppRoot />
    </TerminalEngineContext.Provider>,
  );
  await act(async () => {
    for (let i = 0; i < 20 && !h.app.store.getState().loaded; i++) await settle();
  });
  return h;
}

describe("the project's tab content", () => {
  it("shows the overview, a service's terminal or a runner for the active tab", async () => {
    const h = await page();
    const main = () => document.querySelector('[data-view="project"]')!;
    expect(main().querySelector("[data-overview]")).toBeTruthy();
    act(() => h.app.store.getState().openLogTab("web"));
    expect(main().querySelector('[data-terminal="web"]')).toBeTruthy();
    act(() => void h.app.store.getState().newRunnerTab());
    expect(main().querySelector('[data-runner="runner:0"]')).toBeTruthy();
  });

  it("hosts the service dialog for the overview and the delete confirmation after it", async () => {
    const h = await page();
    fireEvent.click(screen.getByRole("button", { name: "Add service" }));
    expect(screen.getByRole("dialog", { name: "Add service" })).toBeTruthy();
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Cancel" }));

    fireEvent.click(within(document.querySelector("[data-card]") as HTMLElement).getByRole("button", { name: "Edit" }));
    fireEvent.click(within(screen.getByRole("dialog", { name: "Edit service" })).getByRole("button", { name: "Delete service" }));
    const confirm = screen.getByRole("dialog", { name: "Delete service?" });
    expect(within(confirm).getByText('This deletes "web". If it is running it will be stopped.')).toBeTruthy();
    fireEvent.click(within(confirm).getByRole("button", { name: "Delete" }));
    expect(h.app.store.getState().services).toEqual([]);
  });
});
