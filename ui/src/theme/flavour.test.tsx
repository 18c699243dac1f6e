import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeShell } from "../testing/fakeShell";
import { createFlavour } from "./flavour";

// A controllable "(prefers-color-scheme: dark)".
function systemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    matches: dark,
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  vi.spyOn(window, "matchMedia").mockImplementation(() => query as unknown as MediaQueryList);
  return (nowDark: boolean) => {
    query.matches = nowDark;
    for (const fn of listeners) fn();
  };
}

function shellWithTheme() {
  const shell = new FakeShell();
  shell.inShell = true;
  shell.handle("plugin:window|set_theme", () => null);
  return shell;
}

const root = document.documentElement;

describe("the colour flavour", () => {
  afterEach(() => {
    root.removeAttribute("data-flavour");
    root.removeAttribute("data-platform");
  });

  it("follows the system while set to system, and only then", () => {
    Object.defineProperty(window, "matchMedia", { value: () => null, configurable: true, writable: true });
    const setSystem = systemScheme(true);
    const flavour = createFlavour(window, shellWithTheme(), true);
    flavour.applyFlavour("system");
    expect(root.getAttribute("data-flavour")).toBe("dark");
    setSystem(false);
    expect(root.getAttribute("data-flavour")).toBe("light");
    flavour.applyFlavour("light");
    setSystem(true);
    expect(root.getAttribute("data-flavour")).toBe("light");
  });

  it("asks the window for its theme only when the setting changes", async () => {
    Object.defineProperty(window, "matchMedia", { value: () => null, configurable: true, writable: true });
    systemScheme(false);
    const shell = shellWithTheme();
    const flavour = createFlavour(window, shell, true);
    flavour.applyFlavour("system");
    flavour.applyFlavour("dark");
    flavour.applyFlavour("dark");
    expect(shell.callsOf("plugin:window|set_theme")).toEqual([{ theme: null }, { theme: "dark" }]);

    shell.reject("plugin:window|set_theme", "refused");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    flavour.applyFlavour("light");
    await new Promise((r) => setTimeout(r));
    expect(warn).toHaveBeenCalledWith("set window theme:", "refused");
    expect(root.getAttribute("data-flavour")).toBe("light");
  });

  it("reads a missing or unknown attribute as dark and re-renders followers on a change", async () => {
    const flavour = createFlavour(window, new FakeShell(), false);
    expect(flavour.currentFlavour()).toBe("dark");
    root.setAttribute("data-flavour", "sepia");
    expect(flavour.currentFlavour()).toBe("dark");

    const Follower = () => <span>{flavour.useFlavour()}</span>;
    const { container } = render(<Follower />);
    expect(container.textContent).toBe("dark");
    await act(async () => root.setAttribute("data-flavour", "light"));
    expect(container.textContent).toBe("light");
  });

  it("marks the Windows branch on the root, and nothing elsewhere", () => {
    createFlavour(window, new FakeShell(), true).markPlatform();
    expect(root.getAttribute("data-platform")).toBe("windows");
    createFlavour(window, new FakeShell(), false).markPlatform();
    expect(root.hasAttribute("data-platform")).toBe(false);
  });
});
