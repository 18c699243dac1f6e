import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { createShortcutRegistry } from "../shortcuts/registry";
import { AppContext } from "../appContext";
import type { DisplaySettings, UpdateStatus } from "../store/types";
import { config, harness, loadedWith, settle, type Harness } from "../testing/harness";
import { renderIn } from "../testing/render";
import { AppRoot } from "../views/AppRoot";
import { isCommandName, selectedEditor } from "./editor";
import { SettingsDialog, textScaleOptions } from "./SettingsDialog";
import { ShortcutsDialog } from "./ShortcutsDialog";

const EDITORS = [
  { command: "code", name: "Visual Studio Code" },
  { command: "zed", name: "Zed" },
];

async function settingsWith(display: Partial<DisplaySettings> = {}, editors: unknown = EDITORS) {
  const h = await loadedWith(config([], [], { display: { ...config().display, ...display } }));
  if (editors instanceof Error) h.shell.reject("installed_editors", "where failed");
  else h.shell.handle("installed_editors", () => editors);
  h.app.store.setState({ updateSeeded: true });
  renderIn(h.app, <SettingsDialog onClose={() => undefined} />);
  await act(() => settle());
  return h;
}

const editorList = () => screen.getByRole("button", { name: "Editor" }) as HTMLButtonElement;
const editorValue = () => editorList().getAttribute("data-value");
// The list's entries as it opens them; a disabled list shows its one entry in the field.
const optionTexts = () => {
  if (editorList().disabled) return [editorList().textContent];
  fireEvent.click(editorList());
  const texts = within(screen.getByRole("group", { name: "Editor entries" }))
    .getAllByRole("button")
    .map((b) => b.textContent);
  fireEvent.click(editorList());
  return texts;
};
const chooseEditor = (label: string) => {
  fireEvent.click(editorList());
  fireEvent.click(within(screen.getByRole("group", { name: "Editor entries" })).getByRole("button", { name: label }));
};
const saved = async (h: Harness) => {
  await act(() => h.app.queue.flush(true));
  return h.file.config.display;
};

afterEach(() => document.documentElement.removeAttribute("style"));

describe("the editor setting", () => {
  it.each([
    ["code", true],
    ["  nvim  ", true],
    ["code --wait", false],
    ["subl;rm", false],
    ["$EDITOR", false],
    ["vim|less", false],
    ["'vi'", false],
    ["C:\\bin\\vim", false],
  ])("reads %j as a command name: %s", (text, ok) => {
    expect(isCommandName(text)).toBe(ok);
  });

  it.each([
    ["", false, ""],
    ["code", false, "code"],
    ["code --wait", false, "other…"],
    ["", true, "other…"],
    ["code", true, "other…"],
  ])("selects %j (other chosen: %s) as %j", (editor, other, expected) => {
    expect(selectedEditor(editor, EDITORS, other)).toBe(expected);
  });

  it("scans once per opening and shows the list as it was found", async () => {
    const h = await loadedWith(config());
    const scan = h.shell.defer("installed_editors");
    renderIn(h.app, <SettingsDialog onClose={() => undefined} />);
    expect(editorList().disabled).toBe(true);
    expect(optionTexts()).toEqual(["Scanning…"]);
    await act(async () => {
      scan.resolve(EDITORS);
      await settle();
    });
    expect(editorList().disabled).toBe(false);
    expect(optionTexts()).toEqual(["No editor set", "Visual Studio Code", "Zed", "Other…"]);
    expect(editorValue()).toBe("");
    expect(h.shell.callsOf("installed_editors")).toHaveLength(1);
  });

  it("selects an installed editor and saves a choice", async () => {
    const h = await settingsWith({ editor: "code" });
    expect(editorValue()).toBe("code");
    expect(optionTexts()).toEqual(["Visual Studio Code", "Zed", "Other…"]);
    expect(screen.queryByLabelText("Command name")).toBeNull();
    chooseEditor("Zed");
    expect((await saved(h)).editor).toBe("zed");
  });

  it("keeps a hand-typed command in the command field with its warning, and saves it as typed", async () => {
    const h = await settingsWith({ editor: "code --wait" });
    expect(editorValue()).toBe("other…");
    const field = screen.getByLabelText("Command name") as HTMLInputElement;
    expect(field.value).toBe("code --wait");
    expect(field.placeholder).toBe("e.g. nvim");
    expect(screen.getByText('"code --wait" is not a command name — one word, no shell characters.')).toBeTruthy();
    fireEvent.change(field, { target: { value: "nvim " } });
    expect(screen.queryByText(/is not a command name/)).toBeNull();
    expect((await saved(h)).editor).toBe("nvim ");
  });

  it("opens an empty command field for Other…, which holds the restart until it closes", async () => {
    const ready: UpdateStatus = { kind: "ready", revision: 4, attempt_id: "update-1", version: "0.2.0", blocked_by: [] };
    const h = await settingsWith({ editor: "" });
    act(() => h.app.store.getState().applyUpdateState(ready));
    const restart = () => screen.getByRole("button", { name: "Restart to update" }) as HTMLButtonElement;
    expect(restart().disabled).toBe(false);
    expect(screen.queryByText("Finish editing before restarting.")).toBeNull();

    chooseEditor("Other…");
    expect((screen.getByLabelText("Command name") as HTMLInputElement).value).toBe("");
    expect(restart().disabled).toBe(true);
    expect(screen.getByText("Finish editing before restarting.")).toBeTruthy();
    expect((await saved(h)).editor).toBe("");

    chooseEditor("Visual Studio Code");
    expect(screen.queryByLabelText("Command name")).toBeNull();
    expect(restart().disabled).toBe(false);
  });

  it("offers no editor and Other… when the scan fails", async () => {
    await settingsWith({ editor: "" }, new Error());
    expect(optionTexts()).toEqual(["No editor set", "Other…"]);
  });
});

describe("the display settings", () => {
  it("labels a text size outside the four by its percentage", () => {
    expect(textScaleOptions(1.3).map((o) => o.label)).toEqual(["Default", "Large", "Larger", "Largest"]);
    expect(textScaleOptions(1.234).at(-1)).toEqual({ value: "1.234", label: "123%" });
  });

  it("applies each choice at once and saves it", async () => {
    const h = await settingsWith({ text_scale: 1.3, flavour: "system", language: "en" });
    const checked = (group: string) =>
      within(screen.getByRole("radiogroup", { name: group })).getByRole("radio", { checked: true }).textContent;
    expect([checked("Appearance"), checked("Text size"), checked("Language")]).toEqual(["Match system", "Larger", "English"]);
    fireEvent.click(screen.getByRole("radio", { name: "Dark" }));
    fireEvent.click(screen.getByRole("radio", { name: "Largest" }));
    fireEvent.click(screen.getByRole("radio", { name: "ไทย" }));
    expect(h.app.store.getState().display).toMatchObject({ flavour: "dark", text_scale: 1.5, language: "th" });
    expect(await saved(h)).toMatchObject({ flavour: "dark", text_scale: 1.5, language: "th" });
  });

  it("rescales the whole window when the text size changes", async () => {
    const h = harness(config(), { subscribe: false });
    h.shell.handle("installed_editors", () => []);
    render(
      <AppContext.Provider value={h.app}>
        <AppRoot />
      </AppContext.Provider>,
    );
    await act(async () => {
      for (let i = 0; i < 20 && !h.app.store.getState().loaded; i++) await settle();
    });
    fireEvent.click(screen.getByRole("button", { name: "Options" }));
    fireEvent.click(within(screen.getByRole("group", { name: "Options" })).getByRole("button", { name: "Settings" }));
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    fireEvent.click(within(dialog).getByRole("radio", { name: "Larger" }));
    expect(document.documentElement.style.getPropertyValue("--text-scale")).toBe("1.3");
    fireEvent.click(within(dialog).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the updates section", () => {
  it.each<[string, UpdateStatus, string | null, string | null, boolean]>([
    ["offers a check when idle", { kind: "idle", revision: 1 }, "Check", null, false],
    ["says it is up to date only by its button", { kind: "up-to-date", revision: 1 }, "Check", null, false],
    ["offers an available update", { kind: "available", revision: 1, version: "0.2.0" }, "Update", "Update available · 0.2.0", true],
    ["offers the restart", { kind: "ready", revision: 1, version: "0.2.0", attempt_id: "update-1", blocked_by: [] }, "Restart to update", "Ready to update · 0.2.0", true],
    ["retries a failed check", { kind: "error", revision: 1, stage: "check", retry: "check" }, "Retry check", "Couldn’t check for updates.", false],
    ["shows progress without a button", { kind: "downloading", revision: 1, percent: 5, attempt_id: "update-1" }, null, "Downloading update… · 5%", false],
  ])("%s", async (_, update, button, line, notice) => {
    const h = await settingsWith();
    act(() => h.app.store.setState({ update, appVersion: "0.1.8" }));
    const section = screen.getByText("Updates").closest("section")!;
    expect(within(section).getByText("Current version · 0.1.8")).toBeTruthy();
    const buttons = within(section)
      .queryAllByRole("button")
      .filter((b) => !b.getAttribute("aria-label")?.startsWith("About"));
    expect(buttons.map((b) => b.textContent)).toEqual(button === null ? [] : [button]);
    expect(within(section).queryByRole("status")?.textContent ?? null).toBe(line);
    expect(within(section).queryByText(/^Restarting Quorvane stops/) !== null).toBe(notice);
  });

  it("runs the step its button names and reports a failed request", async () => {
    const h = await settingsWith();
    h.shell.reject("check_for_update", "An update is already pending.");
    expect(screen.getByText("Current version · 0.1.8")).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Check" }));
      await settle();
    });
    expect(h.shell.callsOf("check_for_update")).toHaveLength(1);
    expect(screen.getByText("Couldn’t complete the request. Try again.")).toBeTruthy();

    h.shell.handle("install_update", () => null);
    act(() => h.app.store.getState().applyUpdateState({ kind: "available", revision: 9, version: "0.2.0" }));
    expect(screen.queryByText("Couldn’t complete the request. Try again.")).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Update" })));
    expect(h.shell.callsOf("install_update")).toHaveLength(1);
  });

  it("shows Unavailable without a version", async () => {
    const h = await settingsWith();
    act(() => h.app.store.setState({ appVersion: null }));
    expect(screen.getByText("Current version · Unavailable")).toBeTruthy();
  });
});

describe("the keyboard shortcuts dialog", () => {
  it.each([
    [true, ["Ctrl+F", "↵", "⇧↵", "Ctrl+K", "Ctrl+↓", "Ctrl+R", "⌃C"]],
    [false, ["⌘F", "↵", "⇧↵", "⌘K", "⌘↓", "⌘R", "⌃C"]],
  ])("lists the table by section (Windows branch: %s)", async (windowsBranch, keys) => {
    const h = await loadedWith(config());
    const app = { ...h.app, shortcuts: createShortcutRegistry(window, windowsBranch) };
    renderIn(app, <ShortcutsDialog onClose={() => undefined} />);
    const dialog = screen.getByRole("dialog", { name: "Keyboard shortcuts" });
    expect(within(dialog).getAllByRole("heading", { level: 3 }).map((e) => e.textContent)).toEqual(["Logs", "Service", "Terminal"]);
    const rows = [...dialog.querySelectorAll("[data-shortcut]")].map((r) => [r.querySelector("span")!.textContent, r.querySelector("kbd")!.textContent]);
    expect(rows.map((r) => r[0])).toEqual([
      "Find in log",
      "Next match",
      "Previous match",
      "Clear log",
      "Jump to latest",
      "Restart service",
      "Stop the running command",
    ]);
    expect(rows.map((r) => r[1])).toEqual(keys);
    expect(screen.getByText("Each one acts on the tab you are looking at. There is no way to change them yet.")).toBeTruthy();
  });
});
