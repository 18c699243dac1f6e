import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { McpStateView } from "../store/types";
import { config, harness, settle, type Harness } from "../testing/harness";
import { renderIn } from "../testing/render";
import { McpDialog } from "./McpDialog";

const TOML = '[mcp_servers.quorvane]\ncommand = "/opt/quorvane/quorvane-mcp"\n';
const JSON_TEXT = '{"mcpServers":{"quorvane":{"command":"/opt/quorvane/quorvane-mcp"}}}';

const view = (enabled: boolean, extra: Partial<McpStateView> = {}): McpStateView => ({
  supported: true,
  enabled,
  connections: [],
  ...extra,
});

/** A back end with an endpoint that is on or off and answers the connection text per client. */
function mcpBackEnd(h: Harness, enabled: boolean) {
  let on = enabled;
  h.shell
    .handle("mcp_state", () => view(on))
    .handle("mcp_enable", (args) => {
      on = args.enabled as boolean;
      return view(on);
    })
    .handle("mcp_local_configuration", (args) => (args.client === "claude-desktop" ? JSON_TEXT : TOML));
}

let clipboard: { writeText: ReturnType<typeof vi.fn> };

beforeEach(() => {
  vi.useFakeTimers();
  clipboard = { writeText: vi.fn(() => Promise.resolve()) };
  Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
});

afterEach(() => {
  vi.useRealTimers();
});

async function open(h: Harness) {
  const closed = vi.fn();
  const result = renderIn(h.app, <McpDialog onClose={closed} />);
  await act(() => settle());
  return { ...result, closed };
}

const enableBox = () => screen.getByRole("checkbox", { name: "Enable MCP" });
const text = () => (document.getElementById("mcp-configuration") as HTMLTextAreaElement | null)?.value ?? null;
const content = () => document.querySelector("[data-mcp-editing]")!;
const click = async (el: Element) => {
  await act(async () => {
    fireEvent.click(el);
    await settle();
  });
};

describe("the MCP dialog", () => {
  it("opens with MCP off, turns it on with the ChatGPT / Codex text, and off again", async () => {
    const h = harness(config());
    mcpBackEnd(h, false);
    await open(h);
    expect(enableBox().getAttribute("aria-checked")).toBe("false");
    expect(screen.queryByRole("radiogroup", { name: "AI app" })).toBeNull();
    expect(text()).toBeNull();
    expect(content().getAttribute("data-mcp-editing")).toBe("false");

    await click(enableBox());
    expect(h.shell.callsOf("mcp_enable")).toEqual([{ enabled: true }]);
    expect(h.shell.callsOf("mcp_local_configuration")).toEqual([{ client: "codex" }]);
    expect(enableBox().getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("radio", { name: "ChatGPT / Codex", checked: true })).toBeTruthy();
    expect(screen.getByLabelText("Connection text (TOML)")).toBe(document.getElementById("mcp-configuration"));
    expect(text()).toBe(TOML);
    expect(screen.getByText(/Add this block to ~\/.codex\/config.toml/)).toBeTruthy();

    await click(enableBox());
    expect(h.shell.callsOf("mcp_enable")).toEqual([{ enabled: true }, { enabled: false }]);
    expect(text()).toBeNull();
    expect(screen.queryByRole("radiogroup", { name: "AI app" })).toBeNull();
  });

  it("loads the text of the client picked each time, and the first client's after turning MCP on again", async () => {
    const h = harness(config());
    mcpBackEnd(h, true);
    await open(h);
    expect(h.shell.callsOf("mcp_local_configuration")).toEqual([{ client: "codex" }]);
    expect(text()).toBe(TOML);

    await click(screen.getByRole("radio", { name: "Claude Desktop" }));
    expect(text()).toBe(JSON_TEXT);
    expect(screen.getByLabelText("Connection text (JSON)")).toBeTruthy();
    expect(screen.getByText(/In Claude Desktop, open Claude → Settings → Developer → Edit Config/)).toBeTruthy();
    await click(screen.getByRole("radio", { name: "Claude Desktop" }));
    await click(screen.getByRole("radio", { name: "ChatGPT / Codex" }));
    expect(screen.getByLabelText("Connection text (TOML)")).toBeTruthy();
    expect(h.shell.callsOf("mcp_local_configuration").map((a) => a.client)).toEqual(["codex", "claude-desktop", "codex"]);

    await click(screen.getByRole("radio", { name: "Claude Desktop" }));
    await click(enableBox());
    await click(enableBox());
    expect(h.shell.callsOf("mcp_local_configuration").at(-1)).toEqual({ client: "codex" });
    expect(text()).toBe(TOML);
  });

  it("ignores every control while a request runs and marks itself busy", async () => {
    const h = harness(config());
    mcpBackEnd(h, false);
    await open(h);
    const enabling = h.shell.defer("mcp_enable");
    fireEvent.click(enableBox());
    fireEvent.click(enableBox());
    expect(h.shell.callsOf("mcp_enable")).toHaveLength(1);
    expect(content().getAttribute("data-mcp-editing")).toBe("true");
    expect(content().getAttribute("aria-busy")).toBe("true");
    expect((enableBox() as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Loading connection…")).toBeTruthy();

    const loading = h.shell.defer("mcp_local_configuration");
    await act(async () => {
      enabling.resolve(view(true));
      await settle();
    });
    expect(screen.getByRole("radiogroup", { name: "AI app" }).closest("fieldset")!.disabled).toBe(true);
    fireEvent.click(screen.getByRole("radio", { name: "Claude Desktop" }));
    await act(async () => {
      loading.resolve(TOML);
      await settle();
    });
    expect(h.shell.callsOf("mcp_local_configuration")).toEqual([{ client: "codex" }]);
    expect(content().getAttribute("data-mcp-editing")).toBe("false");
  });

  it("copies the text, marks the copy for two seconds and announces it", async () => {
    const h = harness(config());
    mcpBackEnd(h, true);
    await open(h);
    const copy = () => document.querySelector('[data-kind="mcp-copy"]')!;
    expect(copy().getAttribute("aria-label")).toBe("Copy configuration");
    await click(copy());
    expect(clipboard.writeText).toHaveBeenCalledWith(TOML);
    expect(copy().getAttribute("data-copied")).toBe("true");
    expect(copy().getAttribute("aria-label")).toBe("Configuration copied");
    expect(copy().getAttribute("title")).toBe("Copied!");
    expect(screen.getByText("ChatGPT / Codex configuration copied.")).toBeTruthy();

    act(() => vi.advanceTimersByTime(1999));
    expect(copy().getAttribute("data-copied")).toBe("true");
    act(() => vi.advanceTimersByTime(1));
    expect(copy().getAttribute("data-copied")).toBe("false");
    expect(copy().getAttribute("title")).toBe("Copy configuration");
  });

  it("tells the user to copy by hand when the clipboard refuses", async () => {
    const h = harness(config());
    mcpBackEnd(h, true);
    clipboard.writeText.mockImplementation(() => Promise.reject(new DOMException("denied", "NotAllowedError")));
    await open(h);
    await click(document.querySelector('[data-kind="mcp-copy"]')!);
    expect(screen.getByRole("alert").textContent).toBe("Could not copy. Select the connection text and copy it manually.");
    expect(document.querySelector('[data-kind="mcp-copy"]')!.getAttribute("data-copied")).toBe("false");
  });

  it("offers to retry a connection text that could not be loaded, and clears the error when it loads", async () => {
    const h = harness(config());
    mcpBackEnd(h, true);
    h.shell.reject("mcp_local_configuration", "MCP helper unavailable. Build the helper before pairing.");
    await open(h);
    expect(screen.getByRole("alert").textContent).toBe("MCP helper unavailable. Build the helper before pairing.");
    expect(text()).toBeNull();
    mcpBackEnd(h, true);
    await click(screen.getByRole("button", { name: "Retry connection text" }));
    expect(screen.queryByRole("alert")).toBeNull();
    expect(text()).toBe(TOML);
    expect(screen.queryByRole("button", { name: "Retry connection text" })).toBeNull();
  });

  it.each<[string, (h: Harness) => void, string[]]>([
    ["a storage that could not be loaded", (h) => h.shell.handle("mcp_state", () => view(false, { supported: false, error: "MCP storage unavailable" })), ["MCP storage unavailable"]],
    ["a failed read with a text", (h) => h.shell.reject("mcp_state", "unavailable"), ["unavailable"]],
    ["a failed read without one", (h) => h.shell.reject("mcp_state", { code: 7 }), ["Could not read MCP settings."]],
  ])("shows %s as an alert", async (_, setUp, alerts) => {
    const h = harness(config());
    setUp(h);
    await open(h);
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual(alerts);
    expect(screen.queryByRole("checkbox")).toBeNull();
    expect(screen.queryByText("Loading MCP settings…")).toBeNull();
  });

  it("says MCP is not offered when a state without error says so", async () => {
    const h = harness(config());
    h.shell.handle("mcp_state", () => view(false, { supported: false }));
    await open(h);
    expect(screen.getByText("MCP is available on macOS and Windows.")).toBeTruthy();
  });

  it("shows a failed request with the back end's text, or a sentence when it has none", async () => {
    const h = harness(config());
    mcpBackEnd(h, false);
    h.shell.reject("mcp_enable", "Update finalization is in progress.");
    await open(h);
    await click(enableBox());
    expect(screen.getByRole("alert").textContent).toBe("Update finalization is in progress.");
    h.shell.reject("mcp_enable", null);
    await click(enableBox());
    expect(screen.getByRole("alert").textContent).toBe("Could not complete the connection request.");
    expect(enableBox().getAttribute("aria-checked")).toBe("false");
  });

  it("stores nothing when closed before the first read answers", async () => {
    const h = harness(config());
    const reading = h.shell.defer("mcp_state");
    const errors = vi.spyOn(console, "error");
    const dialog = renderIn(h.app, <McpDialog onClose={() => undefined} />);
    expect(screen.getByText("Loading MCP settings…")).toBeTruthy();
    expect(within(screen.getByRole("dialog", { name: "MCP" })).queryByRole("checkbox")).toBeNull();
    dialog.unmount();
    await act(async () => {
      reading.resolve(view(true));
      await settle();
    });
    expect(h.shell.callsOf("mcp_local_configuration")).toEqual([]);
    expect(errors).not.toHaveBeenCalled();
  });
});
