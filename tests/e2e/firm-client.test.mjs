// The firm-server client in the real window: its requests go through the real
// binary's HTTP plug-in to the fake firm server on localhost, and its tokens
// through the back end into the real keychain (gnome-keyring in the app's own
// D-Bus session). The client modules are bundled from the interface's sources
// and run in the page, beside the interface itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startFakeFirm } from "../fake-firm/server.mjs";
import { startRigApp } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.CAV_SOURCE_DIR ?? join(here, "..", "..");
const uiDir = join(sourceDir, "ui");

const USER = { email: "marta@gestoria.test", password: "bona contrasenya", role: "admin", name: "Marta Vidal" };
const FIRM = { name: "Gestoria Vidal", id: "firm-vidal" };

async function bundleClient() {
  const require = createRequire(join(uiDir, "package.json"));
  const { rolldown } = await import(pathToFileURL(require.resolve("rolldown")).href);
  const dir = mkdtempSync(join(tmpdir(), "cav-firm-client-"));
  try {
    const entry = join(dir, "entry.ts");
    const firm = join(uiDir, "src", "firm");
    writeFileSync(
      entry,
      ["client", "api", "connection", "analytics"].map((m) => `export * as ${m} from ${JSON.stringify(join(firm, `${m}.ts`))};`).join("\n"),
    );
    const bundle = await rolldown({
      input: entry,
      cwd: uiDir,
      logLevel: "warn",
      transform: { define: { "process.env.NODE_ENV": '"production"' } },
    });
    const { output } = await bundle.generate({ format: "iife", name: "firmClient" });
    await bundle.close();
    return output[0].code;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Runs `body` (an async function's source taking the client modules `m` and
// the arguments) in the page; failures come back as plain records.
function inPage(app, body, ...args) {
  return app
    .command("POST", "/execute/async", {
      script: `
        const done = arguments[arguments.length - 1];
        const m = window.__firmClient;
        const args = Array.prototype.slice.call(arguments, 0, -1);
        (${body})(m, ...args).then(
          (value) => done({ ok: value === undefined ? null : value }),
          (e) => done({ err: typeof e === "string" ? { name: "string", message: e } : { name: e.name, message: e.message, status: e.status, code: e.code } }),
        );`,
      args,
    });
}

test("the client logs in, calls, renews and logs out over the host's HTTP plug-in and keychain", async () => {
  const code = await bundleClient();
  const firm = await startFakeFirm({
    seed: { firm: FIRM, users: [USER], settings: { clientMail: { enabled: true } } },
  });
  let app;
  try {
    app = await startRigApp();
    await app.waitScreen("login");
    // The bundle's own event receiver must not replace the interface's.
    await app.script(
      `const keep = window.__cavendrelEvent; ${code}; window.__firmClient = firmClient; window.__cavendrelEvent = keep; return true;`,
    );
    const version = (await app.ipc("plugin:app|version")).ok;

    // Discovery and login.
    const found = await inPage(app, "async (m, address, version) => m.client.discoverServer(address, version)", `${firm.url}/`, version);
    assert.deepEqual(found.ok, { server: firm.url, hello: { firm: FIRM } });
    const login = await inPage(
      app,
      "async (m, server, firm, email, password) => m.client.loginWithPassword(server, firm, email, password)",
      firm.url,
      FIRM,
      USER.email,
      USER.password,
    );
    assert.deepEqual(login, { ok: null });
    const loginRequest = firm.control.requestsTo("POST", "/auth/login")[0];
    assert.deepEqual(loginRequest.body, { email: USER.email, password: USER.password });

    // The keychain holds exactly the pair the server issued, in the stored form.
    const stored = app.keychainTokens();
    assert.ok(stored, "no tokens in the keychain");
    const pair = JSON.parse(stored);
    assert.equal(stored.trim(), JSON.stringify({
      accessToken: { token: pair.accessToken.token, expiration: pair.accessToken.expiration },
      refreshToken: { token: pair.refreshToken.token, expiration: pair.refreshToken.expiration },
    }));
    assert.ok(firm.control.state.sessions.has(pair.accessToken.token));

    // A data call under the access token.
    const setting = await inPage(app, "async (m) => m.api.getClientMailSetting()");
    assert.deepEqual(setting, { ok: { enabled: true } });
    const call = firm.control.requestsTo("GET", "/settings")[0];
    assert.equal(call.bearer, pair.accessToken.token);
    assert.equal(firm.control.requestsTo("GET", "/auth/refresh").length, 0);

    // From now on the server issues access tokens inside the renewal margin;
    // the pair in the keychain is made due by giving it a short-lived one.
    firm.control.setTokenLifetimes({ accessTtlMs: 20_000 });
    const due = firm.control.issueTokens(USER.email);
    const dueText = JSON.stringify({
      accessToken: { token: due.accessToken.value, expiration: due.accessToken.expiresAt },
      refreshToken: { token: due.refreshToken.value, expiration: due.refreshToken.expiresAt },
    });
    assert.deepEqual(await app.ipc("tokens_save", { json: dueText }), { ok: null });

    // Five calls at once find the token due: one renewal serves them all,
    // although the server refuses a refresh token used twice.
    const five = await inPage(
      app,
      "async (m) => Promise.all([1, 2, 3, 4, 5].map(() => m.api.getServerStatus(['/Client SL/a.pdf'])))",
    );
    assert.deepEqual(five, { ok: [{}, {}, {}, {}, {}] });
    const refreshes = firm.control.requestsTo("GET", "/auth/refresh");
    assert.equal(refreshes.length, 1);
    assert.equal(refreshes[0].bearer, due.refreshToken.value);
    const renewed = JSON.parse(app.keychainTokens());
    assert.notEqual(renewed.refreshToken.token, due.refreshToken.value);
    const statusCalls = firm.control.requestsTo("POST", "/sync/status");
    assert.deepEqual(statusCalls.map((r) => r.bearer), Array(5).fill(renewed.accessToken.token));

    // A refused data call keeps the session; the server's message and code arrive unchanged.
    firm.control.inject({ method: "GET", path: "/devices/server-identity", status: 404, times: 1 });
    firm.control.setTokenLifetimes({ accessTtlMs: 15 * 60 * 1000 });
    const refused = await inPage(app, "async (m) => m.api.getServerIdentity()");
    assert.equal(refused.err.name, "ApiError");
    assert.equal(refused.err.status, 404);

    // Logout ends the session on the server and empties the keychain.
    firm.control.clearRequests();
    const session = JSON.parse(app.keychainTokens());
    assert.deepEqual(await inPage(app, "async (m) => m.client.logout()"), { ok: null });
    const logouts = firm.control.requestsTo("DELETE", "/auth/logout");
    assert.equal(logouts.length, 1);
    assert.equal(logouts[0].bearer, session.accessToken.token);
    await waitFor("keychain emptied", () => app.keychainTokens() === null || app.keychainTokens() === "", 10000);
    const after = await inPage(app, "async (m) => m.api.getClientMailSetting()");
    assert.equal(after.err.name, "SessionExpiredError");
    assert.equal(firm.control.requestsTo("GET", "/settings").length, 0);

    // A plain-http address on any host but localhost never leaves the window.
    const outside = await inPage(app, "async (m, url) => m.client.apiRequest(url)", `http://127.0.0.1:${firm.port}/sync/hello`);
    assert.equal(outside.err.name, "string");
    assert.match(outside.err.message, /^url not allowed on the configured scope: /);
  } finally {
    if (app) await app.close();
    await firm.close();
  }
});

test("a connect code works once through the real window", async () => {
  const code = await bundleClient();
  const firm = await startFakeFirm({
    seed: { firm: FIRM, users: [USER], connectCodes: [{ code: "UN-SOL-US", email: USER.email }] },
  });
  let app;
  try {
    app = await startRigApp();
    await app.waitScreen("login");
    await app.script(
      `const keep = window.__cavendrelEvent; ${code}; window.__firmClient = firmClient; window.__cavendrelEvent = keep; return true;`,
    );
    const version = (await app.ipc("plugin:app|version")).ok;
    const connect = "async (m, server, code, version) => m.client.connectWithCode(server, code, 'Portàtil', version)";
    const first = await inPage(app, connect, firm.url, "UN-SOL-US", version);
    assert.deepEqual(first, { ok: { server: firm.url, firm: FIRM } });
    assert.deepEqual(firm.control.requestsTo("POST", "/sync/connect")[0].body, { code: "UN-SOL-US", deviceName: "Portàtil" });
    assert.ok(app.keychainTokens());
    const second = await inPage(app, connect, firm.url, "UN-SOL-US", version);
    assert.equal(second.err.name, "ApiError");
    assert.equal(second.err.status, 400);
    assert.equal(second.err.code, "CONNECT_CODE_INVALID");
    assert.equal(second.err.message, "Aquest enllaç ja no és vàlid. Torna a prémer «Connecta Cavendrel Sync» al backoffice.");

    firm.control.setMinAppVersion("99.0");
    const gated = await inPage(app, connect, firm.url, "UN-SOL-US", version);
    assert.equal(gated.err.name, "UpdateRequiredError");
  } finally {
    if (app) await app.close();
    await firm.close();
  }
});
