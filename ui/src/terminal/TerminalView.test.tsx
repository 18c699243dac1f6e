import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApp } from "../app";
import { FakeShell } from "../testing/fakeShell";
import { FakeEngine, FakeSessions } from "../testing/fakeTerminal";
import { renderIn } from "../testing/render";
import { STATUS } from "./controller";
import { TerminalEngineContext, TerminalView } from "./TerminalView";

function page() {
  const shell = new FakeShell();
  shell.inShell = true;
  shell.platform = "linux";
  const sessions = new FakeSessions(shell);
  const app = createApp(shell, window);
  const engines: FakeEngine[] = [];
  const factory = () => {
    const engine = new FakeEngine();
    engines.push(engine);
    return engine;
  };
  const stopKeys = app.shortcuts.installShortcutListener();
  const mount = (id: string) =>
    renderIn(
      app,
      <TerminalEngineContext.Provider value={factory}>
        <TerminalView id={id} />
      </TerminalEngineContext.Provider>,
    );
  return { shell, sessions, app, engines, mount, stopKeys };
}

const tick = (ms = 100) => act(() => vi.advanceTimersByTimeAsync(ms));
const key = (target: Element, init: KeyboardEventInit) =>
  fireEvent.keyDown(target, { bubbles: true, cancelable: true, ...init });
const press = (init: KeyboardEventInit) => new KeyboardEvent("keydown", init);

let stop: (() => void) | null = null;

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  stop?.();
  stop = null;
  vi.useRealTimers();
});

describe("the terminal view", () => {
  it("shows the session's output and status, and stops polling once closed", async () => {
    const p = page();
    stop = p.stopKeys;
    const view = p.mount("web");
    expect(screen.getByText("Connecting…")).toBeTruthy();
    expect(document.querySelector('[data-terminal="web"] [data-terminal-host]')).toBeTruthy();
    await tick(0);
    expect(screen.getByText(STATUS.noSession)).toBeTruthy();

    p.sessions.start("web");
    p.sessions.print("web", "ready\r\n");
    await tick();
    expect(p.engines[0].screen).toBe("ready\r\n");
    expect(document.querySelector("[data-terminal-status]")).toBeNull();

    view.unmount();
    const reads = p.shell.callsOf("terminal_read").length;
    await tick(1000);
    expect(p.shell.callsOf("terminal_read")).toHaveLength(reads);
    expect(p.engines[0].disposed).toBe(true);
  });

  it("finds with the query kept across closing, clears and jumps to the end on their shortcuts", async () => {
    const p = page();
    stop = p.stopKeys;
    p.sessions.start("web");
    p.sessions.print("web", "GET /health 200\r\n");
    p.mount("web");
    await tick(0);
    const engine = p.engines[0];
    const host = document.querySelector("[data-terminal-host]")!;

    key(host, { key: "f", ctrlKey: true });
    const input = screen.getByRole("textbox", { name: "Find in terminal" });
    expect(document.activeElement).toBe(input);
    fireEvent.change(input, { target: { value: "health" } });
    key(input, { key: "Enter" });
    key(input, { key: "Enter", shiftKey: true });
    expect(engine.searches).toEqual([
      { way: "next", query: "health", incremental: true },
      { way: "next", query: "health", incremental: false },
      { way: "previous", query: "health", incremental: false },
    ]);
    const focusedBefore = engine.focused;
    key(input, { key: "Escape" });
    expect(screen.queryByRole("textbox", { name: "Find in terminal" })).toBeNull();
    expect(engine.focused).toBe(focusedBefore + 1);

    key(host, { key: "f", ctrlKey: true });
    expect((screen.getByRole("textbox", { name: "Find in terminal" }) as HTMLInputElement).value).toBe("health");
    fireEvent.click(screen.getByRole("button", { name: "Close" }));

    key(host, { key: "k", ctrlKey: true });
    expect(engine.clears).toBe(1);
    expect(p.shell.callsOf("clear_service_logs")).toEqual([{ serviceId: "web" }]);
    key(host, { key: "ArrowDown", ctrlKey: true });
    expect(engine.scrolledToBottom).toBe(1);
  });

  it("passes the program's chords out of a service terminal only, and keeps Ctrl+C from every shortcut", async () => {
    const p = page();
    stop = p.stopKeys;
    p.mount("web");
    p.mount("runner:1");
    const [service, runner] = p.engines;
    for (const chord of [{ key: "f", ctrlKey: true }, { key: "K", ctrlKey: true }, { key: "ArrowDown", ctrlKey: true }]) {
      expect(service.keyFilter!(press(chord))).toBe(false);
      expect(runner.keyFilter!(press(chord))).toBe(true);
    }
    for (const plain of [{ key: "a" }, { key: "c", ctrlKey: true }, { key: "Escape" }]) {
      expect(service.keyFilter!(press(plain))).toBe(true);
    }

    const restart = vi.fn();
    p.app.shortcuts.registerShortcut("stop-command", restart);
    const seen = vi.fn();
    window.addEventListener("keydown", seen);
    key(document.querySelector('[data-terminal="web"] [data-terminal-host]')!, { key: "C", ctrlKey: true });
    window.removeEventListener("keydown", seen);
    expect(seen).not.toHaveBeenCalled();
    expect(restart).not.toHaveBeenCalled();
  });

  it("rescales the font with the text size and sends the new size once", async () => {
    const p = page();
    stop = p.stopKeys;
    p.sessions.start("web");
    p.mount("web");
    await tick(0);
    const sizes = () => p.shell.callsOf("terminal_resize");
    expect(sizes()).toHaveLength(1);
    p.engines[0].cols = 80;
    await act(async () => p.app.store.setState({ display: { ...p.app.store.getState().display, text_scale: 1.5 } }));
    expect(p.engines[0].fontSize).toBe(18.75);
    expect(sizes()).toHaveLength(2);
    expect(sizes()[1]).toEqual({ id: "web", generation: 1, cols: 80, rows: 30 });
  });
});
