// A press on a drag surface moves the window; a double press maximizes or restores it. Presses on
// controls inside the surface stay clicks.
import type { MouseEvent } from "react";
import type { Shell } from "../shell/shell";

const INTERACTIVE = "button, a, input, select, textarea, [role=button], [role=menuitem], [role=radio]";

export function dragHandler(shell: Shell) {
  return (event: MouseEvent<HTMLElement>) => {
    if (!shell.inShell || event.button !== 0) return;
    if (event.target instanceof Element && event.target.closest(INTERACTIVE)) return;
    const cmd = event.detail === 2 ? "plugin:window|internal_toggle_maximize" : "plugin:window|start_dragging";
    shell.invoke(cmd).catch((error) => console.warn("window drag:", error));
  };
}
