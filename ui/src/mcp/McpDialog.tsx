// Turns the agent endpoint on or off and shows the connection text an AI client on this computer
// pastes into its configuration. One request at a time; every failure leaves the dialog usable.
import { useEffect, useRef, useState } from "react";
import { useApp } from "../appContext";
import { Checkbox, DialogFrame, FieldTitle, HelpTip, Icon, iconButton, secondaryButton, SegmentedControl } from "../controls";
import type { McpClient, McpStateView } from "../store/types";

export const COPIED_MS = 2000;

export const CLIENTS: ReadonlyArray<{ value: McpClient; label: string; field: string; help: string }> = [
  {
    value: "codex",
    label: "ChatGPT / Codex",
    field: "Connection text (TOML)",
    help: "Add this block to ~/.codex/config.toml, keeping existing settings. Restart the desktop app or Codex session.",
  },
  {
    value: "claude-desktop",
    label: "Claude Desktop",
    field: "Connection text (JSON)",
    help: "In Claude Desktop, open Claude → Settings → Developer → Edit Config. Paste into an empty config, or add quorvane under the existing mcpServers. Keep other settings, then Quit and reopen Claude.",
  },
];

const READ_FAILED = "Could not read MCP settings.";
const REQUEST_FAILED = "Could not complete the connection request.";
const COPY_FAILED = "Could not copy. Select the connection text and copy it manually.";

const ENABLE_HELP =
  "Connect Claude or Codex on this computer. The copied connection can read project details and recent service output, create or edit definitions, and start or stop saved services in any project. Editing a running service takes effect on its next start. Creation alone never starts a service. Keep Quorvane open. Turn MCP off to disconnect every client.";
const CLIENT_HELP =
  "Choose where you will paste the configuration. This works locally on this computer; ChatGPT and Claude in a browser cannot use it directly. If replacing an older scoped connection, copy this configuration again.";

function clientOf(value: McpClient) {
  return CLIENTS.find((c) => c.value === value)!;
}

async function writeClipboard(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    throw COPY_FAILED;
  }
}

export function McpDialog({ onClose }: { onClose: () => void }) {
  const { mcp } = useApp();
  const [state, setState] = useState<McpStateView | null>(null);
  const [connection, setConnection] = useState<{ client: McpClient; text: string } | null>(null);
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [announcement, setAnnouncement] = useState<string | null>(null);
  // Read synchronously, so a second click in the same moment is ignored too.
  const busyNow = useRef(true);
  const live = useRef(true);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const client = connection?.client ?? "codex";

  const stopCopiedTimer = () => {
    if (copiedTimer.current !== null) clearTimeout(copiedTimer.current);
    copiedTimer.current = null;
  };

  useEffect(() => {
    live.current = true;
    void (async () => {
      try {
        const view = await mcp.state();
        if (!live.current) return;
        setState(view);
        if (view.supported && view.enabled) {
          const text = await mcp.localConfiguration("codex");
          if (!live.current) return;
          setConnection({ client: "codex", text });
        }
      } catch (failure) {
        if (!live.current) return;
        setError(typeof failure === "string" ? failure : READ_FAILED);
      }
      busyNow.current = false;
      setBusy(false);
    })();
    return () => {
      live.current = false;
      stopCopiedTimer();
    };
  }, [mcp]);

  const request = async (action: () => Promise<void>) => {
    if (busyNow.current) return;
    busyNow.current = true;
    setBusy(true);
    setError(null);
    setAnnouncement(null);
    setCopied(false);
    stopCopiedTimer();
    try {
      await action();
    } catch (failure) {
      if (live.current) setError(typeof failure === "string" ? failure : REQUEST_FAILED);
    }
    busyNow.current = false;
    if (live.current) setBusy(false);
  };

  const load = async (wanted: McpClient) => {
    const text = await mcp.localConfiguration(wanted);
    if (live.current) setConnection({ client: wanted, text });
  };

  const enable = (on: boolean) =>
    request(async () => {
      const view = await mcp.enable(on);
      if (!live.current) return;
      setState(view);
      if (on) await load(client);
      else setConnection(null);
    });

  const copy = () =>
    request(async () => {
      if (!connection) return;
      await writeClipboard(connection.text);
      if (!live.current) return;
      setCopied(true);
      setAnnouncement(`${clientOf(connection.client).label} configuration copied.`);
      copiedTimer.current = setTimeout(() => {
        copiedTimer.current = null;
        setCopied(false);
      }, COPIED_MS);
    });

  const shownClient = clientOf(client);
  const enabled = state?.enabled === true;

  return (
    <DialogFrame title="MCP" width="w-140" onClose={onClose}>
      <div className="flex flex-col gap-4" data-mcp-editing={busy ? "true" : "false"} aria-busy={busy}>
        {state === null && error === null && <p className="text-body text-fg-secondary">Loading MCP settings…</p>}
        {error !== null && (
          <p role="alert" className="text-body text-crashed">
            {error}
          </p>
        )}
        {state?.error && (
          <p role="alert" className="text-body text-crashed">
            {state.error}
          </p>
        )}
        {state && !state.error && !state.supported && (
          <p className="text-body text-fg-secondary">MCP is available on macOS and Windows.</p>
        )}
        {state?.supported && (
          <div className="flex items-center gap-1">
            <div className="min-w-0">
              <Checkbox label="Enable MCP" checked={enabled} disabled={busy} onChange={(on) => void enable(on)} />
            </div>
            <HelpTip label="Enable MCP">{ENABLE_HELP}</HelpTip>
          </div>
        )}
        {busy && connection === null && <p className="text-body text-fg-secondary">Loading connection…</p>}
        {enabled && (
          <div className="flex flex-col gap-3">
            <div>
              <FieldTitle title="AI app" help={CLIENT_HELP} />
              <fieldset disabled={busy} className="min-w-0">
                <SegmentedControl
                  label="AI app"
                  on="overlay"
                  value={client}
                  options={CLIENTS}
                  onChange={(picked) => {
                    if (picked !== client) void request(() => load(picked));
                  }}
                />
              </fieldset>
            </div>
            {connection !== null ? (
              <div>
                <FieldTitle title={shownClient.field} htmlFor="mcp-configuration" />
                <div className="relative">
                  <textarea
                    id="mcp-configuration"
                    readOnly
                    rows={6}
                    spellCheck={false}
                    value={connection.text}
                    className="block w-full resize-y rounded-box border border-edge-strong bg-shell px-2.5 py-1.5 pr-10 font-mono text-label text-fg"
                  />
                  <button
                    type="button"
                    data-kind="mcp-copy"
                    data-copied={copied ? "true" : "false"}
                    disabled={busy}
                    aria-label={copied ? "Configuration copied" : "Copy configuration"}
                    title={copied ? "Copied!" : "Copy configuration"}
                    onClick={() => void copy()}
                    className={`absolute right-1 top-1 ${iconButton("overlay")}`}
                  >
                    <Icon name={copied ? "check" : "copy"} />
                  </button>
                </div>
                <p className="mt-1 text-label text-fg-secondary">{shownClient.help}</p>
              </div>
            ) : (
              !busy && (
                <div>
                  <button type="button" onClick={() => void request(() => load(client))} className={secondaryButton("overlay")}>
                    Retry connection text
                  </button>
                </div>
              )
            )}
          </div>
        )}
        <p role="status" aria-live="polite" className="sr-only">
          {announcement ?? ""}
        </p>
      </div>
    </DialogFrame>
  );
}
