import { describe, expect, it } from "vitest";
import { formatSize, formatWhen } from "./format";
import { clientOf, parentSegments, toServerPath } from "./paths";

describe("path helpers", () => {
  it.each([
    ["a\\b", "/a/b", ["a"], "a"],
    ["/Client/2024/f.pdf", "/Client/2024/f.pdf", ["Client", "2024"], "Client"],
    ["Client\\2024\\f.pdf", "/Client/2024/f.pdf", ["Client", "2024"], "Client"],
    ["/f.pdf", "/f.pdf", [], null],
    ["f.pdf", "/f.pdf", [], null],
    ["//x//y.pdf", "/x//y.pdf", ["x"], "x"],
    // A decomposed "é" becomes the composed one, as the back end sends names.
    ["/Cafe\u0301/a.pdf", "/Caf\u00e9/a.pdf", ["Caf\u00e9"], "Caf\u00e9"],
  ])("%s", (input, server, parents, client) => {
    expect(toServerPath(input)).toBe(server);
    expect(parentSegments(input)).toEqual(parents);
    expect(clientOf(input)).toBe(client);
  });
});

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 kB"],
    [1536, "1,5 kB"],
    [1024 ** 2 * 1.5, "1,5 MB"],
    [1024 ** 3, "1 GB"],
    [1024 ** 3 * 2048, "2.048 GB"],
  ])("%d bytes", (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe("formatWhen", () => {
  const now = new Date(2026, 5, 15, 18, 30).getTime();
  it.each([
    ["earlier today", new Date(2026, 5, 15, 9, 5), /^09:05$/],
    ["yesterday", new Date(2026, 5, 14, 23, 59), /^14 de juny$/],
    ["this year", new Date(2026, 0, 2, 8, 0), /^2 de gen\.$/],
    ["last year, same day", new Date(2025, 5, 15, 9, 5), /^15 de juny\b.*2025$/],
  ])("%s", (_name, when, pattern) => {
    expect(formatWhen(when.getTime(), now)).toMatch(pattern);
  });
});
