// Builds the front end as the program embeds it and checks what lands in the output folder.
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";

const here = join(import.meta.dirname, "..");
const out = mkdtempSync(join(tmpdir(), "quorvane-ui-"));

async function buildInto(mode: string, dir: string) {
  await build({ root: here, mode, logLevel: "silent", build: { outDir: dir, emptyOutDir: true } });
  const assets = readdirSync(join(dir, "assets")).sort();
  const read = (name: string) => readFileSync(join(dir, "assets", name), "utf8");
  return { assets, read, index: readFileSync(join(dir, "index.html"), "utf8") };
}

let release: Awaited<ReturnType<typeof buildInto>>;
let testBuild: Awaited<ReturnType<typeof buildInto>>;

beforeAll(async () => {
  release = await buildInto("production", join(out, "dist"));
  testBuild = await buildInto("e2e", join(out, "dist-e2e"));
}, 120_000);

afterAll(() => rmSync(out, { recursive: true, force: true }));

describe("the built front end", () => {
  it("is one module script, one stylesheet, two fonts and the favicon, each under a hashed name", () => {
    const patterns = [
      /^IBMPlexMono-Regular-[\w-]{8}\.woff2$/,
      /^IBMPlexMono-SemiBold-[\w-]{8}\.woff2$/,
      /^index-[\w-]{8}\.css$/,
      /^index-[\w-]{8}\.js$/,
      /^mark-rest-[\w-]{8}\.svg$/,
    ];
    expect(release.assets).toHaveLength(5);
    for (const pattern of patterns) expect(release.assets.filter((a) => pattern.test(a))).toHaveLength(1);
  });

  it("refers only to files it ships, by absolute paths under /assets/", () => {
    const shipped = new Set(release.assets.map((a) => `/assets/${a}`));
    const css = release.assets.find((a) => a.endsWith(".css"))!;
    const js = release.assets.find((a) => a.endsWith(".js"))!;
    expect(release.index).toContain(`<script type="module" crossorigin src="/assets/${js}"></script>`);
    expect(release.index).toContain(`<link rel="stylesheet" crossorigin href="/assets/${css}">`);
    expect(release.index).toMatch(/<link rel="icon" type="image\/svg\+xml" href="\/assets\/mark-rest-[\w-]{8}\.svg"/);
    expect(release.index).toContain('<div id="root"></div>');
    const referenced = [
      ...release.index.matchAll(/(?:src|href)="([^"]+)"/g),
      ...release.read(css).matchAll(/url\("?([^")]+)"?\)/g),
    ].map((m) => m[1]);
    const local = referenced.filter((r) => !r.startsWith("data:"));
    expect(local.length).toBeGreaterThanOrEqual(5);
    for (const path of local) expect(shipped.has(path)).toBe(true);
    expect(release.read(css)).toMatch(/IBMPlexMono-Regular-[\w-]{8}\.woff2[\s\S]*font-weight: 400|font-weight: 400[\s\S]*IBMPlexMono-Regular/);
  });

  it("keeps six-digit colour tokens in the stylesheet, in both flavours", () => {
    const css = release.read(release.assets.find((a) => a.endsWith(".css"))!);
    const light = css.slice(css.indexOf(':root[data-flavour="light"]'));
    expect(css).toMatch(/--surface-raised: #0d0f13;/);
    expect(light).toMatch(/--surface-raised: #ffffff;/);
    expect(css).toMatch(/--on-update: #ffffff;/);
    // None of our tokens shortened to three or four digits (the utilities' own variables aside).
    expect(css.match(/--(?!tw-)[\w-]+: #[0-9a-f]{3,4};/gi)).toBeNull();
  });

  it("exposes the store to WebDriver only in the test build", () => {
    const js = (b: typeof release) => b.read(b.assets.find((a) => a.endsWith(".js"))!);
    expect(js(release)).not.toContain("__QUORVANE_TEST__");
    expect(js(testBuild)).toContain("__QUORVANE_TEST__");
  });
});
