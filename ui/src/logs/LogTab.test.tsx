import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { LogLine, ProjectAction, ServiceStatus } from "../store/types";
import { FakeEngine, FakeSessions } from "../testing/fakeTerminal";
import { config, harness, loaded, project, service, settle } from "../testing/harness";
import { renderIn } from "../testing/render";
import { TerminalEngineContext } from "../terminal/TerminalView";
import { LogTab } from "./LogTab";

const migrate: ProjectAction = { id: "a1", name: "Migrate", command: "npm run migrate", path: "", icon: "", confirm: false, group_id: "default" };
const api = service("api", "p1", { name: "api" });

let stopKeys: (() => void) | null = null;
afterEach(() => {
  stopKeys?.();
  stopKeys = null;
});

async function page(id: string) {
  const h = harness(config([project("p1", "Shop", { actions: [migrate] })], [api]));
  new FakeSessions(h.shell);
  h.shell.handle("restart_service", () => null);
  await loaded(h);
  stopKeys = h.app.shortcuts.installShortcutListener();
  const view = renderIn(
    h.app,
    <TerminalEngineContext.Provider value={() => new FakeEngine()}>
      <LogTab id={id} onEditService={() => undefined} />
    </TerminalEngineContext.Provider>,
  );
  return { h, view };
}

const line = (text: string, stream: LogLine["stream"] = "stdout", ts = Date.UTC(2026, 0, 5, 9, 4, 7)): LogLine => ({ stream, text, spans: [], ts });
const rows = () => [...document.querySelectorAll(".log-line")] as HTMLElement[];
const press = (init: KeyboardEventInit, target: Element = document.body) =>
  fireEvent.keyDown(target, { bubbles: true, cancelable: true, ...init });

describe("a log tab", () => {
  it("says so when its service or action no longer exists", async () => {
    await page("gone");
    expect(screen.getByText("This no longer exists.")).toBeTruthy();
  });

  it("shows a service's terminal under its buttons and state, and restarts it on the shortcut from inside the terminal", async () => {
    const { h } = await page("api");
    expect(document.querySelector('[data-terminal="api"]')).toBeTruthy();
    const bar = document.querySelector('[data-bar="log pane"]')!;
    expect([...bar.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Start", "Open", "Code", "Files", "Edit"]);
    expect(screen.getByRole("button", { name: "Open" }).hasAttribute("disabled")).toBe(true);
    expect(bar.querySelector("[data-state-chip]")!.textContent).toBe("Idle· never started");

    await act(async () => {
      press({ key: "r", ctrlKey: true }, document.querySelector("[data-terminal-host]")!);
      await settle();
    });
    expect(h.shell.callsOf("restart_service")).toEqual([{ service: api }]);
  });

  // A terminal starts below the bar and its fade: a blur there would change no pixel, yet the
  // compositor redrew it with every frame of the terminal.
  it("puts no blurred backdrop under the bar over a service's terminal", async () => {
    await page("api");
    expect(document.querySelector('[data-bar="log pane"]')).toBeTruthy();
    expect(document.querySelector(".log-scrim")).toBeNull();
  });

  it("shows the adopted message instead of a terminal while an adopted process runs", async () => {
    const { h } = await page("api");
    const adopted: ServiceStatus = {
      service_id: "api",
      generation: 1,
      revision: 3,
      process_status: "adopted",
      status: "adopted",
      exit_code: null,
      failure: null,
      conflict: null,
      recovery: null,
    };
    act(() => h.app.store.getState().applyRuntimeView(adopted));
    expect(document.querySelector("[data-terminal]")).toBeNull();
    expect(screen.getByText(/^This process was adopted\./)).toBeTruthy();
    expect(screen.getByRole("button", { name: "Stop" })).toBeTruthy();
    act(() => h.app.store.getState().applyRuntimeView({ ...adopted, revision: 4, status: "stopped", process_status: "stopped" }));
    expect(document.querySelector('[data-terminal="api"]')).toBeTruthy();
  });

  it("lists an action's lines with their time and lane, and says when there is no output yet", async () => {
    const { h } = await page("a1");
    expect(rows().map((r) => r.textContent)).toEqual(["quorvane: no output yet"]);
    act(() => h.app.store.getState().appendLogs("a1", [line("migrating"), line("warning: slow", "stderr"), line("quorvane: exit 0", "system")]));
    const at = new Date(Date.UTC(2026, 0, 5, 9, 4, 7));
    const hhmmss = [at.getHours(), at.getMinutes(), at.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
    expect(rows().map((r) => [r.textContent, r.getAttribute("data-ts"), r.getAttribute("data-lane")])).toEqual([
      ["migrating", hhmmss, null],
      ["warning: slow", hhmmss, "stderr"],
      ["quorvane: exit 0", hhmmss, "system"],
    ]);
  });

  it("finds in an action's lines, steps with wrap-around, and closes back to the list", async () => {
    const { h } = await page("a1");
    act(() =>
      h.app.store.getState().appendLogs("a1", [line("Error: one"), line("fine"), line("an ERROR"), line("error three"), line("done")]),
    );
    press({ key: "f", ctrlKey: true });
    const input = screen.getByRole("textbox", { name: "Find" });
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: "ERROR" } });
    const count = () => document.getElementById("log-search-count")!.textContent;
    const marks = () => rows().map((r) => r.getAttribute("data-match"));
    expect(count()).toBe("      1/3");
    expect(marks()).toEqual(["current", null, "match", "match", null]);

    for (let i = 0; i < 3; i++) press({ key: "Enter" }, input);
    expect(count()).toBe("      1/3");
    press({ key: "Enter", shiftKey: true }, input);
    expect(count()).toBe("      3/3");
    expect(marks()).toEqual(["match", null, "match", "current", null]);

    fireEvent.change(input, { target: { value: "nothing" } });
    expect(count()).toBe("      0/0");
    expect(screen.getByRole("button", { name: "Next" }).hasAttribute("disabled")).toBe(true);

    press({ key: "Escape" }, input);
    expect(screen.queryByRole("search")).toBeNull();
    expect(h.app.store.getState().logQuery).toBe("");
    expect(document.activeElement).toBe(document.querySelector("[data-log-lines]"));
  });

  it("stops following when scrolled up, keeps its place for new lines, and jumps back on request", async () => {
    const { h } = await page("a1");
    act(() => h.app.store.getState().appendLogs("a1", [line("one")]));
    const list = document.querySelector("[data-log-lines]") as HTMLElement;
    Object.defineProperty(list, "scrollHeight", { configurable: true, value: 1000 });
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 200 });
    act(() => h.app.store.getState().appendLogs("a1", [line("two")]));
    expect(list.scrollTop).toBe(1000);

    list.scrollTop = 780;
    fireEvent.scroll(list);
    expect(screen.queryByRole("button", { name: "Jump to latest" })).toBeNull();
    list.scrollTop = 700;
    fireEvent.scroll(list);
    act(() => h.app.store.getState().appendLogs("a1", [line("three")]));
    expect(list.scrollTop).toBe(700);

    fireEvent.click(screen.getByRole("button", { name: "Jump to latest" }));
    expect(list.scrollTop).toBe(1000);
    expect(screen.queryByRole("button", { name: "Jump to latest" })).toBeNull();
  });

  it("clears an action's lines on the clear shortcut", async () => {
    const { h } = await page("a1");
    act(() => h.app.store.getState().appendLogs("a1", [line("old")]));
    act(() => void press({ key: "k", ctrlKey: true }));
    expect(rows().map((r) => r.textContent)).toEqual(["quorvane: no output yet"]);
    expect(h.shell.callsOf("clear_service_logs")).toEqual([{ serviceId: "a1" }]);
  });
});
