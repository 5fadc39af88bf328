// The archive policy keeps being carried out while the window is hidden: a policy fetch that
// failed is tried again two minutes later, and that run frees the archived client folder although
// nobody has the window open.
import { test } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { startRig } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

const FILES = {
  "Vella SL/llibre.pdf": randomBytes(60_000),
  "Vella SL/2018/iva.xlsx": randomBytes(9_000),
  "Nova SL/alta.pdf": randomBytes(5_000),
};

function files(dir) {
  const out = [];
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const full = join(d, name);
      if (statSync(full).isDirectory()) walk(full);
      else if (!/\.(url|webloc)$/.test(name)) out.push(full);
    }
  };
  if (existsSync(dir)) walk(dir);
  return out;
}

test("a run retried while the window is hidden frees the archived folder", async () => {
  const archived = { path: "/Vella SL", folderId: "fold-vella", sizeBytes: 69_000 };
  const rig = await startRig({
    serverFiles: FILES,
    firmSeed: { archivePolicy: { version: 4, archived: [archived], availability: [] } },
  });
  const { app, firm, server } = rig;
  try {
    // The first run, when the main screen opens, cannot read the policy.
    firm.control.inject({ method: "GET", path: "*/sync/archive-policy", status: 503, times: 1 });
    await rig.driveToMain();
    const engine = await app.appEngine();
    const localRoot = (await engine.rest("GET", `/rest/config/folders/${encodeURIComponent(server.folder.id)}`)).path;
    await waitFor("the failed first fetch", () => firm.control.requestsTo("GET", "*/sync/archive-policy").length === 1, 30000);

    app.action("close-window");
    const hiddenAt = Date.now();
    await waitFor("window hidden", async () => (await app.ipc("window_visible")).ok === false);
    await waitFor("the client folder on this computer", () => files(join(localRoot, "Vella SL")).length === 2, 90000, 500);

    // Nothing shows the window from here on; WebDriver is not used while it is hidden.
    await waitFor("the archived folder freed", () => files(join(localRoot, "Vella SL")).length === 0, 200000, 1000);
    const fetches = firm.control.requestsTo("GET", "*/sync/archive-policy");
    assert.equal(fetches.length, 2, "one failed fetch, one retry");
    assert.ok(fetches[1].at - hiddenAt >= 60_000, "the retry came about two minutes later");
    assert.ok(existsSync(join(localRoot, "Nova SL", "alta.pdf")));
    assert.equal(files(join(server.folderDir, "Vella SL")).length, 2, "the server keeps its copy");
  } finally {
    await rig.close();
  }
});
