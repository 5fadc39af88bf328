// The folder view in the real binary, with a real engine pair and the fake firm server: the rows
// follow the engines (synced, downloading, arriving from the server), a move is announced to the
// firm's server before anything moves on disk, a file dropped on the window is copied in, and a
// file the engine cannot read shows in the problems view with its reason.
//
// The app's engine runs without root's file-access override (setpriv drops dac_override and
// dac_read_search), so that a file without read permission is unreadable for it as it would be for
// a normal user. The drop goes through the host's own event path: the page's event receiver gets
// "drag:enter" and "drag:drop" with absolute paths exactly as the GTK drag handlers emit them,
// since Xvfb has no file manager to drag from.
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { chmodSync, copyFileSync, existsSync, linkSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { spawnSync } from "node:child_process";
import { startRig } from "./firm-rig.mjs";
import { sleep, waitFor } from "./webdriver.mjs";

const CLIENT = "Client A";
const SERVER_FILES = {
  [`${CLIENT}/factura.pdf`]: randomBytes(30_000),
  [`${CLIENT}/2024/resum.txt`]: Buffer.from("resum\n"),
  ["Client B/nota.txt"]: Buffer.from("nota\n"),
};
const FILE_STATUSES = {
  [`/${CLIENT}/factura.pdf`]: {
    workspaceId: "ws-a",
    fileId: "file-factura",
    notification: { state: "notified", backlog: false },
    emails: [{ statuses: [{ key: "delivered", timestamp: "2026-12-01T09:05:00Z" }] }],
    addedAt: "2026-12-01T09:00:00Z",
    addedBy: "Anna",
  },
};

/**
 * A copy of the app binary whose engine sidecar beside it is the real engine run without root's
 * override of file permissions. Gives the binary's path and the cleanup.
 */
function binaryWithPlainEngine() {
  const original = process.env.CAV_BINARY;
  const dir = mkdtempSync(join(tmpdir(), "cav-files-bin-"));
  const binary = join(dir, "cavendrel-sync");
  try {
    linkSync(original, binary);
  } catch {
    copyFileSync(original, binary);
    chmodSync(binary, 0o755);
  }
  const beside = join(dirname(original), "syncthing");
  const engine = existsSync(beside) ? beside : spawnSync("sh", ["-c", "command -v syncthing"], { encoding: "utf8" }).stdout.trim();
  writeFileSync(
    join(dir, "syncthing"),
    `#!/bin/sh\nexec setpriv --inh-caps=-dac_override,-dac_read_search --bounding-set=-dac_override,-dac_read_search -- "${engine}" "$@"\n`,
    { mode: 0o755 },
  );
  return { binary, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

async function startFilesRig({ dark = false } = {}) {
  const bin = binaryWithPlainEngine();
  let rig;
  try {
    rig = await startRig({
      serverFiles: SERVER_FILES,
      firmSeed: { fileStatuses: FILE_STATUSES },
      app: { dark, env: { CAV_BINARY: bin.binary } },
    });
  } catch (error) {
    bin.cleanup();
    throw error;
  }
  const close = rig.close;
  rig.close = async () => {
    await close();
    bin.cleanup();
  };
  await rig.driveToMain();
  const engine = await rig.app.appEngine();
  const localRoot = (await engine.rest("GET", `/rest/config/folders/${encodeURIComponent(rig.server.folder.id)}`)).path;
  await waitFor("the client files here", () => existsSync(join(localRoot, CLIENT, "factura.pdf")) && existsSync(join(localRoot, "Client B", "nota.txt")), 120000, 500);
  await rig.waitUpToDate();
  return { ...rig, engine, localRoot };
}

/** The rows the folder view shows, as their accessible labels, with "(arriving)" for inert ones. */
function rows(app) {
  return app.script(
    "return [...document.querySelectorAll('[data-folder-view] [role=row][aria-selected]')].map((r) =>" +
      " r.getAttribute('aria-label') + (r.hasAttribute('data-inert') ? ' (arriving)' : ''));",
  );
}

async function openClient(app, name) {
  await waitFor(`«${name}» in the sidebar`, () =>
    app.script(
      "const list = document.querySelector('[data-testid=client-list]');" +
        "const item = list && [...list.querySelectorAll('button, a')].find((b) => b.textContent.includes(arguments[0]));" +
        "if (!item) return false; item.click(); return true;",
      [name],
    ),
  );
  await waitFor(`folder view of ${name}`, () =>
    app.script("return document.querySelector('[data-folder-view]')?.dataset.folderView;").then((p) => p === `/${name}`),
  );
}

/** The mouse's track of a WebDriver action sequence. */
const mouse = (actions) => ({ type: "pointer", id: "mouse", parameters: { pointerType: "mouse" }, actions });

/** Performs the input `tracks` together, then releases whatever they left pressed. */
async function perform(app, tracks) {
  await app.command("POST", "/actions", { actions: tracks });
  await app.command("DELETE", "/actions");
}

async function clickRow(app, path, modifiers = {}) {
  const id = await waitFor(`row ${path}`, async () => {
    const found = await app.command("POST", "/elements", { using: "css selector", value: `[data-select-key="${path}"]` });
    return found.length ? Object.values(found[0])[0] : null;
  });
  if (!modifiers.ctrl) return app.command("POST", `/element/${id}/click`, {});
  const at = await app.script(
    "const r = document.querySelector(`[data-select-key=\"${arguments[0]}\"]`).getBoundingClientRect();" +
      "return {x: Math.round(r.left + r.width * 0.4), y: Math.round(r.top + r.height / 2)};",
    [path],
  );
  await perform(app, [
    { type: "key", id: "keys", actions: [{ type: "keyDown", value: "\uE009" }, { type: "pause", duration: 0 }, { type: "pause", duration: 0 }, { type: "keyUp", value: "\uE009" }] },
    mouse([
      { type: "pointerMove", origin: "viewport", x: at.x, y: at.y },
      { type: "pointerDown", button: 0 },
      { type: "pointerUp", button: 0 },
    ]),
  ]);
}

/**
 * Drags with the mouse from inside the row `fromKey` down over `rowsBelow` more rows, and gives
 * the keys selected once the drag ends and the row's box it started from.
 */
async function dragMarquee(app, fromKey, rowsBelow) {
  // The list may be redrawn by a poll meanwhile: the row is looked up until it is there.
  const box = await waitFor(`the row ${fromKey}`, () =>
    app.script(
      "const e = document.querySelector(`[data-select-key=\"${arguments[0]}\"]`); if (!e) return null;" +
        "const r = e.getBoundingClientRect();" +
        "return {x: Math.round(r.left + r.width * 0.6), y: Math.round(r.top + 10), h: r.height};",
      [fromKey],
    ),
  );
  await perform(app, [
    mouse([
      { type: "pointerMove", origin: "viewport", x: box.x, y: box.y },
      { type: "pointerDown", button: 0 },
      { type: "pointerMove", origin: "viewport", x: box.x + 2, y: box.y + 2, duration: 50 },
      { type: "pointerMove", origin: "viewport", x: box.x + 10, y: Math.round(box.y + box.h * rowsBelow), duration: 200 },
      { type: "pointerUp", button: 0 },
    ]),
  ]);
  const selectedKeys = () =>
    app.script(
      "return [...document.querySelectorAll('[data-folder-view] [aria-selected=true]')].map((r) => r.getAttribute('data-select-key'));",
    );
  // The page draws the selection a moment after the release.
  const keys = await waitFor("the marquee's rows", async () => {
    const now = await selectedKeys();
    return now.length === rowsBelow + 1 ? now : null;
  }, 3000).catch(selectedKeys);
  return { keys, box };
}

/** Clicks the enabled button labelled `label` inside the open dialog. */
async function clickInDialog(app, label) {
  const id = await waitFor(`«${label}» in the dialog`, async () => {
    const found = await app.command("POST", "/elements", {
      using: "xpath",
      value: `//*[@role='dialog']//button[normalize-space(.)='${label}' and not(@disabled)]`,
    });
    return found.length ? Object.values(found[0])[0] : null;
  });
  await app.command("POST", `/element/${id}/click`, {});
}

/** Runs a test body; on failure the app's log tail goes with the error. */
async function withLog(app, body) {
  try {
    await body();
  } catch (error) {
    const tail = app.log().split("\n").slice(-60).join("\n");
    error.message += `\n--- app log (tail) ---\n${tail}`;
    throw error;
  }
}

const toast = (app) => app.script("return document.querySelector('[role=alert]')?.textContent ?? null;");

test("the folder view follows the engines; a move is announced before it happens; a dropped file is copied in; an unreadable file is a problem", async () => {
  const rig = await startFilesRig();
  const { app, firm, server, engine, localRoot } = rig;
  try {
   await withLog(app, async () => {
    await openClient(app, CLIENT);
    await waitFor("synced rows", async () => {
      const shown = await rows(app);
      return shown.includes("2024") && shown.includes("factura.pdf, Notificat") ? shown : null;
    });
    assert.match(await app.text(), /2 elements/);
    await app.screenshot("files-folder");
    await app.audit("files-folder");

    // A file the server adds: listed as arriving and downloading while the engines move it (the
    // app's engine receives slowly), then synced.
    await engine.rest("PATCH", "/rest/config/options", { maxRecvKbps: 40, limitBandwidthInLan: true });
    writeFileSync(join(server.folderDir, CLIENT, "gran.bin"), randomBytes(800_000));
    await server.scan();
    const arriving = await waitFor(
      "the new file downloading",
      async () => (await rows(app)).find((row) => row.startsWith("gran.bin, Baixant…")),
      60000,
      500,
    );
    assert.equal(arriving, "gran.bin, Baixant… (arriving)");
    assert.match(await app.text(), /Arribant del servidor/);
    await engine.rest("PATCH", "/rest/config/options", { maxRecvKbps: 0, limitBandwidthInLan: false });
    await waitFor("the new file synced", async () => (await rows(app)).includes("gran.bin, Al dia"), 120000, 500);
    assert.equal(statSync(join(localRoot, CLIENT, "gran.bin")).size, 800_000);

    // A move the firm's server refuses changes nothing.
    firm.control.inject({ method: "POST", path: "*/sync/moves", status: 500, times: 1 });
    await clickRow(app, `/${CLIENT}/factura.pdf`);
    await app.waitText("1 fitxer seleccionat");
    await app.screenshot("files-selection");
    await app.audit("files-selection");
    await app.clickButton("Mou a…");
    await app.waitText("On el vols moure?");
    await app.waitText("Ja són en aquesta carpeta.");
    await clickInDialog(app, "2024");
    await app.screenshot("files-move-dialog");
    await app.audit("files-move-dialog");
    await clickInDialog(app, "Mou aquí");
    await waitFor("refusal toast", async () => (await toast(app)) === "No s’han pogut moure. No s’ha canviat res.");
    assert.ok(existsSync(join(localRoot, CLIENT, "factura.pdf")), "the file stays where it was");
    assert.deepEqual(firm.control.moves(), []);

    // The same move accepted: the server hears of it while the file is still in its old place.
    firm.control.inject({ method: "POST", path: "*/sync/moves", delayMs: 2500, times: 1 });
    const before = firm.control.requestsTo("POST", "/sync/moves").length;
    await clickInDialog(app, "Mou aquí");
    await waitFor("the move announced", () => firm.control.requestsTo("POST", "/sync/moves").length > before);
    assert.ok(existsSync(join(localRoot, CLIENT, "factura.pdf")), "nothing moved before the server answered");
    assert.ok(!existsSync(join(localRoot, CLIENT, "2024", "factura.pdf")));
    await waitFor("moved on disk", () => existsSync(join(localRoot, CLIENT, "2024", "factura.pdf")), 20000);
    assert.ok(!existsSync(join(localRoot, CLIENT, "factura.pdf")));
    assert.deepEqual(firm.control.moves(), [{ from: `/${CLIENT}/factura.pdf`, to: `/${CLIENT}/2024/factura.pdf` }]);
    await waitFor("moved toast", async () => (await toast(app)) === "Fitxer mogut.");
    await waitFor("the row gone", async () => !(await rows(app)).some((row) => row.startsWith("factura.pdf")));
    await waitFor("moved on the server too", () => existsSync(join(server.folderDir, CLIENT, "2024", "factura.pdf")), 60000, 500);

    // A file dropped from the desktop is copied into the folder shown.
    const outside = mkdtempSync(join(tmpdir(), "cav-files-drop-"));
    try {
      const dropped = join(outside, "rebut <img src=x onerror=alert(1)> & co.pdf");
      const content = randomBytes(12_345);
      writeFileSync(dropped, content);
      await app.script("window.__cavendrelEvent('drag:enter', {paths: [arguments[0]], position: {x: 400, y: 300}}); return null;", [dropped]);
      await app.waitText(`Deixa anar per copiar-ho a «${CLIENT}»`);
      await app.screenshot("files-drop");
      await app.audit("files-drop");
      await app.script("window.__cavendrelEvent('drag:drop', {paths: [arguments[0]], position: {x: 400, y: 300}}); return null;", [dropped]);
      await waitFor("copied toast", async () => (await toast(app)) === `1 fitxer copiat a «${CLIENT}».`);
      const copy = join(localRoot, CLIENT, "rebut <img src=x onerror=alert(1)> & co.pdf");
      assert.deepEqual(readFileSync(copy), content);
      assert.ok(existsSync(dropped), "the original stays");
      // The name is shown as text, markup and all.
      await waitFor("the dropped file listed", async () => (await rows(app)).some((row) => row.startsWith("rebut <img src=x onerror=alert(1)> & co.pdf, ")));
      assert.equal(await app.script("return document.querySelector('[data-folder-view] img');"), null);
      assert.doesNotMatch(await app.text(), /Deixa anar/);
      await waitFor("copied to the server", () => existsSync(join(server.folderDir, CLIENT, "rebut <img src=x onerror=alert(1)> & co.pdf")), 60000, 500);
    } finally {
      rmSync(outside, { recursive: true, force: true });
    }

    // A file the engine cannot read: a problem with its reason.
    const locked = join(localRoot, CLIENT, "2024", "bloquejat.pdf");
    writeFileSync(locked, "secret");
    chmodSync(locked, 0o000);
    await engine.rest("POST", `/rest/db/scan?folder=${encodeURIComponent(server.folder.id)}`);
    // The card's pause button is always there: wait for the problems link itself, then follow it.
    const problemsLink =
      "[...document.querySelectorAll('[data-testid=status-card] button')].find((b) => b.innerText.includes('Mostra’ls'))";
    await waitFor("problems in the status card", () => app.script(`return !!${problemsLink};`), 60000, 500);
    await app.script(`${problemsLink}.click(); return null;`);
    await app.waitText("Fitxers amb problemes");
    await app.waitText("bloquejat.pdf", 30000);
    const problem = await app.script(`return document.querySelector('[data-problem="/${CLIENT}/2024/bloquejat.pdf"]')?.innerText ?? null;`);
    assert.match(problem, /Aquest ordinador no té permís per escriure-hi\./);
    assert.match(problem, /Client A › 2024/);
    await app.screenshot("files-problems");
    await app.audit("files-problems");
    await app.clickButton("Obre la carpeta");
    await waitFor("folder view of the problem's folder", () =>
      app.script("return document.querySelector('[data-folder-view]')?.dataset.folderView;").then((p) => p === `/${CLIENT}/2024`),
    );
    chmodSync(locked, 0o644);
   });
  } finally {
    await rig.close();
  }
});

test("in the dark: marquee and keyboard selection in the real window, and the problems view", async () => {
  const rig = await startFilesRig({ dark: true });
  const { app, engine, server, localRoot } = rig;
  try {
   await withLog(app, async () => {
    for (let i = 1; i <= 6; i++) writeFileSync(join(localRoot, CLIENT, `doc-${i}.pdf`), randomBytes(1000 + i));
    await engine.rest("POST", `/rest/db/scan?folder=${encodeURIComponent(server.folder.id)}`);
    await openClient(app, CLIENT);
    await waitFor("all rows", async () => (await rows(app)).filter((row) => row.startsWith("doc-")).length === 6, 30000);
    await app.screenshot("files-folder");
    await app.audit("files-folder");

    // Once both engines agree, no sync state redraws the rows under the pointer.
    await rig.waitUpToDate();

    // A real drag over the list: a marquee from the first file row down over three more.
    const four = [1, 2, 3, 4].map((n) => `/${CLIENT}/doc-${n}.pdf`);
    let selected = await dragMarquee(app, four[0], 3);
    if (JSON.stringify(selected.keys) !== JSON.stringify(four)) {
      // A row moved between measuring and dragging: say so, and draw the marquee once more.
      console.log(`# marquee selected ${JSON.stringify(selected.keys)} (row box ${JSON.stringify(selected.box)}); drawing it again`);
      selected = await dragMarquee(app, four[0], 3);
    }
    assert.deepEqual(selected.keys, four);
    await app.waitText("4 fitxers seleccionats");
    await app.screenshot("files-selection");
    await app.audit("files-selection");

    // Keys go to the focused list: Escape clears, arrow up from nothing takes the last row.
    await app.command("POST", "/actions", {
      actions: [{ type: "key", id: "keys", actions: [{ type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }] }],
    });
    await waitFor("selection cleared", async () => !(await app.text()).includes("seleccionats"));
    await app.command("POST", "/actions", {
      actions: [{ type: "key", id: "keys", actions: [{ type: "keyDown", value: "\uE013" }, { type: "keyUp", value: "\uE013" }] }],
    });
    await waitFor("last row selected", () =>
      app.script("return [...document.querySelectorAll('[aria-selected=true]')].map((r) => r.getAttribute('data-select-key'));").then(
        (keys) => JSON.stringify(keys) === JSON.stringify([`/${CLIENT}/factura.pdf`]),
      ),
    );

    await clickRow(app, `/${CLIENT}/doc-2.pdf`);
    await clickRow(app, `/${CLIENT}/doc-5.pdf`, { ctrl: true });
    await app.waitText("2 fitxers seleccionats");
    await app.clickButton("Mou a…");
    await app.waitText("On els vols moure?");
    await clickInDialog(app, "EMPRESES");
    await clickInDialog(app, "Client B");
    await app.waitText("Passaran a ser de Client B: rebrà l’avís d’aquests documents.");
    await app.screenshot("files-move-dialog");
    await app.audit("files-move-dialog");
    await clickInDialog(app, "Cancel·la");

    const locked = join(localRoot, CLIENT, "bloquejat.pdf");
    writeFileSync(locked, "secret");
    chmodSync(locked, 0o000);
    await engine.rest("POST", `/rest/db/scan?folder=${encodeURIComponent(server.folder.id)}`);
    // The card's pause button is always there: wait for the problems link itself, then follow it.
    const problemsLink =
      "[...document.querySelectorAll('[data-testid=status-card] button')].find((b) => b.innerText.includes('Mostra’ls'))";
    await waitFor("problems in the status card", () => app.script(`return !!${problemsLink};`), 60000, 500);
    await app.script(`${problemsLink}.click(); return null;`);
    await app.waitText("bloquejat.pdf", 30000);
    await app.screenshot("files-problems");
    await app.audit("files-problems");
    chmodSync(locked, 0o644);
    await sleep(100);
   });
  } finally {
    await rig.close();
  }
});
