// Connect links in the real binary: at start and while running (a second launch), the on-screen
// confirmation of a server this computer is not connected to, another firm's link on a computer
// that is set up, a code already used, and a firm that asks for a newer version.
import { test } from "node:test";
import assert from "node:assert/strict";
import { connectLink as link, RIG_CODE, RIG_FIRM, RIG_USER, driveWizard, startFirm, startRig, startRigApp } from "./firm-rig.mjs";
import { sleep, waitFor } from "./webdriver.mjs";


async function dialogText(app) {
  return app.script("return document.querySelector('[role=dialog]')?.innerText ?? null;");
}

test("on a fresh install a link waits for the user's word on the firm and server; declined it redeems nothing, accepted it pairs", async () => {
  const rig = await startRig();
  const { app, firm } = rig;
  try {
    await app.waitScreen("login");
    // The link arrives before the user has done anything: a fresh install.
    const first = app.secondLaunch([link(firm.url, RIG_CODE)]);
    assert.equal(first.status, 0, String(first.stderr));
    await waitFor("confirmation", async () => (await dialogText(app))?.includes("Vols connectar amb Gestoria Puig?"));
    const text = await dialogText(app);
    assert.ok(text.includes(firm.url), text);
    assert.deepEqual(firm.control.requestsTo("POST", "/sync/connect"), []);
    await app.clickButton("Cancel·la");
    await waitFor("dialog closed", async () => (await dialogText(app)) === null);
    await sleep(300);
    assert.deepEqual(firm.control.requestsTo("POST", "/sync/connect"), []);
    assert.equal(app.keychainTokens(), null);
    assert.equal(await app.screen(), "login");

    const again = app.secondLaunch([link(firm.url, RIG_CODE)]);
    assert.equal(again.status, 0, String(again.stderr));
    await waitFor("confirmation", async () => (await dialogText(app))?.includes("Vols connectar amb Gestoria Puig?"));
    await app.clickButton("Connecta");
    await app.waitScreen("setup");
    const hostName = (await app.ipc("plugin:os|hostname")).ok;
    assert.deepEqual(firm.control.requestsTo("POST", "/sync/connect").map((r) => r.body), [{ code: RIG_CODE, deviceName: hostName }]);
    assert.equal(await app.stored("cavendrel-sync.connection"), JSON.stringify({ server: firm.url, firm: RIG_FIRM }));
    assert.match(app.keychainTokens() ?? "", /^\{"accessToken":\{"token":"access-[0-9a-f]+","expiration":"[^"]+"\},"refreshToken":\{"token":"refresh-/);
    await driveWizard(app);
    await rig.waitUpToDate();
  } finally {
    await rig.close();
  }
});

test("the app started by a link asks before connecting", async () => {
  const firm = await startFirm();
  const app = await startRigApp({ args: [link(firm.url, RIG_CODE)] });
  try {
    await waitFor("confirmation", async () => (await dialogText(app))?.includes("Vols connectar amb Gestoria Puig?"));
    await app.clickButton("Connecta");
    await app.waitScreen("setup");
    assert.equal(firm.control.requestsTo("POST", "/sync/connect").length, 1);
  } finally {
    await app.close();
    await firm.close();
  }
});

test("while set up: a link to the same firm connects without a question; another firm's, a used code and a newer version do not", async () => {
  const rig = await startRig();
  const { app, firm } = rig;
  const other = await startFirm({ firm: { name: "Altra Gestoria" }, connectCodes: [{ code: "altre", email: RIG_USER.email }] });
  try {
    await rig.driveToMain();
    firm.control.addConnectCode("codi-2", RIG_USER.email);
    const tokensBefore = app.keychainTokens();

    // The stored server, written in another letter case: taken at once.
    app.secondLaunch([link(firm.url.toUpperCase(), "codi-2")]);
    await waitFor("code redeemed", () => firm.control.requestsTo("POST", "/sync/connect").length === 1);
    await waitFor("dialog gone", async () => (await dialogText(app)) === null);
    assert.equal(await app.screen(), "main");
    assert.notEqual(app.keychainTokens(), tokensBefore);

    // Another firm: refused, naming the stored one, without a word to the other server.
    app.secondLaunch([link(other.url, "altre")]);
    await waitFor("refusal", async () => (await dialogText(app))?.includes("Aquest ordinador ja està connectat a Gestoria Puig."));
    assert.deepEqual(other.requests, []);
    await app.clickButton("Tanca");

    // The same code again.
    app.secondLaunch([link(firm.url, "codi-2")]);
    await waitFor("code refused", async () => (await dialogText(app))?.includes("Aquest enllaç ja no és vàlid."));
    await app.clickButton("Tanca");
    assert.equal(await app.screen(), "main");

    // A firm that now asks for a newer version than this one.
    firm.control.addConnectCode("codi-3", RIG_USER.email);
    firm.control.setMinAppVersion("99.0");
    app.secondLaunch([link(firm.url, "codi-3")]);
    await app.waitScreen("update");
    await app.waitText("La gestoria demana la versió 99.0 o posterior de Cavendrel Sync.");
    assert.match(app.log(), /connect: 400 CONNECT_CODE_INVALID/);
  } finally {
    await other.close();
    await rig.close();
  }
});
