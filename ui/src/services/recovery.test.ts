import { describe, expect, it } from "vitest";
import type { PortHolder, ServiceStatus } from "../store/types";
import {
  canStopAndStart,
  canUseExisting,
  crashDetails,
  readinessElapsed,
  readinessText,
  recoveryErrorText,
  recoverySentence,
} from "./recovery";

const native = (pid: number, pgid: number, extra: Partial<PortHolder> = {}): PortHolder => ({
  identity: `${pid}:0:77`,
  pid,
  pgid,
  name: "node",
  cwd: "/srv/web",
  kind: "native",
  ...extra,
});

function crashed(extra: Partial<ServiceStatus> = {}): ServiceStatus {
  return {
    service_id: "web",
    generation: 3,
    revision: 9,
    process_status: "crashed",
    status: "crashed",
    exit_code: 1,
    failure: { kind: "exit", message: "" },
    conflict: null,
    recovery: null,
    ...extra,
  };
}

const conflict = (holders: PortHolder[], config_matches?: boolean) =>
  crashed({ conflict: { port: 3000, holders, issue_revision: 4, config_matches } });

describe("recovery choices", () => {
  it.each([
    { case: "a crash without a conflict", view: crashed(), existing: false, replace: false },
    { case: "one native holder with identity and group", view: conflict([native(41, 41)]), existing: true, replace: true },
    { case: "two native holders of one group", view: conflict([native(41, 41), native(42, 41)]), existing: true, replace: true },
    { case: "two native holders of two groups", view: conflict([native(41, 41), native(52, 52)]), existing: false, replace: true },
    { case: "a holder without a group", view: conflict([native(41, 0)]), existing: false, replace: true },
    { case: "a holder without identity", view: conflict([native(41, 41, { identity: undefined })]), existing: false, replace: false },
    {
      case: "a docker container",
      view: conflict([{ identity: "c1", pid: 70, name: "docker-proxy", container: "db-1", kind: "docker" }]),
      existing: false,
      replace: true,
    },
    {
      case: "docker's own forwarding",
      view: conflict([{ identity: "c1", pid: 70, name: "rootlessport", kind: "docker-infra" }]),
      existing: false,
      replace: false,
    },
    { case: "a conflict of an older definition", view: conflict([native(41, 41)], false), existing: false, replace: false },
  ])("$case", ({ view, existing, replace }) => {
    expect(canUseExisting(view)).toBe(existing);
    expect(canStopAndStart(view)).toBe(replace);
  });
});

describe("crash details", () => {
  it("explain a replaceable conflict holder by holder", () => {
    const view = conflict([native(41, 41), { identity: "x", pid: 70, name: "docker-proxy", container: "db-1", workdir: "/srv/db", kind: "docker" }]);
    expect(crashDetails(view, { state: "crashed", exitCode: 1 }, "web")).toEqual([
      "Exit code: 1",
      "Port 3000 is occupied by:",
      "node · PID 41 · /srv/web",
      "docker-proxy · PID 70 · db-1 · /srv/db",
      "Stop the existing process, then start this service.",
      "Stops node (PID 41), db-1 and starts web.",
    ]);
  });

  it("say why nothing can be done about a holder", () => {
    const view = conflict([{ pid: 70, name: "pasta", kind: "docker-infra" }, native(41, 41, { identity: undefined, cwd: undefined })]);
    expect(crashDetails(view, { state: "crashed", exitCode: null }, "web")).toEqual([
      "Port 3000 is occupied by:",
      "pasta · PID 70",
      "node · PID 41",
      "Free this port from Docker manually. Quorvane cannot stop Docker infrastructure.",
      "Target identity is unavailable. Port recovery cannot safely act on it.",
    ]);
  });

  it("name the failure, a signal and an outdated run", () => {
    expect(crashDetails(crashed({ failure: { kind: "spawn", message: "No such file or directory (os error 2)" } }), { state: "crashed", exitCode: null }, "web")).toEqual([
      "No such file or directory (os error 2)",
    ]);
    expect(crashDetails(crashed({ failure: { kind: "signal", message: "" }, config_matches: false }), { state: "crashed", exitCode: null }, "web")).toEqual([
      "Process terminated by a signal.",
      "Previous run. Configuration changed. Retry with the updated command.",
    ]);
  });
});

describe("recovery errors", () => {
  it("prefer the view's own error, then the stored one of the same generation", () => {
    const view = crashed({ recovery: { action: "adopt", phase: "error", error: "port-not-free" } });
    expect(recoveryErrorText(view, { generation: 3, message: "other" })).toBe("port-not-free");
    expect(recoveryErrorText(crashed(), { generation: 3, message: "conflict-changed" })).toBe("conflict-changed");
    expect(recoveryErrorText(crashed(), { generation: 2, message: "conflict-changed" })).toBeNull();
    expect(recoveryErrorText(crashed(), { generation: 3, message: "" })).toBeNull();
    expect(recoveryErrorText(undefined, { generation: 0, message: "config-save" })).toBe("config-save");
  });

  it("show codes as sentences and any other text as it is", () => {
    expect(recoverySentence("config-save")).toBe("Configuration could not be saved. Retry after saving it.");
    expect(recoverySentence("docker stop timed out")).toBe("docker stop timed out");
    expect(recoverySentence("toString")).toBe("toString");
  });
});

describe("readiness", () => {
  it.each([
    { result: "pending", text: "Waiting for web server" },
    { result: "unattributed-listener", text: "Waiting for a listener owned by this service" },
    { result: "http-status", status: 503, text: "HTTP 503; waiting for a successful response" },
    { result: "timeout", text: "HTTP request timed out; waiting" },
  ])("says $text", ({ result, status, text }) => {
    expect(readinessText({ kind: "waiting", last_result: result, http_status: status ?? null })).toBe(text);
  });

  it("counts on from the back end's figure only within the anchored revision", () => {
    const view = { revision: 7, readiness: { kind: "waiting", elapsed_ms: 42_700 } };
    expect(readinessElapsed(view, { revision: 7, time: 1000 }, 2500)).toBe(44_200);
    expect(readinessElapsed(view, { revision: 7, time: 3000 }, 2500)).toBe(42_700);
    expect(readinessElapsed(view, { revision: 6, time: 1000 }, 9000)).toBe(42_700);
  });
});
