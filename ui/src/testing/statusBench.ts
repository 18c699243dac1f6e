// Time from a "service-status" event reaching the page to the store holding the new view, with a
// configuration of many services. Two ways in: a page-local app on a fake shell (the live window's
// state is untouched), and the live window itself, through the entry the desktop shell calls.
// A page whose clock ticks in whole milliseconds (WebKit's) times each sample as a batch of events
// and counts the batch's mean per event.
import { createApp, type App } from "../app";
import { startEventSubscriptions } from "../bridge/events";
import type { AppStore } from "../store/state";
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
  /** Service cards on screen while the live window was measured. */
  cards?: number;
}

function timeEvents(
  store: AppStore,
  emit: (view: ServiceStatus) => void,
  ids: readonly string[],
  samples: number,
  batch: number,
): StatusBenchResult {
  const times: number[] = [];
  let updates = 0;
  let target = "";
  const unsubscribe = store.subscribe((s, before) => {
    if (s.runtimeViews[target] !== before.runtimeViews[target]) updates += 1;
  });
  // Above whatever the live window already holds for these services.
  let revision = Math.max(0, ...ids.map((id) => store.getState().runtimeViews[id]?.revision ?? 0));
  const begun = performance.now();
  for (let i = 0; i < samples; i++) {
    const started = performance.now();
    for (let j = 0; j < batch; j++) {
      revision += 1;
      target = ids[revision % ids.length];
      emit({
        service_id: target,
        generation: 1,
        revision,
        process_status: "running",
        status: revision % 2 === 0 ? "running" : "starting",
        exit_code: null,
        failure: null,
        conflict: null,
        recovery: null,
      });
    }
    times.push((performance.now() - started) / batch);
  }
  const total = performance.now() - begun;
  unsubscribe();
  times.sort((a, b) => a - b);
  if (updates !== samples * batch) throw new Error(`${updates} store updates for ${samples * batch} events`);
  return {
    services: ids.length,
    samples: times.length,
    batch,
    medianMs: times[Math.floor(times.length / 2)],
    p95Ms: times[Math.floor(times.length * 0.95)],
    meanMs: total / (samples * batch),
  };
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
  try {
    const ids = list.map((s) => s.id);
    return timeEvents(app.store, (view) => shell.emit("service-status", view), ids, samples, batch);
  } finally {
    stop();
  }
}

/**
 * The same figure in the live window: services are added to its configuration (and saved) until
 * it holds `services`, their project is opened so that every service's card listens to the store,
 * and the events go in through the desktop shell's own entry.
 */
export async function measureLiveStatusEvents(
  win: Window & { __QUORVANE_EMIT__?: (name: string, payload: unknown) => void },
  app: App,
  services = 200,
  samples = 1000,
  batch = 1,
): Promise<StatusBenchResult> {
  const emit = win.__QUORVANE_EMIT__;
  if (!emit) throw new Error("no desktop shell in this page");
  const act = () => app.store.getState();
  for (let waited = 0; !act().loaded; waited += 20) {
    if (waited > 20_000) throw new Error("the window's configuration did not load");
    await new Promise((resolve) => win.setTimeout(resolve, 20));
  }
  const projectId = act().projects[0]?.id ?? act().addProject({ name: "Bench" });
  for (let i = act().services.length; i < services; i++) {
    act().addService({ project_id: projectId, name: `s${i}`, path: "/tmp", command: "true" });
  }
  await app.queue.flush(true);
  act().openProject(projectId);
  // Let the opened project draw before the first event.
  await new Promise((resolve) => win.requestAnimationFrame(() => win.setTimeout(resolve, 0)));
  const ids = act().services.map((s) => s.id);
  if (ids.length < services) throw new Error(`${ids.length} services configured`);
  const cards = win.document.querySelectorAll("[data-card]").length;
  return { ...timeEvents(app.store, (view) => emit("service-status", view), ids, samples, batch), cards };
}
