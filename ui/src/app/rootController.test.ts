import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeFirm, type FakeFirm } from "../../../tests/fake-firm/server.mjs";
import { inMs } from "../firm/testFirm";
import { loadConnection, saveConnection } from "../firm/connection";
import { TextCatalog } from "../text/catalog";
import { healthCheck, RootController, type RootScreen } from "./rootController";
import { loadSetupConfig, saveSetupConfig, SETUP_STORAGE_KEY, type SetupConfig } from "../shared/setupStore";
import { IDENTITY, SERVER_DEVICE, startOnboardingHost, USER, type OnboardingHost } from "../onboarding/testHost";

const SETUP: SetupConfig = {
  folderId: IDENTITY.folderId,
  folderLabel: IDENTITY.folderLabel,
  serverDeviceId: SERVER_DEVICE,
  path: "/home/laura/Documents/EMPRESES",
  deviceName: "Portàtil de la Laura",
};

// The fake firm answers over real HTTP; a loaded machine may take more than a second.
const WAIT = { timeout: 5000 };
vi.setConfig({ testTimeout: 20_000 });

let host: OnboardingHost;
let stop: (() => void) | null = null;
let others: FakeFirm[] = [];

beforeEach(async () => {
  localStorage.clear();
  host = await startOnboardingHost();
  host.firm.control.addConnectCode("codi-1", USER.email);
});

afterEach(async () => {
  stop?.();
  stop = null;
  // Background checks still in flight end against a live server.
  await new Promise((resolve) => setTimeout(resolve, 100));
  await host.close();
  for (const other of others) await other.close();
  others = [];
  localStorage.clear();
});

/** A root started on the page, with the history of its screens. */
function startRoot() {
  const root = new RootController();
  const screens: RootScreen[] = [];
  root.subscribe(() => {
    const screen = root.getState().screen;
    if (screens[screens.length - 1] !== screen) screens.push(screen);
  });
  stop = root.start();
  return { root, screens };
}

async function screenBecomes(root: RootController, screen: RootScreen) {
  await vi.waitFor(() => expect(root.getState().screen).toBe(screen), WAIT);
}

function logs(): string[] {
  return host.callsTo("ui_log").map((args) => `${String(args.level)} ${String(args.message)}`);
}

async function anotherFirm(name: string, minAppVersion?: string): Promise<FakeFirm> {
  const firm = await startFakeFirm({
    seed: { firm: { name }, minAppVersion, users: [{ email: USER.email, password: "x" }], connectCodes: [{ code: "codi-2", email: USER.email }] },
  });
  others.push(firm);
  return firm;
}

function link(server: string, code: string): string {
  return `cavendrel-sync://connect?server=${encodeURIComponent(server)}&code=${code}`;
}

describe("the session check at start", () => {
  it.each([
    ["nothing stored", "login", { connection: false, session: null, setup: false }],
    ["a connection and a valid pair without setup", "setup", { connection: true, session: "valid", setup: false }],
    ["a setup with an expired access token and a valid refresh token", "main", { connection: true, session: "refreshOnly", setup: true }],
    ["a setup and tokens but no connection", "login", { connection: false, session: "valid", setup: true }],
    ["a setup with both tokens expired", "login", { connection: true, session: "expired", setup: true }],
  ] as const)("with %s shows %s, then tells the back end once", async (_, expected, stored) => {
    if (stored.connection) host.connect();
    if (stored.session === "valid") host.seedSession(USER.email);
    if (stored.session === "refreshOnly") host.seedSession(USER.email, { access: inMs(-1000) });
    if (stored.session === "expired") host.seedSession(USER.email, { access: inMs(-1000), refresh: inMs(10_000) });
    if (stored.setup) saveSetupConfig(SETUP);
    const { root, screens } = startRoot();
    expect(root.getState().screen).toBe("loading");
    await screenBecomes(root, expected);
    await vi.waitFor(() => expect(host.callsTo("ui_ready")).toEqual([{}]), WAIT);
    expect(screens).toEqual(["loading", expected].slice(1));
  });

  it("treats a keychain that cannot be read as no session, and says why in the log", async () => {
    host.connect();
    saveSetupConfig(SETUP);
    host.fail("tokens_load", "the keychain is locked");
    const { root } = startRoot();
    await screenBecomes(root, "login");
    expect(logs()).toContain("warn session check failed: the keychain is locked");
  });
});

describe("boot with a stored setup", () => {
  beforeEach(() => {
    host.connect();
    host.seedSession(USER.email);
    saveSetupConfig(SETUP);
  });

  it("shows the main screen at once, then the wizard when the engine has lost the folder", async () => {
    host.fail("st_folder_status", "syncthing returned 404 Not Found");
    const { root, screens } = startRoot();
    await screenBecomes(root, "setup");
    expect(screens).toEqual(["main", "setup"]);
    expect(localStorage.getItem(SETUP_STORAGE_KEY)).toBeNull();
    expect(root.getState().config).toBeNull();
    expect(logs()).toContain(`warn syncthing has no folder ${SETUP.folderId}; setting up again`);
  });

  it("refreshes the firm's name from the server, and stops at the update screen when it asks for more", async () => {
    host.firm.control.setFirm({ name: "Puig Assessors" });
    const { root } = startRoot();
    await vi.waitFor(() => expect(root.getState().connection?.firm.name).toBe("Puig Assessors"), WAIT);
    expect(loadConnection()?.firm.name).toBe("Puig Assessors");
    expect(root.getState().screen).toBe("main");

    stop?.();
    host.firm.control.setMinAppVersion("1.10.0");
    const again = startRoot();
    await screenBecomes(again.root, "update");
    expect(again.root.getState().requiredVersion).toBe("1.10.0");
  });
});

describe("the health check", () => {
  beforeEach(() => {
    host.connect();
    host.seedSession(USER.email);
  });

  type Case = [string, "ok" | "folderMissing", { fail?: [string, string]; identity?: typeof IDENTITY }, string[]];
  it.each<Case>([
    ["the engine does not start", "ok", { fail: ["st_ensure_running", "No s'ha pogut iniciar el motor"] }, ["st_ensure_running"]],
    ["the folder is unknown", "folderMissing", { fail: ["st_folder_status", "syncthing returned 404 Not Found"] }, ["st_ensure_running", "st_folder_status"]],
    ["the folder status fails otherwise", "ok", { fail: ["st_folder_status", "syncthing returned 500 Internal Server Error"] }, ["st_ensure_running", "st_folder_status", "st_add_server_device"]],
    ["the server is the paired one", "ok", {}, ["st_ensure_running", "st_folder_status", "st_add_server_device"]],
    ["the server's device changed", "ok", { identity: { ...IDENTITY, deviceId: "OTHERDV-AAAAAAA-BBBBBBB-CCCCCCC-DDDDDDD-EEEEEEE-FFFFFFF-GGGGGGG" } }, ["st_ensure_running", "st_folder_status"]],
  ])("when %s gives %s", async (_, outcome, setup, engineCalls) => {
    if (setup.fail) host.fail(setup.fail[0], setup.fail[1]);
    if (setup.identity) host.firm.control.setServerIdentity(setup.identity);
    expect(await healthCheck(SETUP)).toBe(outcome);
    expect(host.names().filter((name) => name.startsWith("st_"))).toEqual(engineCalls);
    if (engineCalls.includes("st_add_server_device")) {
      expect(host.callsTo("st_add_server_device")).toEqual([{ deviceId: SERVER_DEVICE, name: "Gestoria Puig", addresses: IDENTITY.addresses }]);
    }
    if (setup.fail?.[0] === "st_ensure_running") expect(logs()).toEqual([`warn syncthing did not start: ${setup.fail[1]}`]);
  });

  it("ignores an expired session at the identity step", async () => {
    host.keychain = null;
    expect(await healthCheck(SETUP)).toBe("ok");
    expect(host.callsTo("st_add_server_device")).toEqual([]);
  });
});

describe("connect links", () => {
  it("ignores a malformed link with a log line", async () => {
    host.pendingLink = "cavendrel-sync://connect?server=&code=x";
    const { root } = startRoot();
    await screenBecomes(root, "login");
    await vi.waitFor(() => expect(logs()).toContain("warn connect: ignored a malformed link"), WAIT);
    expect(root.getState().dialog).toEqual({ kind: "none" });
  });

  it("on a fresh install waits for the user to confirm the firm and server before redeeming the code", async () => {
    const { root } = startRoot();
    await screenBecomes(root, "login");
    void root.handleConnectLink(link(host.firm.url, "codi-1"));
    await vi.waitFor(() => expect(root.getState().dialog).toEqual({ kind: "confirm", firm: "Gestoria Puig", server: host.firm.url }), WAIT);
    expect(host.firm.control.requestsTo("POST", "/sync/connect")).toEqual([]);
    expect(host.keychain).toBeNull();

    root.confirmConnect();
    await screenBecomes(root, "setup");
    expect(root.getState().dialog).toEqual({ kind: "none" });
    expect(host.firm.control.requestsTo("POST", "/sync/connect").map((r) => r.body)).toEqual([
      { code: "codi-1", deviceName: "portatil-laura" },
    ]);
    expect(loadConnection()).toEqual({ server: host.firm.url, firm: { name: "Gestoria Puig" } });
    expect(JSON.parse(host.keychain ?? "null")).toMatchObject({ accessToken: { token: expect.stringMatching(/^access-/) } });
  });

  it("redeems nothing when the user declines the server", async () => {
    const stranger = await anotherFirm("Gestoria Desconeguda");
    const { root } = startRoot();
    await screenBecomes(root, "login");
    void root.handleConnectLink(link(stranger.url, "codi-2"));
    await vi.waitFor(() => expect(root.getState().dialog.kind).toBe("confirm"), WAIT);
    root.closeDialog();
    root.confirmConnect();
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(stranger.control.requestsTo("POST", "/sync/connect")).toEqual([]);
    expect(host.keychain).toBeNull();
    expect(loadConnection()).toBeNull();
    expect(root.getState()).toMatchObject({ screen: "login", dialog: { kind: "none" } });
  });

  it("refuses another firm's link on a computer that is set up, naming the stored firm", async () => {
    host.connect();
    const tokens = host.seedSession(USER.email);
    saveSetupConfig(SETUP);
    const other = await anotherFirm("Altra Gestoria");
    const { root } = startRoot();
    await screenBecomes(root, "main");
    await root.handleConnectLink(link(other.url, "codi-2"));
    expect(root.getState().dialog).toEqual({
      kind: "error",
      message: "Aquest ordinador ja està connectat a Gestoria Puig. Per connectar-lo a una altra gestoria, desconnecta’l primer a Configuració.",
    });
    expect(other.requests).toEqual([]);
    expect(JSON.parse(host.keychain ?? "{}").accessToken.token).toBe(tokens.access);
    expect(loadSetupConfig()).toEqual(SETUP);
    expect(loadConnection()?.server).toBe(host.firm.url);
  });

  it("takes a link to the stored server at once, whatever its letter case or final slash", async () => {
    host.connect();
    host.seedSession(USER.email);
    saveSetupConfig(SETUP);
    const { root } = startRoot();
    await screenBecomes(root, "main");
    const dialogs: string[] = [];
    root.subscribe(() => dialogs.push(root.getState().dialog.kind));
    await root.handleConnectLink(link(`${host.firm.url.toUpperCase()}/`, "codi-1"));
    expect(dialogs).not.toContain("confirm");
    expect(root.getState()).toMatchObject({ screen: "main", dialog: { kind: "none" } });
    expect(host.firm.control.requestsTo("POST", "/sync/connect").map((r) => r.body)).toEqual([
      { code: "codi-1", deviceName: SETUP.deviceName },
    ]);
  });

  it("replaces a stored connection without setup after the user confirms the new server", async () => {
    host.connect();
    host.seedSession(USER.email);
    const other = await anotherFirm("Altra Gestoria");
    const { root } = startRoot();
    await screenBecomes(root, "setup");
    void root.handleConnectLink(link(other.url, "codi-2"));
    await vi.waitFor(() => expect(root.getState().dialog).toMatchObject({ kind: "confirm", firm: "Altra Gestoria" }), WAIT);
    root.confirmConnect();
    await vi.waitFor(() => expect(root.getState().connection?.server).toBe(other.url), WAIT);
    expect(loadConnection()).toEqual({ server: other.url, firm: { name: "Altra Gestoria" } });
  });

  it.each([
    ["a code already used", "used", { kind: "error", message: TextCatalog.connect.codeInvalid }, "login"],
    ["a firm that asks for a newer version", "newer", { kind: "none" }, "update"],
    ["a server that is not a firm", "unreachable", { kind: "error", message: TextCatalog.connect.unreachable }, "login"],
  ] as const)("with %s ends as the rules say", async (_, situation, dialog, screen) => {
    const { root } = startRoot();
    await screenBecomes(root, "login");
    if (situation === "used") host.firm.control.state.connectCodes[0].used = true;
    if (situation === "newer") host.firm.control.setMinAppVersion("2.0");
    const server = situation === "unreachable" ? `${host.firm.url}/nothing-here` : host.firm.url;
    void root.handleConnectLink(link(server, "codi-1"));
    if (situation !== "unreachable") {
      await vi.waitFor(() => expect(root.getState().dialog.kind).toBe("confirm"), WAIT);
      root.confirmConnect();
    }
    await vi.waitFor(() => expect(root.getState().dialog).toEqual(dialog), WAIT);
    expect(root.getState().screen).toBe(screen);
    if (situation === "newer") expect(root.getState().requiredVersion).toBe("2.0");
    expect(host.keychain).toBeNull();
  });

  it("keeps the connection of a link opened twice, whose second opening finds the code spent", async () => {
    host.connect();
    const { root } = startRoot();
    await screenBecomes(root, "login");
    // The first opening reaches the server, then the second starts; the server
    // redeems the code for the first, and refuses it to the second.
    host.firm.control.inject({ method: "POST", path: "*/sync/connect", delayMs: 300, times: 1 });
    host.firm.control.inject({ method: "POST", path: "*/sync/connect", delayMs: 1500, times: 1 });
    const first = host.firm.control.waitForRequest("POST", "*/sync/connect");
    void root.handleConnectLink(link(host.firm.url, "codi-1"));
    await first;
    void root.handleConnectLink(link(host.firm.url, "codi-1"));
    await screenBecomes(root, "setup");
    await vi.waitFor(() => expect(logs()).toContain(`warn connect: a link failed after another had connected: ${TextCatalog.connect.codeInvalid}`), WAIT);
    expect(host.firm.control.requestsTo("POST", "/sync/connect")).toHaveLength(2);
    expect(root.getState()).toMatchObject({ screen: "setup", dialog: { kind: "none" } });
    expect(host.keychain).not.toBeNull();
  });

  it("takes a link announced while running", async () => {
    host.connect();
    host.seedSession(USER.email);
    saveSetupConfig(SETUP);
    const { root } = startRoot();
    await screenBecomes(root, "main");
    host.pendingLink = link(host.firm.url, "codi-1");
    window.__cavendrelEvent?.("connect:link", null);
    await vi.waitFor(() => expect(host.firm.control.requestsTo("POST", "/sync/connect")).toHaveLength(1), WAIT);
    expect(host.callsTo("take_connect_link")).toHaveLength(2);
  });
});

describe("leaving the firm", () => {
  beforeEach(() => {
    host.connect();
    host.seedSession(USER.email);
    saveSetupConfig(SETUP);
  });

  it.each([
    ["the engine answers", null],
    ["the engine call fails", "syncthing is not running"],
  ])("disconnects when %s: session ended, engine told, records removed, address form", async (_, failure) => {
    if (failure) host.fail("st_disconnect", failure);
    const { root } = startRoot();
    await screenBecomes(root, "main");
    await root.disconnectComputer();
    expect(host.firm.control.requestsTo("DELETE", "/auth/logout")).toHaveLength(1);
    expect(host.callsTo("st_disconnect")).toEqual([{ folderId: SETUP.folderId, serverDeviceId: SERVER_DEVICE }]);
    expect(host.keychain).toBeNull();
    expect(loadSetupConfig()).toBeNull();
    expect(loadConnection()).toBeNull();
    expect(root.getState()).toMatchObject({ screen: "login", config: null, connection: null });
    expect(logs().filter((line) => line.includes("disconnect"))).toEqual(failure ? [`warn disconnect: ${failure}`] : []);
  });

  it("switching account ends the session but keeps the firm and the setup", async () => {
    const { root } = startRoot();
    await screenBecomes(root, "main");
    await root.switchAccount();
    expect(host.keychain).toBeNull();
    expect(root.getState()).toMatchObject({ screen: "login", config: null });
    expect(loadSetupConfig()).toEqual(SETUP);
    expect(loadConnection()?.server).toBe(host.firm.url);
  });
});

describe("the setup record", () => {
  it("reads a stored text that is not JSON as no setup", () => {
    localStorage.setItem(SETUP_STORAGE_KEY, "{nope");
    expect(loadSetupConfig()).toBeNull();
    saveConnection({ server: "https://x.test", firm: { name: "X" } });
    saveSetupConfig(SETUP);
    expect(localStorage.getItem(SETUP_STORAGE_KEY)).toBe(
      `{"folderId":"empreses-1","folderLabel":"EMPRESES","serverDeviceId":"${SERVER_DEVICE}","path":"/home/laura/Documents/EMPRESES","deviceName":"Portàtil de la Laura"}`,
    );
  });
});
