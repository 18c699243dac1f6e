import { afterEach, describe, expect, it, vi } from "vitest";
import { config, harness, loaded, project, service, settle } from "../testing/harness";
import { actionGroupOf, effectiveActionGroups, READINESS_PROBLEM, readinessProblem } from "./definitions";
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

afterEach(() => vi.useRealTimers());

describe("the first load", () => {
  it("keeps what events delivered during the reads over what the reads returned", async () => {
    const h = harness(config([project("p1")], [service("s1", "p1"), service("s2", "p1")], { last_project_id: "p1" }));
    const ports = h.shell.defer("get_ports");
    h.shell.handle("get_statuses", () => ({
      s1: view("s1", { revision: 3 }),
      s2: view("s2", { revision: 9 }),
      gone: view("gone"),
    }));
    await ports.called;
    h.shell.emit("service-ports", { ports: { s1: [{ host: "127.0.0.1", port: 3000 }] } });
    h.shell.emit("service-status", view("s1", { revision: 5, status: "crashed", exit_code: 2 }));
    h.shell.emit("service-status", view("s2", { revision: 4, status: "stopped" }));
    ports.resolve({ s1: [{ host: "127.0.0.1", port: 9999 }], s2: [{ host: "127.0.0.1", port: 4000 }] });
    await loaded(h);

    const s = h.app.store.getState();
    expect(s.ports).toEqual({ s1: [{ host: "127.0.0.1", port: 3000 }], s2: [{ host: "127.0.0.1", port: 4000 }] });
    expect(s.runtimeViews.s1.revision).toBe(5);
    expect(s.runtimeViews.s2.revision).toBe(9);
    expect(s.statuses).toEqual({
      s1: { state: "crashed", exitCode: 2 },
      s2: { state: "running", ownership: "spawned" },
    });
    expect(s.currentProjectId).toBe("p1");
  });

  it("turns surviving runner sessions into tabs and numbers new runners after them", async () => {
    const h = harness(config([project("p1")]));
    h.shell.handle("runner_sessions", () => [
      { id: "runner:7", project_id: "p1", n: 2, cwd: "/srv" },
      { id: "runner:2", project_id: null, n: 1, cwd: "~" },
      { id: "runner:3", project_id: "deleted", n: 1, cwd: "~" },
    ]);
    h.shell.handle("start_runner", () => null);
    await loaded(h);
    const s = h.app.store.getState();
    expect(s.openTabs).toEqual({ p1: ["runner:7"], "home:tabs": ["runner:2"] });
    expect(Object.keys(s.runners).sort()).toEqual(["runner:2", "runner:7"]);
    expect(s.newRunnerTab({ at: "project", id: "p1" })).toBe("runner:8");
  });

  it("stops on an unreadable configuration with its text, and never counts as loaded", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const h = harness();
    h.shell.reject("load_config_snapshot", "Configuration owner unavailable.");
    await settle(200);
    const s = h.app.store.getState();
    expect(s.loaded).toBe(false);
    expect(s.initError).toBe("Configuration owner unavailable.");
    expect(console.error).toHaveBeenCalledWith("failed to load config:", "Configuration owner unavailable.");
  });

  it("reads the logs only of services that have none yet, numbering them", async () => {
    const h = harness(config([project("p1")], [service("s1", "p1")]));
    h.shell.handle("get_service_logs", () => [{ stream: "stdout", text: "ready", spans: [], ts: 1 }]);
    await loaded(h);
    expect(h.app.store.getState().logs.s1).toEqual([{ stream: "stdout", text: "ready", spans: [], ts: 1, seq: 0 }]);
  });

  it.each([
    ["opens the capture service's log tab", "harbor-api-log", [], "capture-harbor-api"],
    ["runs the capture action", "ledger-action", [{ id: "a1", name: "Run sample import" }], "a1"],
    ["does nothing without the capture action", "ledger-action", [{ id: "a1", name: "Other" }], undefined],
  ])("%s after 700 ms", async (_, surface, actions, tab) => {
    vi.useFakeTimers();
    const ledger = project("capture-ledger", "Ledger", {
      actions: actions.map((a) => ({ ...a, command: "x", path: "", icon: "term", confirm: false, group_id: "default" })),
    });
    const h = harness(config([ledger], [service("capture-harbor-api", "capture-ledger")]));
    h.shell.handle("site_capture_surface", () => surface).handle("run_action", () => null);
    await loaded(h);
    await settle();
    vi.advanceTimersByTime(699);
    expect(h.app.store.getState().activeTab["capture-ledger"]).toBeUndefined();
    vi.advanceTimersByTime(1);
    expect(h.app.store.getState().activeTab["capture-ledger"]).toBe(tab);
    expect(h.shell.callsOf("run_action")).toHaveLength(tab === "a1" ? 1 : 0);
  });
});

describe("definition edits", () => {
  it("keep the default action group first and never delete it", async () => {
    const h = harness(config([project("p1", "P", { action_groups: [] })]));
    await loaded(h);
    const act = h.app.store.getState();
    expect(effectiveActionGroups(act.projects[0])).toEqual([{ id: "default", name: "Actions" }]);
    const build = act.addActionGroup("p1", "Build");
    await h.app.queue.flush(true);
    expect(h.file.config.projects[0].action_groups).toEqual([
      { id: "default", name: "Actions" },
      { id: build, name: "Build" },
    ]);

    const saves = h.file.saves.length;
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    act.deleteActionGroup("p1", "default");
    await h.app.queue.flush(true);
    expect(h.file.saves).toHaveLength(saves);
    expect(console.warn).toHaveBeenCalledWith("deleteActionGroup: the default group cannot be deleted");
  });

  it("list an action of a removed group in the default group, and prune the removed group's collapse key", async () => {
    const groups = [
      { id: "default", name: "Actions" },
      { id: "g1", name: "Old" },
      { id: "g2", name: "Kept" },
    ];
    const actions = [
      { id: "a1", name: "seed", command: "x", path: "", icon: "seed", confirm: false, group_id: "g9" },
      { id: "a2", name: "db", command: "x", path: "", icon: "db", confirm: false, group_id: "g2" },
    ];
    const h = harness(config([project("p1", "P", { action_groups: groups, actions, collapsed: ["group:g1", "group:g2"] })]));
    await loaded(h);
    expect(actionGroupOf(actions[0], groups)).toBe("default");
    h.app.store.getState().pruneEmptyActionGroups("p1");
    const p = h.app.store.getState().projects[0];
    expect(p.action_groups.map((g) => g.id)).toEqual(["default", "g2"]);
    expect(p.collapsed).toEqual(["group:g2"]);
  });

  it("refuse an invalid readiness URL through the error dialog, and leave a running service alone", async () => {
    const h = harness(config([project("p1")], [service("s1", "p1")]));
    h.shell.handle("get_statuses", () => ({ s1: view("s1") }));
    await loaded(h);
    const act = h.app.store.getState();
    act.addService({ project_id: "p1", name: "api", path: "/a", command: "x", readiness: { mode: "http", url: "http://localhost/health" } });
    expect(h.app.store.getState().appError).toBe(READINESS_PROBLEM);
    expect(h.app.store.getState().services).toHaveLength(1);
    expect(act.updateService({ ...service("s1", "p1"), name: "renamed" })).toBe(false);
    expect(h.app.store.getState().services[0].name).toBe("s1");
  });

  it("delete a service with everything held for it", async () => {
    const h = harness(config([project("p1")], [service("s1", "p1"), service("s2", "p1")]));
    h.shell.handle("get_statuses", () => ({ s1: view("s1"), s2: view("s2") }));
    await loaded(h);
    const act = h.app.store.getState();
    act.openLogTab("s2");
    act.openLogTab("s1");
    act.deleteService("s1");
    const s = h.app.store.getState();
    expect(s.services.map((x) => x.id)).toEqual(["s2"]);
    expect(Object.keys(s.runtimeViews)).toEqual(["s2"]);
    expect(s.openTabs.p1).toEqual(["s2"]);
    expect(s.activeTab.p1).toBe("overview");
    expect(h.shell.callsOf("stop_service")).toEqual([{ serviceId: "s1" }]);
    expect(h.shell.callsOf("remove_service_state")).toEqual([{ serviceId: "s1" }]);
  });

  it("delete the current project with its runners, history and every runtime entry of its services", async () => {
    const h = harness(config([project("p1"), project("p2")], [service("s1", "p1"), service("s2", "p2")], { last_project_id: "p1" }));
    h.shell.handle("get_statuses", () => ({ s1: view("s1", { recovery: { action: "retry", phase: "pending" } }), s2: view("s2") }));
    h.shell.handle("get_cpu_history", () => ({ p1: [1, 2], p2: [3] }));
    h.shell.handle("start_runner", () => null);
    await loaded(h);
    const act = h.app.store.getState();
    const runner = act.newRunnerTab();
    h.app.store.setState((s) => ({ servicePending: { ...s.servicePending, s1: true }, serviceErrors: { s1: { generation: 1, message: "x" } } }));
    act.deleteProject("p1");
    await h.app.queue.flush(true);
    await settle();
    const s = h.app.store.getState();
    expect(s.currentProjectId).toBeNull();
    expect(s.projects.map((p) => p.id)).toEqual(["p2"]);
    expect(s.runners[runner]).toBeUndefined();
    expect(s.cpuHistory).toEqual({ p2: [3] });
    expect(Object.keys(s.runtimeViews)).toEqual(["s2"]);
    expect(s.servicePending).toEqual({});
    expect(s.serviceErrors).toEqual({});
    expect(h.shell.callsOf("stop_project")).toEqual([{ projectId: "p1", serviceIds: ["s1"] }]);
    expect(h.shell.callsOf("stop_runner")).toEqual([{ id: runner }]);
    expect(h.file.config.projects.map((p) => p.id)).toEqual(["p2"]);
    expect(h.file.config.last_project_id).toBeNull();
  });

  it("put a failed reveal into the error dialog", async () => {
    const h = harness();
    await loaded(h);
    h.shell.reject("show_in_finder", "There is nothing at /gone any more.");
    await h.app.store.getState().showInFinder("/gone");
    expect(h.app.store.getState().appError).toBe("There is nothing at /gone any more.");
  });
});

describe("readiness settings", () => {
  const http = (url: string) => ({ mode: "http", url });
  it.each([
    ["http://localhost:3000/health", null],
    ["http://127.0.0.1:8080", null],
    ["http://[::1]:5173/", null],
    ["http://localhost/health", READINESS_PROBLEM],
    ["http://localhost:0/health", READINESS_PROBLEM],
    ["http://localhost:65536/health", READINESS_PROBLEM],
    ["http://example.com:3000/health", READINESS_PROBLEM],
    ["http://localhost:3000/health?x=1", READINESS_PROBLEM],
    ["http://me@localhost:3000/health", READINESS_PROBLEM],
    ["http://localhost:3000/a\\b", READINESS_PROBLEM],
    ["http://localhost:3000/health ", READINESS_PROBLEM],
  ])("%s", (url, problem) => expect(readinessProblem(http(url))).toBe(problem));

  it("accepts no readiness and refuses another mode", () => {
    expect(readinessProblem(null)).toBeNull();
    expect(readinessProblem({ mode: "tcp", url: "http://localhost:3000" })).toBe(READINESS_PROBLEM);
  });
});
