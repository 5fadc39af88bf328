import { describe, expect, it } from "vitest";
import { isNotFound, problemKind } from "./hostError";

describe("host error texts", () => {
  it.each([
    ["problem:tooLong", "tooLong"],
    ["problem:reserved_name", "reserved_name"],
    ["problem:x9", "x9"],
    ["problem:", null],
    ["problem:two words", null],
    ["problem:a-b", null],
    [" problem:tooLong", null],
    ["problem:tooLong\n", null],
    ["No hi ha cap carpeta configurada", null],
    [new Error("problem:tooLong"), "tooLong"],
    [{ code: "problem:tooLong" }, null],
  ])("problemKind(%j) is %j", (failure, kind) => {
    expect(problemKind(failure)).toBe(kind);
  });

  it.each([
    ["syncthing: 404 Not Found: no such folder", true],
    [new Error("HTTP 404"), true],
    ["syncthing: 500 Internal Server Error", false],
    ["Syncthing no disponible", false],
    [undefined, false],
  ])("isNotFound(%j) is %s", (failure, notFound) => {
    expect(isNotFound(failure)).toBe(notFound);
  });
});
