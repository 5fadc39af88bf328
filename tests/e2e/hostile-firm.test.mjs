// What a firm server, or a link that names one, can make the real application do: a crafted
// connect link reaches no listener but the one its confirmation names, and an answer that
// decompresses far past the bound fails cleanly without the app's memory growing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { connectLink, startRigApp } from "./firm-rig.mjs";
import { sleep, waitFor } from "./webdriver.mjs";

// A listener on 127.0.0.1 that records every request and answers /sync/hello as the firm `name`.
async function listener(name, answer = null) {
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(`${req.method} ${req.url}`);
    if (answer) return answer(req, res);
    if (req.url.endsWith("/sync/hello")) {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ firm: { name } }));
    } else {
      res.writeHead(404, { "content-type": "application/json" });
      res.end("{}");
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { hits, port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}

async function dialogText(app) {
  return app.script("return document.querySelector('[role=dialog]')?.innerText ?? null;");
}

test("a crafted connect link reaches only the listener its confirmation names", async () => {
  const first = await listener("Gestoria A");
  const second = await listener("Gestoria B");
  const app = await startRigApp();
  try {
    await app.waitScreen("login");
    const a = `localhost:${first.port}`;
    const b = `localhost:${second.port}`;
    // Texts that URL parsers read as different hosts: refused before any request.
    for (const server of [`http://${a}\\@${b}`, `http://${a}%5C@${b}`, `http://${a}\\\\${b}`, `http://${a}\t@${b}`, `http://user@${b}`]) {
      const before = (app.log().match(/connect: ignored a malformed link/g) ?? []).length;
      const launched = app.secondLaunch([connectLink(server, "codi")]);
      assert.equal(launched.status, 0, String(launched.stderr));
      await waitFor(`refusal of ${JSON.stringify(server)}`, () => (app.log().match(/connect: ignored a malformed link/g) ?? []).length > before);
      assert.equal(await dialogText(app), null, server);
    }
    await sleep(500);
    assert.deepEqual(first.hits, []);
    assert.deepEqual(second.hits, []);

    // An "@" in the path and a host in capitals: the confirmation names the one listener that is
    // then contacted, in the form every parser reads alike.
    for (const [server, shown] of [
      [`http://${a}/@${b}`, `http://${a}/@${b}`],
      [`HTTP://LOCALHOST:${first.port}`, `http://${a}`],
    ]) {
      app.secondLaunch([connectLink(server, "codi")]);
      await waitFor("confirmation", async () => (await dialogText(app))?.includes("Vols connectar amb Gestoria A?"));
      const text = await dialogText(app);
      assert.ok(text.includes(`amb el servidor ${shown}.`), text);
      await app.screenshot(`hostile-link-confirmation-${first.hits.length}`);
      await app.clickButton("Cancel·la");
      await waitFor("dialog closed", async () => (await dialogText(app)) === null);
    }
    assert.deepEqual(first.hits, [`GET /@${b}/sync/hello`, "GET /sync/hello"]);
    assert.deepEqual(second.hits, []);
  } finally {
    await app.close();
    await first.close();
    await second.close();
  }
});

// The resident memory of the app's own process, in kB.
function residentKb(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/^VmRSS:\s+(\d+) kB$/m.exec(status)[1]);
}

test("an answer that decompresses far past the bound fails cleanly and leaves the app as it was", async () => {
  // 512 MiB of zeros, about half a megabyte once gzipped.
  const bomb = gzipSync(Buffer.alloc(512 << 20), { level: 9 });
  const firm = await listener("Gestoria A", (req, res) => {
    if (req.url === "/file-events") {
      res.writeHead(200, { "content-type": "application/json", "content-encoding": "gzip", "content-length": bomb.length });
      res.end(bomb);
    } else {
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ firm: { name: "Gestoria A" } }));
    }
  });
  const app = await startRigApp();
  try {
    await app.waitScreen("login");
    const pid = Number(readFileSync(join(app.dir, "pid"), "utf8").trim());
    const base = `http://localhost:${firm.port}`;
    // One request through the page's HTTP plug-in, from inside the window: its head, then its body.
    const fetchFromPage = async (path) => {
      const rid = await app.ipc("plugin:http|fetch", { clientConfig: { method: "GET", url: base + path, headers: [] } });
      if (rid.err !== undefined) return rid;
      const head = await app.ipc("plugin:http|fetch_send", { rid: rid.ok });
      if (head.err !== undefined) return head;
      const body = await app.ipc("plugin:http|fetch_read_body", { rid: rid.ok });
      return { status: head.ok.status, body: body.ok, err: body.err };
    };
    const hello = await fetchFromPage("/sync/hello");
    assert.equal(hello.status, 200, JSON.stringify(hello));
    await sleep(1000);
    const before = residentKb(pid);

    const failed = await fetchFromPage("/file-events");
    assert.equal(failed.err, "error reading response: the answer is larger than 32 MiB");
    await sleep(1000);
    const after = residentKb(pid);
    console.log(`# resident memory of the app: ${before} kB before the answer, ${after} kB after it`);
    assert.ok(after - before < 8 * 1024, `resident memory grew from ${before} kB to ${after} kB`);

    // The app goes on: the next call works, and so does the page.
    const again = await fetchFromPage("/sync/hello");
    assert.equal(again.status, 200, JSON.stringify(again));
    assert.equal(again.body, JSON.stringify({ firm: { name: "Gestoria A" } }));
    assert.equal(await app.screen(), "login");
    assert.deepEqual(firm.hits, ["GET /sync/hello", "GET /file-events", "GET /sync/hello"]);
  } finally {
    await app.close();
    await firm.close();
  }
});
