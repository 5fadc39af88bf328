import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TestFirm } from "../firm/testHttpFirm";
import { setHttpSender, hostHttp } from "../firm/http";
import { setTransport, webkitTransport } from "../ipc/transport";
import type { Overview } from "../ipc/types";
import { SETUP_STORAGE_KEY, type SetupConfig } from "../shared/setupStore";
import { SettingsView, type SettingsViewProps } from "./SettingsView";

// First renders are slow on a loaded machine; a slow start is not a fault here.
vi.setConfig({ testTimeout: 30_000 });

const MY_ID = "MYID-AAAA";
const config: SetupConfig = {
  folderId: "empreses",
  folderLabel: "Empreses",
  serverDeviceId: "SERVER-ID",
  path: "/home/anna/Empreses",
  deviceName: "Portàtil Anna",
};
const overview = (patch: Partial<Overview> = {}): Overview => ({
  state: "upToDate",
  toDownload: 0,
  toUpload: 0,
  problems: 0,
  currentFile: null,
  folderPath: "/home/anna/Empreses",
  folderId: "empreses",
  checkedAt: Date.now(),
  ...patch,
});

let firm: TestFirm;
/** Back-end commands and firm-server requests in the order they were made. */
let order: string[];

beforeEach(() => {
  localStorage.clear();
  firm = new TestFirm();
  order = [];
  const logged = (name: string, value: unknown = null) => () => {
    order.push(name);
    return value;
  };
  firm.host
    .on("st_my_id", logged("st_my_id", MY_ID))
    .on("st_set_device_name", logged("st_set_device_name"))
    .on("plugin:autostart|is_enabled", false)
    .on("plugin:app|version", "1.4.2")
    .on("st_get_ignores", ["*.tmp", "~$*"]);
  firm.on("GET /devices", () => {
    order.push("GET /devices");
    return { status: 200, body: [{ _id: "other", syncthingId: "OTHER", name: "x" }, { _id: "d/1", syncthingId: MY_ID, name: "Portàtil Anna" }] };
  });
  firm.on("PATCH /devices/d%2F1", (request) => {
    order.push(`PATCH ${JSON.stringify(request.body)}`);
    return { status: 200, body: {} };
  });
});

afterEach(() => {
  delete window.webkit;
  setTransport(webkitTransport);
  setHttpSender(hostHttp);
});

function show(props: Partial<SettingsViewProps> = {}) {
  const all = {
    config,
    overview: overview(),
    firm: "Gestoria Prova",
    onConfigChange: vi.fn(),
    onDisconnect: vi.fn(async () => undefined),
    onReconfigure: vi.fn(),
    onSessionExpired: vi.fn(),
    onError: vi.fn(),
    ...props,
  };
  const view = render(<SettingsView {...all} />);
  return { ...all, view };
}

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
const stored = () => JSON.parse(localStorage.getItem(SETUP_STORAGE_KEY) ?? "null") as SetupConfig | null;

async function typeName(name: string) {
  fireEvent.click(screen.getByRole("button", { name: "Canvia" }));
  fireEvent.change(screen.getByRole("textbox", { name: "Nom d’aquest ordinador" }), { target: { value: name } });
}

describe("device name", () => {
  it("renames on the firm server first, then the engine, then the stored record", async () => {
    const { onConfigChange } = show();
    await typeName("  Despatx 2  ");
    fireEvent.click(screen.getByRole("button", { name: "Desa" }));
    await settle();
    await settle();
    expect(order).toEqual(["st_my_id", "GET /devices", 'PATCH {"name":"Despatx 2"}', "st_set_device_name"]);
    expect(firm.host.callsTo("st_set_device_name")[0].args).toEqual({ name: "Despatx 2" });
    expect(onConfigChange).toHaveBeenCalledWith({ ...config, deviceName: "Despatx 2" });
    expect(stored()?.deviceName).toBe("Despatx 2");
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it("tells the user the computer is not registered and leaves the engine's name alone", async () => {
    firm.on("GET /devices", { status: 200, body: [{ _id: "other", syncthingId: "OTHER", name: "x" }] });
    const { onConfigChange } = show();
    await typeName("Despatx 2");
    fireEvent.click(screen.getByRole("button", { name: "Desa" }));
    await settle();
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Aquest ordinador no està registrat a la gestoria.");
    expect(firm.host.callsTo("st_set_device_name")).toHaveLength(0);
    expect(firm.to("PATCH /devices/d%2F1")).toHaveLength(0);
    expect(onConfigChange).not.toHaveBeenCalled();
    expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe("Despatx 2");
  });

  it("shows the engine's own text when the engine refuses, after the server took the name", async () => {
    firm.host.fail("st_set_device_name", "syncthing returned 500");
    show();
    await typeName("Despatx 2");
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    await settle();
    await settle();
    expect(firm.to("PATCH /devices/d%2F1")).toHaveLength(1);
    expect(screen.getByRole("alert").textContent).toBe("syncthing returned 500");
    expect(stored()).toBeNull();
  });

  it.each(["Portàtil Anna", "   "])("sends nothing for the unchanged or empty name %j", async (name) => {
    show();
    await typeName(name);
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    await settle();
    expect(order).toEqual([]);
    expect(screen.queryByRole("textbox")).toBeNull();
  });

  it.each([
    ["succeeds", 200, true],
    ["fails", 500, false],
  ])("cancelling while the save runs keeps the save when it %s and shows no error", async (_name, status, saved) => {
    firm.on("PATCH /devices/d%2F1", "hold" as never);
    const { onConfigChange } = show();
    await typeName("Despatx 2");
    fireEvent.click(screen.getByRole("button", { name: "Desa" }));
    await settle();
    await settle();
    const [patch] = firm.to("PATCH /devices/d%2F1");
    expect(patch).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel·la" }));
    expect(screen.queryByRole("textbox")).toBeNull();
    // The user opens the editor again before the answer comes: the old save's
    // outcome must neither close nor mark this new editing.
    fireEvent.click(screen.getByRole("button", { name: "Canvia" }));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "Un altre" } });

    await act(async () => patch.answer(status, status === 200 ? {} : { message: "Error del servidor" }));
    await settle();
    await settle();
    expect(onConfigChange).toHaveBeenCalledTimes(saved ? 1 : 0);
    expect(stored()?.deviceName ?? null).toBe(saved ? "Despatx 2" : null);
    expect(screen.queryByRole("alert")).toBeNull();
    const field = screen.getByRole("textbox") as HTMLInputElement;
    expect(field.value).toBe("Un altre");
    expect(field.disabled).toBe(false);
  });

  it("returns to the login screen when the session has ended", async () => {
    firm.on("GET /devices", { status: 401, body: { message: "expired" } });
    firm.host.on("tokens_clear", null);
    const { onSessionExpired } = show();
    await typeName("Despatx 2");
    fireEvent.click(screen.getByRole("button", { name: "Desa" }));
    await settle();
    await settle();
    expect(onSessionExpired).toHaveBeenCalled();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("folder location", () => {
  beforeEach(() => {
    firm.host
      .on("plugin:dialog|open", "/mnt/nou/Empreses")
      .on("set_ui_busy", (args: Record<string, unknown>) => void order.push(`busy ${args.busy}`))
      .on("st_set_folder_paused", (args: Record<string, unknown>) => void order.push(`paused ${args.paused}`))
      .on("st_set_folder_path", (args: Record<string, unknown>) => void order.push(`path ${args.path}`));
  });

  async function chooseAndConfirm() {
    fireEvent.click(screen.getByRole("button", { name: "Opcions avançades" }));
    await settle();
    const [change] = screen.getAllByRole("button", { name: "Canvia" }).slice(-1);
    fireEvent.click(change);
    await settle();
    expect(screen.getByRole("dialog").textContent).toContain("Canviar la ubicació aturarà la sincronització");
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Desa" }));
    await settle();
    await settle();
  }

  it("marks busy, pauses, points the engine at the new place, resumes, and clears the mark", async () => {
    const { onConfigChange, onError } = show();
    await chooseAndConfirm();
    expect(order).toEqual(["busy true", "paused true", "path /mnt/nou/Empreses", "paused false", "busy false"]);
    expect(firm.host.callsTo("st_set_folder_path")[0].args).toEqual({ folderId: "empreses", path: "/mnt/nou/Empreses" });
    expect(onConfigChange).toHaveBeenCalledWith({ ...config, path: "/mnt/nou/Empreses" });
    expect(stored()?.path).toBe("/mnt/nou/Empreses");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(onError).not.toHaveBeenCalled();
  });

  it("on a refused change shows the text, keeps the dialog, does not resume, and still clears the mark", async () => {
    firm.host.on("st_set_folder_path", () => {
      order.push("path refused");
      throw "El camí no existeix";
    });
    const { onConfigChange, onError } = show();
    await chooseAndConfirm();
    expect(order).toEqual(["busy true", "paused true", "path refused", "busy false"]);
    expect(onError).toHaveBeenCalledWith("El camí no existeix");
    expect(onConfigChange).not.toHaveBeenCalled();
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Cancel·la" })).toHaveProperty("disabled", false);
  });

  it("opens no confirmation when the same folder is chosen again", async () => {
    firm.host.on("plugin:dialog|open", config.path);
    show();
    fireEvent.click(screen.getByRole("button", { name: "Opcions avançades" }));
    await settle();
    fireEvent.click(screen.getAllByRole("button", { name: "Canvia" }).slice(-1)[0]);
    await settle();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(firm.host.callsTo("plugin:dialog|open")[0].args).toEqual({
      options: { directory: true, multiple: false, defaultPath: config.path },
    });
  });
});

describe("ignore list", () => {
  it.each([
    ["trims lines and drops blank ones", "  *.tmp  \n\n\t~$*\r\n   \nThumbs.db", ["*.tmp", "~$*", "Thumbs.db"]],
    ["sends an empty list for an empty text", "", []],
  ])("%s", async (_name, text, patterns) => {
    firm.host.on("st_set_ignores", null);
    show();
    fireEvent.click(screen.getByRole("button", { name: "Opcions avançades" }));
    await settle();
    const area = screen.getByRole("textbox", { name: "Fitxers a ignorar" }) as HTMLTextAreaElement;
    expect(area.value).toBe("*.tmp\n~$*");
    fireEvent.change(area, { target: { value: text } });
    fireEvent.click(screen.getByRole("button", { name: "Desa" }));
    await settle();
    expect(firm.host.callsTo("st_set_ignores")[0].args).toEqual({ folderId: "empreses", patterns });
    expect(area.value).toBe(text.replace(/\r\n/g, "\n"));
  });

  it("reads the list again after the panel is collapsed, dropping unsaved text", async () => {
    show();
    const toggle = screen.getByRole("button", { name: "Opcions avançades" });
    fireEvent.click(toggle);
    await settle();
    fireEvent.change(screen.getByRole("textbox", { name: "Fitxers a ignorar" }), { target: { value: "x" } });
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(toggle);
    await settle();
    expect((screen.getByRole("textbox", { name: "Fitxers a ignorar" }) as HTMLTextAreaElement).value).toBe("*.tmp\n~$*");
    expect(firm.host.callsTo("st_get_ignores")).toHaveLength(2);
  });
  it("shows only the list read for the folder configured now", async () => {
    firm.host.hold("st_get_ignores");
    const { view, ...props } = show();
    fireEvent.click(screen.getByRole("button", { name: "Opcions avançades" }));
    await settle();
    view.rerender(<SettingsView {...props} config={{ ...config, folderId: "altra" }} />);
    await settle();
    const [first, second] = firm.host.callsTo("st_get_ignores");
    expect([first.args, second.args]).toEqual([{ folderId: "empreses" }, { folderId: "altra" }]);
    await act(async () => second.resolve(["nou.tmp"]));
    await act(async () => first.resolve(["vell.tmp"]));
    expect((screen.getByRole("textbox", { name: "Fitxers a ignorar" }) as HTMLTextAreaElement).value).toBe("nou.tmp");
  });
});

describe("settings page", () => {
  it("shows the folder, pause state, version and firm, and the switches follow the host", async () => {
    firm.host.on("plugin:autostart|is_enabled", true).on("plugin:autostart|disable", null);
    show({ overview: overview({ state: "paused" }) });
    await settle();
    expect(screen.getByText("/home/anna/Empreses")).toBeTruthy();
    expect(screen.getByText("Els fitxers no es mouen fins que la reprenguis.")).toBeTruthy();
    const sync = screen.getByRole("switch", { name: "Reprèn" });
    expect(sync.getAttribute("aria-checked")).toBe("false");
    expect(screen.getByText("1.4.2")).toBeTruthy();
    expect(screen.getByText("Connectat a Gestoria Prova")).toBeTruthy();

    const login = screen.getByRole("switch", { name: "Obre l’aplicació en iniciar sessió" });
    expect(login.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(login);
    await settle();
    expect(firm.host.callsTo("plugin:autostart|disable")).toHaveLength(1);
    expect(login.getAttribute("aria-checked")).toBe("false");
  });

  it.each<[string, Overview | null, boolean]>([
    ["no overview yet", null, true],
    ["not set up", overview({ state: "notSetUp" }), true],
    ["syncing", overview({ state: "syncing" }), false],
  ])("pause switch with %s: disabled %s", (_name, current, disabled) => {
    show({ overview: current });
    expect(screen.getByRole("switch", { name: "Posa en pausa" })).toHaveProperty("disabled", disabled);
    if (current === null) expect(screen.getByText(config.path)).toBeTruthy();
  });

  it("a refused pause goes to the toast; launch at login stays off when the host cannot tell", async () => {
    firm.host.fail("sync_toggle_pause", "No hi ha cap carpeta configurada").fail("plugin:autostart|is_enabled", "no");
    const { onError } = show();
    await settle();
    fireEvent.click(screen.getByRole("switch", { name: "Posa en pausa" }));
    await settle();
    expect(onError).toHaveBeenCalledWith("No hi ha cap carpeta configurada");
    expect(screen.getByRole("switch", { name: "Obre l’aplicació en iniciar sessió" })).toHaveProperty("disabled", true);
  });

  it.each([
    ["returns", null, "Tens l’última versió"],
    ["fails", "no feed", "No s'ha pogut completar l'operació. Torna-ho a provar."],
  ])("the update check that %s leaves its note", async (_name, failure, note) => {
    if (failure) firm.host.fail("update_now", failure);
    else firm.host.on("update_now", null);
    show();
    fireEvent.click(screen.getByRole("button", { name: "Comprova si hi ha actualitzacions" }));
    await settle();
    expect(screen.getByText(note)).toBeTruthy();
  });

  it("reconfigures even when the engine cannot drop the folder", async () => {
    localStorage.setItem(SETUP_STORAGE_KEY, JSON.stringify(config));
    firm.host.fail("st_remove_folder", "syncthing unreachable");
    const { onReconfigure } = show();
    fireEvent.click(screen.getByRole("button", { name: "Reconfigura" }));
    fireEvent.click(screen.getAllByRole("button", { name: "Reconfigura" }).slice(-1)[0]);
    await settle();
    expect(firm.host.callsTo("st_remove_folder")[0].args).toEqual({ folderId: "empreses" });
    expect(stored()).toBeNull();
    expect(onReconfigure).toHaveBeenCalled();
  });

  it("keeps the disconnect confirmation open and usable when the disconnect fails", async () => {
    const onDisconnect = vi.fn(async () => {
      throw new Error("keychain locked");
    });
    show({ onDisconnect, firm: "" });
    expect(screen.getByText("Gestoria", { selector: "div" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Desconnecta" }));
    expect(screen.getByRole("dialog").textContent).toContain("Deixarà de sincronitzar amb  i l’hauràs");
    fireEvent.click(screen.getAllByRole("button", { name: "Desconnecta" }).slice(-1)[0]);
    await settle();
    expect(onDisconnect).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Cancel·la" })).toHaveProperty("disabled", false);
    expect(firm.host.callsTo("ui_log").map((call) => call.args.message)).toContain("unhandled: keychain locked");
  });

  it("quits through the host after confirmation", async () => {
    firm.host.on("plugin:process|exit", null);
    show();
    fireEvent.click(screen.getByRole("button", { name: "Surt i atura la sincronització" }));
    expect(firm.host.callsTo("plugin:process|exit")).toHaveLength(0);
    fireEvent.click(screen.getAllByRole("button", { name: "Surt i atura la sincronització" }).slice(-1)[0]);
    await settle();
    expect(firm.host.callsTo("plugin:process|exit")[0].args).toEqual({ code: 0 });
  });
});
