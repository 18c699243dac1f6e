// The guard's reason kept current for a view: it changes with the store, the window's visibility
// and the document (a dialog opens or closes, a text field appears, the MCP dialog gets busy),
// so all three are watched while the view needs the answer.
import { useLayoutEffect, useState } from "react";
import { useApp } from "../appContext";
import type { GuardReason } from "./finisher";
import type { GuardOptions } from "./restart";
import { guardOf } from "./wiring";

const WATCHED_ATTRIBUTES = ["role", "aria-labelledby", "data-mcp-editing", "type"];

export function useRestartReason(active: boolean, options: GuardOptions = {}): GuardReason | null {
  const app = useApp();
  const ignoreSettings = options.ignoreSettings ?? false;
  const [reason, setReason] = useState<GuardReason | null>(null);

  useLayoutEffect(() => {
    if (!active) {
      setReason(null);
      return;
    }
    const doc = document;
    const evaluate = () => setReason(guardOf(app, doc, { ignoreSettings }).reason ?? null);
    evaluate();
    const unsubscribe = app.store.subscribe(evaluate);
    const observer = new MutationObserver(evaluate);
    observer.observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: WATCHED_ATTRIBUTES });
    doc.addEventListener("visibilitychange", evaluate);
    return () => {
      unsubscribe();
      observer.disconnect();
      doc.removeEventListener("visibilitychange", evaluate);
    };
  }, [app, active, ignoreSettings]);

  return active ? reason : null;
}
