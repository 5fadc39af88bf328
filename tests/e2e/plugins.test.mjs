// The host's plug-in operations as the page in the real binary reaches them: the window's rights,
// the operating-system facts put into the page, launch at login, the HTTP client's scope, and the
// quit path.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, waitFor } from "./webdriver.mjs";

function listen(handler) {
  return new Promise((resolve) => {
    const server = createServer(handler);
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

test("plug-in calls pass the window's access check and reach their host bodies", async () => {
  const seen = [];
  const server = await listen((req, res) => {
    seen.push(`${req.method} ${req.url} ${req.headers.authorization ?? ""}`);
    if (req.url === "/away") {
      res.writeHead(302, { location: `http://127.0.0.1:${server.address().port}/secret` });
      res.end();
      return;
    }
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify({ firm: { name: "Gestoria" } }));
  });
  const port = server.address().port;
  const app = await startApp();
  try {
    await waitFor("page ready", async () => (await app.ipc("ui_ready")).ok === null);

    assert.deepEqual(await app.ipc("plugin:window|set_title", { title: "x" }), {
      err: "Command plugin:window|set_title not allowed by ACL",
    });
    assert.deepEqual(await app.ipc("set_window_title", { title: "Cavendrel Sync · Proves" }), { ok: null });
    assert.deepEqual(await app.ipc("plugin:process|restart"), { err: "Command plugin:process|restart not allowed by ACL" });
    assert.deepEqual(await app.ipc("plugin:shell|spawn", { program: "binaries/syncthing" }), {
      err: "not supported on this host",
    });
    assert.deepEqual(await app.ipc("plugin:app|version"), { ok: "1.2.0" });
    assert.equal(typeof (await app.ipc("plugin:os|hostname")).ok, "string");

    const os = await app.script("return window.__cavendrelOs;");
    assert.equal(os.platform, "linux");
    assert.equal(os.family, "unix");
    assert.equal(typeof os.version, "string");

    const docs = await app.ipc("plugin:path|resolve_directory", { directory: "document" });
    assert.equal(docs.ok, join(app.dir, "home", "Documents"));
    assert.deepEqual(await app.ipc("plugin:path|join", { paths: [docs.ok, "EMPRESES"] }), {
      ok: join(app.dir, "home", "Documents", "EMPRESES"),
    });

    // Launch at login: an XDG autostart entry in the session's own configuration folder.
    assert.deepEqual(await app.ipc("plugin:autostart|is_enabled"), { ok: false });
    assert.deepEqual(await app.ipc("plugin:autostart|enable"), { ok: null });
    const entry = join(app.dir, "config", "autostart", "cat.cavendrel.sync.desktop");
    assert.match(readFileSync(entry, "utf8"), /\nExec="[^"]*cavendrel-sync" --minimized\n/);
    assert.deepEqual(await app.ipc("plugin:autostart|is_enabled"), { ok: true });
    assert.deepEqual(await app.ipc("plugin:autostart|disable"), { ok: null });
    assert.equal(existsSync(entry), false);

    // The HTTP client: localhost passes, the loopback address itself does not, nor a redirect to it.
    const rid = await app.ipc("plugin:http|fetch", {
      clientConfig: { method: "GET", url: `http://localhost:${port}/sync/hello`, headers: [["Authorization", "Bearer t"]] },
    });
    assert.equal(typeof rid.ok, "number", JSON.stringify(rid));
    const head = await app.ipc("plugin:http|fetch_send", { rid: rid.ok });
    assert.equal(head.ok.status, 200);
    assert.equal(head.ok.statusText, "OK");
    assert.deepEqual(await app.ipc("plugin:http|fetch_read_body", { rid: rid.ok }), {
      ok: JSON.stringify({ firm: { name: "Gestoria" } }),
    });
    const direct = `http://127.0.0.1:${port}/sync/hello`;
    assert.deepEqual(await app.ipc("plugin:http|fetch", { clientConfig: { method: "GET", url: direct } }), {
      err: `url not allowed on the configured scope: ${direct}`,
    });
    const away = await app.ipc("plugin:http|fetch", { clientConfig: { method: "GET", url: `http://localhost:${port}/away` } });
    assert.deepEqual(await app.ipc("plugin:http|fetch_send", { rid: away.ok }), {
      err: `url not allowed on the configured scope: http://127.0.0.1:${port}/secret`,
    });
    assert.deepEqual(seen, ["GET /sync/hello Bearer t", "GET /away "]);

    assert.deepEqual(await app.ipc("plugin:window|toggle_maximize"), { ok: null });
    assert.deepEqual(await app.ipc("plugin:window|toggle_maximize"), { ok: null });

    // Exit takes the tray's quit path: the process ends.
    const pid = Number(readFileSync(join(app.dir, "pid"), "utf8"));
    await app.ipc("plugin:process|exit", { code: 0 }).catch(() => null);
    await waitFor("process gone", async () => {
      try {
        process.kill(pid, 0);
        return false;
      } catch {
        return true;
      }
    });
    assert.match(app.log(), /acl: refused plugin:window\|set_title/);
  } finally {
    await app.close();
    server.close();
  }
});
