// Only the test build ("e2e" mode) reaches this: it lets WebDriver scripts drive the store's
// actions before the views exist. The normal build drops the call and this module with it.
import type { App } from "../app";
import { measureStatusEvents } from "./statusBench";

export function exposeForTests(win: Window, app: App): void {
  Object.defineProperty(win, "__QUORVANE_TEST__", {
    value: Object.freeze({
      store: app.store,
      queue: app.queue,
      commands: app.commands,
      reloadSavedConfig: app.reloadSavedConfig,
      // Benchmark: a "service-status" event to the store's update, 200 services, median of 1000.
      measureStatusEvents: () => measureStatusEvents(win),
    }),
  });
}
