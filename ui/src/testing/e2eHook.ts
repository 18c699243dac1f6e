// Only the test build ("e2e" mode) reaches this: it lets WebDriver scripts drive the store's
// actions before the views exist. The normal build drops the call and this module with it.
import type { App } from "../app";
import type { EngineFactory } from "../terminal/TerminalView";
import { measureLiveStatusEvents, measureStatusEvents } from "./statusBench";
import { countingEngines, newProbe } from "./terminalProbe";

/** Exposes the page to WebDriver; answers the terminal widgets the test build's views create. */
export function exposeForTests(win: Window, app: App, engines: EngineFactory): EngineFactory {
  const probe = newProbe();
  Object.defineProperty(win, "__QUORVANE_TEST__", {
    value: Object.freeze({
      store: app.store,
      queue: app.queue,
      commands: app.commands,
      reloadSavedConfig: app.reloadSavedConfig,
      // Tokens the state colours could not read; empty when every view drew in both flavours.
      contrastWarnings: () => [...app.contrast.warnings],
      // Benchmark: a "service-status" event to the store's update, 200 services, median of 1000
      // samples of `batch` events each (the page's clock ticks in whole milliseconds).
      measureStatusEvents: (batch = 1) => measureStatusEvents(win, 200, 1000, batch),
      // The same through the live window: its configuration grows to 200 services first.
      measureLiveStatusEvents: (batch = 1) => measureLiveStatusEvents(win, app, 200, 1000, batch),
      // Benchmark: bytes of service output parsed by the terminal widgets, and when.
      terminalProbe: () => ({ ...probe }),
      resetTerminalProbe: () => Object.assign(probe, newProbe()),
    }),
  });
  return countingEngines(engines, probe, () => win.performance.now());
}
