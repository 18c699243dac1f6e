// One mounted terminal's link to its back-end session: polls the output by absolute byte offset,
// follows the session through restarts by its generation, sends typed input in order, and tells
// the pseudo-terminal its size only when it changed.
import type { CommandApi } from "../bridge/commands";
import type { TerminalReadReply } from "../store/types";
import type { Subscription, TerminalEngine } from "./engine";

export const POLL_MS = 100;

export const STATUS = {
  connecting: "Connecting…",
  noSession: "No interactive session. Start this service in Quorvane to type into it.",
  shellEnded: "Shell ended. Close this tab to start a new shell.",
  // Home's runner has no tab to close: the next command in the bar starts the new shell.
  homeShellEnded: "Shell ended. Collapse this terminal and run a command to start a new shell.",
  sessionEnded: "Session ended. Start this service for a new run.",
  unavailable: "Terminal connection unavailable",
} as const;

export type TerminalCommands = Pick<CommandApi, "terminalRead" | "terminalWrite" | "terminalResize" | "clearServiceLogs">;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export class TerminalController {
  private generation: number | null = null;
  private offset = 0;
  private alive = false;
  /** The screen shows an ended session: no cursor, no find mark. */
  private endShown = false;
  private lastSent: { generation: number; cols: number; rows: number } | null = null;
  private writes: Promise<unknown> = Promise.resolve();
  private timer: unknown = null;
  private disposed = false;
  private readonly inputs: Subscription[] = [];

  constructor(
    private readonly id: string,
    private readonly engine: TerminalEngine,
    private readonly commands: TerminalCommands,
    private readonly onStatus: (text: string) => void,
    private readonly timers: Timers = realTimers,
  ) {}

  start(): void {
    this.inputs.push(
      this.engine.onData((text) => this.send(Array.from(new TextEncoder().encode(text)))),
      this.engine.onBinary((text) => this.send(Array.from(text, (ch) => ch.charCodeAt(0) & 0xff))),
    );
    this.fit();
    void this.poll();
  }

  /** Fits the grid to the host, repaints, and sends the size when it is new for this session. */
  fit(): void {
    if (this.disposed || !this.engine.fit()) return;
    this.engine.refresh();
    const generation = this.generation;
    if (generation === null) return;
    const { cols, rows } = this.engine;
    const last = this.lastSent;
    if (last && last.generation === generation && last.cols === cols && last.rows === rows) return;
    const sent = { generation, cols, rows };
    this.lastSent = sent;
    this.commands.terminalResize(this.id, generation, cols, rows).catch(() => {
      if (this.lastSent === sent) this.lastSent = null;
    });
  }

  /** A new text scale: the font follows and the session hears the new size at once. */
  rescale(fontSize: number): void {
    if (this.disposed) return;
    this.engine.setFontSize(fontSize);
    this.engine.fit();
    this.engine.refresh();
    if (this.generation === null) return;
    this.commands.terminalResize(this.id, this.generation, this.engine.cols, this.engine.rows).catch(() => undefined);
  }

  /** Clears the retained output on the back end and the screen here, without waiting. */
  clear(): void {
    this.commands.clearServiceLogs(this.id).catch(() => undefined);
    this.engine.clear();
  }

  dispose(): void {
    this.disposed = true;
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    for (const s of this.inputs.splice(0)) s.dispose();
  }

  private send(bytes: number[]): void {
    const generation = this.generation;
    if (generation === null || !this.alive || bytes.length === 0) return;
    // Serial, so bytes reach the session in typing order; a failed write does not stop the rest.
    this.writes = this.writes.then(() => this.commands.terminalWrite(this.id, generation, bytes)).catch(() => undefined);
  }

  private schedule(): void {
    if (this.disposed) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      void this.poll();
    }, POLL_MS);
  }

  private async poll(): Promise<void> {
    let reply: TerminalReadReply | null;
    try {
      reply = await this.commands.terminalRead(this.id, this.offset);
    } catch {
      if (this.disposed) return;
      this.onStatus(STATUS.unavailable);
      this.schedule();
      return;
    }
    if (this.disposed) return;
    if (reply === null) {
      this.onStatus(STATUS.noSession);
      this.schedule();
      return;
    }

    this.alive = reply.alive;
    this.onStatus(reply.alive ? "" : this.id.startsWith("runner:") ? STATUS.shellEnded : STATUS.sessionEnded);

    if (reply.generation !== this.generation) {
      this.generation = reply.generation;
      this.offset = 0;
      this.resetScreen();
      this.fit();
      // The bytes were cut at the old run's offset: unless they start the new run, read it from its start.
      if (reply.start !== 0 && !reply.reset) {
        void this.poll();
        return;
      }
    } else if (reply.reset && this.offset !== 0) {
      this.resetScreen();
    }
    this.offset = reply.end;

    if (reply.bytes.length > 0) {
      await this.engine.write(Uint8Array.from(reply.bytes));
      if (this.disposed) return;
      this.fit();
    }
    // After the run's last bytes, which may show the cursor again.
    if (!reply.alive && !this.endShown) {
      this.endShown = true;
      this.engine.clearFind();
      this.engine.hideCursor();
    }
    this.schedule();
  }

  private resetScreen(): void {
    this.engine.reset();
    this.endShown = false;
  }
}
