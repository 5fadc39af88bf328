// The firm's archive policy carried out by the real binary, with a real engine pair and the fake
// firm server: an archived client folder leaves this computer (the server keeps it), the user sees
// it archived, browses what the server holds, makes it available again, puts it back, and an
// administrator un-archives it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { RIG_USER, startRig } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

const CLIENT = "Acme SL";
const ARCHIVED = { path: `/${CLIENT}`, folderId: "fold-acme", sizeBytes: 300_000 };

// Random content, so that a wrong or truncated copy cannot pass for the original.
const SERVER_FILES = {
  [`${CLIENT}/balanç 2019.pdf`]: randomBytes(250_000),
  [`${CLIENT}/2019/factura-001.pdf`]: randomBytes(40_000),
  [`${CLIENT}/2019/notes.txt`]: Buffer.from("Tancament de l’exercici 2019\n"),
  ["Beta SL/pressupost.xlsx"]: randomBytes(20_000),
};

const SHORTCUT = /\.(url|webloc)$/;

/** sha256 of every file under `dir`, by path relative to it. */
function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const name of readdirSync(d)) {
      const full = join(d, name);
      if (name === ".stfolder" || name === ".stversions") continue;
      if (statSync(full).isDirectory()) walk(full);
      else out[relative(dir, full)] = createHash("sha256").update(readFileSync(full)).digest("hex");
    }
  };
  if (existsSync(dir)) walk(dir);
  return out;
}

function under(files, prefix) {
  return Object.fromEntries(Object.entries(files).filter(([path]) => path.startsWith(prefix + "/")));
}

/** The client folder holds none of its files here, at most the shortcut the archive leaves. */
function freedHere(localRoot) {
  const left = Object.keys(tree(join(localRoot, CLIENT))).filter((path) => !SHORTCUT.test(path));
  return left.length === 0;
}

function sameFiles(localRoot, serverRoot) {
  const local = under(tree(localRoot), CLIENT);
  const server = under(tree(serverRoot), CLIENT);
  const localFiles = Object.fromEntries(Object.entries(local).filter(([path]) => !SHORTCUT.test(path)));
  return JSON.stringify(localFiles) === JSON.stringify(server) && Object.keys(server).length === 3;
}

/** Clicks the button labelled `label` inside the element matching `scope`. */
async function clickIn(app, scope, label) {
  const id = await waitFor(`«${label}» in ${scope}`, async () => {
    const found = await app.command("POST", "/elements", {
      using: "xpath",
      value: `${scope}//button[normalize-space(.)='${label}' and not(@disabled)]`,
    });
    return found.length ? Object.values(found[0])[0] : null;
  });
  await app.command("POST", `/element/${id}/click`, {});
}

/** Shows the archived clients in the sidebar, once the policy has some. */
async function showArchived(app) {
  await waitFor("archived switch", () =>
    app.script("return !!document.querySelector('button[aria-label=\"Mostra les arxivades\"]');"),
  );
  await app.click(`button[aria-label="Mostra les arxivades"]`);
}

async function doubleClick(app, selector) {
  await app.script(
    "const el = document.querySelector(arguments[0]);" +
      "el.dispatchEvent(new MouseEvent('dblclick', {bubbles: true, cancelable: true}));",
    [selector],
  );
}

test("an archived client folder leaves this computer, comes back when made available, goes again when put back, and returns for good when un-archived", async () => {
  const rig = await startRig({
    serverFiles: SERVER_FILES,
    firmSeed: {
      users: [{ ...RIG_USER, role: "admin" }],
      archivedChildren: {
        [ARCHIVED.folderId]: {
          folders: [{ name: "2019", folderId: "fold-acme-2019", sizeBytes: 40_030 }],
          files: [{ fileId: "file-balanc", name: "balanç 2019.pdf", size: 250_000, contentModifiedAt: "2020-03-31T09:00:00Z" }],
        },
        "fold-acme-2019": {
          folders: [],
          files: [
            { fileId: "file-fra", name: "factura-001.pdf", size: 40_000 },
            { fileId: "file-notes", name: "notes.txt", size: 30 },
          ],
        },
      },
    },
  });
  const { app, firm, server } = rig;
  try {
    await rig.driveToMain();
    const engine = await app.appEngine();
    const localRoot = (await engine.rest("GET", `/rest/config/folders/${encodeURIComponent(server.folder.id)}`)).path;
    await waitFor("the client folder on this computer", () => sameFiles(localRoot, server.folderDir), 120000, 500);
    await rig.waitUpToDate();
    const serverBefore = tree(server.folderDir);

    // The firm archives the client folder; the next run (here: the main screen opening again) frees it.
    firm.control.setArchivePolicy({ archived: [ARCHIVED], availability: [] });
    await app.command("POST", "/refresh", {});
    await app.waitScreen("main", 30000);
    await waitFor("the client folder freed here", () => freedHere(localRoot), 180000, 500);
    assert.deepEqual(tree(server.folderDir), serverBefore, "the server's copy is untouched");
    assert.ok(existsSync(join(localRoot, "Beta SL", "pressupost.xlsx")), "other clients stay");
    const fetched = firm.control.requestsTo("GET", "/sync/archive-policy");
    assert.ok(fetched.length > 0 && fetched.every((r) => r.query.deviceId === engine.deviceId), "the policy of this device");

    // The sidebar lists it as archived once archived folders are shown.
    await showArchived(app);
    const mark = await waitFor("archived mark in the sidebar", () =>
      app.script(
        "const list = document.querySelector('[data-testid=client-list]');" +
          "const item = [...list.querySelectorAll('button, a')].find((b) => b.textContent.includes(arguments[0]));" +
          "return item && item.querySelector('[aria-label=\"Arxivada\"]') ? item.textContent : null;",
        [CLIENT],
      ),
    );
    assert.match(mark, /Acme SL/);
    await app.screenshot("archive-sidebar");
    await app.audit("archive-sidebar");

    // Opening it shows what the server holds, read-only.
    await app.script(
      "const list = document.querySelector('[data-testid=client-list]');" +
        "[...list.querySelectorAll('button, a')].find((b) => b.textContent.includes(arguments[0])).click();",
      [CLIENT],
    );
    await app.waitText("Arxivada.");
    await app.waitText("balanç 2019.pdf");
    await app.waitText("2 elements");
    await app.waitText("Desarxiva");
    await app.screenshot("archive-folder");
    await app.audit("archive-folder");
    await doubleClick(app, "#archived-fold-acme-2019");
    await app.waitText("factura-001.pdf");
    await clickIn(app, "//header//nav", CLIENT);
    await app.waitText("balanç 2019.pdf");

    // Made available for a day: the files come back, byte for byte.
    await app.clickButton("Fes-la disponible en aquest ordinador");
    await app.clickButton("1 dia");
    await app.waitText("La carpeta es descarregarà en aquest ordinador.");
    const asked = await waitFor("availability request", () => firm.control.requestsTo("POST", "/sync/availability")[0]);
    const until = Date.parse(asked.body.until);
    assert.equal(asked.body.folderId, ARCHIVED.folderId);
    assert.equal(asked.body.deviceId, engine.deviceId);
    assert.ok(Math.abs(until - Date.now() - 86_400_000) < 600_000, `until a day from now: ${asked.body.until}`);
    await waitFor("the client folder back, byte-identical", () => sameFiles(localRoot, server.folderDir), 180000, 500);
    await app.waitText("Disponible fins al");
    await app.screenshot("archive-available");
    await app.audit("archive-available");

    // Put back: the folder leaves this computer again and its availability is released.
    await app.clickButton("Torna-la a arxivar");
    await app.waitText("La carpeta sortirà d’aquest ordinador.");
    await waitFor("the client folder freed again", () => freedHere(localRoot), 180000, 500);
    await waitFor("availability released", () => firm.control.requestsTo("POST", "/sync/availability/release").length > 0, 60000);
    await waitFor("put-back list emptied", async () =>
      (await app.script("return localStorage.getItem('cavendrel-sync.archive.returning');")) === "[]",
    );
    assert.deepEqual(tree(server.folderDir), serverBefore, "the server's copy is untouched");
    await app.waitText("Arxivada.");

    // An administrator un-archives it for the whole firm: it comes back and stays.
    await app.clickButton("Desarxiva");
    await app.waitText("Desarxivar «Acme SL»?");
    await app.screenshot("archive-unarchive");
    await app.audit("archive-unarchive");
    await clickIn(app, "//*[@role='dialog']", "Desarxiva");
    await app.waitText("La carpeta es descarregarà en aquest ordinador.");
    const put = await waitFor("un-archive request", () => firm.control.requestsTo("PUT", `/folders/${ARCHIVED.folderId}/archive`)[0]);
    assert.deepEqual(put.body, { archived: false });
    await waitFor("the client folder present for good", () => sameFiles(localRoot, server.folderDir), 180000, 500);
    assert.deepEqual(firm.control.state.archivePolicy.archived, []);
  } finally {
    await rig.close();
  }
});

test("a member sees an archived folder read-only and is refused one that does not fit on the disk", async () => {
  const huge = { path: "/Antic SL", folderId: "fold-antic", sizeBytes: 2 ** 50 };
  const rig = await startRig({
    serverFiles: { "Beta SL/nota.txt": Buffer.from("nota\n") },
    app: { dark: true },
    firmSeed: {
      archivePolicy: { version: 1, archived: [huge], availability: [] },
      archivedChildren: { [huge.folderId]: { folders: [], files: [] } },
    },
  });
  const { app, firm } = rig;
  try {
    await rig.driveToMain();
    await showArchived(app);
    await app.script(
      "const list = document.querySelector('[data-testid=client-list]');" +
        "[...list.querySelectorAll('button, a')].find((b) => b.textContent.includes('Antic SL')).click();",
    );
    await app.waitText("Aquesta carpeta és buida.");
    await app.waitText("0 elements");
    assert.ok(!(await app.text()).includes("Desarxiva"), "only administrators may un-archive");
    await app.screenshot("archive-folder-empty");
    await app.audit("archive-folder-empty");

    await app.clickButton("Fes-la disponible en aquest ordinador");
    await app.screenshot("archive-bar-periods");
    await app.audit("archive-bar-periods");
    await app.clickButton("Sempre");
    const refusal = await waitFor("refusal toast", async () => {
      const text = await app.text();
      return /No hi ha prou espai en aquest ordinador: cal .+ lliures i n’hi ha .+\./.exec(text)?.[0];
    });
    assert.match(refusal, /cal 1048581 GB lliures|cal 1\.048\.581 GB lliures/);
    assert.equal(firm.control.requestsTo("POST", "/sync/availability").length, 0, "the server is not asked");
    await app.screenshot("archive-no-space");
    await app.audit("archive-no-space");
  } finally {
    await rig.close();
  }
});
