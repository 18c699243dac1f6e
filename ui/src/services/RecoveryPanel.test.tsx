import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { PortHolder, ServiceStatus } from "../store/types";
import { config, harness, loaded, project, service, settle } from "../testing/harness";
import { renderIn } from "../testing/render";
import { PortList } from "./PortList";
import { ReadinessDetail } from "./ReadinessDetail";
import { RecoveryPanel } from "./RecoveryPanel";

const web = service("web", "p1", { name: "web" });

async function page() {
  const h = harness(config([project("p1")], [web]));
  await loaded(h);
  return h;
}

function view(extra: Partial<ServiceStatus> = {}): ServiceStatus {
  return {
    service_id: "web",
    generation: 3,
    revision: 10,
    process_status: "crashed",
    status: "crashed",
    exit_code: 1,
    failure: { kind: "exit", message: "" },
    conflict: null,
    recovery: null,
    ...extra,
  };
}

const holder: PortHolder = { identity: "41:0:9", pid: 41, pgid: 41, name: "node", cwd: "/srv/old", kind: "native" };
const buttonsOf = (row: Element) => within(row as HTMLElement).getAllByRole("button").map((b) => b.textContent);

afterEach(() => {
  vi.useRealTimers();
});

describe("the recovery panel", () => {
  it("offers adopting and replacing a conflict's holder, and sends the chosen recovery", async () => {
    const h = await page();
    h.shell.handle("recover_service", () => null);
    act(() => h.app.store.getState().applyRuntimeView(view({ conflict: { port: 3000, holders: [holder], issue_revision: 4 } })));
    const dismiss = vi.fn();
    renderIn(h.app, <RecoveryPanel service={web} onDismiss={dismiss} />);
    const row = document.querySelector("[data-crash-actions]")!;
    expect(buttonsOf(row)).toEqual(["Use existing", "Stop & start", "View logs", "Details ⌄"]);
    expect(screen.getByRole("button", { name: "Use existing" }).className).toContain("font-semibold");
    expect(screen.getByRole("button", { name: "Stop & start" }).className).not.toContain("font-semibold");

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Stop & start" }));
      await settle();
    });
    expect(h.shell.callsOf("recover_service")).toEqual([{ serviceId: "web", generation: 3, issueRevision: 4, action: "replace" }]);
    fireEvent.click(screen.getByRole("button", { name: "Dismiss crash" }));
    expect(dismiss).toHaveBeenCalledOnce();
  });

  it("offers only Retry for a crash without a way to act on the port, and shows a refusal in words", async () => {
    const h = await page();
    h.shell.reject("recover_service", "port-not-free");
    const infra: PortHolder = { identity: "70:0:1", pid: 70, name: "rootlessport", kind: "docker-infra" };
    act(() => h.app.store.getState().applyRuntimeView(view({ conflict: { port: 5432, holders: [infra], issue_revision: 2 } })));
    renderIn(h.app, <RecoveryPanel service={web} onDismiss={() => undefined} />);
    expect(buttonsOf(document.querySelector("[data-crash-actions]")!)).toEqual(["Retry", "View logs", "Details ⌄"]);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Retry" }));
      await settle();
    });
    expect(screen.getByText("The port is still occupied. No new service was started.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Retry" }).hasAttribute("disabled")).toBe(false);
  });

  it("keeps the details open only for the finding they were opened for", async () => {
    const h = await page();
    const first = view({ conflict: { port: 3000, holders: [holder], issue_revision: 4 } });
    act(() => h.app.store.getState().applyRuntimeView(first));
    renderIn(h.app, <RecoveryPanel service={web} onDismiss={() => undefined} />);
    const details = document.querySelector("[data-crash-details]") as HTMLElement;
    const toggle = screen.getByRole("button", { name: "Details ⌄" });
    expect(details.hidden).toBe(true);
    expect(toggle.getAttribute("aria-controls")).toBe(details.id);
    fireEvent.click(toggle);
    expect(details.hidden).toBe(false);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    expect(details.textContent).toContain("node · PID 41 · /srv/old");

    act(() => h.app.store.getState().applyRuntimeView({ ...first, revision: 11, conflict: { ...first.conflict!, issue_revision: 5 } }));
    expect((document.querySelector("[data-crash-details]") as HTMLElement).hidden).toBe(true);
    expect(screen.getByRole("button", { name: "Details ⌄" })).toBeTruthy();
  });

  it("says an operation is in flight and disables the choices meanwhile", async () => {
    const h = await page();
    act(() => h.app.store.getState().applyRuntimeView(view({ recovery: { action: "retry", phase: "pending" } })));
    renderIn(h.app, <RecoveryPanel service={web} onDismiss={() => undefined} />);
    expect(screen.getByRole("status").textContent).toBe("Recovery in progress…");
    expect(screen.getByRole("button", { name: "Retry" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "Dismiss crash" }).hasAttribute("disabled")).toBe(true);
  });

  it("shows nothing for a service that is fine", async () => {
    const h = await page();
    act(() => h.app.store.getState().applyRuntimeView(view({ status: "running", process_status: "running", failure: null })));
    const { container } = renderIn(h.app, <RecoveryPanel service={web} onDismiss={() => undefined} />);
    expect(container.innerHTML).toBe("");
  });
});

describe("the readiness detail", () => {
  it("counts a slow wait on every second and starts again from the back end's figure on a new revision", async () => {
    vi.useFakeTimers();
    const h = await page();
    const waiting = (revision: number, elapsed_ms: number, extra = {}) =>
      view({
        revision,
        status: "starting",
        process_status: "running",
        exit_code: null,
        failure: null,
        readiness: { kind: "waiting", url: "http://localhost:3000/health", slow: true, elapsed_ms, last_result: "connection-failed", ...extra },
      });
    act(() => h.app.store.getState().applyRuntimeView(waiting(20, 42_700)));
    renderIn(h.app, <ReadinessDetail serviceId="web" />);
    const lines = () => [...document.querySelectorAll("[data-readiness] p")].map((p) => p.textContent);
    expect(lines()).toEqual(["Still waiting for web server · 42s", "Waiting for an HTTP response", "http://localhost:3000/health"]);
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(lines()[0]).toBe("Still waiting for web server · 43s");
    await act(() => vi.advanceTimersByTimeAsync(2000));
    expect(lines()[0]).toBe("Still waiting for web server · 45s");

    act(() => h.app.store.getState().applyRuntimeView(waiting(21, 50_100, { last_result: "http-status", http_status: 503 })));
    expect(lines().slice(0, 2)).toEqual(["Still waiting for web server · 50s", "HTTP 503; waiting for a successful response"]);

    act(() => h.app.store.getState().applyRuntimeView(waiting(22, 51_000, { kind: "ready", last_result: "ready" })));
    expect(document.querySelector("[data-readiness]")).toBeNull();
  });
});

describe("the port list", () => {
  it("copies each port's text, marks the last copy for a second, and opens web ports only", async () => {
    vi.useFakeTimers();
    const h = await page();
    h.shell.handle("plugin:opener|open_url", () => null);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    renderIn(
      h.app,
      <PortList
        ports={[
          { host: "localhost", port: 3000 },
          { host: "localhost", port: 5432 },
        ]}
      />,
    );
    expect(screen.queryByRole("button", { name: "Open postgresql://localhost:5432" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Open http://localhost:5432" })).toBeNull();

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy http://localhost:3000" })));
    await act(() => vi.advanceTimersByTimeAsync(600));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Copy postgresql://localhost:5432" })));
    expect(writeText.mock.calls).toEqual([["http://localhost:3000"], ["postgresql://localhost:5432"]]);
    const labels = () => screen.getAllByRole("button", { name: /^Copy / }).map((b) => b.textContent);
    expect(labels()).toEqual(["Copy", "Copied"]);
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(labels()).toEqual(["Copy", "Copied"]);
    await act(() => vi.advanceTimersByTimeAsync(400));
    expect(labels()).toEqual(["Copy", "Copy"]);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open http://localhost:3000" })));
    expect(h.shell.callsOf("plugin:opener|open_url")).toEqual([{ url: "http://localhost:3000" }]);
  });
});
