// The real binary under Xvfb, driven by WebKitWebDriver.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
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
