// The page's test double against the desktop program: every command of the program's own window
// and plugins is answered, so a view that calls one is tested as it runs, not through a rejection.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { harness } from "./harness";

const shellFolder = join(import.meta.dirname, "..", "..", "..", "src", "shell");

function programPluginCommands(): string[] {
  const names = new Set<string>();
  for (const file of readdirSync(shellFolder).filter((f) => f.endsWith(".cpp"))) {
    for (const match of readFileSync(join(shellFolder, file), "utf8").matchAll(/"(plugin:[a-z]+\|[a-z_]+)"/g)) names.add(match[1]);
  }
  return [...names].sort();
}

describe("the test double of the desktop shell", () => {
  it("answers every plugin command the program has", async () => {
    const commands = programPluginCommands();
    // The window's controls and queries, the dialog, the opener, events and the version.
    expect(commands).toEqual(expect.arrayContaining(["plugin:window|is_maximized", "plugin:dialog|open", "plugin:app|version"]));
    const { shell, stop } = harness(undefined, { subscribe: false });
    const unanswered: string[] = [];
    for (const cmd of commands) {
      await shell.invoke(cmd, { url: "https://example.com", theme: "dark", event: "x", id: 1 }).catch((error: unknown) => {
        if (String(error).includes("not found")) unanswered.push(cmd);
      });
    }
    stop();
    expect(unanswered).toEqual([]);
  });
});
