import { describe, expect, it } from "vitest";
import { copyText, firstWebPort, isWebPort, webAddress } from "./ports";

describe("port presentation", () => {
  it.each([
    { port: 5432, copy: "postgresql://127.0.0.1:5432", web: false },
    { port: 27019, copy: "mongodb://127.0.0.1:27019", web: false },
    { port: 6380, copy: "redis://127.0.0.1:6380", web: false },
    { port: 25, copy: "127.0.0.1:25", web: false },
    { port: 11211, copy: "127.0.0.1:11211", web: false },
    { port: 3000, copy: "http://127.0.0.1:3000", web: true },
    { port: 5431, copy: "http://127.0.0.1:5431", web: true },
  ])("port $port copies $copy", ({ port, copy, web }) => {
    const p = { host: "127.0.0.1", port };
    expect(copyText(p)).toBe(copy);
    expect(isWebPort(p)).toBe(web);
    expect(webAddress(p)).toBe(`http://127.0.0.1:${port}`);
  });

  it("takes the first web port in the list's order", () => {
    const list = [
      { host: "localhost", port: 5432 },
      { host: "localhost", port: 8080 },
      { host: "localhost", port: 3000 },
    ];
    expect(firstWebPort(list)).toEqual({ host: "localhost", port: 8080 });
    expect(firstWebPort([{ host: "localhost", port: 6379 }])).toBeNull();
    expect(firstWebPort(undefined)).toBeNull();
  });
});
