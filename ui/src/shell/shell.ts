// The page's one door to the desktop program: program commands and plug-in calls go out through
// `invoke`, back-end events come in through `listen`. Everything else in the front end is built
// from a `Shell` handed in, so tests pass a fake one.

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

export interface Shell {
  /** True when the page runs inside the desktop program's window. */
  readonly inShell: boolean;
  /** The platform the desktop program declares ("linux"), or null outside it. */
  readonly platform: string | null;
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

/** Table of page-side listeners, fed by whatever delivers the shell's events. */
export class ListenerTable {
  private next = 1;
  private readonly byEvent = new Map<string, Map<number, EventHandler>>();

  add(event: string, handler: EventHandler): number {
    const id = this.next++;
    let handlers = this.byEvent.get(event);
    if (!handlers) {
      handlers = new Map();
      this.byEvent.set(event, handlers);
    }
    handlers.set(id, handler);
    return id;
  }

  remove(event: string, id: number): void {
    const handlers = this.byEvent.get(event);
    if (!handlers) return;
    handlers.delete(id);
    if (handlers.size === 0) this.byEvent.delete(event);
  }

  /** Calls every handler of the event in registration order; one that throws does not stop the rest. */
  dispatch(event: string, payload: unknown): void {
    const handlers = this.byEvent.get(event);
    if (!handlers) return;
    for (const handler of [...handlers.values()]) {
      try {
        handler(payload);
      } catch (error) {
        reportLater(error);
      }
    }
  }
}

// A throwing handler must still reach the window's error listeners, not the shell's evaluate call.
function reportLater(error: unknown): void {
  setTimeout(() => {
    throw error;
  }, 0);
}

/** Registers locally, tells the shell, and resolves to the unlisten function once the shell agreed. */
export async function listenThrough(
  table: ListenerTable,
  invoke: Shell["invoke"],
  event: string,
  handler: EventHandler,
): Promise<Unlisten> {
  const local = table.add(event, handler);
  let registration: unknown;
  try {
    registration = await invoke("plugin:event|listen", { event });
  } catch (error) {
    table.remove(event, local);
    throw error;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    table.remove(event, local);
    invoke("plugin:event|unlisten", { event, id: registration }).catch((error) =>
      console.warn("unlisten:", error),
    );
  };
}

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

interface QuorvaneWindow {
  __QUORVANE__?: { key: string; platform: string };
  __QUORVANE_EMIT__?: (name: string, payload: unknown) => void;
  webkit?: {
    messageHandlers?: {
      quorvane?: { postMessage(message: unknown): Promise<unknown> };
    };
  };
}

function parseEnvelope(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const OUTSIDE = "Quorvane's window is not available: this page runs outside the desktop program.";

/** The shell of the desktop program's WebKit view, or an inert one when the page runs elsewhere. */
export function createWebKitShell(win: Window): Shell {
  const page = win as unknown as QuorvaneWindow;
  const identity = page.__QUORVANE__;
  const handler = page.webkit?.messageHandlers?.quorvane;
  const table = new ListenerTable();

  if (!identity || !handler) {
    const invoke = <T>(): Promise<T> => Promise.reject(OUTSIDE);
    return {
      inShell: false,
      platform: null,
      invoke,
      listen: () => Promise.reject(OUTSIDE),
    };
  }

  page.__QUORVANE_EMIT__ = (name, payload) => table.dispatch(name, payload);

  const invoke = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    let reply: unknown;
    try {
      // As text: one string crosses into the page at once, where a value with a long array (a
      // terminal's bytes) is rebuilt element by element; a refused call still answers as a value.
      reply = await handler.postMessage({ key: identity.key, cmd, args, reply: "text" });
    } catch (error) {
      // The view's own failure: pass its text on, as every rejection is a value, not an Error.
      throw error instanceof Error ? error.message : error;
    }
    const envelope = (typeof reply === "string" ? parseEnvelope(reply) : reply) as Envelope | null;
    if (!envelope || typeof envelope !== "object" || typeof envelope.ok !== "boolean") {
      throw "The desktop program sent a reply the page cannot read.";
    }
    if (!envelope.ok) throw envelope.error;
    return envelope.value as T;
  };

  return {
    inShell: true,
    platform: identity.platform,
    invoke,
    listen: (event, fn) => listenThrough(table, invoke, event, fn),
  };
}
