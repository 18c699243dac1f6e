import { afterEach, describe, expect, it, vi } from "vitest";
import { usesWindowsBranch } from "../shell/platform";
import { chordLeavesTerminal, createShortcutRegistry, matchShortcut, type KeyPress } from "./registry";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("shortcut matching", () => {
  it.each([
    // [press, Windows branch (Ctrl), other branch (Command)]
    [press("f", { ctrlKey: true }), "find-in-log", "stop-command"],
    [press("F", { ctrlKey: true }), "find-in-log", null],
    [press("f", { metaKey: true }), null, "find-in-log"],
    [press("f", { ctrlKey: true, shiftKey: true }), null, null],
    [press("f", { ctrlKey: true, altKey: true }), null, null],
    [press("f", { ctrlKey: true, metaKey: true }), null, null],
    [press("k", { ctrlKey: true }), "clear-log", null],
    [press("ArrowDown", { ctrlKey: true }), "jump-to-latest", null],
    [press("ArrowDown", { metaKey: true }), null, "jump-to-latest"],
    [press("r", { ctrlKey: true }), "restart-service", null],
    [press("r", { metaKey: true }), null, "restart-service"],
    [press("c", { ctrlKey: true }), "stop-command", "stop-command"],
    [press("Enter"), null, null],
  ])("%o → %s / %s", (p, windows, other) => {
    // On the Command branch Ctrl+F is no shortcut of its own; only Ctrl+C is (the shell's).
    const expectedOther = other === "stop-command" && p.key !== "c" ? null : other;
    expect(matchShortcut(p, true)?.id ?? null).toBe(windows);
    expect(matchShortcut(p, false)?.id ?? null).toBe(expectedOther);
  });

  it("lets the log chords out of a service terminal but never out of a runner terminal", () => {
    for (const key of ["f", "k", "ArrowDown"]) {
      expect(chordLeavesTerminal(press(key, { ctrlKey: true }), "s1", true)).toBe(true);
      expect(chordLeavesTerminal(press(key, { ctrlKey: true }), "runner:3", true)).toBe(false);
    }
    expect(chordLeavesTerminal(press("c", { ctrlKey: true }), "s1", true)).toBe(false);
    expect(chordLeavesTerminal(press("r", { ctrlKey: true }), "s1", true)).toBe(false);
  });

  it("takes the Windows branch on Windows and inside our Linux window", () => {
    expect(usesWindowsBranch("Mozilla/5.0 (Windows NT 10.0; Win64; x64)", null)).toBe(true);
    expect(usesWindowsBranch("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux")).toBe(true);
    expect(usesWindowsBranch("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", null)).toBe(false);
  });
});

describe("the shortcut listeners", () => {
  let remove: () => void = () => undefined;
  afterEach(() => {
    remove();
    document.body.innerHTML = "";
  });

  function setup() {
    const registry = createShortcutRegistry(window, true);
    remove = registry.installShortcutListener();
    document.body.innerHTML = `
      <div data-terminal="s1"><textarea id="service"></textarea></div>
      <div data-terminal="runner:2"><textarea id="runner"></textarea></div>
      <input id="plain">`;
    const type = (id: string, key: string, mods: Partial<KeyPress> = {}) => {
      const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...mods });
      document.getElementById(id)!.dispatchEvent(event);
      return event;
    };
    return { registry, type };
  }

  it("restart a service from inside its terminal before the terminal sees the key, but not from a runner", () => {
    const { registry, type } = setup();
    const restart = vi.fn();
    registry.registerShortcut("restart-service", restart);
    const terminal = vi.fn();
    document.querySelector('[data-terminal="s1"]')!.addEventListener("keydown", terminal);
    // A terminal consumes the keys it turns into input, as the terminal library does.
    document.querySelector('[data-terminal="runner:2"]')!.addEventListener("keydown", (e) => e.stopPropagation());
    expect(type("service", "r", { ctrlKey: true }).defaultPrevented).toBe(true);
    expect(terminal).not.toHaveBeenCalled();
    expect(restart).toHaveBeenCalledTimes(1);
    const fromRunner = type("runner", "r", { ctrlKey: true });
    expect(restart).toHaveBeenCalledTimes(1);
    expect(fromRunner.defaultPrevented).toBe(false);
  });

  it("run the first matching shortcut with a handler; nothing while paused or while an update finishes", () => {
    const { registry, type } = setup();
    const clear = vi.fn();
    registry.registerShortcut("clear-log", clear);
    expect(type("plain", "f", { ctrlKey: true }).defaultPrevented).toBe(false);
    type("plain", "K", { ctrlKey: true });
    expect(clear).toHaveBeenCalledTimes(1);

    const release = registry.pause();
    type("plain", "k", { ctrlKey: true });
    release();
    release();
    expect(registry.paused()).toBe(false);
    document.body.setAttribute("data-update-finalizing", "true");
    type("plain", "k", { ctrlKey: true });
    document.body.removeAttribute("data-update-finalizing");
    expect(clear).toHaveBeenCalledTimes(1);
  });

  it("keep a newer registration when the older one is cleaned up after it", () => {
    const { registry, type } = setup();
    const older = vi.fn();
    const newer = vi.fn();
    const unregisterOlder = registry.registerShortcut("clear-log", older);
    registry.registerShortcut("clear-log", newer);
    unregisterOlder();
    type("plain", "k", { ctrlKey: true });
    expect(newer).toHaveBeenCalledTimes(1);
    expect(older).not.toHaveBeenCalled();
  });
});
