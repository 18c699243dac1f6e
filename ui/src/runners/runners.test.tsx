import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { utf8Bytes } from "../bridge/commands";
import { FakeEngine, FakeSessions } from "../testing/fakeTerminal";
import { config, harness, loaded, project, service } from "../testing/harness";
import { renderIn } from "../testing/render";
import { STATUS } from "../terminal/controller";
import { TerminalEngineContext } from "../terminal/TerminalView";
import { HomeTerminalBar } from "./HomeTerminalBar";
import { RunnerView } from "./RunnerView";

const api = service("api", "p1", { name: "api", path: "/home/dev/shop/api" });

async function page() {
  const h = harness(config([project("p1")], [api]));
  const sessions = new FakeSessions(h.shell);
  let cwd: string | Error = "/home/dev";
  h.shell
    .handle("start_runner", (args) => {
      sessions.start(String(args.id));
      cwd = String(args.path);
      return null;
    })
    .handle("runner_cwd", () => {
      if (cwd instanceof Error) throw cwd.message;
      return cwd;
    })
    .handle("runner_cd", (args) => {
      cwd = String(args.path);
      return null;
    })
    .handle("read_folder", () => []);
  await loaded(h);
  const setCwd = (next: string | Error) => (cwd = next);
  return { h, sessions, setCwd };
}

const mount = (h: Awaited<ReturnType<typeof page>>["h"], node: React.ReactNode) =>
  renderIn(h.app, <TerminalEngineContext.Provider value={() => new FakeEngine()}>{node}</TerminalEngineContext.Provider>);
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const folder = () => document.querySelector('[data-name="folder"]') as HTMLElement;
// A command typed into Home's bar and entered.
const run = (text: string) => {
  const field = screen.getByPlaceholderText("Run a command");
  fireEvent.change(field, { target: { value: text } });
  fireEvent.keyDown(field, { key: "Enter" });
};

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the runner view", () => {
  it("says so when the runner is gone", async () => {
    const { h } = await page();
    mount(h, <RunnerView id="runner:9" services={[]} />);
    expect(screen.getByText("This no longer exists.")).toBeTruthy();
  });

  it("puts no blurred backdrop under the bar over its terminal", async () => {
    const { h } = await page();
    act(() => void h.app.store.getState().newRunnerTab({ at: "project", id: "p1" }, "/home/dev"));
    mount(h, <RunnerView id="runner:0" services={[]} />);
    expect(document.querySelector('[data-bar="runner"]')).toBeTruthy();
    expect(document.querySelector(".log-scrim")).toBeNull();
  });

  it("follows the shell's folder, shows a failure to read it, and offers the folder as a new service", async () => {
    const { h, setCwd } = await page();
    act(() => void h.app.store.getState().newRunnerTab({ at: "project", id: "p1" }, "/home/dev"));
    const onAddService = vi.fn();
    mount(h, <RunnerView id="runner:0" services={[api]} onAddService={onAddService} />);
    await tick(0);
    expect(folder().textContent).toBe("\u200E/home/dev");

    setCwd("/home/dev/shop/api/");
    await tick(599);
    expect(h.shell.callsOf("runner_cwd")).toHaveLength(1);
    await tick(1);
    expect(folder().textContent).toBe("\u200E/home/dev/shop/api/");
    expect(folder().getAttribute("title")).toBe("/home/dev/shop/api/");
    fireEvent.click(screen.getByRole("button", { name: "Add service" }));
    expect(onAddService).toHaveBeenCalledWith({ name: "api", path: "/home/dev/shop/api/", command: "" });

    setCwd(new Error("cannot inspect shell folder"));
    await tick(600);
    expect(screen.getByText("cannot inspect shell folder")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Add service" }).hasAttribute("disabled")).toBe(true);
    setCwd("/tmp");
    await tick(600);
    expect(screen.queryByText("cannot inspect shell folder")).toBeNull();
    expect(screen.getByRole("button", { name: "Add service" }).hasAttribute("disabled")).toBe(false);
  });

  it("changes the shell's folder to one picked in the panel and gives the focus back to Browse", async () => {
    const { h } = await page();
    act(() => void h.app.store.getState().newRunnerTab({ at: "project", id: "p1" }, "/home/dev"));
    mount(h, <RunnerView id="runner:0" services={[api]} />);
    await tick(0);
    const browse = screen.getByRole("button", { name: "Browse" });
    fireEvent.click(browse);
    expect(browse.getAttribute("aria-expanded")).toBe("true");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /^api/ }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(h.shell.callsOf("runner_cd")).toEqual([{ id: "runner:0", generation: 1, path: "/home/dev/shop/api" }]);
    expect(document.querySelector("[data-folder-panel]")).toBeNull();
    expect(document.activeElement).toBe(browse);
  });
});

describe("the home terminal bar", () => {
  it("starts Home's runner in the home folder on the first command, opens it and runs the command there", async () => {
    const { h } = await page();
    mount(h, <HomeTerminalBar onCreateProject={() => undefined} />);
    const field = screen.getByPlaceholderText("Run a command");
    expect(field.getAttribute("aria-labelledby")).toBe(folder().id);
    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(h.shell.callsOf("start_runner")).toEqual([]);

    fireEvent.change(field, { target: { value: " ls " } });
    fireEvent.keyDown(field, { key: "Enter" });
    await tick(0);
    expect(h.shell.callsOf("start_runner")).toEqual([{ id: "runner:0", path: "~", projectId: null, n: 1 }]);
    expect(document.querySelector('[data-runner="runner:0"]')).toBeTruthy();
    expect(h.shell.callsOf("terminal_write")).toEqual([{ id: "runner:0", generation: 1, bytes: utf8Bytes("ls\r") }]);
  });

  it("starts the first runner in a folder picked before the first command", async () => {
    const { h } = await page();
    mount(h, <HomeTerminalBar onCreateProject={() => undefined} />);
    fireEvent.click(screen.getByRole("button", { name: "Browse folders" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /^api/ }));
      await vi.advanceTimersByTimeAsync(0);
    });
    const field = screen.getByPlaceholderText("Run a command");
    expect(document.activeElement).toBe(field);
    expect(folder().textContent).toBe("\u200E/home/dev/shop/api");
    fireEvent.change(field, { target: { value: "pwd" } });
    fireEvent.keyDown(field, { key: "Enter" });
    await tick(0);
    expect(h.shell.callsOf("start_runner")[0].path).toBe("/home/dev/shop/api");
  });

  it("collapses on Escape without keeping the key from the shell, and runs the next command in the same shell", async () => {
    const { h, setCwd } = await page();
    const onCreateProject = vi.fn();
    mount(h, <HomeTerminalBar onCreateProject={onCreateProject} />);
    run("cd /srv/shop");
    await tick(0);
    setCwd("/srv/shop");
    await tick(600);
    fireEvent.click(screen.getByRole("button", { name: "Create project" }));
    expect(onCreateProject).toHaveBeenCalledWith("shop");

    const host = document.querySelector("[data-terminal-host]")!;
    const heard = vi.fn();
    host.addEventListener("keydown", heard);
    fireEvent.keyDown(host, { key: "Escape", bubbles: true });
    expect(heard).toHaveBeenCalledOnce();
    await tick(0);
    expect(document.querySelector("[data-home-terminal]")).toBeNull();
    expect(h.shell.callsOf("stop_runner")).toEqual([]);

    run("ls");
    await tick(0);
    expect(h.shell.callsOf("start_runner")).toHaveLength(1);
    expect(h.shell.callsOf("terminal_write").map((w) => w.id)).toEqual(["runner:0", "runner:0"]);
  });

  it("says how to go on once Home's shell has ended, and starts a new shell in its last folder for the next command", async () => {
    const { h, sessions, setCwd } = await page();
    mount(h, <HomeTerminalBar onCreateProject={() => undefined} />);
    run("cd /srv/shop");
    await tick(0);
    setCwd("/srv/shop");
    await tick(600);
    sessions.end("runner:0");
    await tick(200);
    expect(document.querySelector("[data-terminal-status]")?.textContent).toBe(STATUS.homeShellEnded);

    fireEvent.keyDown(document.querySelector("[data-terminal-host]")!, { key: "Escape", bubbles: true });
    await tick(0);
    run("ls");
    run("pwd");
    await tick(0);
    expect(h.shell.callsOf("stop_runner")).toEqual([{ id: "runner:0" }]);
    expect(h.shell.callsOf("start_runner").map((c) => [c.id, c.path, c.n])).toEqual([
      ["runner:0", "~", 1],
      ["runner:1", "/srv/shop", 1],
    ]);
    expect(h.shell.callsOf("terminal_write").map((w) => [w.id, w.bytes])).toEqual([
      ["runner:0", utf8Bytes("cd /srv/shop\r")],
      ["runner:1", utf8Bytes("ls\r")],
      ["runner:1", utf8Bytes("pwd\r")],
    ]);
    expect(document.querySelector('[data-runner="runner:1"]')).toBeTruthy();
    expect(h.app.store.getState().appError).toBeNull();
  });

  it("asks the ended shell's folder once more, so a change no poll saw still counts", async () => {
    const { h, sessions, setCwd } = await page();
    mount(h, <HomeTerminalBar onCreateProject={() => undefined} />);
    run("cd /srv/shop");
    await tick(0);
    setCwd("/srv/shop");
    sessions.end("runner:0");
    await tick(200);
    // No poll saw the change.
    expect(h.app.store.getState().runners["runner:0"].cwd).toBe("~");
    fireEvent.keyDown(document.querySelector("[data-terminal-host]")!, { key: "Escape", bubbles: true });
    await tick(0);
    run("pwd");
    await tick(0);
    expect(h.shell.callsOf("start_runner").map((c) => [c.id, c.path])).toEqual([
      ["runner:0", "~"],
      ["runner:1", "/srv/shop"],
    ]);
  });
});
