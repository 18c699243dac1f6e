// Web addresses open in the system's browser through the shell's opener, never in the page.
import type { Shell } from "../shell/shell";

export function openUrl(shell: Shell, url: string): Promise<unknown> {
  return shell.invoke("plugin:opener|open_url", { url });
}
