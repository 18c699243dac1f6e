import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import type { LogLine, ServiceStatus } from "../store/types";
import { config, harness, loaded, project, service, settle } from "../testing/harness";
import { renderIn } from "../testing/render";
import { ServiceCard, shortFolder } from "./ServiceCard";

const web = service("web", "p1", { name: "web", path: "/home/dev/shop/web" });

async function page() {
  const h = harness(config([project("p1")], [web]));
  h.shell.handle("plugin:opener|open_url", () => null);
  await loaded(h);
  const view = renderIn(h.app, <ServiceCard service={web} onEdit={() => undefined} />);
  return { h, view };
}

function status(extra: Partial<ServiceStatus>): ServiceStatus {
  return {
    service_id: "web",
    generation: 2,
    revision: 5,
    process_status: "running",
    status: "running",
    exit_code: null,
    failure: null,
    conflict: null,
    recovery: null,
    ...extra,
  };
}

const line = (text: string, stream: LogLine["stream"] = "stdout"): LogLine => ({ stream, text, spans: [], ts: 0 });
const card = () => document.querySelector("[data-card]") as HTMLElement;
const buttonNames = () =>
  within(card())
    .queryAllByRole("button")
    .map((b) => b.getAttribute("aria-label") ?? b.textContent);

describe("the service card", () => {
  it("offers a start for a service that never ran, and keeps it disabled while the start is in flight", async () => {
    const { h } = await page();
    expect(card().getAttribute("data-state")).toBe("stopped");
    // Nothing to say in the state row, so no empty row either.
    expect(document.querySelector("[data-state-row]")).toBeNull();
    expect(buttonNames()).toEqual(["Start", "Code", "Files", "Edit"]);
    expect(within(card()).getByTitle("…/shop/web").textContent).toBe("…/shop/web");

    const start = h.shell.defer("recover_service");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Start" }));
      await settle();
    });
    await start.called;
    expect(screen.getByRole("button", { name: "Start" }).hasAttribute("disabled")).toBe(true);
    await act(async () => {
      start.resolve(null);
      await settle();
    });
    expect(screen.getByRole("button", { name: "Start" }).hasAttribute("disabled")).toBe(false);
    expect(h.shell.callsOf("recover_service")).toEqual([{ serviceId: "web", generation: 0, issueRevision: null, action: "retry" }]);
  });

  it("shows a running service's port, usage, ports and latest output", async () => {
    const { h } = await page();
    const store = h.app.store.getState();
    act(() => {
      store.applyRuntimeView(status({}));
      store.applyPorts({ web: [{ host: "localhost", port: 3000 }, { host: "localhost", port: 5432 }] });
      store.applyMetrics({ web: { cpu: 12.4, mem_bytes: 1_073_741_824 } });
      store.appendLogs("web", [1, 2, 3, 4, 5, 6, 7].map((n) => line(`line ${n}`)).concat(line("quorvane: restarted", "system")));
    });
    expect(document.querySelector("[data-state-word]")!.textContent).toBe("Running");
    expect(document.querySelector("[data-first-port]")!.textContent).toBe("localhost:3000 +1");
    expect(card().textContent).toContain("CPU 12%");
    expect(card().textContent).toContain("MEM 1.0 GB");
    expect(buttonNames().slice(0, 4)).toEqual(["Stop", "Open", "Code", "Files"]);
    expect(buttonNames()).not.toContain("Edit");
    expect(within(card()).getByRole("button", { name: "Copy postgresql://localhost:5432" })).toBeTruthy();

    const preview = [...document.querySelectorAll("[data-preview] > div")];
    expect(preview.map((p) => p.textContent)).toEqual(["line 3", "line 4", "line 5", "line 6", "line 7", "quorvane: restarted"]);
    expect(preview[5].getAttribute("data-lane")).toBe("system");

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open" })));
    expect(h.shell.callsOf("plugin:opener|open_url")).toEqual([{ url: "http://localhost:3000" }]);
    act(() => fireEvent.click(screen.getByRole("button", { name: "Open logs for web" })));
    expect(h.app.store.getState().activeTab).toEqual({ p1: "web" });
  });

  it("shows a crash with its summary and recovery only, even with ports still known", async () => {
    const { h } = await page();
    act(() => {
      h.app.store.getState().applyPorts({ web: [{ host: "localhost", port: 3000 }, { host: "localhost", port: 3001 }] });
      h.app.store.getState().applyRuntimeView(
        status({
          status: "crashed",
          process_status: "crashed",
          exit_code: 1,
          conflict: { port: 3000, holders: [{ pid: 9, name: "node", kind: "native" }], issue_revision: 1 },
        }),
      );
    });
    expect(card().getAttribute("data-state")).toBe("crashed");
    expect(card().querySelector("[data-state-row]")!.textContent).toContain("Port 3000 is already in use");
    expect(document.querySelector("[data-first-port]")).toBeNull();
    expect(document.querySelector("[data-port-list]")).toBeNull();
    expect(screen.queryByRole("button", { name: "Start" })).toBeNull();
    expect(document.querySelector("[data-crash-actions]")).toBeTruthy();
  });

  it("after a dismissed crash, focuses Start and tells the screen reader", async () => {
    const { h } = await page();
    const crashed = status({ status: "crashed", process_status: "crashed", exit_code: 3, failure: { kind: "exit", message: "" } });
    h.shell.handle("dismiss_service_crash", () => status({ generation: 3, revision: 6, status: "idle", process_status: "idle" }));
    act(() => h.app.store.getState().applyRuntimeView(crashed));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Dismiss crash" }));
      await settle();
    });
    expect(h.shell.callsOf("dismiss_service_crash")).toEqual([{ serviceId: "web", generation: 2, revision: 5 }]);
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Start" }));
    expect(document.querySelector("[data-announcement]")!.textContent).toBe("web returned to Stopped. Logs kept.");
    expect(h.app.store.getState().crashAcknowledgement).toBeNull();
  });

  it("tags an adopted process", async () => {
    const { h } = await page();
    act(() => h.app.store.getState().applyRuntimeView(status({ status: "adopted", process_status: "adopted" })));
    expect(within(card()).getByText("Adopted")).toBeTruthy();
  });
});

describe("the short folder", () => {
  it.each([
    ["/home/dev/shop/web", "…/shop/web"],
    ["C:\\work\\shop\\api\\", "…/shop/api"],
    ["web", "web"],
    ["/web/", "/web/"],
  ])("of %s is %s", (path, short) => {
    expect(shortFolder(path)).toBe(short);
  });
});
