// The real binary under Xvfb, driven by WebKitWebDriver.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, waitFor, sleep } from "./webdriver.mjs";

// The X server's own view of a top-level window with this title: its map state, or null when no
// such window exists. What the app reports about its window must be what the display shows.
function xWindowState(title) {
  const tree = spawnSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" }).stdout ?? "";
  const line = tree.split("\n").find((l) => l.includes(`"${title}"`));
  if (!line) return null;
  const id = line.trim().split(/\s+/)[0];
  const info = spawnSync("xwininfo", ["-id", id], { encoding: "utf8" }).stdout ?? "";
  return /Map State: (\w+)/.exec(info)?.[1] ?? null;
}

// How many distinct colours the display shows in the central half of the window with this title
// (0 while no such window is viewable): a window the page never drew onto holds one.
function windowColours(title) {
  const out = spawnSync(process.env.CAV_WINDOW_COLOURS, [title], { encoding: "utf8" });
  if (out.error) throw out.error;
  return out.status === 0 ? Number(out.stdout.trim()) : 0;
}

test("a manual launch loads the app origin, answers IPC and shows its window once the page is ready", async () => {
  const app = await startApp();
  try {
    const url = await app.url();
    assert.match(url, /^cavendrel-app:\/\/localhost\//);
    assert.deepEqual(await app.ipc("nope"), { err: "Command nope not found" });
    assert.deepEqual(await app.ipc("set_ui_busy", { busy: "yes" }), {
      err: "invalid args `busy` for command `set_ui_busy`: invalid type: string \"yes\", expected a boolean",
    });
    await waitFor("window shown", async () => (await app.ipc("window_visible")).ok === true);
    assert.match(app.log(), /launch: Manual/);

    // The title the page sets is the real window's, and that window is on screen.
    const title = `Cavendrel title check ${process.pid}`;
    assert.deepEqual(await app.ipc("set_window_title", { title }), { ok: null });
    await waitFor("the window under its new title", async () => xWindowState(title) === "IsViewable");
    // The page reaches the display, not only WebDriver's snapshots: the start screen's logo and text.
    await waitFor("the page drawn in the window", async () => windowColours(title) >= 16);

    // The view never leaves the app's origin, so no other page can reach the IPC channel.
    await app.script("setTimeout(() => window.location.assign('https://example.invalid/elsewhere'), 10); return null;");
    await waitFor("navigation refused", async () => /navigation refused/.test(app.log()));
    assert.match(await app.url(), /^cavendrel-app:\/\/localhost\//);
    assert.match(app.log(), /navigation refused: https:\/\/example\.invalid\/elsewhere/);
  } finally {
    await app.close();
  }
});

test("--minimized stays hidden; a second launch without it shows the window", async () => {
  const app = await startApp(["--minimized"]);
  try {
    await waitFor("page ready", async () => (await app.ipc("ui_ready")).ok === null);
    // Longer than the show fallback: nothing asked for the window, so it must stay hidden.
    await sleep(3500);
    assert.deepEqual(await app.ipc("window_visible"), { ok: false });
    const title = `Cavendrel hidden check ${process.pid}`;
    assert.deepEqual(await app.ipc("set_window_title", { title }), { ok: null });
    assert.notEqual(xWindowState(title), "IsViewable");
    assert.match(app.log(), /launch: Autostart/);

    const again = app.secondLaunch(["--minimized"]);
    assert.equal(again.status, 0, String(again.stderr));
    await sleep(500);
    assert.deepEqual(await app.ipc("window_visible"), { ok: false });

    const shown = app.secondLaunch([]);
    assert.equal(shown.status, 0, String(shown.stderr));
    await waitFor("window shown", async () => (await app.ipc("window_visible")).ok === true);
  } finally {
    await app.close();
  }
});

// Hiding the window may let the web view give memory back, but never stop the page: its timers
// (the archive controller's among them) and its calls to the back end go on, and it draws again
// when shown.
test("a hidden window's page keeps running its timers and calls, and draws again when shown", async () => {
  const app = await startApp();
  try {
    await waitFor("window shown", async () => (await app.ipc("window_visible")).ok === true);
    await app.script("window.__ticks = 0; setInterval(() => window.__ticks++, 250); return null;");

    const bus = readFileSync(join(app.dir, "bus"), "utf8").trim();
    const hide = spawnSync(
      "gdbus",
      ["call", "--session", "--dest", "cat.cavendrel.sync", "--object-path", "/cat/cavendrel/sync",
        "--method", "org.gtk.Actions.Activate", "close-window", "[]", "{}"],
      { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, encoding: "utf8", timeout: 10000 },
    );
    assert.equal(hide.status, 0, hide.stderr);
    await waitFor("window hidden", async () => (await app.ipc("window_visible")).ok === false);

    const before = await app.script("return window.__ticks;");
    await sleep(4000);
    const after = await app.script("return window.__ticks;");
    // A hidden page's timers may be slowed to about once a second, never stopped.
    assert.ok(after - before >= 3, `the page's timer ran ${after - before} times in 4 s while hidden`);
    assert.deepEqual(await app.ipc("window_visible"), { ok: false });

    const shown = app.secondLaunch([]);
    assert.equal(shown.status, 0, String(shown.stderr));
    await waitFor("window shown again", async () => (await app.ipc("window_visible")).ok === true);
    const frame = await app.script(
      "return new Promise((done) => requestAnimationFrame((t) => done(typeof t === 'number')));",
    );
    assert.equal(frame, true);
  } finally {
    await app.close();
  }
});
