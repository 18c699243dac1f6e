// The hooks the root view hands to the update finisher: the guard, the save queue's flush, the
// finish call, the window lock and the failure path.
import type { App } from "../app";
import type { FinisherDeps } from "./finisher";
import { FINISHING } from "../store/updates";
import { restartGuard, type GuardOptions } from "./restart";

export function guardOf(app: Pick<App, "store" | "queue">, doc: Document, options: GuardOptions = {}) {
  return restartGuard(app.store.getState(), app.queue, doc, options);
}

/** `frame` is the root's frame element, made inert while a restart is being finished. */
export function finisherDeps(app: App, doc: Document, frame: () => HTMLElement | null): FinisherDeps {
  const { store, queue, commands } = app;
  const mark = (on: boolean) => {
    const el = frame();
    if (!el) return;
    // Set at once, not on the next render, so no edit can start between the flush and the finish.
    el.toggleAttribute("inert", on);
    if (on) el.setAttribute("data-update-finalizing", "true");
    else el.removeAttribute("data-update-finalizing");
  };
  return {
    guard: () => guardOf(app, doc),
    flush: (retry) => queue.flush(retry),
    async finish(request) {
      await commands.finishUpdate(request);
      let status;
      try {
        status = await commands.updateState();
      } catch {
        // The "update-state" event carries the same status.
        return;
      }
      store.getState().applyUpdateState(status);
    },
    lock(on) {
      if (!on && FINISHING.has(store.getState().update.kind)) return;
      store.setState({ updateFinishing: on });
      mark(on);
    },
    failed() {
      store.setState({ updateCommandError: true });
      void store.getState().hydrateUpdater();
    },
  };
}
