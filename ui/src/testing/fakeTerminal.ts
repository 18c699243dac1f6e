// Terminal fakes for tests: back-end sessions that answer "terminal_read" by absolute byte offset
// from a bounded ring as the back end does, and a terminal widget that records what it was given.
import type { Subscription, TerminalEngine } from "../terminal/engine";
import type { FakeShell } from "./fakeShell";

interface FakeSession {
  generation: number;
  /** Absolute offset of the first retained byte. */
  oldest: number;
  bytes: number[];
  alive: boolean;
  pid: number;
}

export class FakeSessions {
  private readonly sessions = new Map<string, FakeSession>();
  private nextGeneration = 1;

  constructor(
    shell: FakeShell,
    private readonly ringSize = 262144,
  ) {
    shell.handle("terminal_read", (args) => this.read(String(args.id), Number(args.after)));
    shell.handle("terminal_write", (args) => this.check(String(args.id), Number(args.generation)));
    shell.handle("terminal_resize", (args) => this.check(String(args.id), Number(args.generation)));
    shell.handle("clear_service_logs", (args) => {
      const s = this.sessions.get(String(args.serviceId));
      if (s) {
        s.oldest += s.bytes.length;
        s.bytes = [];
      }
      return null;
    });
  }

  /** A new run under the id, with a higher generation; returns it. */
  start(id: string): number {
    const generation = this.nextGeneration++;
    this.sessions.set(id, { generation, oldest: 0, bytes: [], alive: true, pid: 4000 + generation });
    return generation;
  }

  print(id: string, text: string): void {
    const s = this.sessions.get(id)!;
    s.bytes.push(...new TextEncoder().encode(text));
    const over = s.bytes.length - this.ringSize;
    if (over > 0) {
      s.bytes.splice(0, over);
      s.oldest += over;
    }
  }

  end(id: string): void {
    this.sessions.get(id)!.alive = false;
  }

  private read(id: string, after: number) {
    const s = this.sessions.get(id);
    if (!s) return null;
    const end = s.oldest + s.bytes.length;
    const within = after >= s.oldest && after <= end;
    const start = within ? after : s.oldest;
    return {
      generation: s.generation,
      start,
      end,
      reset: !within,
      bytes: s.bytes.slice(start - s.oldest),
      alive: s.alive,
      pid: s.pid,
    };
  }

  private check(id: string, generation: number) {
    const s = this.sessions.get(id);
    if (!s) throw "terminal session is unavailable";
    if (s.generation !== generation) throw "terminal session was replaced";
    if (!s.alive) throw "terminal session has ended";
    return null;
  }
}

/** Records what reached the widget: the text on screen since the last reset, resets, clears. */
export class FakeEngine implements TerminalEngine {
  cols = 100;
  rows = 30;
  /** False while the host has no size. */
  sized = true;
  screen = "";
  resets = 0;
  clears = 0;
  fontSize = 0;
  focused = 0;
  disposed = false;
  keyFilter: ((event: KeyboardEvent) => boolean) | null = null;
  searches: Array<{ way: "next" | "previous"; query: string; incremental: boolean }> = [];
  /** When set, writes wait until the test calls `finishWrites`. */
  holdWrites = false;
  private held: Array<() => void> = [];
  private readonly data = new Set<(text: string) => void>();
  private readonly binary = new Set<(text: string) => void>();
  private readonly decoder = new TextDecoder();

  write(bytes: Uint8Array): Promise<void> {
    return new Promise((resolve) => {
      const apply = () => {
        this.screen += this.decoder.decode(bytes, { stream: true });
        resolve();
      };
      if (this.holdWrites) this.held.push(apply);
      else apply();
    });
  }

  finishWrites(): void {
    for (const apply of this.held.splice(0)) apply();
  }

  reset(): void {
    this.screen = "";
    this.resets += 1;
    this.cursorHidden = false;
  }

  clear(): void {
    this.screen = "";
    this.clears += 1;
  }

  onData(handler: (text: string) => void): Subscription {
    this.data.add(handler);
    return { dispose: () => this.data.delete(handler) };
  }

  onBinary(handler: (text: string) => void): Subscription {
    this.binary.add(handler);
    return { dispose: () => this.binary.delete(handler) };
  }

  type(text: string): void {
    for (const h of this.data) h(text);
  }

  typeBinary(text: string): void {
    for (const h of this.binary) h(text);
  }

  fit(): boolean {
    return this.sized;
  }

  refresh(): void {}

  setFontSize(size: number): void {
    this.fontSize = size;
  }

  setKeyFilter(keep: (event: KeyboardEvent) => boolean): void {
    this.keyFilter = keep;
  }

  findNext(query: string, incremental = false): boolean {
    this.searches.push({ way: "next", query, incremental });
    return true;
  }

  findPrevious(query: string): boolean {
    this.searches.push({ way: "previous", query, incremental: false });
    return true;
  }

  findsCleared = 0;
  cursorHidden = false;

  clearFind(): void {
    this.findsCleared += 1;
  }

  hideCursor(): void {
    this.cursorHidden = true;
  }

  scrolledToBottom = 0;

  scrollToBottom(): void {
    this.scrolledToBottom += 1;
  }

  focus(): void {
    this.focused += 1;
  }

  dispose(): void {
    this.disposed = true;
  }
}
