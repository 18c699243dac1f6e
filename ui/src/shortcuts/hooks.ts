import { useEffect, useRef } from "react";
import { useApp } from "../appContext";
import type { ShortcutHandler, ShortcutId } from "./registry";

/** Registers a stable wrapper that always calls the newest handler, while mounted and enabled. */
export function useShortcut(id: ShortcutId, handler: ShortcutHandler, enabled = true): void {
  const { shortcuts } = useApp();
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!enabled) return;
    return shortcuts.registerShortcut(id, () => latest.current());
  }, [shortcuts, id, enabled]);
}

/** Holds the shortcut pause while the view is mounted; every modal dialog uses it. */
export function useShortcutPause(): void {
  const { shortcuts } = useApp();
  useEffect(() => shortcuts.pause(), [shortcuts]);
}
