import { afterEach, describe, expect, it, vi } from "vitest";
import type { FinishUpdateRequest, UpdateStatus } from "../store/types";
import { config, loadedWith, project, service, settle, statusView, type Harness } from "../testing/harness";
import { UpdateFinisher, type FinisherDeps, type GuardResult } from "./finisher";
import { restartGuard, restartNotice } from "./restart";
import { finisherDeps, guardOf } from "./wiring";

const ready = (attempt = "update-1", extra: Partial<UpdateStatus> = {}): UpdateStatus => ({
  kind: "ready",
  revision: 10,
  attempt_id: attempt,
  version: "0.2.0",
  manual_only: false,
  blocked_by: [],
  ...extra,
});

/** Hooks that record every step in order; the guard answers from a list, then the last entry. */
function recordingDeps(guards: GuardResult[], options: { flushFails?: boolean; finishFails?: boolean } = {}) {
  const steps: string[] = [];
  let g = 0;
  const deps: FinisherDeps = {
    guard: () => {
      steps.push("guard");
      return guards[Math.min(g++, guards.length - 1)];
    },
    flush: async (retry) => {
      steps.push(`flush ${retry}`);
      if (options.flushFails) throw "Configuration could not be saved.";
    },
    finish: async (request: FinishUpdateRequest) => {
      steps.push(`finish ${request.mode}${request.reason ? ` ${request.reason}` : ""}`);
      if (options.finishFails) throw "This update attempt is no longer ready.";
    },
    lock: (on) => steps.push(`lock ${on}`),
    failed: () => steps.push("failed"),
  };
  return { deps, steps };
}

const clear: GuardResult = { pendingSave: false, failedSave: false };
const editing: GuardResult = { reason: "editing", pendingSave: false, failedSave: false };
const pending: GuardResult = { pendingSave: true, failedSave: false };

describe("the update finisher", () => {
  it.each<[string, (f: UpdateFinisher) => Promise<void> | void, GuardResult[], object, string[]]>([
    [
      "a manual finish locks, flushes, checks again and installs",
      (f) => f.manual(ready()),
      [clear],
      {},
      ["guard", "lock true", "flush true", "guard", "finish manual", "lock false"],
    ],
    ["a manual finish while editing does nothing", (f) => f.manual(ready()), [editing], {}, ["guard"]],
    [
      "a dialog opened during the flush defers with editing",
      (f) => f.manual(ready()),
      [clear, editing],
      {},
      ["guard", "lock true", "flush true", "guard", "finish defer editing", "lock false"],
    ],
    [
      "a save still pending after the flush defers with config-save",
      (f) => f.manual(ready()),
      [clear, pending],
      {},
      ["guard", "lock true", "flush true", "guard", "finish defer config-save", "lock false"],
    ],
    [
      "a failed flush defers with config-save, reports the failure and unlocks",
      (f) => f.manual(ready()),
      [clear],
      { flushFails: true },
      ["guard", "lock true", "flush true", "finish defer config-save", "failed", "lock false"],
    ],
    [
      "a failed manual finish still tries the deferral and unlocks",
      (f) => f.manual(ready()),
      [clear],
      { finishFails: true },
      ["guard", "lock true", "flush true", "guard", "finish manual", "finish defer config-save", "failed", "lock false"],
    ],
    [
      "a ready update found by a load is deferred without locking",
      (f) => f.snapshot(ready()),
      [clear],
      {},
      ["guard", "finish defer state-unavailable"],
    ],
    [
      "a deferral names a pending save",
      (f) => f.snapshot(ready()),
      [pending],
      {},
      ["guard", "finish defer config-save"],
    ],
    [
      "a failed deferral reports the failure",
      (f) => f.snapshot(ready()),
      [editing],
      { finishFails: true },
      ["guard", "finish defer editing", "failed"],
    ],
    [
      "an error whose retry is finish can be finished by hand",
      (f) => f.manual({ kind: "error", revision: 3, stage: "config-save", retry: "finish", attempt_id: "update-1" }),
      [clear],
      {},
      ["guard", "lock true", "flush true", "guard", "finish manual", "lock false"],
    ],
    ["other statuses are not finished", (f) => f.manual({ kind: "available", revision: 3, version: "0.2.0" }), [clear], {}, []],
  ])("%s", async (_, act, guards, options, expected) => {
    const finisher = new UpdateFinisher();
    const { deps, steps } = recordingDeps(guards, options);
    finisher.configure(deps);
    await act(finisher);
    await settle();
    expect(steps).toEqual(expected);
  });

  it("answers each ready attempt once: the user's own as a request, others as deferrals", async () => {
    const finisher = new UpdateFinisher();
    const { deps, steps } = recordingDeps([clear]);
    finisher.configure(deps);
    finisher.begin();
    finisher.event({ kind: "downloading", revision: 2, attempt_id: "update-2", percent: 10 });
    finisher.event(ready("update-2"));
    finisher.event(ready("update-2", { revision: 11 }));
    await settle();
    expect(steps.filter((s) => s.startsWith("finish"))).toEqual(["finish manual"]);

    steps.length = 0;
    finisher.event(ready("update-9"));
    finisher.event(ready("update-2", { revision: 12, manual_only: true }));
    await settle();
    expect(steps).toEqual(["guard", "finish defer state-unavailable"]);
  });

  it("defers the user's own attempt when it is manual-only", async () => {
    const finisher = new UpdateFinisher();
    const { deps, steps } = recordingDeps([clear]);
    finisher.configure(deps);
    finisher.begin();
    finisher.event({ kind: "downloading", revision: 2, attempt_id: "update-2", percent: null });
    finisher.event(ready("update-2", { manual_only: true }));
    await settle();
    expect(steps).toEqual(["guard", "finish defer state-unavailable"]);
  });

  it("defers with window-hidden when the window was hidden during the download, though it is visible now", async () => {
    const finisher = new UpdateFinisher();
    const { deps, steps } = recordingDeps([clear]);
    finisher.configure(deps);
    finisher.begin();
    finisher.event({ kind: "downloading", revision: 2, attempt_id: "update-2", percent: 50 });
    finisher.hidden();
    finisher.event(ready("update-2"));
    await settle();
    expect(steps).toEqual(["guard", "finish defer window-hidden"]);
  });

  it("defers when it was taken back or the window was hidden while the saves were flushed", async () => {
    for (const during of ["reconfigure", "hide"] as const) {
      const finisher = new UpdateFinisher();
      const { deps, steps } = recordingDeps([clear]);
      const flush = deps.flush;
      deps.flush = async (retry) => {
        await flush(retry);
        if (during === "reconfigure") finisher.configure(recordingDeps([clear]).deps);
        else finisher.hidden();
      };
      finisher.configure(deps);
      finisher.begin();
      finisher.event({ kind: "downloading", revision: 2, attempt_id: "update-2", percent: 50 });
      finisher.event(ready("update-2"));
      await settle();
      expect(steps, during).toEqual(["guard", "lock true", "flush true", "guard", "finish defer state-unavailable", "lock false"]);
    }
  });

  it("does nothing once the root has taken its hooks back", async () => {
    const finisher = new UpdateFinisher();
    const { deps, steps } = recordingDeps([clear]);
    const release = finisher.configure(deps);
    release();
    await finisher.manual(ready());
    finisher.snapshot(ready("update-5"));
    await settle();
    expect(steps).toEqual([]);
  });
});

function dialog(title: string, body = ""): HTMLElement {
  const el = document.createElement("div");
  el.setAttribute("role", "dialog");
  const id = `t${Math.random().toString(36).slice(2)}`;
  el.setAttribute("aria-labelledby", id);
  el.innerHTML = `<h2 id="${id}">${title}</h2>${body}`;
  document.body.append(el);
  return el;
}

afterEach(() => {
  document.body.innerHTML = "";
  vi.restoreAllMocks();
});

describe("the restart guard", () => {
  const seeded = { loaded: true, updateSeeded: true, projectPending: {}, servicePending: {}, runtimeViews: {} };
  const queue = { pending: 0, failed: false };

  it.each<[string, () => void, object, string | undefined]>([
    ["nothing open", () => undefined, {}, undefined],
    ["a service dialog", () => dialog("Edit service"), {}, "editing"],
    ["an alert dialog", () => dialog("That did not work").setAttribute("role", "alertdialog"), {}, "editing"],
    ["the keyboard shortcuts", () => dialog("Keyboard shortcuts"), {}, undefined],
    ["settings without a text field", () => dialog("Settings", '<input type="checkbox"><input type="radio">'), {}, undefined],
    ["settings with a text field", () => dialog("Settings", "<input>"), {}, "editing"],
    ["settings with a text area", () => dialog("Settings", "<textarea></textarea>"), {}, "editing"],
    ["settings with a text field, asked by settings", () => dialog("Settings", "<input>"), { ignoreSettings: true }, undefined],
    ["a busy MCP dialog, even titled Settings", () => dialog("Settings", '<div data-mcp-editing="true"></div>'), { ignoreSettings: true }, "editing"],
    ["an idle MCP dialog", () => dialog("MCP", '<div data-mcp-editing="false"></div>'), {}, "editing"],
  ])("%s", (_, open, options, reason) => {
    open();
    expect(restartGuard(seeded, queue, document, options).reason).toBe(reason);
  });

  it.each<[string, object, string]>([
    ["not loaded", { loaded: false }, "state-unavailable"],
    ["no status seeded", { updateSeeded: false }, "state-unavailable"],
    ["a project operation", { projectPending: { p1: true } }, "editing"],
    ["a service operation", { servicePending: { s1: true } }, "editing"],
    ["a pending recovery", { runtimeViews: { s1: statusView("s1", { recovery: { action: "retry", phase: "pending" } }) } }, "editing"],
  ])("names a reason for %s", (_, state, reason) => {
    expect(restartGuard({ ...seeded, ...state }, queue, document).reason).toBe(reason);
  });

  it("names the hidden window, and reports the save queue in every case", () => {
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    expect(restartGuard(seeded, { pending: 2, failed: true }, document)).toEqual({
      reason: "window-hidden",
      pendingSave: true,
      failedSave: true,
    });
    expect(restartGuard({ ...seeded, loaded: false }, { pending: 0, failed: true }, document)).toEqual({
      reason: "state-unavailable",
      pendingSave: false,
      failedSave: true,
    });
  });

  it("is not held by a deleted project whose service had a recovery pending", async () => {
    const h = await loadedWith(config([project("p1")], [service("s1", "p1")]));
    h.app.store.setState({ updateSeeded: true });
    h.shell.emit("service-status", statusView("s1", { revision: 2, recovery: { action: "retry", phase: "pending" } }));
    expect(guardOf(h.app, document).reason).toBe("editing");
    h.app.store.getState().deleteProject("p1");
    expect(guardOf(h.app, document).reason).toBeUndefined();
  });
});

describe("the restart notice", () => {
  it("lists the owned work that a restart stops", () => {
    const services = ["a", "b", "c", "d"].map((id) => service(id, "p1"));
    const base = { services, statuses: {}, actionRuns: {}, runners: {} };
    expect(
      restartNotice({
        ...base,
        statuses: {
          a: { state: "running", ownership: "spawned" },
          b: { state: "running", ownership: "spawned" },
          c: { state: "running", ownership: "adopted" },
          d: { state: "stopped", everStarted: true },
        },
        runners: { "runner:1": { id: "runner:1", owner: { at: "home" }, n: 1, cwd: "/" } },
      }),
    ).toBe("Restarting Quorvane stops owned work: 2 active services, 1 terminal. Adopted processes keep running.");
    expect(
      restartNotice({
        ...base,
        statuses: { a: { state: "starting" }, b: { state: "starting", ownership: "adopted" } },
        actionRuns: { x: { action_id: "x", running: true, exit_code: null }, y: { action_id: "y", running: false, exit_code: 0 } },
      }),
    ).toBe("Restarting Quorvane stops owned work: 1 active service, 1 running action. Adopted processes keep running.");
    expect(restartNotice(base)).toBe(
      "Restarting Quorvane stops any owned work still active across projects. Adopted processes keep running.",
    );
  });
});

/** A loaded page whose finisher runs on the real hooks; the frame element stands in for the root's. */
async function finishing(): Promise<Harness & { frame: HTMLElement }> {
  const h = await loadedWith(config([project("p1")], [service("s1", "p1")]));
  const frame = document.createElement("div");
  document.body.append(frame);
  h.app.page.finisher.configure(finisherDeps(h.app, document, () => frame));
  h.shell.handle("finish_update", () => null).handle("install_update", () => null);
  return { ...h, frame };
}

describe("update finishing in the page", () => {
  it("defers a ready update found at load with state-unavailable, and does not answer its event again", async () => {
    const h = await finishing();
    h.shell.handle("update_state", () => ready("update-4"));
    await h.app.store.getState().hydrateUpdater();
    await settle();
    h.shell.emit("update-state", ready("update-4", { revision: 11 }));
    await settle();
    expect(h.shell.callsOf("finish_update")).toEqual([{ attemptId: "update-4", mode: "defer", reason: "state-unavailable" }]);
  });

  it("restarts only when no dialog other than the shortcuts is open, after flushing the saves", async () => {
    const h = await finishing();
    h.app.store.getState().applyUpdateState(ready());
    await settle();
    h.shell.calls.length = 0;

    const serviceDialog = dialog("Edit service", "<input>");
    await h.app.store.getState().restartForUpdate();
    expect(h.shell.callsOf("finish_update")).toEqual([]);
    serviceDialog.remove();

    dialog("Keyboard shortcuts");
    h.app.store.getState().updateProject("p1", { name: "renamed" });
    h.shell.handle("update_state", () => ({ kind: "installing", revision: 12, attempt_id: "update-1", version: "0.2.0" }));
    const restart = h.app.store.getState().restartForUpdate();
    expect(h.frame.hasAttribute("inert")).toBe(true);
    expect(h.frame.getAttribute("data-update-finalizing")).toBe("true");
    await restart;
    const order = h.shell.calls.map((c) => c.cmd).filter((c) => c === "save_config_snapshot" || c === "finish_update");
    expect(order).toEqual(["save_config_snapshot", "finish_update"]);
    expect(h.shell.callsOf("finish_update")).toEqual([{ attemptId: "update-1", mode: "manual" }]);
    expect(h.file.names()).toEqual(["renamed"]);
    // Installing: the window stays locked until the program restarts.
    expect(h.app.store.getState().updateFinishing).toBe(true);
    expect(h.frame.hasAttribute("inert")).toBe(true);
  });

  it("defers with config-save when the save fails during the flush, and unlocks the window", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const h = await finishing();
    h.app.store.getState().applyUpdateState(ready());
    await settle();
    h.shell.calls.length = 0;
    h.file.failures.push("disk full", "disk full");
    h.app.store.getState().updateProject("p1", { name: "renamed" });
    await h.app.store.getState().restartForUpdate();
    await settle();
    expect(h.shell.callsOf("finish_update")).toEqual([{ attemptId: "update-1", mode: "defer", reason: "config-save" }]);
    const s = h.app.store.getState();
    expect(s.updateCommandError).toBe(true);
    expect(s.updateFinishing).toBe(false);
    expect(h.frame.hasAttribute("inert")).toBe(false);
    expect(h.frame.hasAttribute("data-update-finalizing")).toBe(false);
  });

  it("starts one download for two clicks, and lets a failed start be tried again", async () => {
    const h = await finishing();
    const available = { kind: "available", revision: 3, version: "0.2.0" };
    h.app.store.getState().applyUpdateState(available);
    const act = h.app.store.getState();
    await Promise.all([act.installUpdate(), act.installUpdate()]);
    expect(h.shell.callsOf("install_update")).toHaveLength(1);

    const h2 = await finishing();
    h2.app.store.getState().applyUpdateState(available);
    h2.shell.reject("install_update", "No update candidate is available.");
    h2.shell.handle("update_state", () => available);
    await h2.app.store.getState().installUpdate();
    expect(h2.app.store.getState().updateCommandError).toBe(true);
    expect(h2.shell.callsOf("update_state").length).toBeGreaterThan(1);
    await h2.app.store.getState().installUpdate();
    expect(h2.shell.callsOf("install_update")).toHaveLength(2);
  });

  it("reports a failed check and reads the status again; the next accepted status clears the report", async () => {
    const h = await finishing();
    h.shell.reject("check_for_update", "An update is already pending.");
    const reads = h.shell.callsOf("update_state").length;
    await h.app.store.getState().checkForUpdate();
    expect(h.app.store.getState().updateCommandError).toBe(true);
    expect(h.shell.callsOf("update_state")).toHaveLength(reads + 1);
    h.shell.emit("update-state", { kind: "checking", revision: 50, origin: "manual" });
    expect(h.app.store.getState().updateCommandError).toBe(false);
  });
});
