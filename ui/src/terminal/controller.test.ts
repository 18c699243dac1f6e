import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createCommandApi } from "../bridge/commands";
import { createDiagnosticsApi } from "../bridge/diagnostics";
import { FakeShell } from "../testing/fakeShell";
import { FakeEngine, FakeSessions } from "../testing/fakeTerminal";
import { STATUS, TerminalController } from "./controller";

function setup(id = "svc", ringSize?: number) {
  const shell = new FakeShell();
  const sessions = new FakeSessions(shell, ringSize);
  const engine = new FakeEngine();
  const statuses: string[] = [];
  const commands = createCommandApi(shell, createDiagnosticsApi(shell));
  const controller = new TerminalController(id, engine, commands, (text) => statuses.push(text));
  const status = () => statuses[statuses.length - 1];
  return { shell, sessions, engine, controller, status };
}

// One poll period, with the promise chains of the read, the write and the next schedule settled.
const tick = (ms = 100) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

describe("the terminal's read loop", () => {
  it("shows every byte of a new run that printed more than the old run before the first poll", async () => {
    const t = setup();
    t.sessions.start("svc");
    t.sessions.print("svc", "old run\r\n");
    t.controller.start();
    await tick(0);
    expect(t.engine.screen).toBe("old run\r\n");

    t.sessions.start("svc");
    const fresh = "listening on http://127.0.0.1:3000, ready in 41 ms\r\n";
    t.sessions.print("svc", fresh);
    await tick();
    expect(t.engine.screen).toBe(fresh);
    // The reply cut at the old offset was not written: one reset for the new run, nothing else.
    expect(t.engine.resets).toBe(2);

    t.sessions.print("svc", "GET /\r\n");
    await tick();
    expect(t.engine.screen).toBe(fresh + "GET /\r\n");
  });

  it.each([
    { case: "a first read of an overflowed ring", before: "", overflow: "0123456789abcdefXYZ", shown: "456789abcdefXYZ", resets: 1 },
    { case: "an offset that fell out of the ring", before: "hello\r\n", overflow: "0123456789abcdefXYZ", shown: "456789abcdefXYZ", resets: 2 },
    { case: "an offset still in the ring", before: "hello\r\n", overflow: "abc", shown: "hello\r\nabc", resets: 1 },
  ])("clears the screen before the ring's bytes only when needed: $case", async ({ before, overflow, shown, resets }) => {
    const t = setup("svc", 15);
    t.sessions.start("svc");
    t.sessions.print("svc", before);
    t.controller.start();
    await tick(0);
    t.sessions.print("svc", overflow);
    await tick();
    expect(t.engine.screen).toBe(shown);
    // The first reply of a session always resets once; a reset reply at offset 0 adds nothing.
    expect(t.engine.resets).toBe(resets);
  });

  it("says what it waits for and picks up a session that appears later", async () => {
    const t = setup();
    t.controller.start();
    await tick(0);
    expect(t.status()).toBe(STATUS.noSession);

    t.sessions.start("svc");
    t.sessions.print("svc", "ready\r\n");
    await tick();
    expect(t.status()).toBe("");
    expect(t.engine.screen).toBe("ready\r\n");

    t.sessions.end("svc");
    await tick();
    expect(t.status()).toBe(STATUS.sessionEnded);

    t.shell.reject("terminal_read", "no dispatcher");
    await tick();
    expect(t.status()).toBe(STATUS.unavailable);
    expect(t.engine.screen).toBe("ready\r\n");
  });

  it("takes the cursor and the find marks off an ended run once, and gives a new run its cursor", async () => {
    const t = setup();
    t.sessions.start("svc");
    t.controller.start();
    await tick(0);
    expect(t.engine.cursorHidden).toBe(false);

    t.sessions.end("svc");
    await tick();
    await tick();
    expect(t.engine.cursorHidden).toBe(true);
    // Once: a find the user makes in the ended run stays until the box closes.
    expect(t.engine.findsCleared).toBe(1);

    t.sessions.start("svc");
    t.sessions.print("svc", "again\r\n");
    await tick();
    expect(t.engine.screen).toBe("again\r\n");
    expect(t.engine.cursorHidden).toBe(false);
  });

  it("tells a runner that its shell ended", async () => {
    const t = setup("runner:3");
    t.sessions.start("runner:3");
    t.sessions.end("runner:3");
    t.controller.start();
    await tick(0);
    expect(t.status()).toBe(STATUS.shellEnded);
  });

  it("keeps one read in flight and polls again 100 ms after the output was written", async () => {
    const t = setup();
    t.sessions.start("svc");
    t.sessions.print("svc", "x".repeat(1000));
    t.engine.holdWrites = true;
    t.controller.start();
    await tick(1000);
    expect(t.shell.callsOf("terminal_read")).toHaveLength(1);

    t.engine.finishWrites();
    await tick(99);
    expect(t.shell.callsOf("terminal_read")).toHaveLength(1);
    await tick(1);
    expect(t.shell.callsOf("terminal_read")).toEqual([
      { id: "svc", after: 0 },
      { id: "svc", after: 1000 },
    ]);
  });

  it("writes nothing and polls no more once disposed, even for a reply already on its way", async () => {
    const t = setup();
    t.sessions.start("svc");
    t.sessions.print("svc", "late");
    const read = t.shell.defer("terminal_read");
    t.controller.start();
    await read.called;
    t.controller.dispose();
    read.resolve({ generation: 1, start: 0, end: 4, reset: false, bytes: [108, 97, 116, 101], alive: true, pid: 1 });
    await tick(1000);
    expect(t.engine.screen).toBe("");
    expect(t.shell.callsOf("terminal_read")).toHaveLength(1);
  });
});

describe("the terminal's input", () => {
  it("sends typed text as UTF-8 and binary input as byte codes, in typing order, with the generation seen", async () => {
    const t = setup();
    t.engine.type("dropped before the first reply");
    t.sessions.start("svc");
    t.controller.start();
    await tick(0);

    const first = t.shell.defer("terminal_write");
    t.engine.type("é");
    t.engine.typeBinary("\x1b[M\xff");
    t.engine.type("\r");
    await first.called;
    expect(t.shell.callsOf("terminal_write")).toHaveLength(1);
    first.reject("Resource temporarily unavailable (os error 11)");
    await tick(0);
    expect(t.shell.callsOf("terminal_write")).toEqual([
      { id: "svc", generation: 1, bytes: [195, 169] },
      { id: "svc", generation: 1, bytes: [27, 91, 77, 255] },
      { id: "svc", generation: 1, bytes: [13] },
    ]);
  });

  it("drops input while the session is not alive", async () => {
    const t = setup("runner:1");
    t.sessions.start("runner:1");
    t.sessions.end("runner:1");
    t.controller.start();
    await tick(0);
    t.engine.type("ls\r");
    await tick(0);
    expect(t.shell.callsOf("terminal_write")).toEqual([]);
  });

  it("clears the screen at once and the back end's output without waiting for it", async () => {
    const t = setup();
    t.sessions.start("svc");
    t.sessions.print("svc", "noise\r\n");
    t.controller.start();
    await tick(0);
    t.shell.defer("clear_service_logs");
    t.controller.clear();
    expect(t.engine.clears).toBe(1);
    expect(t.engine.screen).toBe("");
    expect(t.shell.callsOf("clear_service_logs")).toEqual([{ serviceId: "svc" }]);
  });
});

describe("the terminal's size", () => {
  it("is sent once per generation and size, again after a failure, and at once after a text-scale change", async () => {
    const t = setup();
    t.sessions.start("svc");
    t.controller.start();
    await tick(0);
    const sizes = () => t.shell.callsOf("terminal_resize").map((a) => [a.generation, a.cols, a.rows]);
    expect(sizes()).toEqual([[1, 100, 30]]);

    t.controller.fit();
    t.engine.sized = false;
    t.engine.cols = 0;
    t.controller.fit();
    expect(sizes()).toEqual([[1, 100, 30]]);

    t.engine.sized = true;
    t.engine.cols = 120;
    t.shell.reject("terminal_resize", "terminal session was replaced");
    t.controller.fit();
    await tick(0);
    t.shell.handle("terminal_resize", () => null);
    t.controller.fit();
    await tick(0);
    expect(sizes()).toEqual([
      [1, 100, 30],
      [1, 120, 30],
      [1, 120, 30],
    ]);

    t.sessions.start("svc");
    await tick();
    expect(sizes()).toHaveLength(4);
    expect(sizes()[3]).toEqual([2, 120, 30]);

    t.engine.cols = 90;
    t.controller.rescale(12.5 * 1.3);
    expect(t.engine.fontSize).toBeCloseTo(16.25);
    expect(sizes()).toHaveLength(5);
    expect(sizes()[4]).toEqual([2, 90, 30]);
  });
});
