import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Service } from "../store/types";
import { config, harness, loaded, project, service, settle } from "../testing/harness";
import { renderIn } from "../testing/render";
import { ServiceDialog, type ServicePrefill } from "./ServiceDialog";

const api = service("api", "p1", { name: "api", path: "/srv/api", command: "npm start", readiness: { mode: "http", url: "http://localhost:4000/health" } });

async function page(props: { service?: Service; prefill?: ServicePrefill } = {}) {
  const h = harness(config([project("p1")], [api]));
  await loaded(h);
  const onClose = vi.fn();
  renderIn(h.app, <ServiceDialog projectId="p1" {...props} onClose={onClose} />);
  return { h, onClose };
}

const field = (id: string) => document.getElementById(id) as HTMLInputElement;
const type = (id: string, value: string) => fireEvent.change(field(id), { target: { value } });
const submit = () => screen.getByRole("button", { name: /^(Add service|Save changes)$/ });

describe("the service dialog", () => {
  it("detects the folder's commands, dev and start first, filling the command only when it is empty", async () => {
    const { h } = await page();
    h.shell.handle("detect_command", () => ({ cargo: false, npm_scripts: ["build", "start", "dev"], suggestion: "npm run dev", framework: "vue" }));
    fireEvent.click(screen.getByRole("button", { name: "Auto-detect" }));
    expect(screen.getByText("Pick a folder first.")).toBeTruthy();
    expect(h.shell.callsOf("detect_command")).toEqual([]);

    type("service-path", " /srv/web ");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Auto-detect" }));
      await settle();
    });
    expect(h.shell.callsOf("detect_command")).toEqual([{ path: "/srv/web" }]);
    const choices = [...document.querySelectorAll("[data-detected-commands] button")];
    expect(choices.map((c) => [c.textContent, c.getAttribute("aria-pressed")])).toEqual([
      ["npm run dev", "true"],
      ["npm run start", "false"],
      ["npm run build", "false"],
    ]);
    expect(field("service-command").value).toBe("npm run dev");
    expect(document.querySelector("[data-framework-caption]")!.textContent).toBe("Vue.js");

    type("service-command", "make run");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Auto-detect" }));
      await settle();
    });
    expect(field("service-command").value).toBe("make run");
    fireEvent.click(screen.getByRole("button", { name: "npm run start" }));
    expect(field("service-command").value).toBe("npm run start");

    type("service-path", "/srv/other");
    expect(document.querySelector("[data-detected-commands]")).toBeNull();
    expect(document.querySelector("[data-framework-caption]")!.textContent).toBe("Not detected");
  });

  it("says when a folder holds nothing to run, and shows a failed detection's text", async () => {
    const { h } = await page({ prefill: { name: "", path: "/srv/empty", command: "" } });
    h.shell.handle("detect_command", () => ({ cargo: false, npm_scripts: [], suggestion: null, framework: null }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Auto-detect" }));
      await settle();
    });
    expect(screen.getByText("No Cargo.toml or package.json found in this folder.")).toBeTruthy();
    h.shell.reject("detect_command", "path is not a directory");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Auto-detect" }));
      await settle();
    });
    expect(screen.getByText("path is not a directory")).toBeTruthy();
  });

  it.each([
    { url: "http://localhost:3000", ok: true },
    { url: "http://127.0.0.1:8080/health", ok: true },
    { url: "http://localhost", ok: false },
    { url: "https://localhost:3000", ok: false },
    { url: "http://localhost:3000/?ready=1", ok: false },
    { url: "http://user:pw@localhost:3000", ok: false },
  ])("accepts the local URL $url: $ok", async ({ url, ok }) => {
    await page({ prefill: { name: "web", path: "/srv/web", command: "npm run dev" } });
    fireEvent.click(screen.getByRole("checkbox", { name: "Wait for web server" }));
    type("service-local-url", url);
    expect(submit().hasAttribute("disabled")).toBe(!ok);
    expect(screen.queryByText("× Use a local HTTP URL with an explicit port, without credentials, query or fragment.") === null).toBe(ok);
    expect(field("service-local-url").getAttribute("aria-invalid")).toBe(String(!ok));
  });

  it("adds a trimmed service with its readiness to the project", async () => {
    const { h, onClose } = await page({ prefill: { name: "", path: "", command: "" } });
    h.shell.handle("plugin:dialog|open", () => "/home/dev/shop/web");
    type("service-command", " npm run dev ");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Browse" }));
      await settle();
    });
    expect(field("service-name").value).toBe("web");
    fireEvent.click(screen.getByRole("checkbox", { name: "Wait for web server" }));
    type("service-local-url", "http://localhost:5173 ");
    fireEvent.submit(submit().closest("form")!);
    expect(h.app.store.getState().services[1]).toEqual({
      id: expect.any(String),
      project_id: "p1",
      name: "web",
      path: "/home/dev/shop/web",
      command: "npm run dev",
      readiness: { mode: "http", url: "http://localhost:5173" },
    });
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("keeps a typed name when browsing", async () => {
    const { h } = await page({ prefill: { name: "shop", path: "", command: "" } });
    h.shell.handle("plugin:dialog|open", () => "C:\\work\\shop\\web");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Browse" }));
      await settle();
    });
    expect([field("service-name").value, field("service-path").value]).toEqual(["shop", "C:\\work\\shop\\web"]);
  });

  it("will not save a running service, and saves a stopped one as edited", async () => {
    const { h, onClose } = await page({ service: api });
    expect(screen.getByText("Changes apply the next time the service starts.")).toBeTruthy();
    act(() =>
      h.app.store.getState().applyRuntimeView({
        service_id: "api",
        generation: 1,
        revision: 1,
        process_status: "running",
        status: "running",
        exit_code: null,
        failure: null,
        conflict: null,
        recovery: null,
      }),
    );
    expect(screen.getByText("This service is running. Stop it to save.")).toBeTruthy();
    expect(field("service-name").readOnly).toBe(true);
    expect(field("service-local-url").readOnly).toBe(true);
    expect(submit().hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "Browse" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("button", { name: "Auto-detect" }).hasAttribute("disabled")).toBe(true);
    expect(screen.getByRole("checkbox", { name: "Wait for web server" }).hasAttribute("disabled")).toBe(true);

    act(() => h.app.store.getState().setStatus("api", { state: "stopped", everStarted: true }));
    type("service-command", "npm run dev");
    fireEvent.click(submit());
    expect(h.app.store.getState().services[0]).toEqual({ ...api, command: "npm run dev" });
    expect(onClose).toHaveBeenCalledOnce();
  });
});
