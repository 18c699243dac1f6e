// The agent-connection commands, passed straight through: their failures are the dialog's to show
// and are not counted as IPC failures.
import type { Shell } from "../shell/shell";
import type { McpClient, McpStateView } from "../store/types";

export function createMcpApi(shell: Shell) {
  return {
    state: () => shell.invoke<McpStateView>("mcp_state"),
    enable: (enabled: boolean) => shell.invoke<McpStateView>("mcp_enable", { enabled }),
    pair: (label: string, grants: unknown) => shell.invoke("mcp_pair", { label, grants }),
    edit: (id: string, grants: unknown) => shell.invoke("mcp_edit", { id, grants }),
    revoke: (id: string) => shell.invoke("mcp_revoke", { id }),
    configuration: (id: string, client: McpClient = "codex") =>
      shell.invoke<string>("mcp_configuration", { id, client }),
    localConfiguration: (client: McpClient = "codex") => shell.invoke<string>("mcp_local_configuration", { client }),
  };
}

export type McpApi = ReturnType<typeof createMcpApi>;
