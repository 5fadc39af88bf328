// The onboarding screens in the real window: the firm's address, login, the setup wizard and the
// main screen, against the fake firm server and a real engine pair; and the way back to the wizard
// when the engine has lost the folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { RIG_FIRM, RIG_FOLDER, RIG_USER, startRig } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

test("an address served under /api/v2, a refused password, login, setup and a folder in sync", async () => {
  const rig = await startRig({ serverFiles: { "Client A/factura-001.pdf": "factura de prova\n" } });
  const { app, firm, server } = rig;
  try {
    firm.control.setMounts(["/api/v2"]);
    await app.waitScreen("login");
    await app.recordCalls();
    const path = await rig.driveToMain({ wrongPasswordFirst: true });

    // The back end's commands and the firm's requests, in the order the page made them, up to the
    // end of the setup run (the main screen's own calls follow).
    const calls = (await app.recordedCalls()).filter(
      (c) => /^(http |tokens_save$|set_ui_busy$|st_|plugin:autostart)/.test(c) && !c.includes("/analytics/"),
    );
    const runEnd = calls.indexOf("set_ui_busy", calls.indexOf("set_ui_busy") + 1);
    assert.deepEqual(calls.slice(0, runEnd + 1), [
      "http GET /sync/hello",
      "http GET /api/v2/sync/hello",
      "http POST /api/v2/auth/login",
      "http POST /api/v2/auth/login",
      "tokens_save",
      "set_ui_busy",
      "st_ensure_running",
      "st_my_id",
      "st_set_device_name",
      "http GET /api/v2/devices/server-identity",
      "st_add_server_device",
      "http POST /api/v2/devices/claim",
      "st_upsert_folder",
      "plugin:autostart|enable",
      "set_ui_busy",
    ]);
    assert.equal(app.log().includes("webview: unhandled"), false, app.log());

    // What this computer keeps: the connection, the setup record and the session in the keychain.
    assert.equal(await app.stored("cavendrel-sync.connection"), JSON.stringify({ server: `${firm.url}/api/v2`, firm: RIG_FIRM }));
    const hostName = (await app.ipc("plugin:os|hostname")).ok;
    assert.equal(
      await app.stored("cavendrel-sync.setup"),
      JSON.stringify({ folderId: RIG_FOLDER.id, folderLabel: RIG_FOLDER.label, serverDeviceId: server.deviceId, path, deviceName: hostName }),
    );
    const [[access, session]] = [...firm.control.state.sessions.entries()];
    const refresh = firm.control.state.refreshTokens.get(session.refresh);
    assert.equal(
      app.keychainTokens(),
      `{"accessToken":{"token":"${access}","expiration":"${new Date(session.expiresAt).toISOString()}"},` +
        `"refreshToken":{"token":"${session.refresh}","expiration":"${new Date(refresh.expiresAt).toISOString()}"}}`,
    );
    const claim = firm.control.requestsTo("POST", "/api/v2/devices/claim");
    assert.deepEqual(claim.map((r) => [r.bearer, r.body]), [[access, { syncthingId: rig.appDeviceId, name: hostName }]]);
    assert.deepEqual(firm.control.requestsTo("POST", "*/auth/login").map((r) => r.body.email), [RIG_USER.email, RIG_USER.email]);

    // The engine pair: the server's file arrives and both sides agree.
    await rig.waitUpToDate();
    await waitFor("file from the server", () => existsSync(join(path, "Client A", "factura-001.pdf")), 60000);
    assert.equal(readFileSync(join(path, "Client A", "factura-001.pdf"), "utf8"), "factura de prova\n");
    // The wizard turned launch at login on.
    assert.equal((await app.ipc("plugin:autostart|is_enabled")).ok, true);
  } finally {
    await rig.close();
  }
});

test("an engine that no longer has the folder sends the user back to the wizard", async () => {
  const rig = await startRig();
  const { app } = rig;
  try {
    await rig.driveToMain();
    // The folder goes from the app's engine (as when its configuration was lost), so its status
    // answers 404; the next start of the interface finds it missing.
    const engine = await app.appEngine();
    await engine.rest("DELETE", `/rest/config/folders/${RIG_FOLDER.id}`);
    assert.match((await app.ipc("st_folder_status", { folderId: RIG_FOLDER.id })).err ?? "", /404/);
    await app.command("POST", "/refresh", {});
    await app.waitScreen("setup");
    await app.waitText("Et donem la benvinguda");
    assert.equal(await app.stored("cavendrel-sync.setup"), null);
    await waitFor("log line", () => app.log().includes(`syncthing has no folder ${RIG_FOLDER.id}; setting up again`));
    // Setting up again restores the pair.
    await app.clickButton("Comença");
    await app.clickButton("Següent");
    await app.clickButton("Obre Cavendrel Sync");
    await app.waitScreen("main");
    await rig.waitUpToDate();
  } finally {
    await rig.close();
  }
});
