// The main screen in the real binary, against the fake firm server and a real engine pair: the
// status card's pause reaching the tray, renaming this computer, launch at login, disconnecting,
// and screenshots of the main screen and the settings in both appearances.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { startRig } from "./firm-rig.mjs";
import { sleep, waitFor } from "./webdriver.mjs";

const SERVER_FILES = { "Client A/factura.pdf": "pdf", "Àlex Serveis/contracte.pdf": "pdf", "Bernat SL/nota.txt": "nota" };

/** The labels of the tray menu, read over D-Bus as a panel reads them. */
function trayLabels(app) {
  const bus = readFileSync(join(app.dir, "bus"), "utf8").trim();
  const r = spawnSync(
    "gdbus",
    [
      "call", "--address", bus, "--dest", "cat.cavendrel.sync",
      "--object-path", "/org/ayatana/NotificationItem/cavendrel_sync/Menu",
      "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']",
    ],
    { encoding: "utf8", timeout: 10000 },
  );
  if (r.status !== 0) return [];
  return [...r.stdout.matchAll(/'label': <'((?:[^'\\]|\\.)*)'>/g)].map((m) => m[1]);
}

const statusWord = (app) => app.script("return document.querySelector('[data-testid=status-word]')?.textContent ?? null;");

async function clickLabelled(app, label, scope = "") {
  const id = await waitFor(`«${label}»`, async () => {
    const found = await app.command("POST", "/elements", {
      using: "css selector",
      value: `${scope} [aria-label="${label}"]:not([disabled])`,
    });
    return found.length ? Object.values(found[0])[0] : null;
  });
  await app.command("POST", `/element/${id}/click`, {});
}

async function backspaces(app, selector, count) {
  const found = await app.command("POST", "/element", { using: "css selector", value: selector });
  await app.command("POST", `/element/${Object.values(found)[0]}/value`, { text: "\uE003".repeat(count) });
}

async function openSettings(app) {
  await app.clickButton("Configuració");
  await app.waitText("Carpeta d’empreses");
}

/** Syncthing processes whose home is `home`, from /proc. */
function enginesWithHome(home) {
  const found = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const args = readFileSync(`/proc/${entry}/cmdline`, "utf8").split("\0");
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      if (stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z")) continue;
      if (args.includes(`--home=${home}`)) found.push(Number(entry));
    } catch {}
  }
  return found;
}

for (const dark of [false, true]) {
  test(`pause and resume from the status card reach the tray (${dark ? "dark" : "light"}), with screenshots`, async () => {
    const rig = await startRig({ serverFiles: SERVER_FILES, app: { dark } });
    const { app } = rig;
    try {
      await rig.driveToMain();
      await rig.waitUpToDate();
      await app.waitText("Tot al dia", 30000);
      // The client list comes from the synchronised folder, sorted and filtered the Catalan way.
      await app.waitText("Bernat SL", 30000);
      const clients = () =>
        app.script("return [...document.querySelectorAll('[data-testid=client-list] button')].map((b) => b.textContent);");
      assert.deepEqual(await clients(), ["Àlex Serveis", "Bernat SL", "Client A"]);
      await app.screenshot("main");
      await app.audit("main");
      await app.type("input[type=search]", "ALEX");
      await waitFor("the filter", async () => (await clients()).join() === "Àlex Serveis", 60000);
      // Spaces alone are no filter; then the field is emptied the way a user does, key by key.
      await app.type("input[type=search]", "  ");
      await waitFor("the full list", async () => (await clients()).length === 3, 60000);
      await backspaces(app, "input[type=search]", 2);
      await waitFor("an empty filter", async () => (await app.script("return document.querySelector('input[type=search]').value;")) === "");
      await waitFor("the full list", async () => (await clients()).length === 3, 60000);

      await waitFor("the tray's pause item", () => trayLabels(app).includes("Posa en pausa"), 20000);
      await clickLabelled(app, "Posa en pausa", "[data-testid=status-card]");
      await waitFor("the card to say paused", async () => (await statusWord(app)) === "En pausa", 20000);
      await waitFor("the tray to offer resuming", () => trayLabels(app).includes("Reprèn la sincronització"), 20000);
      assert.ok(trayLabels(app).includes("En pausa"));

      await clickLabelled(app, "Reprèn", "[data-testid=status-card]");
      await waitFor("the card to leave paused", async () => !["En pausa", null].includes(await statusWord(app)), 20000);
      await waitFor("the tray to offer pausing again", () => trayLabels(app).includes("Posa en pausa"), 20000);

      await openSettings(app);
      await app.waitText("Connectat a Gestoria Puig");
      await app.screenshot("settings");
      await app.audit("settings");
      await app.clickButton("Opcions avançades");
      await app.waitText("Fitxers a ignorar");
      await waitFor("the ignore list read", async () =>
        (await app.script("return document.getElementById('ignore-rules')?.disabled === false;")));
      await app.script("document.getElementById('ignore-rules').scrollIntoView({ block: 'center' });");
      await app.screenshot("settings-advanced");
      await app.audit("settings-advanced");
    } finally {
      await rig.close();
    }
  });
}

test("renaming the computer reaches the firm server and the engine; launch at login writes and removes its entry", async () => {
  const rig = await startRig({ serverFiles: SERVER_FILES });
  const { app, firm } = rig;
  try {
    await rig.driveToMain();
    await openSettings(app);

    await app.clickButton("Canvia");
    await app.type("#device-name", "  Despatx Laura  ");
    await app.clickButton("Desa");
    const patch = await waitFor("the rename at the server", () => firm.control.requestsTo("PATCH", "/devices/*")[0], 15000);
    assert.deepEqual(patch.body, { name: "Despatx Laura" });
    const engine = await app.appEngine();
    await waitFor("the engine's own name", async () => {
      const device = await engine.rest("GET", `/rest/config/devices/${engine.deviceId}`);
      return device?.name === "Despatx Laura";
    }, 15000);
    await app.waitText("Despatx Laura");
    const stored = JSON.parse(await app.script("return localStorage.getItem('cavendrel-sync.setup');"));
    assert.equal(stored.deviceName, "Despatx Laura");
    const devices = await (await fetch(`${firm.url}/__control/state`)).json();
    assert.equal(devices.devices.find((d) => d.syncthingId === engine.deviceId)?.name, "Despatx Laura");

    // The setup turned launch at login on; the switch turns it off and on again.
    const entry = join(app.dir, "config", "autostart", "cat.cavendrel.sync.desktop");
    const loginSwitch = "[role=switch][aria-label='Obre l’aplicació en iniciar sessió']";
    const switchState = () => app.script(`return document.querySelector("${loginSwitch}")?.getAttribute('aria-checked') ?? null;`);
    await waitFor("the launch-at-login switch", async () =>
      (await app.script(`return document.querySelector("${loginSwitch}")?.disabled === false;`)));
    assert.equal(await switchState(), String(existsSync(entry)));
    if (!existsSync(entry)) {
      await app.click(loginSwitch);
      await waitFor("the autostart entry", () => existsSync(entry), 10000);
    }
    assert.match(readFileSync(entry, "utf8"), /--minimized/);
    await waitFor("the switch on", async () => (await switchState()) === "true");
    await app.click(loginSwitch);
    await waitFor("the entry removed", () => !existsSync(entry), 10000);
    await waitFor("the switch off", async () => (await switchState()) === "false");
    await app.click(loginSwitch);
    await waitFor("the entry written again", () => existsSync(entry), 10000);
    assert.match(readFileSync(entry, "utf8"), /--minimized/);
  } finally {
    await rig.close();
  }
});

test("disconnecting returns to the address screen and leaves no engine running", async () => {
  const rig = await startRig({ serverFiles: SERVER_FILES });
  const { app } = rig;
  try {
    await rig.driveToMain();
    await rig.waitUpToDate();
    assert.ok(enginesWithHome(app.engineHome).length > 0, "an engine runs while connected");
    await openSettings(app);
    // Which commands the page sends from here on, to tell who started an engine again.
    await app.script(
      "const handler = window.webkit.messageHandlers.ipc; const post = handler.postMessage.bind(handler); window.__sent = [];" +
        "handler.postMessage = (m) => { window.__sent.push([Date.now(), JSON.parse(m).cmd]); return post(m); };",
    );
    await app.clickButton("Desconnecta");
    await app.waitText("Desconnectar aquest ordinador?");
    await app.command("POST", "/execute/sync", {
      script: "[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Desconnecta').click();",
      args: [],
    });
    await app.waitScreen("login", 30000);
    await app.waitText("Connecta amb la teva gestoria");
    await waitFor("no engine left", () => enginesWithHome(app.engineHome).length === 0, 20000, 250).catch(() => undefined);
    // And none comes back behind the user's back.
    await sleep(3000);
    const sent = await app.script("return JSON.stringify(window.__sent ?? null);");
    assert.deepEqual(
      enginesWithHome(app.engineHome),
      [],
      `commands sent: ${sent}\nlog:\n${app.log().split("\n").filter((l) => /syncthing|disconnect/.test(l)).slice(-12).join("\n")}`,
    );
    assert.equal(await app.script("return localStorage.getItem('cavendrel-sync.setup');"), null);
  } finally {
    await rig.close();
  }
});
