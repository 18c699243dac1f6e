import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { UpdateStatus } from "../store/types";
import { config, loadedWith, project, service } from "../testing/harness";
import { renderIn } from "../testing/render";
import { presentUpdate, shortStatus } from "./presentation";
import { UpdaterSlot } from "./UpdaterSlot";

const status = (kind: string, extra: Record<string, unknown> = {}): UpdateStatus => ({ kind, revision: 5, ...extra });

describe("the update presentation", () => {
  it.each<[UpdateStatus, string, string, string | null]>([
    [status("idle"), "Check for updates", "Check for updates", "check"],
    [status("up-to-date"), "Up to date", "Check for updates", "check"],
    [status("checking", { origin: "manual" }), "Checking for updates…", "", null],
    [status("available", { version: "0.1.9" }), "Update available · 0.1.9", "Update", "download"],
    [status("downloading", { version: "0.1.9", percent: 40 }), "Downloading update… · 40%", "", null],
    [status("downloading", { version: "0.1.9", percent: null }), "Downloading update…", "", null],
    [status("verifying"), "Verifying update…", "", null],
    [status("installing"), "Installing update…", "", null],
    [status("restarting"), "Restarting Quorvane…", "", null],
    [status("ready", { version: "0.1.9", blocked_by: [] }), "Ready to update · 0.1.9", "Restart to update", "finish"],
    [
      status("ready", { version: "0.1.9", blocked_by: ["editing", "config-save"] }),
      "Changes must be saved before restarting. Restart to update retries saving.",
      "Restart to update",
      "finish",
    ],
    [status("error", { stage: "check", retry: "check" }), "Couldn’t check for updates.", "Retry check", "check"],
    [status("error", { stage: "download", retry: "download" }), "Couldn’t download the update.", "Retry update", "download"],
    [status("error", { stage: "verify", retry: "download" }), "Couldn’t verify the update. Download it again.", "Retry update", "download"],
    [status("error", { stage: "install", retry: "finish" }), "Couldn’t install the update.", "Retry finish", "finish"],
    [status("error", { stage: "restart", retry: "finish" }), "Couldn’t restart Quorvane.", "Retry finish", "finish"],
    [status("error", { stage: "config-save", retry: "finish" }), "Couldn’t save changes. Retry saving before restarting.", "Retry finish", "finish"],
  ])("%o", (s, text, label, action) => {
    expect(presentUpdate(s)).toEqual({ status: text, label, action });
  });

  it("shortens a status at its first separator", () => {
    expect(shortStatus("Downloading update… · 40%")).toBe("Downloading update…");
    expect(shortStatus("Up to date")).toBe("Up to date");
  });
});

async function slotWith(update: UpdateStatus) {
  const h = await loadedWith(config([project("p1")], [service("a", "p1"), service("b", "p1")]), {
    a: { status: "running" },
    b: { status: "adopted", process_status: "adopted" },
  });
  h.app.store.setState({ update, updateSeeded: true });
  const view = renderIn(h.app, <UpdaterSlot />);
  return { h, view };
}

const details = () => document.querySelector(".update-details")!.textContent;

describe("the updater slot", () => {
  it.each(["idle", "checking", "up-to-date"])("is hidden while %s", async (kind) => {
    await slotWith(status(kind));
    expect(document.querySelector("[data-updater-slot]")).toBeNull();
  });

  it("is hidden after a failed check", async () => {
    await slotWith(status("error", { stage: "check", retry: "check" }));
    expect(document.querySelector("[data-updater-slot]")).toBeNull();
  });

  it("offers an available update as a square that starts the download", async () => {
    const { h } = await slotWith(status("available", { version: "0.1.9" }));
    h.shell.handle("install_update", () => null);
    const square = screen.getByRole("button", { name: "Update to 0.1.9" });
    expect(square.getAttribute("data-kind")).toBe("update");
    expect(square.hasAttribute("data-update-square")).toBe(true);
    expect(square.getAttribute("title")).toBe("Update to 0.1.9");
    expect(details()).toBe(
      "Update to 0.1.9" +
        "Downloads, saves changes, and restarts Quorvane. Restarting Quorvane stops owned work: 1 active service. Adopted processes keep running.",
    );
    expect(document.getElementById(square.getAttribute("aria-describedby")!)?.classList.contains("update-details")).toBe(true);
    await act(async () => fireEvent.click(square));
    expect(h.shell.callsOf("install_update")).toHaveLength(1);
  });

  it("shows a download's progress as a ring, its percent and a status for screen readers", async () => {
    await slotWith(status("downloading", { version: "0.1.9", percent: 40, attempt_id: "update-1" }));
    const bar = screen.getByRole("progressbar", { name: "Downloading update…" });
    expect(bar.getAttribute("aria-valuenow")).toBe("40");
    expect(bar.getAttribute("tabindex")).toBe("0");
    expect(bar.querySelector("circle")!.getAttribute("stroke-dasharray")).toBe("40 60");
    expect(screen.getByText("40%").getAttribute("aria-hidden")).toBe("true");
    expect(screen.getByRole("status").textContent).toBe("Downloading update…");
  });

  it("turns while the download's size is unknown", async () => {
    await slotWith(status("downloading", { version: "0.1.9", percent: null }));
    const bar = screen.getByRole("progressbar", { name: "Downloading update…" });
    expect(bar.hasAttribute("aria-valuenow")).toBe(false);
    expect(bar.querySelector("svg")!.classList.contains("update-indeterminate")).toBe(true);
    expect(screen.queryByText(/%$/)).toBeNull();
  });

  it("holds Restart to update while a dialog with a text field is open, and frees it when it closes", async () => {
    const { h } = await slotWith(status("ready", { version: "0.1.9", attempt_id: "update-1", blocked_by: [] }));
    const restart = () => screen.getByRole("button", { name: /Restart to update/ }) as HTMLButtonElement;
    expect(restart().disabled).toBe(false);
    expect(restart().hasAttribute("data-update-word")).toBe(true);

    const dialog = document.createElement("div");
    dialog.setAttribute("role", "dialog");
    dialog.setAttribute("aria-labelledby", "settings-title");
    dialog.innerHTML = '<h2 id="settings-title">Settings</h2>';
    await act(async () => document.body.append(dialog));
    expect(restart().disabled).toBe(false);
    await act(async () => dialog.append(document.createElement("input")));
    expect(restart().disabled).toBe(true);
    expect(details()).toContain("Finish editing before restarting.");

    await act(async () => dialog.remove());
    expect(restart().disabled).toBe(false);
    expect(details()).not.toContain("Finish editing before restarting.");

    // A service operation in flight holds it too.
    await act(async () => h.app.store.setState({ servicePending: { a: true } }));
    expect(restart().disabled).toBe(true);
  });

  it("words a ready update blocked by a failed save, and retries the download after a failed one", async () => {
    const { h, view } = await slotWith(status("ready", { version: "0.1.9", attempt_id: "update-1", blocked_by: ["config-save"] }));
    expect(details()).toContain("Changes must be saved before restarting. Restart to update retries saving.");
    view.unmount();
    act(() => h.app.store.setState({ update: status("error", { stage: "download", retry: "download", version: "0.1.9" }) }));
    renderIn(h.app, <UpdaterSlot />);
    expect(screen.getByRole("button", { name: /Retry update/ }).hasAttribute("data-update-word")).toBe(true);
    // The details repeat nothing: the status line says it all.
    expect(details()).toBe("Couldn’t download the update.");
  });
});
