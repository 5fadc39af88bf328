import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeHost } from "./fakeHost";
import * as ipc from "./ipcBridge";
import * as sync from "./syncBridge";
import { setTransport, webkitTransport } from "./transport";

let host: FakeHost;

beforeEach(() => {
  host = new FakeHost().install();
});

afterEach(() => {
  delete window.webkit;
  setTransport(webkitTransport);
});

const plan = [{ from: "/Acme/a.pdf", to: "/Beta/a.pdf" }];

// Each bridge function, the command it must send and the exact arguments.
const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["stEnsureRunning", () => ipc.stEnsureRunning(), "st_ensure_running", {}],
  ["stMyId", () => ipc.stMyId(), "st_my_id", {}],
  ["stSetDeviceName", () => ipc.stSetDeviceName("Portàtil"), "st_set_device_name", { name: "Portàtil" }],
  [
    "stAddServerDevice",
    () => ipc.stAddServerDevice("SRV-ID", ["tcp://firm.example:22000"], "Gestoria"),
    "st_add_server_device",
    { deviceId: "SRV-ID", name: "Gestoria", addresses: ["tcp://firm.example:22000"] },
  ],
  [
    "stAddServerDevice without addresses",
    () => ipc.stAddServerDevice("SRV-ID", ipc.serverAddresses(undefined), "Servidor"),
    "st_add_server_device",
    { deviceId: "SRV-ID", name: "Servidor", addresses: [] },
  ],
  [
    "stUpsertFolder",
    () => ipc.stUpsertFolder("f1", "EMPRESES", "/home/u/EMPRESES", "SRV-ID"),
    "st_upsert_folder",
    { folderId: "f1", label: "EMPRESES", path: "/home/u/EMPRESES", serverDeviceId: "SRV-ID" },
  ],
  ["stSetFolderPaused", () => ipc.stSetFolderPaused("f1", true), "st_set_folder_paused", { folderId: "f1", paused: true }],
  ["stRemoveFolder", () => ipc.stRemoveFolder("f1"), "st_remove_folder", { folderId: "f1" }],
  ["stGetIgnores", () => ipc.stGetIgnores("f1"), "st_get_ignores", { folderId: "f1" }],
  ["stSetIgnores", () => ipc.stSetIgnores("f1", ["*.tmp"]), "st_set_ignores", { folderId: "f1", patterns: ["*.tmp"] }],
  ["stFolderStatus", () => ipc.stFolderStatus("f1"), "st_folder_status", { folderId: "f1" }],
  ["stSetFolderPath", () => ipc.stSetFolderPath("f1", "/d"), "st_set_folder_path", { folderId: "f1", path: "/d" }],
  ["stOpenGui", () => ipc.stOpenGui(), "st_open_gui", {}],
  ["stDisconnect with both ids", () => ipc.stDisconnect("f1", "SRV-ID"), "st_disconnect", { folderId: "f1", serverDeviceId: "SRV-ID" }],
  ["stDisconnect without ids", () => ipc.stDisconnect(), "st_disconnect", { folderId: null, serverDeviceId: null }],
  ["stDisconnect without folder", () => ipc.stDisconnect(undefined, "SRV-ID"), "st_disconnect", { folderId: null, serverDeviceId: "SRV-ID" }],
  ["syncTogglePause", () => sync.syncTogglePause(), "sync_toggle_pause", {}],
  ["openSyncedFile", () => sync.openSyncedFile("/Acme/a.pdf"), "open_synced_file", { path: "/Acme/a.pdf" }],
  ["revealSyncedFile", () => sync.revealSyncedFile("/Acme/a.pdf"), "reveal_synced_file", { path: "/Acme/a.pdf" }],
  ["openSyncFolder at the root", () => sync.openSyncFolder(), "open_sync_folder", { path: null }],
  ["openSyncFolder in a folder", () => sync.openSyncFolder("/Acme"), "open_sync_folder", { path: "/Acme" }],
  ["listProblems", () => sync.listProblems(), "list_problems", {}],
  ["listFolder at the root", () => sync.listFolder(""), "list_folder", { path: "" }],
  ["deleteSyncedFiles", () => sync.deleteSyncedFiles(["/Acme/a.pdf"]), "delete_synced_files", { paths: ["/Acme/a.pdf"] }],
  ["planMoves", () => sync.planMoves(["/Acme/a.pdf"], "/Beta"), "plan_moves", { paths: ["/Acme/a.pdf"], into: "/Beta" }],
  ["executeMoves", () => sync.executeMoves(plan), "execute_moves", { plan }],
  ["importFiles", () => sync.importFiles("/Acme", ["/tmp/x.pdf"]), "import_files", { into: "/Acme", sources: ["/tmp/x.pdf"] }],
  ["uiLog", () => ipc.uiLog("warn", "connect: ignored a malformed link"), "ui_log", { level: "warn", message: "connect: ignored a malformed link" }],
  ["setUiBusy", () => ipc.setUiBusy(true), "set_ui_busy", { busy: true }],
  ["uiReady", () => ipc.uiReady(), "ui_ready", {}],
];

describe("bridge functions", () => {
  it.each(cases)("%s sends its command with exactly the arguments of the contract", async (_name, call, cmd, args) => {
    host.on(cmd, null);
    await call();
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([[cmd, args]]);
    // Absent values travel as null, never as a missing key.
    expect(Object.keys(host.calls[0].args).sort()).toEqual(Object.keys(args).sort());
  });

  it("passes results on unchanged", async () => {
    host.on("st_my_id", "ABCDEF-123").on("delete_synced_files", 2);
    await expect(ipc.stMyId()).resolves.toBe("ABCDEF-123");
    await expect(sync.deleteSyncedFiles(["/a", "/b"])).resolves.toBe(2);
  });

  it.each([
    ["list_folder", () => sync.listFolder("/Acme"), "Aquest element ja no és en aquest ordinador"],
    ["sync_toggle_pause", () => sync.syncTogglePause(), "No hi ha cap carpeta configurada"],
    ["st_folder_status", () => ipc.stFolderStatus("f1"), "syncthing returned 404 Not Found"],
  ])("%s rejects with the back end's text unchanged", async (cmd, call, text) => {
    host.fail(cmd, text);
    await expect(call()).rejects.toBe(text);
  });

  it.each([
    ["uiReady", "ui_ready", () => ipc.uiReady()],
    ["uiLog", "ui_log", () => ipc.uiLog("error", "boom")],
    ["setUiBusy", "set_ui_busy", () => ipc.setUiBusy(false)],
  ])("%s swallows a failure", async (_name, cmd, call) => {
    host.fail(cmd, "no main window");
    await expect(call()).resolves.toBeUndefined();
  });

  it("serverAddresses keeps a given list and replaces an absent one by an empty list", () => {
    expect(ipc.serverAddresses(["tcp://a:1"])).toEqual(["tcp://a:1"]);
    expect(ipc.serverAddresses(null)).toEqual([]);
    expect(ipc.serverAddresses(undefined)).toEqual([]);
  });
});
