// The resolved colour flavour and the platform marker on the document's root element, which the
// theme keys its tokens on.
import { useSyncExternalStore } from "react";
import type { Shell } from "../shell/shell";
import type { FlavourSetting } from "../store/types";

export type Flavour = "light" | "dark";

const DARK_QUERY = "(prefers-color-scheme: dark)";

export interface FlavourControl {
  applyFlavour(setting: FlavourSetting): void;
  currentFlavour(): Flavour;
  useFlavour(): Flavour;
  markPlatform(): void;
}

export function readFlavour(root: Element | null | undefined): Flavour {
  return root?.getAttribute("data-flavour") === "light" ? "light" : "dark";
}

export function createFlavour(win: Window, shell: Shell, windowsBranch: boolean): FlavourControl {
  const root = win.document.documentElement;
  let last: FlavourSetting = "system";
  let listening = false;
  const query = win.matchMedia?.(DARK_QUERY) ?? null;

  const resolve = (setting: FlavourSetting) =>
    setting === "system" ? (query?.matches ? "dark" : "light") : setting;

  // One observer on the root, shared by every view that follows the flavour.
  const subscribers = new Set<() => void>();
  let observer: MutationObserver | null = null;
  let seen: Flavour = readFlavour(root);
  const subscribe = (notify: () => void) => {
    subscribers.add(notify);
    if (!observer) {
      seen = readFlavour(root);
      const created = new MutationObserver(() => {
        const now = readFlavour(root);
        if (now === seen) return;
        seen = now;
        for (const s of [...subscribers]) s();
      });
      created.observe(root, { attributes: true, attributeFilter: ["data-flavour"] });
      observer = created;
    }
    return () => {
      subscribers.delete(notify);
      if (subscribers.size === 0 && observer) {
        observer.disconnect();
        observer = null;
      }
    };
  };

  return {
    applyFlavour(setting) {
      const changed = !listening || setting !== last;
      last = setting;
      root.setAttribute("data-flavour", resolve(setting));
      if (changed && shell.inShell) {
        const theme = setting === "system" ? null : setting;
        shell.invoke("plugin:window|set_theme", { theme }).catch((error) => console.warn("set window theme:", error));
      }
      if (!listening) {
        listening = true;
        query?.addEventListener("change", () => {
          if (last === "system") root.setAttribute("data-flavour", resolve("system"));
        });
      }
    },
    currentFlavour: () => readFlavour(root),
    useFlavour: () => useSyncExternalStore(subscribe, () => readFlavour(root), () => "dark"),
    markPlatform() {
      if (windowsBranch) root.setAttribute("data-platform", "windows");
      else root.removeAttribute("data-platform");
    },
  };
}
