// A firm server that answers with malformed records and malformed answers, against the real
// binary: records that are not what the screens read are left out (and logged), answers of the
// wrong shape fail like failed requests, a broken archive policy changes nothing on disk, and the
// window keeps its sidebar and the way to the settings throughout.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startRig } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

const CLIENT = "Acme SL";
const WORKSPACE = { id: "ws-acme", name: CLIENT, recipients: [{ name: "Joan Vidal", email: "joan@acme.test" }] };
const ARCHIVED = { path: "/Antic SL", folderId: "fold-antic", sizeBytes: 4096 };
const SERVER_FILES = { [`${CLIENT}/factura.pdf`]: "pdf" };
const GOOD_PATH = `/${CLIENT}/2026/bo.pdf`;

function seed() {
  const now = Date.now();
  return {
    settings: { clientMail: { enabled: true } },
    workspaces: [WORKSPACE],
    fileEvents: [
      {
        identifier: "bo", action: "added", fileId: "f-bo", fileName: "bo.pdf", filePath: GOOD_PATH,
        workspaceId: WORKSPACE.id, actorName: "Laura", createdAt: new Date(now - 60_000).toISOString(), notifications: [],
      },
    ],
    fileStatuses: {
      [GOOD_PATH]: { workspaceId: WORKSPACE.id, fileId: "f-bo", notification: { state: "notified", backlog: false }, emails: [] },
    },
    waiting: [
      {
        workspaceId: WORKSPACE.id,
        files: [{ fileId: "f-espera", path: `/${CLIENT}/2026/espera.pdf`, addedBy: "Laura" }],
        startedAt: new Date(now - 60_000).toISOString(),
        dueAt: new Date(now + 3_600_000).toISOString(),
      },
    ],
    archivePolicy: { version: 1, archived: [ARCHIVED], availability: [] },
    archivedChildren: {
      [ARCHIVED.folderId]: {
        folders: [{ name: "2019", folderId: "fold-antic-2019", sizeBytes: 1024 }],
        files: [{ fileId: "f-balanc", name: "balanç.pdf", size: 2048 }],
      },
    },
  };
}

// One malformed record added to each answer that carries records.
const BAD_RECORDS = [
  {
    method: "GET", path: "*/file-events", seen: '"filePath":7',
    rewrite: (answer) => ({ ...answer, items: [...answer.items, { ...answer.items[0], identifier: "dolent", fileName: "dolent.pdf", filePath: 7 }] }),
  },
  {
    method: "GET", path: "*/sync/waiting", seen: '"files":null',
    rewrite: (answer) => ({ items: [...answer.items, { ...answer.items[0], workspaceId: "ws-altre", files: null }] }),
  },
  {
    method: "POST", path: "*/sync/status", seen: '"emails":"none"',
    rewrite: (answer) => ({ items: { ...answer.items, "/Altre SL/x.pdf": { fileId: "f-x", emails: "none" } } }),
  },
  {
    // This computer's registration once more, without its id: renaming it must pass it over.
    method: "GET", path: "*/devices", seen: '"_id":null',
    rewrite: (answer) => [{ ...answer[0], _id: null }, ...answer],
  },
  {
    method: "GET", path: "*/sync/archived-folders/*/children", seen: '"fileId":"f-dolent"',
    rewrite: (answer) => ({ ...answer, files: [...answer.files, { fileId: "f-dolent", name: null, size: 1 }] }),
  },
];

// An answer of the wrong shape for each call the main screen reads.
const BAD_ANSWERS = [
  { method: "GET", path: "*/file-events", answer: { items: "cap" } },
  { method: "GET", path: "*/sync/waiting", answer: { items: null } },
  { method: "GET", path: "*/settings", answer: ["on"] },
  { method: "GET", path: "*/sync/archive-policy", answer: {} },
  { method: "GET", path: "*/auth/me", answer: "admin" },
  { method: "POST", path: "*/sync/status", answer: { items: [] } },
  { method: "GET", path: "*/devices/server-identity", answer: { deviceId: 5, folderId: "x", folderLabel: "x" } },
  { method: "GET", path: "*/devices", answer: { devices: [] } },
];

const endpointOf = (fault) => `${fault.method} ${fault.path.replace(/^\*/, "").replace("/*/", "/{folderId}/")}`;

/** The web view's lines of the app's log. */
const webviewLines = (app) => app.log().split("\n").filter((line) => line.includes("webview: "));

async function settingsReachable(app) {
  await app.clickButton("Configuració");
  await app.waitText("Connectat a Gestoria Puig");
}

async function sidebarShown(app) {
  await waitFor("the sidebar's client list", () => app.script("return !!document.querySelector('[data-testid=client-list]');"));
}

/** The lines of the engine's ignore list for the shared folder. */
async function ignoreLines(app, folderId) {
  const engine = await app.appEngine();
  return (await engine.rest("GET", `/rest/db/ignores?folder=${encodeURIComponent(folderId)}`))?.ignore ?? [];
}

/**
 * The page starts again while every answer is of the wrong shape: the activity says it could not
 * load, beside the sidebar (pictured), and the settings are still reached.
 */
async function restartOnBrokenAnswers(app) {
  await app.command("POST", "/refresh", {});
  await app.waitScreen("main", 30000);
  await app.waitText("No s’ha pogut carregar l’activitat.", 30000);
  await sidebarShown(app);
  await app.screenshot("firm-faults-activity");
  await settingsReachable(app);
}

/** Renames this computer in the settings. */
async function rename(app, name) {
  await app.clickButton("Canvia");
  await app.type("#device-name", name);
  await app.clickButton("Desa");
}

const archivedLine = (lines) => lines.some((line) => line.includes("Antic SL"));

test("malformed records are left out and malformed answers fail, while the window stays usable", async () => {
  const rig = await startRig({ serverFiles: SERVER_FILES, firmSeed: seed() });
  const { app, firm, server } = rig;
  try {
    for (const fault of BAD_RECORDS) firm.control.override(fault.method, fault.path, fault.rewrite);
    await rig.driveToMain();

    // What is well formed shows; the malformed records do not.
    await app.waitText(`Per enviar a ${CLIENT}`, 30000);
    await app.waitText("bo.pdf", 30000);
    await sidebarShown(app);
    assert.ok(!(await app.text()).includes("dolent.pdf"));
    // The good policy is carried out: the archived folder's line is in the engine's ignore list.
    await waitFor("the archived folder's ignore line", async () => archivedLine(await ignoreLines(app, server.folder.id)), 60000, 500);

    // The archived folder's contents, without the malformed file.
    await waitFor("archived switch", () => app.script("return !!document.querySelector('button[aria-label=\"Mostra les arxivades\"]');"));
    await app.click('button[aria-label="Mostra les arxivades"]');
    await waitFor("the archived folder in the sidebar", () =>
      app.script(
        "const item = [...document.querySelectorAll('[data-testid=client-list] button')].find((b) => b.textContent.includes('Antic SL'));" +
          "if (item) item.click(); return !!item;",
      ),
    );
    await app.waitText("balanç.pdf", 30000);
    await app.waitText("2019");

    // Sending the batch now, answered with something that is not a result: the send failed.
    firm.control.override("POST", "*/files/notify/pending", () => ({ result: 5 }));
    await app.clickButton("Activitat");
    await app.waitText("bo.pdf", 30000);
    await app.clickButtonIn(`//*[@role='rowgroup' and @aria-labelledby='waiting-${WORKSPACE.id}']`, "Envia ara");
    await app.waitText("Enviar l’avís ara?");
    await app.clickButtonIn("//div[@role='dialog']", "Envia ara");
    await app.waitText("No s’ha pogut enviar ara. Es tornarà a provar sol d’aquí a uns minuts.");

    await settingsReachable(app);
    await rename(app, "Despatx Laura");
    const patch = await waitFor("the rename at the server", () => firm.control.requestsTo("PATCH", "/devices/*")[0], 15000);
    assert.notEqual(patch.path, "/devices/null");
    assert.deepEqual(patch.body, { name: "Despatx Laura" });

    await waitFor("the log line of the send-now answer", () =>
      webviewLines(app).some((l) => l.includes("firm: POST /files/notify/pending: malformed answer (result: ")),
    30000, 250);
    for (const fault of BAD_RECORDS) {
      const line = await waitFor(`the log line of ${endpointOf(fault)}`, () =>
        webviewLines(app).find((l) => l.includes(`firm: ${endpointOf(fault)}: left out a malformed record`)),
      30000, 250);
      assert.ok(line.includes(fault.seen), `${line} names the record`);
    }

    // Now every answer the main screen reads is of the wrong shape; the page starts again on it.
    firm.control.clearOverrides();
    for (const fault of BAD_ANSWERS) firm.control.override(fault.method, fault.path, () => fault.answer);
    await app.script("localStorage.setItem('cavendrel-sync.view', JSON.stringify({ kind: 'recents' }));");
    await restartOnBrokenAnswers(app);
    await rename(app, "Despatx Laura 2");
    await app.waitText("No s'ha pogut completar l'operació. Torna-ho a provar.");
    assert.equal(firm.control.requestsTo("PATCH", "/devices/*").length, 1, "no rename without a registration");
    // The client's folder lists what is on disk, with or without the server's statuses.
    await waitFor("the client in the sidebar", () =>
      app.script(
        "const item = [...document.querySelectorAll('[data-testid=client-list] button')].find((b) => b.textContent === arguments[0]);" +
          "if (item) item.click(); return !!item;",
        [CLIENT],
      ),
    );
    await app.waitText("factura.pdf", 90000);

    for (const fault of BAD_ANSWERS) {
      await waitFor(`the log line of ${endpointOf(fault)}`, () =>
        webviewLines(app).some((l) => l.includes(`firm: ${endpointOf(fault)}: malformed answer`)),
      30000, 250);
    }
    // The broken policy changed nothing: the archived folder stays archived.
    await waitFor("the controller's failure", () =>
      webviewLines(app).some((l) => l.includes("archive: apply: ApiError: ")),
    30000, 250);
    assert.ok(archivedLine(await ignoreLines(app, server.folder.id)), "the archived folder is still in the ignore list");
    assert.equal(await app.screen(), "main");
  } finally {
    await rig.close();
  }
});

test("the window on malformed answers, in the dark appearance", async () => {
  const rig = await startRig({ serverFiles: SERVER_FILES, firmSeed: seed(), app: { dark: true } });
  const { app, firm } = rig;
  try {
    await rig.driveToMain();
    for (const fault of BAD_ANSWERS) firm.control.override(fault.method, fault.path, () => fault.answer);
    await restartOnBrokenAnswers(app);
  } finally {
    await rig.close();
  }
});
