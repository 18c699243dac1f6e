// The button that shows a folder in the system's file manager is named after it.
import type { App } from "../app";

export function fileManagerLabel(app: Pick<App, "shell" | "windowsBranch">): string {
  if (app.shell.platform === "linux") return "Files";
  return app.windowsBranch ? "Explorer" : "Finder";
}
