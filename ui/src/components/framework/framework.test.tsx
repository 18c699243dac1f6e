import { act, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { config, harness } from "../../testing/harness";
import { renderIn } from "../../testing/render";
import { FRAMEWORK_BRANDS } from "./brands";
import { brandGlyphUrl, brandInk, FrameworkBadge, FrameworkMark, frameworkBrand } from "./FrameworkMark";

afterEach(() => document.documentElement.removeAttribute("data-flavour"));

describe("brand ink", () => {
  it.each([
    ["nextjs", "dark", "FFFFFF", false],
    ["nextjs", "light", "000000", true],
    ["angular", "dark", "FFFFFF", false],
    ["express", "dark", "FFFFFF", false],
    ["rust", "light", "000000", true],
    ["react", "dark", "61DAFB", true],
    ["react", "light", "61DAFB", true],
    ["python", "dark", "3776AB", true],
  ])("%s in the %s flavour is drawn in %s", (key, flavour, ink, brand) => {
    expect(brandInk(frameworkBrand(key)!.hex, flavour)).toEqual({ ink, brand });
  });

  it("darkens a near-white brand colour in the light flavour only", () => {
    expect(brandInk("F8F8F8", "light")).toEqual({ ink: "000000", brand: false });
    expect(brandInk("F8F8F8", "dark")).toEqual({ ink: "F8F8F8", brand: true });
  });

  it("knows the twelve keys in order and nothing else", () => {
    expect(FRAMEWORK_BRANDS.map((b) => b.key)).toEqual([
      "react", "vue", "svelte", "nextjs", "nuxt", "angular", "astro", "nestjs", "express", "rust", "python", "node",
    ]);
    expect(frameworkBrand("vue")!.path).toBe("M24,1.61H14.06L12,5.16,9.94,1.61H0L12,22.39ZM12,14.08,5.16,2.23H9.59L12,6.41l2.41-4.18h4.43Z");
    for (const key of ["", null, undefined, "django", "toString"]) expect(frameworkBrand(key)).toBeNull();
  });

  it("encodes a glyph as a standalone SVG data URL, once per ink and path", () => {
    const url = brandGlyphUrl("4FC08D", "M1 1h2v2z");
    expect(url).toBe(
      "data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%20viewBox%3D%220%200%2024%2024%22%20fill%3D%22%234FC08D%22%3E%3Cpath%20d%3D%22M1%201h2v2z%22%2F%3E%3C%2Fsvg%3E",
    );
    expect(decodeURIComponent(url.slice("data:image/svg+xml,".length))).toBe(
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="#4FC08D"><path d="M1 1h2v2z"/></svg>',
    );
    expect(brandGlyphUrl("4FC08D", "M1 1h2v2z")).toBe(url);
    const keys = new Set(FRAMEWORK_BRANDS.map((b) => `${b.path.length}|${b.path.slice(0, 24)}`));
    expect(keys.size).toBe(FRAMEWORK_BRANDS.length);
  });
});

describe("framework marks and badges", () => {
  const mount = (node: React.ReactNode) => renderIn(harness(config(), { subscribe: false }).app, node);

  it("redraws the near-black glyphs in the new ink when the flavour changes", async () => {
    document.documentElement.setAttribute("data-flavour", "dark");
    mount(<FrameworkMark framework="nextjs" size={20} showEmpty={false} boxed={false} />);
    const mark = document.querySelector("[data-framework]")!;
    expect(mark.getAttribute("data-framework")).toBe("nextjs");
    expect(mark.getAttribute("data-framework-brand")).toBe("000000");
    expect(mark.getAttribute("data-framework-ink")).toBe("FFFFFF");
    await act(async () => document.documentElement.setAttribute("data-flavour", "light"));
    expect(mark.getAttribute("data-framework-ink")).toBe("000000");
    expect(decodeURIComponent(mark.querySelector("img")!.getAttribute("src")!)).toContain('fill="#000000"');
  });

  it("leaves an empty slot of the chip's size when nothing was detected", () => {
    mount(<FrameworkMark framework={null} size={20} showEmpty={false} boxed={false} />);
    const slot = document.querySelector("[data-framework-slot]") as HTMLElement;
    expect(slot.getAttribute("aria-hidden")).toBe("true");
    expect(slot.style.width).toBe("calc(28px * var(--text-scale))");
    expect(document.querySelector("[data-framework]")).toBeNull();
  });

  it.each([
    ["while detecting", "react", true, "detecting", "Detecting…"],
    ["for no key", null, false, "none", "Not detected"],
    ["for a key outside the table", "django", false, "none", "Not detected"],
    ["for a known key", "rust", false, "rust", "Rust"],
  ])("shows a boxed badge %s", (_, framework, detecting, attribute, caption) => {
    mount(<FrameworkBadge framework={framework} detecting={detecting} />);
    const mark = document.querySelector("[data-framework]") as HTMLElement;
    expect(mark.getAttribute("data-framework")).toBe(attribute);
    expect(document.querySelector("[data-framework-caption]")!.textContent).toBe(caption);
    expect(mark.style.width).toBe("calc(28px * var(--text-scale))");
    if (attribute === "rust") {
      expect((mark.querySelector("img") as HTMLElement).style.width).toBe("calc(16px * var(--text-scale))");
    } else {
      expect(screen.getByText("?")).toBeTruthy();
      expect(mark.hasAttribute("data-framework-ink")).toBe(false);
    }
  });
});
