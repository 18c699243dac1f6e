import { render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createWebKitShell } from "../shell/shell";
import { FakeShell } from "../testing/fakeShell";
import { createApp } from "../app";
import { config, FakeConfigFile, quietBackEnd, settle } from "../testing/harness";
import { startEventSubscriptions } from "./events";
import { createCommandApi, utf8Bytes } from "./commands";
import { installCrashReporters, RenderErrorBoundary } from "./crash";
import { createDiagnosticsApi } from "./diagnostics";

const IPC_FAILURE = { event: "frontend.error", facts: { category: "ipc_failure", frames: ["ipc_boundary"] } };

function api(shell = new FakeShell()) {
  const diagnostics = createDiagnosticsApi(shell);
  return { shell, diagnostics, commands: createCommandApi(shell, diagnostics) };
}

describe("command calls", () => {
  it.each([
    ["a text", "stop_service", "service is not running"],
    ["a folder-read record", "read_folder", { kind: "not-found", message: "No such folder", path: "/gone" }],
  ])("pass %s on unchanged and count one IPC failure", async (_, cmd, value) => {
    const { shell, commands } = api();
    shell.reject(cmd, value);
    const call = cmd === "stop_service" ? commands.stopService("s1") : commands.readFolder("/gone");
    await expect(call).rejects.toBe(value);
    await settle();
    expect(shell.diagnosticsEvents()).toEqual([IPC_FAILURE]);
  });

  it("send exactly the argument keys of each command", async () => {
    const { shell, commands } = api();
    shell.handle("finish_update", () => null).handle("terminal_write", () => null).handle("save_config_snapshot", () => null);
    await commands.finishUpdate({ attemptId: "update-3", mode: "manual" });
    await commands.terminalWrite("s1", 4, utf8Bytes("é\r"));
    await commands.saveConfig({
      config: { projects: [], services: [], display: {} as never, last_project_id: null },
      store_epoch: "e",
      expected_revision: "9007199254740993",
      ui_write_id: "w",
    });
    expect(shell.calls.map((c) => c.args)).toEqual([
      { attemptId: "update-3", mode: "manual" },
      { id: "s1", generation: 4, bytes: [195, 169, 13] },
      {
        config: { projects: [], services: [], display: {}, last_project_id: null },
        storeEpoch: "e",
        expectedRevision: "9007199254740993",
        uiWriteId: "w",
      },
    ]);
  });

  it("ask the shell for pickers and the version without counting their failures", async () => {
    const { shell, commands } = api();
    const answers = ["/home/me/site", null, 42];
    shell.handle("plugin:dialog|open", () => answers.shift());
    expect(await commands.pickDirectory("")).toBe("/home/me/site");
    expect(await commands.pickDirectory("/srv")).toBeNull();
    expect(await commands.pickImage()).toBeNull();
    expect(shell.callsOf("plugin:dialog|open")).toEqual([
      { directory: true, multiple: false },
      { directory: true, multiple: false, defaultPath: "/srv" },
      {
        directory: false,
        multiple: false,
        filters: [{ name: "Image", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] }],
      },
    ]);
    shell.reject("plugin:app|version", "refused");
    await expect(commands.appVersion()).rejects.toBe("refused");
    await settle();
    expect(shell.diagnosticsEvents()).toEqual([]);
  });
});

describe("diagnostics calls", () => {
  it.each([
    ["a known code", "snapshot_exists", { kind: "snapshot_exists" }],
    ["another text", "disk is full", { kind: "degraded" }],
    ["a record", { code: 5 }, { kind: "degraded" }],
  ])("resolve %s to an outcome, never a rejection", async (_, rejection, outcome) => {
    const { shell, diagnostics } = api();
    shell.reject("diagnostics_prepare_snapshot", rejection);
    await expect(diagnostics.prepareSnapshot({ scope: "app" })).resolves.toEqual(outcome);
  });

  it("wrap a reply as success and send events as JSON text", async () => {
    const { shell, diagnostics } = api();
    shell.handle("diagnostics_status", () => ({ enabled: true }));
    expect(await diagnostics.status()).toEqual({ kind: "success", value: { enabled: true } });
    await diagnostics.emit({ event: "app.ui_ready" });
    expect(shell.callsOf("diagnostics_frontend_event")).toEqual([{ input: '{"event":"app.ui_ready"}' }]);
  });
});

describe("the WebKit shell", () => {
  const KEY = "ab".repeat(32);
  let emitted: unknown[] = [];

  function page(reply: (message: { key: string; cmd: string; args: Record<string, unknown>; reply?: string }) => unknown) {
    emitted = [];
    return {
      __QUORVANE__: { key: KEY, platform: "linux" },
      webkit: {
        messageHandlers: {
          quorvane: {
            postMessage: (message: never) => {
              emitted.push(message);
              return Promise.resolve(reply(message));
            },
          },
        },
      },
    } as unknown as Window & { __QUORVANE_EMIT__: (name: string, payload: unknown) => void };
  }

  it("posts the key with each call, asks for the envelope as text and unwraps it", async () => {
    const record = { kind: "unreadable", message: "Permission denied", path: "/root" };
    const bytes = [0, 1, 127, 128, 255];
    const replies: Record<string, unknown> = {
      get_statuses: JSON.stringify({ ok: true, value: {} }),
      terminal_read: JSON.stringify({ ok: true, value: { generation: 1, bytes } }),
      read_folder: JSON.stringify({ ok: false, error: record }),
      // A refusal comes as a value: the shell answers it before reading the call.
      refused: { ok: false, error: "Refused" },
      truncated: '{"ok":true,"value":[1,2',
      shapeless: JSON.stringify([true]),
    };
    const shell = createWebKitShell(page(({ cmd }) => replies[cmd]));
    expect(shell.inShell).toBe(true);
    expect(shell.platform).toBe("linux");
    await expect(shell.invoke("get_statuses")).resolves.toEqual({});
    await expect(shell.invoke("terminal_read")).resolves.toEqual({ generation: 1, bytes });
    await expect(shell.invoke("read_folder", { path: "/root" })).rejects.toEqual(record);
    await expect(shell.invoke("refused")).rejects.toBe("Refused");
    for (const cmd of ["truncated", "shapeless"])
      await expect(shell.invoke(cmd)).rejects.toBe("The desktop program sent a reply the page cannot read.");
    expect(emitted[2]).toEqual({ key: KEY, cmd: "read_folder", args: { path: "/root" }, reply: "text" });
  });

  it("delivers events in emit order to local listeners until they unlisten", async () => {
    const win = page(({ cmd }) => ({ ok: true, value: cmd === "plugin:event|listen" ? 7 : null }));
    const shell = createWebKitShell(win);
    const seen: unknown[] = [];
    const unlisten = await shell.listen("service-status", (p) => seen.push(p));
    win.__QUORVANE_EMIT__("service-status", 1);
    win.__QUORVANE_EMIT__("service-log", "no listener");
    win.__QUORVANE_EMIT__("service-status", 2);
    unlisten();
    win.__QUORVANE_EMIT__("service-status", 3);
    expect(seen).toEqual([1, 2]);
    expect(emitted.at(-1)).toEqual({
      key: KEY,
      cmd: "plugin:event|unlisten",
      args: { event: "service-status", id: 7 },
      reply: "text",
    });
  });

  it("refuses every call outside the desktop program", async () => {
    const shell = createWebKitShell({} as Window);
    expect(shell.inShell).toBe(false);
    await expect(shell.invoke("get_statuses")).rejects.toMatch(/outside the desktop program/);
  });
});

describe("event subscriptions", () => {
  function page() {
    const shell = new FakeShell();
    quietBackEnd(shell);
    new FakeConfigFile(shell, config());
    return shell;
  }

  it("load only after the seven runtime listeners are registered, and the update status after its own", async () => {
    const shell = page();
    const registrations = new Map<string, (id: number) => void>();
    shell.handle("plugin:event|listen", (args) => new Promise((r) => registrations.set(String(args.event), r)));
    startEventSubscriptions(createApp(shell, window));
    await settle();
    expect([...registrations.keys()].sort()).toEqual([
      "action-run",
      "config-changed",
      "project-cpu-history",
      "service-log",
      "service-metrics",
      "service-ports",
      "service-status",
      "update-state",
    ]);

    registrations.get("update-state")!(1);
    await settle();
    expect(shell.callsOf("update_state")).toHaveLength(1);
    expect(shell.callsOf("load_config_snapshot")).toHaveLength(0);

    for (const [event, resolve] of registrations) if (event !== "update-state" && event !== "action-run") resolve(2);
    await settle();
    expect(shell.callsOf("load_config_snapshot")).toHaveLength(0);
    registrations.get("action-run")!(3);
    await settle();
    expect(shell.callsOf("load_config_snapshot")).toHaveLength(1);
  });

  it("never load once the root has unmounted", async () => {
    const shell = page();
    const held = shell.defer("plugin:event|listen");
    const stop = startEventSubscriptions(createApp(shell, window));
    stop();
    held.resolve(1);
    await settle();
    expect(shell.callsOf("load_config_snapshot")).toHaveLength(0);
  });

  it("keep an update status that arrives before the first status read answers", async () => {
    const shell = page();
    const read = shell.defer("update_state");
    const app = createApp(shell, window);
    startEventSubscriptions(app);
    await read.called;
    shell.emit("update-state", { kind: "available", version: "0.2.0", revision: 4 });
    read.resolve({ kind: "checking", origin: "startup", revision: 3 });
    await settle();
    expect(app.store.getState().update).toEqual({ kind: "available", version: "0.2.0", revision: 4 });
    expect(app.store.getState().appVersion).toBe("0.1.8");
  });
});

describe("crash reporting", () => {
  afterEach(() => vi.restoreAllMocks());

  it("empties the window on a render failure and reports it once; the window handlers keep reporting", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { shell, diagnostics } = api();
    const Broken = () => {
      throw new Error("boom");
    };
    // React rethrows the render failure as an uncaught error of the window, which jsdom would
    // print with its stack; the boundary's own handling is what is checked here.
    const quiet = (event: ErrorEvent) => event.preventDefault();
    window.addEventListener("error", quiet);
    let container: HTMLElement;
    try {
      ({ container } = render(
        <RenderErrorBoundary diagnostics={diagnostics}>
          <p>before</p>
          <Broken />
        </RenderErrorBoundary>,
      ));
    } finally {
      window.removeEventListener("error", quiet);
    }
    expect(container.innerHTML).toBe("");
    await settle();
    expect(shell.diagnosticsEvents()).toEqual([
      { event: "frontend.error", facts: { category: "render", frames: ["app_root"] } },
    ]);

    const uninstall = installCrashReporters(window, diagnostics);
    window.dispatchEvent(new ErrorEvent("error", { message: "later" }));
    window.dispatchEvent(new Event("unhandledrejection"));
    await settle();
    uninstall();
    expect(shell.diagnosticsEvents().slice(1).map((e) => e.facts)).toEqual([
      { category: "unhandled_exception" },
      { category: "unhandled_rejection" },
    ]);
  });
});
