import { describe, expect, it } from "vitest";
import { config, harness, loaded, project, service, settle } from "../testing/harness";
import { activeTabOfView, openTabsOfView } from "./tabs";

async function page() {
  const h = harness(config([project("p1"), project("p2")], [service("s1", "p1"), service("s2", "p2"), service("s3", "p2")]));
  h.shell.handle("start_runner", () => null).handle("terminal_write", () => null).handle("runner_cd", () => null);
  h.shell.handle("terminal_read", () => ({ generation: 4, start: 0, end: 0, reset: false, bytes: [], alive: true, pid: 9 }));
  await loaded(h);
  return h;
}

describe("tabs", () => {
  it("open a service's tab in its own project, keeping an open tab's place", async () => {
    const h = await page();
    const act = h.app.store.getState();
    act.openProject("p1");
    act.openLogTab("s3");
    act.openLogTab("s2");
    act.openLogTab("s3");
    const s = h.app.store.getState();
    expect(s.currentProjectId).toBe("p2");
    expect(openTabsOfView(s)).toEqual(["s3", "s2"]);
    expect(activeTabOfView(s)).toBe("s3");
    await h.app.queue.flush(true);
    expect(h.file.config.last_project_id).toBe("p2");
  });

  it("fall back to the overview when the active tab closes or is no longer open", async () => {
    const h = await page();
    const act = h.app.store.getState();
    act.openLogTab("s2");
    act.openLogTab("s3");
    act.closeTab("s2");
    expect(activeTabOfView(h.app.store.getState())).toBe("s3");
    act.closeTab("s3");
    expect(activeTabOfView(h.app.store.getState())).toBe("overview");
    h.app.store.setState({ activeTab: { p2: "s9" } });
    expect(activeTabOfView(h.app.store.getState())).toBe("overview");
  });

  it("change the active tab only while a project is in view", async () => {
    const h = await page();
    h.app.store.getState().setActiveTab("s1");
    expect(h.app.store.getState().activeTab).toEqual({});
  });
});

describe("runner terminals", () => {
  it("take the smallest free number of their owner and the next id of the page", async () => {
    const h = await page();
    const act = h.app.store.getState();
    const owner = { at: "project" as const, id: "p1" };
    const ids = [act.newRunnerTab(owner), act.newRunnerTab(owner), act.newRunnerTab(owner)];
    act.closeTab(ids[1]);
    const next = act.newRunnerTab(owner);
    const s = h.app.store.getState();
    expect(ids).toEqual(["runner:0", "runner:1", "runner:2"]);
    expect(next).toBe("runner:3");
    expect(s.runners[next].n).toBe(2);
    expect(h.shell.callsOf("start_runner")[0]).toEqual({ id: "runner:0", path: "~", projectId: "p1", n: 1 });
    expect(s.currentProjectId).toBeNull();
  });

  it("write a command once the shell has started, ending it with a carriage return", async () => {
    const h = await page();
    const start = h.shell.defer("start_runner");
    const act = h.app.store.getState();
    const id = act.newRunnerTab();
    const running = act.runInRunner(id, "ls é");
    await act.runInRunner(id, "   ");
    await settle();
    expect(h.shell.callsOf("terminal_write")).toHaveLength(0);
    start.resolve(null);
    await running;
    expect(h.shell.callsOf("terminal_write")).toEqual([{ id, generation: 4, bytes: [108, 115, 32, 195, 169, 13] }]);

    await act.setRunnerCwd(id, " /srv/my app ");
    expect(h.shell.callsOf("runner_cd")).toEqual([{ id, generation: 4, path: " /srv/my app " }]);
  });

  it("report a failed start and a missing session through the error dialog", async () => {
    const h = await page();
    h.shell.reject("start_runner", "folder is not available");
    const act = h.app.store.getState();
    const id = act.newRunnerTab(undefined, "/gone");
    await settle();
    expect(h.app.store.getState().appError).toBe("folder is not available");
    expect(h.app.store.getState().openTabs["home:tabs"]).toEqual([id]);

    h.shell.handle("start_runner", () => null).handle("terminal_read", () => null);
    const other = act.newRunnerTab();
    await act.runInRunner(other, "pwd");
    expect(h.app.store.getState().appError).toBe("terminal session is unavailable");
  });

  it("stop a runner closed before its start returned only after the start settles", async () => {
    const h = await page();
    const start = h.shell.defer("start_runner");
    const act = h.app.store.getState();
    const id = act.newRunnerTab();
    act.closeTab(id);
    await settle();
    expect(h.shell.callsOf("stop_runner")).toHaveLength(0);
    expect(h.app.store.getState().runners[id]).toBeUndefined();
    start.reject("terminal already exists");
    await settle();
    expect(h.shell.callsOf("stop_runner")).toEqual([{ id }]);
  });

  it("keep the find bar's state in step", async () => {
    const h = await page();
    const act = h.app.store.getState();
    act.setLogFindOpen(true);
    act.setLogQuery("error");
    act.setLogCurrentSeq(12);
    act.setLogQuery("warn");
    expect(h.app.store.getState().logCurrentSeq).toBeNull();
    act.setLogCurrentSeq(3);
    act.setLogFindOpen(false);
    const s = h.app.store.getState();
    expect([s.logFindOpen, s.logQuery, s.logCurrentSeq]).toEqual([false, "", null]);
  });
});
