// A shell for tests: answers from handlers the test sets, records every call in order, and emits
// events on demand. Unknown commands reject as the real dispatcher does.
import { ListenerTable, listenThrough, type Shell, type Unlisten } from "../shell/shell";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Reply = (args: Record<string, unknown>) => unknown;

export interface Deferred {
  /** Resolves with the call's arguments once the call has been made. */
  readonly called: Promise<Record<string, unknown>>;
  resolve(value?: unknown): void;
  reject(value: unknown): void;
  /** Answers now as the command's handler would, from the state it holds at this moment. */
  pass(): void;
}

export class FakeShell implements Shell {
  inShell = false;
  platform: string | null = null;
  readonly calls: Call[] = [];
  private readonly handlers = new Map<string, Reply>();
  private readonly deferred = new Map<string, Array<{ control: Deferred; take(args: Record<string, unknown>): Promise<unknown> }>>();
  private readonly table = new ListenerTable();
  private nextRegistration = 1;

  constructor() {
    this.handle("plugin:event|listen", () => this.nextRegistration++);
    this.handle("plugin:event|unlisten", () => null);
    this.handle("diagnostics_frontend_event", () => null);
  }

  handle(cmd: string, fn: Reply): this {
    this.handlers.set(cmd, fn);
    return this;
  }

  /** Every later call of `cmd` rejects with this value. */
  reject(cmd: string, value: unknown): this {
    this.handlers.set(cmd, () => Promise.reject(value));
    return this;
  }

  /** The next call of `cmd` waits until the test settles it. */
  defer(cmd: string): Deferred {
    let resolveCalled!: (args: Record<string, unknown>) => void;
    const called = new Promise<Record<string, unknown>>((r) => (resolveCalled = r));
    let settle!: { resolve(v: unknown): void; reject(v: unknown): void };
    const result = new Promise<unknown>((resolve, reject) => (settle = { resolve, reject }));
    let callArgs: Record<string, unknown> = {};
    const control: Deferred = {
      called,
      resolve: (value) => settle.resolve(value ?? null),
      reject: (value) => settle.reject(value),
      pass: () => {
        const fn = this.handlers.get(cmd);
        if (!fn) return settle.reject(`Command ${cmd} not found`);
        try {
          settle.resolve(fn(callArgs));
        } catch (error) {
          settle.reject(error);
        }
      },
    };
    const entry = {
      control,
      take: (args: Record<string, unknown>) => {
        callArgs = args;
        resolveCalled(args);
        return result;
      },
    };
    const queue = this.deferred.get(cmd) ?? [];
    queue.push(entry);
    this.deferred.set(cmd, queue);
    return control;
  }

  emit(name: string, payload: unknown): void {
    this.table.dispatch(name, payload);
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const queue = this.deferred.get(cmd);
    if (queue && queue.length > 0) return queue.shift()!.take(args) as Promise<T>;
    const fn = this.handlers.get(cmd);
    if (!fn) return Promise.reject(`Command ${cmd} not found`);
    return Promise.resolve().then(() => fn(args)) as Promise<T>;
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
    return listenThrough(this.table, (cmd, args) => this.invoke(cmd, args), event, handler);
  }

  callsOf(cmd: string): Array<Record<string, unknown>> {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** The diagnostics events the page sent, parsed. */
  diagnosticsEvents(): Array<{ event: string; facts?: unknown }> {
    return this.callsOf("diagnostics_frontend_event").map((a) => JSON.parse(String(a.input)));
  }
}
