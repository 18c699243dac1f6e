import { describe, expect, it, vi } from "vitest";
import { config, harness, loaded, project, settle, type Harness } from "../testing/harness";
import { CONFLICT_TEXT, ConfigSaveQueue, revisionAbove, SAVE_FAILED_TEXT } from "./saveQueue";

async function page(): Promise<Harness> {
  const h = harness(config([project("p1", "Alpha")]));
  await loaded(h);
  return h;
}

const rename = (h: Harness, name: string) => h.app.store.getState().updateProject("p1", { name });
const storeNames = (h: Harness) => h.app.store.getState().projects.map((p) => p.name);
const reloads = (h: Harness) => h.shell.callsOf("load_config_snapshot").length - 1;

describe("the save queue", () => {
  it("sends three quick edits one after another, each on its predecessor's revision, with no echo reload", async () => {
    const h = await page();
    rename(h, "A");
    rename(h, "B");
    rename(h, "C");
    await h.app.queue.flush(true);
    expect(h.file.saves.map((s) => s.expected_revision)).toEqual(["5", "6", "7"]);
    expect(h.file.names()).toEqual(["C"]);
    expect(reloads(h)).toBe(0);
    expect(h.app.queue.snapshot?.revision).toBe("8");
    expect(h.app.queue.draft).toBeNull();
  });

  it("reloads a foreign change while idle and keeps saving enabled", async () => {
    const h = await page();
    h.file.commit(config([project("p1", "From agent")]), "mcp");
    await settle();
    expect(storeNames(h)).toEqual(["From agent"]);
    expect(h.app.queue.conflict).toBe(false);
    rename(h, "Mine");
    await h.app.queue.flush(true);
    expect(h.file.names()).toEqual(["Mine"]);
  });

  it("blocks saving when a foreign change arrives while a save is in flight, and drops the queued saves", async () => {
    const h = await page();
    const inFlight = h.shell.defer("save_config_snapshot");
    rename(h, "A");
    rename(h, "B");
    await inFlight.called;
    h.file.commit(config([project("p1", "From agent")]), "mcp");
    inFlight.reject("state-changed");
    await expect(h.app.queue.flush(true)).rejects.toBe("Review the configuration conflict before saving.");
    await settle();
    expect(h.shell.callsOf("save_config_snapshot")).toHaveLength(1);
    expect(h.app.store.getState().appError).toBe(CONFLICT_TEXT);
    expect(storeNames(h)).toEqual(["From agent"]);
    expect(h.app.queue.draft?.projects[0].name).toBe("B");
  });

  it("after a refused save refuses the next edit at once, sends nothing, and reloads", async () => {
    const h = await page();
    h.file.failures.push("config-external-change");
    rename(h, "A");
    await expect(h.app.queue.flush(true)).rejects.toBe("Review the configuration conflict before saving.");
    const sent = h.shell.callsOf("save_config_snapshot").length;
    const before = reloads(h);
    rename(h, "B");
    await settle();
    expect(h.shell.callsOf("save_config_snapshot")).toHaveLength(sent);
    expect(reloads(h)).toBe(before + 1);
    expect(storeNames(h)).toEqual(["Alpha"]);

    h.app.queue.review();
    rename(h, "C");
    await h.app.queue.flush(true);
    expect(h.file.names()).toEqual(["C"]);
  });

  it("retries a plain failure once under a new write id and then shows what the file holds", async () => {
    const h = await page();
    h.file.failures.push("save-failed");
    rename(h, "Edited");
    await settle();
    // The failure reloaded the store from the file; the draft keeps the edit.
    expect(h.app.store.getState().appError).toBe(SAVE_FAILED_TEXT);
    expect(storeNames(h)).toEqual(["Alpha"]);
    expect(h.file.names()).toEqual(["Alpha"]);

    await h.app.queue.flush(true);
    const [failed, retried] = h.file.saves;
    expect(retried.config).toEqual(failed.config);
    expect(retried.ui_write_id).not.toBe(failed.ui_write_id);
    expect(h.app.queue.failed).toBe(false);
    expect(h.file.names()).toEqual(["Edited"]);
    expect(storeNames(h)).toEqual(["Edited"]);

    // The next edit builds on what the file holds, so nothing saved is lost.
    h.app.store.getState().addProject({ name: "Beta" });
    await h.app.queue.flush(true);
    expect(h.file.names()).toEqual(["Edited", "Beta"]);
    expect(storeNames(h)).toEqual(["Edited", "Beta"]);
  });

  it("keeps an edit made while a retry is in flight, in the window and in the file", async () => {
    const h = await page();
    h.file.failures.push("save-failed");
    rename(h, "Edited");
    await settle();
    const retry = h.shell.defer("save_config_snapshot");
    const flushed = h.app.queue.flush(true);
    await retry.called;
    h.app.store.getState().addProject({ name: "Beta" });
    retry.pass();
    await flushed;
    await h.app.queue.flush(true);
    expect(h.file.names()).toEqual(["Alpha", "Beta"]);
    expect(storeNames(h)).toEqual(h.file.names());
  });

  it("does not apply the failure's reload over an edit whose save was still pending, and reads again", async () => {
    const h = await page();
    h.file.failures.push("save-failed");
    const reload = h.shell.defer("load_config_snapshot");
    rename(h, "Edited");
    await reload.called;
    const edit = h.shell.defer("save_config_snapshot");
    h.app.store.getState().addProject({ name: "Beta" });
    await edit.called;
    // The reload reads the file before the edit is committed, and its answer comes first.
    reload.pass();
    await settle();
    edit.pass();
    await h.app.queue.flush(true);
    await settle();
    expect(h.file.names()).toEqual(["Edited", "Beta"]);
    expect(storeNames(h)).toEqual(h.file.names());
    expect(reloads(h)).toBe(2);
  });

  it("treats a change of another store epoch as foreign, whatever its revision", async () => {
    const h = await page();
    const q = h.app.queue;
    const epoch = q.snapshot!.store_epoch;
    expect(q.event({ origin: "native", ui_write_id: null, store_epoch: epoch, revision: "5" })).toBe(false);
    expect(q.event({ origin: "native", ui_write_id: null, store_epoch: "other-epoch", revision: "1" })).toBe(true);
  });

  it("ignores a snapshot older than the held one, in seed and in a reload", async () => {
    const h = await page();
    rename(h, "Saved");
    await h.app.queue.flush(true);
    h.file.revision = 2n;
    h.file.config = config([project("p1", "Old")]);
    expect(await h.app.reloadSavedConfig()).toBe(false);
    h.app.queue.seed({ ...h.file.snapshot() });
    expect(h.app.queue.snapshot?.revision).toBe("6");
    expect(storeNames(h)).toEqual(["Saved"]);
  });

  it("compares revisions above 2^53 exactly", () => {
    expect(revisionAbove("9007199254740993", "9007199254740992")).toBe(true);
    expect(revisionAbove("9007199254740992", "9007199254740993")).toBe(false);
    const q = new ConfigSaveQueue({ save: vi.fn(), rejected: vi.fn(), apply: vi.fn() });
    q.seed({ config: config(), store_epoch: "e", revision: "9007199254740992" });
    expect(q.event({ origin: "mcp", ui_write_id: null, store_epoch: "e", revision: "9007199254740992" })).toBe(false);
    expect(q.event({ origin: "mcp", ui_write_id: null, store_epoch: "e", revision: "9007199254740993" })).toBe(true);
  });

  it("saves nothing before the first load", async () => {
    const h = harness(config([project("p1", "Alpha")]));
    h.app.store.getState().setDisplay({ text_scale: 1.3 });
    await loaded(h);
    await settle();
    expect(h.shell.callsOf("save_config_snapshot")).toHaveLength(0);
  });
});
