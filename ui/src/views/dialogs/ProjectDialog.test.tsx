import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { config, loadedWith, project, settle, type Harness } from "../../testing/harness";
import { renderIn } from "../../testing/render";
import { checkLinkUrl, defaultLinkLabel } from "./links";
import { ProjectDialog } from "./ProjectDialog";

describe("link checks", () => {
  it.each([
    ["  ", "A link needs a URL."],
    ["docs.example.com", "That is not a URL. It needs a scheme — try https:// in front of it."],
    ["ftp://files.example.com", "Only http and https links open from here — this one is ftp."],
    ["mailto:team@example.com", "Only http and https links open from here — this one is mailto."],
    [" https://example.com/a ", null],
    ["http://localhost:5173", null],
  ])("%j gives %j", (url, problem) => expect(checkLinkUrl(url)).toBe(problem));

  it.each([
    [" Docs ", "https://x.example.com", "Docs"],
    ["", "http://localhost:5173/app", "localhost:5173"],
    ["", "https://example.com", "example.com"],
    ["  ", " not a url ", "not a url"],
  ])("label %j for %j is %j", (label, url, expected) => expect(defaultLinkLabel(label, url)).toBe(expected));
});

const scanned = [
  { name: "web", path: "/work/shop/web", suggestion: "npm run dev" },
  { name: "docs", path: "/work/shop/docs", suggestion: null },
  { name: "api", path: "/work/shop/api", suggestion: "cargo run" },
];

function createDialog(h: Harness) {
  const onClose = vi.fn();
  const create = vi.fn((fields: { name: string; description: string; banner: string }) => h.app.store.getState().addProject(fields));
  renderIn(h.app, <ProjectDialog title="Create project" initialName="" create={create} onClose={onClose} />);
  return { onClose, create };
}

describe("creating a project", () => {
  it("cannot be submitted without a name, by button or Enter", async () => {
    const h = await loadedWith(config());
    const { create } = createDialog(h);
    const submit = screen.getByRole("button", { name: "Create project" }) as HTMLButtonElement;
    const name = screen.getByLabelText("Project name");
    expect(document.activeElement).toBe(name);
    expect(submit.disabled).toBe(true);
    fireEvent.change(name, { target: { value: "   " } });
    expect(submit.disabled).toBe(true);
    fireEvent.submit(name.closest("form")!);
    // Enter in the name field does not submit while creating.
    fireEvent.change(name, { target: { value: "Shop" } });
    expect(submit.disabled).toBe(false);
    const enter = fireEvent.keyDown(name, { key: "Enter" });
    expect(enter).toBe(false);
    expect(create).not.toHaveBeenCalled();
    expect(screen.getByText("Shop", { selector: "[data-header-preview] *" })).toBeTruthy();
  });

  it("creates the project with its banner, logo, links and the checked scanned services", async () => {
    const h = await loadedWith(config());
    h.shell
      .handle("plugin:dialog|open", (args) => (args.directory ? "/work/shop" : "/pics/logo.png"))
      .handle("scan_services", () => scanned)
      .handle("store_project_logo", (args) => `logo-${args.projectId}.png`)
      .handle("read_project_logo", () => "data:image/png;base64,AA");
    const { onClose } = createDialog(h);
    fireEvent.change(screen.getByLabelText("Project name"), { target: { value: " Shop " } });
    fireEvent.change(screen.getByLabelText("Description"), { target: { value: "the store " } });
    fireEvent.click(document.querySelector("[data-banner-trigger]")!);
    fireEvent.click(screen.getByRole("button", { name: "Banner Tide" }));
    expect(document.querySelector("[data-banner-trigger]")!.textContent).toBe("Tide");

    // The new-link form is open from the start; a bad URL is refused, a good one listed.
    const url = screen.getByLabelText("Link URL");
    fireEvent.change(url, { target: { value: "example.com" } });
    fireEvent.keyDown(url, { key: "Enter" });
    expect(screen.getByRole("alert").textContent).toBe("That is not a URL. It needs a scheme — try https:// in front of it.");
    expect(url.getAttribute("aria-invalid")).toBe("true");
    fireEvent.change(url, { target: { value: "http://localhost:8080/admin" } });
    expect(screen.getByLabelText("Link label").getAttribute("placeholder")).toBe("localhost:8080");
    fireEvent.keyDown(url, { key: "Enter" });
    expect(screen.getByText("localhost:8080")).toBeTruthy();

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Choose" }));
      fireEvent.click(screen.getByRole("button", { name: "Browse" }));
      await settle();
    });
    expect(screen.getByRole("button", { name: "Replace" })).toBeTruthy();
    expect((screen.getByPlaceholderText("No folder chosen") as HTMLInputElement).value).toBe("/work/shop");
    const boxes = within(document.querySelector("[data-scan-results]") as HTMLElement).getAllByRole("checkbox");
    expect(boxes.map((b) => [b.textContent, b.getAttribute("aria-checked")])).toEqual([
      ["webnpm run dev", "true"],
      ["docsno command guessed", "false"],
      ["apicargo run", "true"],
    ]);
    fireEvent.click(boxes[1]);
    fireEvent.click(boxes[2]);

    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Create project" }));
      await settle();
    });
    const s = h.app.store.getState();
    const created = s.projects[0];
    expect(created).toMatchObject({ name: "Shop", description: "the store", banner: "tide", logo: `logo-${created.id}.png` });
    expect(created.links.map((l) => [l.label, l.url])).toEqual([["localhost:8080", "http://localhost:8080/admin"]]);
    expect(s.services.map((svc) => [svc.name, svc.path, svc.command, svc.project_id])).toEqual([
      ["web", "/work/shop/web", "npm run dev", created.id],
      ["docs", "/work/shop/docs", "", created.id],
    ]);
    expect(h.shell.callsOf("store_project_logo")).toEqual([{ projectId: created.id, sourcePath: "/pics/logo.png" }]);
    expect(h.shell.callsOf("plugin:dialog|open")[0]).toMatchObject({ directory: false, filters: [{ name: "Image" }] });
    expect(s.currentProjectId).toBe(created.id);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("stays open with only Close when the logo cannot be stored, the rest created all the same", async () => {
    const h = await loadedWith(config());
    h.shell.handle("plugin:dialog|open", () => "/pics/huge.png").reject("store_project_logo", "The image is larger than 5 MB.");
    const { onClose } = createDialog(h);
    fireEvent.change(screen.getByLabelText("Project name"), { target: { value: "Shop" } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Choose" }));
      await settle();
    });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Create project" }));
      await settle();
    });
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe("The image is larger than 5 MB.");
    const form = document.querySelector("form")!;
    expect(form.querySelector("fieldset")!.disabled).toBe(true);
    expect([...form.lastElementChild!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Close"]);
    expect(h.app.store.getState().projects.map((p) => [p.name, p.logo])).toEqual([["Shop", null]]);
    fireEvent.click(form.lastElementChild!.querySelector("button")!);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("shows why a scan failed and offers nothing, or that nothing was recognised", async () => {
    const h = await loadedWith(config());
    h.shell.handle("plugin:dialog|open", () => "/work/none").reject("scan_services", "Permission denied (os error 13)");
    createDialog(h);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Browse" }));
      await settle();
    });
    expect(screen.getByRole("alert").textContent).toBe("Permission denied (os error 13)");
    expect(document.querySelector("[data-scan-results]")).toBeNull();
    h.shell.handle("scan_services", () => []);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Browse" }));
      await settle();
    });
    expect(screen.getByText("Nothing recognised one level inside this folder.")).toBeTruthy();
    expect(h.shell.callsOf("plugin:dialog|open").at(-1)).toMatchObject({ directory: true, defaultPath: "/work/none" });
  });
});

describe("editing a project", () => {
  it("saves name, description and banner on Save; logo and links change at once, even when cancelled", async () => {
    const h = await loadedWith(config([project("p1", "Shop", { logo: "logo-p1.png", links: [{ id: "l1", label: "Docs", url: "https://docs.example.com" }] })]));
    h.shell.handle("read_project_logo", () => "data:image/png;base64,AA");
    const onClose = vi.fn();
    const onDelete = vi.fn();
    const save = vi.fn();
    const s = () => h.app.store.getState();
    renderIn(
      h.app,
      <ProjectDialog title="Edit project" projectId="p1" initialName="Shop" initialDescription="" initialBanner="" save={save} onDelete={onDelete} onClose={onClose} />,
    );
    expect(screen.queryByText("Header preview")).toBeNull();
    expect(document.querySelector("[data-banner-trigger]")!.textContent).toBe("Dusk");
    fireEvent.click(screen.getByRole("button", { name: "Remove" }));
    expect(s().projects[0].logo).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Edit" }));
    fireEvent.change(screen.getByLabelText("Link label"), { target: { value: "Manual" } });
    fireEvent.click(screen.getByRole("button", { name: "Save link" }));
    fireEvent.click(screen.getByRole("button", { name: "Add link" }));
    fireEvent.change(screen.getByLabelText("Link URL"), { target: { value: "https://status.example.com" } });
    fireEvent.click(within(document.querySelector("[data-link-form]") as HTMLElement).getByRole("button", { name: "Add link" }));
    expect(s().projects[0].links.map((l) => l.label)).toEqual(["Manual", "status.example.com"]);

    fireEvent.change(screen.getByLabelText("Project name"), { target: { value: "Shop 2" } });
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(save).not.toHaveBeenCalled();
    expect(s().projects[0]).toMatchObject({ name: "Shop", logo: null });
    expect(s().projects[0].links).toHaveLength(2);
    await act(() => settle());
  });

  it("submits with Enter in the name field and asks before deleting", async () => {
    const h = await loadedWith(config([project("p1", "Shop")]));
    const save = vi.fn();
    const onDelete = vi.fn();
    const onClose = vi.fn();
    renderIn(h.app, <ProjectDialog title="Edit project" projectId="p1" initialName="Shop" save={save} onDelete={onDelete} onClose={onClose} />);
    const name = screen.getByLabelText("Project name");
    fireEvent.change(name, { target: { value: " Storefront " } });
    fireEvent.change(screen.getByLabelText("Description"), { target: { value: " web and api " } });
    fireEvent.submit(name.closest("form")!);
    expect(save).toHaveBeenCalledWith({ name: "Storefront", description: "web and api", banner: "dusk" });
    expect(onClose).toHaveBeenCalledOnce();
    fireEvent.click(screen.getByRole("button", { name: "Delete project" }));
    expect(onDelete).toHaveBeenCalledOnce();
  });
});
