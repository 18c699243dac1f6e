// The official MCP TypeScript SDK client (Client over StdioClientTransport), as agents' clients
// use it, against quorvane-mcp and the real back end (the headless harness with MCP switched
// on): connect, list the tools, call one, close. Every message both ways is printed, so a run
// shows the whole exchange.
// Usage: node client.mjs QUORVANE_MCP QV_IPC CATALOGUE_JSON
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError } from "@modelcontextprotocol/sdk/types.js";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const [bridgePath, harnessPath, cataloguePath] = process.argv.slice(2);
const epoch = "2b7e1f0c-5d3a-4c1e-9f6b-0a8d7c6e5f41";
const connectionId = "0d4c9a7e-21b3-4f6a-8c5d-3e2f1a0b9c8d";
const token = "a".repeat(64);
const identity = "com.mirtoll.quorvane";

function writePrivate(path, text) {
  writeFileSync(path, text, { mode: 0o600 });
  chmodSync(path, 0o600);
}

// The back end's folders, as the desktop program keeps them, with the one local connection.
const root = mkdtempSync(join(tmpdir(), "qv-sdk-"));
const config = join(root, "config", identity);
const storage = join(root, "data", identity, "mcp-v1");
const run = join(root, "run");
for (const dir of [config, storage, run, join(root, "home")]) mkdirSync(dir, { recursive: true });
chmodSync(run, 0o700);
chmodSync(storage, 0o700);
writeFileSync(join(config, "config.json"), JSON.stringify({
  _quorvane_native: { schema_version: 1, store_epoch: epoch, revision: "0", creation_receipts: [], created_projects: {} },
}));
writePrivate(join(storage, "registry.json"), JSON.stringify({
  enabled: false,
  store_epoch: epoch,
  connections: [{
    trusted_local: true, id: connectionId, label: "Local MCP", created_at: "2026-03-01T12:00:00Z",
    token_hash: createHash("sha256").update(token).digest("hex"), store_epoch: epoch,
    permission_revision: 0, grants: { projects: [], create_projects: false, extend_created_projects: false },
  }],
}));

const env = {
  ...process.env,
  XDG_CONFIG_HOME: join(root, "config"),
  XDG_DATA_HOME: join(root, "data"),
  XDG_RUNTIME_DIR: run,
  HOME: join(root, "home"),
};
const harness = spawn(harnessPath, [], { env, stdio: ["pipe", "pipe", "inherit"] });
const answers = createInterface({ input: harness.stdout })[Symbol.asyncIterator]();
async function command(line) {
  harness.stdin.write(line + "\n");
  for (;;) {
    const { value, done } = await answers.next();
    if (done) throw new Error("the harness ended");
    if (!JSON.parse(value).event) return value;
  }
}

let failed = false;
try {
  assert.match(await command('{"cmd":"mcp_enable","args":{"enabled":true}}'), /"enabled":true/);
  const profile = join(storage, `${connectionId}.json`);
  writePrivate(profile, JSON.stringify({
    connection_id: connectionId, token, identity, store_epoch: epoch,
    descriptor: join(storage, "endpoint.json"),
  }));
  const instance = JSON.parse(readFileSync(join(storage, "endpoint.json"), "utf8")).app_instance_id;

  const transport = new StdioClientTransport({
    command: bridgePath,
    args: ["--connection-file", profile],
    stderr: "inherit",
  });
  // Both directions of the exchange, as they pass.
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    console.log(`client -> bridge ${JSON.stringify(message)}`);
    return send(message, options);
  };
  const client = new Client({ name: "quorvane-sdk-test", version: "1.0.0" });
  const connected = client.connect(transport);
  const deliver = transport.onmessage;
  transport.onmessage = (message) => {
    console.log(`bridge -> client ${JSON.stringify(message)}`);
    deliver?.(message);
  };
  await connected;

  assert.deepEqual(client.getServerVersion(), { name: "quorvane-mcp", version: "0.1.0" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.equal(client.getInstructions(), undefined);
  await client.ping();

  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  const catalogue = JSON.parse(readFileSync(cataloguePath, "utf8"));
  assert.deepEqual(tools, catalogue.tools);

  // The read tool through the program; the SDK checks the envelope against its output schema.
  const result = await client.callTool({ name: "get_capabilities", arguments: {} });
  const envelope = result.structuredContent;
  assert.deepEqual(JSON.parse(result.content[0].text), envelope);
  assert.equal(envelope.ok, true);
  assert.equal(result.isError, false);
  assert.equal(envelope.app_instance_id, instance);
  assert.equal(envelope.data.platform, "linux");

  await assert.rejects(client.callTool({ name: "Get_capabilities", arguments: {} }),
    (error) => error instanceof McpError && error.code === -32602 && /Unknown tool/.test(error.message));

  const exited = new Promise((resolve) => transport._process.once("exit", (code) => resolve(code)));
  await client.close();
  assert.equal(await exited, 0);
  console.log("sdk client: connected, listed 14 tools, called get_capabilities, closed");
} catch (error) {
  failed = true;
  console.error(error);
} finally {
  harness.stdin.end();
  const code = await new Promise((resolve) => harness.once("exit", resolve));
  if (code !== 0) {
    console.error(`the harness exited with ${code}`);
    failed = true;
  }
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
