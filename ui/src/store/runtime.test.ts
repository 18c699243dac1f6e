import { describe, expect, it } from "vitest";
import { config, harness, loaded, project, service, settle } from "../testing/harness";
import { crashSummary, statusDetail, worstStatus } from "./runtime";
import type { ServiceStatus } from "./types";

function view(id: string, extra: Partial<ServiceStatus> = {}): ServiceStatus {
  return {
    service_id: id,
    generation: 1,
    revision: 1,
    process_status: "running",
    status: "running",
    exit_code: null,
    failure: null,
    conflict: null,
    recovery: null,
    ...extra,
  };
}

async function page() {
  const actions = [{ id: "a1", name: "seed", command: "x", path: "", icon: "seed", confirm: false, group_id: "default" }];
  const h = harness(config([project("p1", "P", { actions })], [service("s1", "p1"), service("s2", "p1")]));
  h.shell.handle("get_statuses", () => ({ s1: view("s1", { revision: 3 }) }));
  h.shell.handle("get_ports", () => ({ s1: [{ host: "127.0.0.1", port: 3000 }] }));
  h.shell.handle("get_metrics", () => ({ s1: { cpu: 1.5, mem_bytes: 1024 } }));
  await loaded(h);
  return h;
}

describe("runtime events", () => {
  it("take a view only with a higher revision; another generation clears the error slot", async () => {
    const h = await page();
    const s0 = h.app.store.getState();
    h.app.store.setState({ serviceErrors: { s1: { generation: 1, message: "stop failed" } } });
    h.shell.emit("service-status", view("s1", { revision: 3, status: "crashed" }));
    expect(h.app.store.getState().statuses.s1.state).toBe("running");
    h.shell.emit("service-status", view("s1", { revision: 4, generation: 1, status: "starting" }));
    expect(h.app.store.getState().serviceErrors.s1).toEqual({ generation: 1, message: "stop failed" });
    h.shell.emit("service-status", view("s1", { revision: 5, generation: 2, status: "starting", process_status: "adopted" }));
    const s = h.app.store.getState();
    expect(s.serviceErrors.s1).toBeUndefined();
    expect(s.statuses.s1).toEqual({ state: "starting", ownership: "adopted" });
    expect(s0.statuses).not.toBe(s.statuses);
  });

  it("empty the ports and metrics of a service that went idle", async () => {
    const h = await page();
    h.shell.emit("service-status", view("s1", { revision: 9, status: "idle" }));
    const s = h.app.store.getState();
    expect(s.ports.s1).toEqual([]);
    expect(s.metrics.s1).toBeUndefined();
    expect(s.statuses.s1).toEqual({ state: "stopped", everStarted: false });
  });

  it("drop events of services that are not configured; a null metric removes the entry", async () => {
    const h = await page();
    h.shell.emit("service-status", view("ghost", { revision: 99 }));
    h.shell.emit("service-ports", { ports: { ghost: [{ host: "0.0.0.0", port: 1 }], s2: [{ host: "127.0.0.1", port: 5000 }] } });
    h.shell.emit("service-metrics", { metrics: { s1: null, s2: { cpu: 0.2, mem_bytes: 5 } } });
    const s = h.app.store.getState();
    expect(s.runtimeViews.ghost).toBeUndefined();
    expect(Object.keys(s.ports).sort()).toEqual(["s1", "s2"]);
    expect(s.metrics).toEqual({ s2: { cpu: 0.2, mem_bytes: 5 } });
  });

  it("keep the last 2000 log lines with rising sequence numbers, and drop lines of unknown ids", async () => {
    const h = await page();
    const lines = Array.from({ length: 2500 }, (_, i) => ({ stream: "stdout" as const, text: `line ${i}`, spans: [], ts: i }));
    h.shell.emit("service-log", { service_id: "s1", lines });
    const kept = h.app.store.getState().logs.s1;
    expect(kept).toHaveLength(2000);
    expect(kept[0].text).toBe("line 500");
    expect(kept.every((l, i) => i === 0 || l.seq === kept[i - 1].seq + 1)).toBe(true);

    h.app.store.getState().deleteProject("p1");
    h.shell.emit("service-log", { service_id: "a1", lines: lines.slice(0, 1) });
    expect(h.app.store.getState().logs.a1).toBeUndefined();
  });
});

describe("service operations", () => {
  it("send no recovery while a save conflict blocks saving, and tell the back end once", async () => {
    const h = await page();
    h.shell.handle("recovery_save_failed", () => null).handle("recover_service", () => null);
    h.file.failures.push("config-external-change");
    h.app.store.getState().updateProject("p1", { name: "Q" });
    await settle();
    await h.app.store.getState().startService("s2");
    expect(h.shell.callsOf("recover_service")).toHaveLength(0);
    expect(h.shell.callsOf("recovery_save_failed")).toEqual([{ serviceId: "s2", generation: 0, action: "retry" }]);
    const s = h.app.store.getState();
    expect(s.serviceErrors.s2).toEqual({ generation: 0, message: "config-save" });
    expect(s.servicePending.s2).toBe(false);
  });

  it("start a recovery with the held generation and conflict, once at a time", async () => {
    const h = await page();
    h.shell.emit("service-status", view("s1", {
      revision: 7,
      generation: 3,
      status: "crashed",
      conflict: { port: 3000, holders: [{ kind: "native" }], issue_revision: 11 },
    }));
    const call = h.shell.defer("recover_service");
    const first = h.app.store.getState().recoverService("s1", "adopt");
    await call.called;
    await h.app.store.getState().recoverService("s1", "adopt");
    call.resolve(null);
    await first;
    expect(h.shell.callsOf("recover_service")).toEqual([
      { serviceId: "s1", generation: 3, issueRevision: 11, action: "adopt" },
    ]);
  });

  it("drop a restart's late failure once the project was stopped meanwhile", async () => {
    const h = await page();
    const restart = h.shell.defer("restart_service");
    const restarting = h.app.store.getState().restartService("s1");
    await restart.called;
    await h.app.store.getState().stopProject("p1");
    restart.reject("application is quitting");
    await restarting;
    expect(h.app.store.getState().serviceErrors.s1).toBeUndefined();
    expect(h.shell.callsOf("stop_project")).toEqual([{ projectId: "p1", serviceIds: ["s1", "s2"] }]);
  });

  it("put a failed project start into the project's slot and clear the pending flag", async () => {
    const h = await page();
    h.shell.reject("start_project", "Update finalization is in progress.");
    await h.app.store.getState().startProject("p1");
    const s = h.app.store.getState();
    expect(s.projectErrors.p1).toBe("Update finalization is in progress.");
    expect(s.projectPending.p1).toBe(false);
    expect(h.shell.callsOf("start_project")[0].services).toEqual(s.services);
  });

  it("dismiss a crash into idle and remember which crash was acknowledged", async () => {
    const h = await page();
    h.shell.emit("service-status", view("s1", { revision: 8, generation: 2, status: "crashed", exit_code: 1 }));
    h.shell.handle("dismiss_service_crash", (args) => view("s1", { revision: 9, generation: 3, status: "idle", service_id: String(args.serviceId) }));
    await h.app.store.getState().dismissServiceCrash("s1");
    expect(h.shell.callsOf("dismiss_service_crash")).toEqual([{ serviceId: "s1", generation: 2, revision: 8 }]);
    const s = h.app.store.getState();
    expect(s.crashAcknowledgement).toEqual({ serviceId: "s1", generation: 3 });
    expect(s.statuses.s1).toEqual({ state: "stopped", everStarted: false });
  });
});

describe("view helpers", () => {
  it("summarise a crash in one line", () => {
    const long = `spawn failed:\n\t${"x".repeat(200)}\n   ${"y".repeat(200)}`;
    const spawn = crashSummary({ conflict: null, failure: { kind: "spawn", message: long } });
    expect(spawn).toHaveLength(160);
    expect(spawn).not.toMatch(/\s{2}|\n/);
    const holders = (kind: "native" | "docker-infra") => [{ kind: "native" as const }, { kind }];
    expect(crashSummary({ conflict: { port: 5432, holders: holders("docker-infra"), issue_revision: 1 }, failure: null })).toBe(
      "Port 5432 is held by Docker",
    );
    expect(crashSummary({ conflict: { port: 3000, holders: holders("native"), issue_revision: 1 }, failure: null })).toBe(
      "Port 3000 is already in use",
    );
    expect(crashSummary({ conflict: null, failure: { kind: "signal", message: "" } })).toBe("Process terminated by a signal");
    expect(crashSummary({ conflict: null, failure: { kind: "exit", message: "exit 1" } })).toBe("Service stopped unexpectedly");
  });

  it("rank the worst status and describe details", () => {
    const a = service("a", "p");
    const b = service("b", "p");
    expect(worstStatus([a, b], { a: { state: "starting" }, b: { state: "crashed", exitCode: 3 } })?.service).toBe(b);
    expect(worstStatus([a, b], {})?.service).toBe(a);
    expect(worstStatus([], {})).toBeNull();
    expect(statusDetail({ state: "stopped", everStarted: false })).toBe("never started");
    expect(statusDetail({ state: "crashed", exitCode: 3 })).toBe("exit 3");
    expect(statusDetail({ state: "crashed", exitCode: null })).toBeNull();
  });
});
