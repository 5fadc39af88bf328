// The demo a newcomer starts with scripts/run --demo: the demo firm's connect link leads through
// the confirmation and the setup wizard to the main screen, with the client folders in sync and
// the archived one freed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { DEMO_FILES, keepUserDirsUnder, startDemoFirm } from "../../scripts/demo.mjs";
import { driveWizard, startRigApp } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

const filesUnder = (dir) => (existsSync(dir) ? readdirSync(dir, { recursive: true, withFileTypes: true }).filter((e) => e.isFile()) : []);

test("the demo firm's link takes a newcomer through the wizard to the client folders in sync", async () => {
  const demo = await startDemoFirm();
  // The demo's own data folder, with user folders of its own as scripts/run --demo makes them.
  const demoData = mkdtempSync(join(tmpdir(), "cav-demo-data-"));
  const configHome = join(demoData, "config");
  const documents = keepUserDirsUnder(configHome, join(demoData, "home"));
  let app;
  try {
    app = await startRigApp({ args: [demo.link], env: { XDG_CONFIG_HOME: configHome } });
    await demo.server.acceptDevice(app.appDeviceId(), app.appListenPort());
    await waitFor("the firm to confirm", async () =>
      ((await app.script("return document.querySelector('[role=dialog]')?.innerText ?? '';")) ?? "").includes("Gestoria Demo"));
    await app.clickButton("Connecta");
    // The wizard proposes a folder inside the demo's data, never the user's own Documents.
    const proposed = await driveWizard(app);
    assert.equal(proposed, join(documents, "EMPRESES"));
    await waitFor("the folder in sync", async () => (await app.ipc("sync_overview")).ok?.state === "upToDate", 120_000, 500);
    for (const client of ["Fusteria Roca SL", "Forn Serra SCP", "Taller Puig i Fills SL"]) await app.waitText(client);
    const engine = await app.appEngine();
    const root = (await engine.rest("GET", `/rest/config/folders/${encodeURIComponent(demo.server.folder.id)}`)).path;
    assert.equal(root, join(documents, "EMPRESES"));
    for (const [path, content] of Object.entries(DEMO_FILES).filter(([p]) => !p.startsWith("Antic Celler Mas SL/")))
      await waitFor(path, async () => existsSync(join(root, path)) && readFileSync(join(root, path), "utf8") === content, 60_000, 500);
    // The firm's archive policy frees the archived client folder here; the server keeps it.
    await waitFor("the archived folder freed", async () => filesUnder(join(root, "Antic Celler Mas SL")).every((e) => !e.name.endsWith(".pdf")), 120_000, 1000);
    assert.equal(filesUnder(join(demo.server.folderDir, "Antic Celler Mas SL")).length, 2);
    await app.screenshot("demo-main");
  } finally {
    await app?.close();
    await demo.close();
    rmSync(demoData, { recursive: true, force: true });
  }
});
