// Time from a "service-status" event reaching the page to the store holding the new view, with a
// configuration of many services. Runs on a page-local shell, so the live window's state is untouched.
// A page whose clock ticks in whole milliseconds (WebKit's) times each sample as a batch of events
// and counts the batch's mean per event.
import { createApp } from "../app";
import { startEventSubscriptions } from "../bridge/events";
import type { ServiceStatus } from "../store/types";
import { FakeShell } from "./fakeShell";
import { config, FakeConfigFile, project, quietBackEnd, service, settle } from "./harness";

export interface StatusBenchResult {
  services: number;
  samples: number;
  /** Events timed together per sample. */
  batch: number;
  medianMs: number;
  p95Ms: number;
  /** Total time over the samples; engines that coarsen the clock still give a usable mean. */
  meanMs: number;
}

export async function measureStatusEvents(
  win: Window,
  services = 200,
  samples = 1000,
  batch = 1,
): Promise<StatusBenchResult> {
  const shell = new FakeShell();
  quietBackEnd(shell);
  const projects = Array.from({ length: 20 }, (_, i) => project(`p${i}`));
  const list = Array.from({ length: services }, (_, i) => service(`s${i}`, `p${i % 20}`));
  new FakeConfigFile(shell, config(projects, list));
  const app = createApp(shell, win);
  const stop = startEventSubscriptions(app);
  while (!app.store.getState().loaded) await settle();

  const times: number[] = [];
  let updates = 0;
  let target = "";
  const unsubscribe = app.store.subscribe((s, before) => {
    if (s.runtimeViews[target] !== before.runtimeViews[target]) updates += 1;
  });
  const begun = performance.now();
  let revision = 0;
  for (let i = 0; i < samples; i++) {
    const started = performance.now();
    for (let j = 0; j < batch; j++) {
      revision += 1;
      target = `s${revision % services}`;
      const view: ServiceStatus = {
        service_id: target,
        generation: 1,
        revision,
        process_status: "running",
        status: revision % 2 === 0 ? "running" : "starting",
        exit_code: null,
        failure: null,
        conflict: null,
        recovery: null,
      };
      shell.emit("service-status", view);
    }
    times.push((performance.now() - started) / batch);
  }
  const total = performance.now() - begun;
  unsubscribe();
  stop();
  times.sort((a, b) => a - b);
  if (updates !== samples * batch) throw new Error(`${updates} store updates for ${samples * batch} events`);
  return {
    services,
    samples: times.length,
    batch,
    medianMs: times[Math.floor(times.length / 2)],
    p95Ms: times[Math.floor(times.length * 0.95)],
    meanMs: total / (samples * batch),
  };
}
