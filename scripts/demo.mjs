// A demo firm on this machine: the fake firm server seeded with a firm, three client folders with
// files, activity, a waiting batch and an archive policy with one archived folder; a real
// Syncthing engine as the firm's server device sharing the folder; and the app started with a
// connect link, on a data directory of its own, so that a newcomer goes through the setup wizard
// into the main screen. Ctrl+C ends everything it started.
//
//   node scripts/demo.mjs --binary PATH [--data DIR] [--app-id ID]
//
// `startDemoFirm` is also what the demo's end-to-end test drives.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startFirm, startServerEngine } from "../tests/e2e/firm-rig.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const seedTool = join(here, "..", "..", "shared", "tools", "seed-engine-home");

export const DEMO_USER = { email: "marta@gestoria-demo.cat", password: "demo", name: "Marta Vidal", role: "admin" };
export const DEMO_CODE = "DEMO-CONNECT";
export const DEMO_FIRM = { name: "Gestoria Demo", id: "firm-demo" };
export const DEMO_FOLDER = { id: "gestoria-demo", label: "EMPRESES" };

const pdf = (title) => `%PDF-1.4\n% ${title}\n`;
// What the firm's server holds: three client folders, and one that is archived on this computer.
export const DEMO_FILES = {
  "Fusteria Roca SL/2026/Factures/factura-0142.pdf": pdf("Factura 0142"),
  "Fusteria Roca SL/2026/Factures/factura-0143.pdf": pdf("Factura 0143"),
  "Fusteria Roca SL/2026/Nòmines/nomina-novembre.pdf": pdf("Nòmina de novembre"),
  "Fusteria Roca SL/Contractes/lloguer-nau.pdf": pdf("Contracte de lloguer"),
  "Forn Serra SCP/2026/IVA/model-303-3T.pdf": pdf("Model 303, tercer trimestre"),
  "Forn Serra SCP/2026/Factures/factura-farina.pdf": pdf("Factura de farina"),
  "Forn Serra SCP/Escriptures/constitucio.pdf": pdf("Escriptura de constitució"),
  "Taller Puig i Fills SL/2026/Comptabilitat/balanc-setembre.xlsx": "balanç",
  "Taller Puig i Fills SL/2026/Factures/factura-recanvis.pdf": pdf("Factura de recanvis"),
  "Antic Celler Mas SL/2019/Tancament/comptes-anuals.pdf": pdf("Comptes anuals 2019"),
  "Antic Celler Mas SL/2019/Factures/factura-ampolles.pdf": pdf("Factura d'ampolles"),
};

function at(hoursAgo) {
  return new Date(Date.now() - hoursAgo * 3600_000).toISOString();
}

export function demoSeed(serverIdentity) {
  const workspaces = [
    { id: "ws-roca", name: "Fusteria Roca SL", recipients: [{ name: "Jordi Roca", email: "jordi@fusteriaroca.cat" }] },
    { id: "ws-serra", name: "Forn Serra SCP", recipients: [{ name: "Núria Serra", email: "nuria@fornserra.cat" }, { name: "Pere Serra", email: "pere@fornserra.cat" }] },
    { id: "ws-puig", name: "Taller Puig i Fills SL", recipients: [] },
    { id: "ws-mas", name: "Antic Celler Mas SL", recipients: [{ name: "Rosa Mas", email: "rosa@cellermas.cat" }] },
  ];
  const file = (id, ws, path, hoursAgo, actor, state = "pending") => ({
    event: { identifier: `ev-${id}`, action: "added", fileId: id, fileName: path.split("/").pop(), filePath: path, workspaceId: ws, actorName: actor, createdAt: at(hoursAgo), notifications: [] },
    status: { workspaceId: ws, fileId: id, notification: { state, backlog: false }, emails: [], addedAt: at(hoursAgo), addedBy: actor },
  });
  const files = [
    file("f-142", "ws-roca", "/Fusteria Roca SL/2026/Factures/factura-0142.pdf", 2, "Marta Vidal"),
    file("f-143", "ws-roca", "/Fusteria Roca SL/2026/Factures/factura-0143.pdf", 1, "Marta Vidal"),
    file("f-nom", "ws-roca", "/Fusteria Roca SL/2026/Nòmines/nomina-novembre.pdf", 27, "Albert Soler", "sent"),
    file("f-303", "ws-serra", "/Forn Serra SCP/2026/IVA/model-303-3T.pdf", 30, "Albert Soler", "sent"),
    file("f-far", "ws-serra", "/Forn Serra SCP/2026/Factures/factura-farina.pdf", 5, "Marta Vidal"),
    file("f-rec", "ws-puig", "/Taller Puig i Fills SL/2026/Factures/factura-recanvis.pdf", 50, "Albert Soler"),
  ];
  return {
    firm: DEMO_FIRM,
    users: [DEMO_USER, { email: "albert@gestoria-demo.cat", password: "demo", name: "Albert Soler", role: "member" }],
    connectCodes: [{ code: DEMO_CODE, email: DEMO_USER.email }],
    serverIdentity,
    settings: { clientMail: { enabled: true } },
    workspaces,
    fileEvents: files.map((f) => f.event),
    fileStatuses: Object.fromEntries(files.map((f) => [f.event.filePath, f.status])),
    waiting: [
      {
        workspaceId: "ws-roca",
        files: [
          { fileId: "f-142", path: "/Fusteria Roca SL/2026/Factures/factura-0142.pdf" },
          { fileId: "f-143", path: "/Fusteria Roca SL/2026/Factures/factura-0143.pdf" },
        ],
        startedAt: at(1),
        dueAt: new Date(Date.now() + 45 * 60_000).toISOString(),
        pausedUntil: null,
      },
    ],
    archivePolicy: {
      version: 1,
      archived: [{ path: "/Antic Celler Mas SL", folderId: "fold-mas", sizeBytes: 4_200_000 }],
      availability: [],
    },
    archivedChildren: {
      "fold-mas": {
        folders: [{ name: "2019", folderId: "fold-mas-2019", sizeBytes: 4_200_000 }],
        files: [],
      },
      "fold-mas-2019": {
        folders: [
          { name: "Tancament", folderId: "fold-mas-tancament", sizeBytes: 3_100_000 },
          { name: "Factures", folderId: "fold-mas-factures", sizeBytes: 1_100_000 },
        ],
        files: [],
      },
    },
  };
}

/**
 * Starts the firm: its server engine holding the client folders and the fake firm server seeded
 * around it. `link` is the connect link the firm's back office would hand a newcomer.
 */
export async function startDemoFirm() {
  const started = [];
  const close = async () => {
    for (const item of started.reverse()) await item.close().catch(() => undefined);
  };
  try {
    const server = await startServerEngine({ folder: DEMO_FOLDER, files: DEMO_FILES });
    started.push(server);
    const firm = await startFirm(demoSeed(server.identity()));
    started.push(firm);
    const link = `cavendrel-sync://connect?server=${encodeURIComponent(firm.url)}&code=${encodeURIComponent(DEMO_CODE)}`;
    return { firm, server, link, close };
  } catch (error) {
    await close();
    throw error;
  }
}

/**
 * The user folders (Documents, Desktop, Downloads) the app finds in the settings folder
 * `configHome`: folders under `root`, so that the setup wizard proposes a synchronised folder
 * there and not in the user's own Documents. Answers the Documents folder.
 */
export function keepUserDirsUnder(configHome, root) {
  const dirs = { DOCUMENTS: "Documents", DESKTOP: "Desktop", DOWNLOAD: "Downloads" };
  const quoted = (path) => `"${path.replace(/[\\"$`]/g, "\\$&")}"`;
  mkdirSync(configHome, { recursive: true, mode: 0o700 });
  const lines = Object.entries(dirs).map(([key, name]) => {
    mkdirSync(join(root, name), { recursive: true });
    return `XDG_${key}_DIR=${quoted(join(root, name))}`;
  });
  writeFileSync(join(configHome, "user-dirs.dirs"), `${lines.join("\n")}\n`);
  return join(root, dirs.DOCUMENTS);
}

/**
 * The app's own data directory under `data` (emptied first), with its engine home seeded so that
 * its engine stays on this machine, and user folders of its own (the synchronised folder goes to
 * `data`/home/Documents). Answers the app's environment, its device id and listen port.
 */
export function prepareAppData(data, appId) {
  rmSync(data, { recursive: true, force: true });
  const env = { ...process.env };
  for (const [key, dir] of [["XDG_DATA_HOME", "share"], ["XDG_STATE_HOME", "state"], ["XDG_CONFIG_HOME", "config"], ["XDG_CACHE_HOME", "cache"]]) {
    mkdirSync(join(data, dir), { recursive: true, mode: 0o700 });
    env[key] = join(data, dir);
  }
  keepUserDirsUnder(env.XDG_CONFIG_HOME, join(data, "home"));
  const appHome = join(env.XDG_DATA_HOME, appId, "syncthing");
  const seeded = spawnSync(seedTool, [appHome], { encoding: "utf8" });
  if (seeded.status !== 0) throw new Error(`seed-engine-home: ${seeded.stderr}`);
  const id = spawnSync("syncthing", [`--home=${appHome}`, "--device-id"], { encoding: "utf8" });
  if (id.status !== 0) throw new Error(`syncthing --device-id: ${id.stderr}`);
  return { env, deviceId: id.stdout.trim(), port: Number(seeded.stdout.trim()) };
}

async function main() {
  const args = process.argv.slice(2);
  const opt = (name, fallback) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : fallback;
  };
  const binary = resolve(opt("--binary", process.env.CAV_BINARY ?? ""));
  const data = resolve(opt("--data", join(here, "..", "build", "demo", "data")));
  const appData = prepareAppData(data, opt("--app-id", "cat.cavendrel.sync"));
  const demo = await startDemoFirm();
  // The firm's server lets a claimed device in; the demo's does it for this one from the start.
  await demo.server.acceptDevice(appData.deviceId, appData.port);
  console.log(`demo: firm "${DEMO_FIRM.name}" at ${demo.firm.url}; sign-in ${DEMO_USER.email} / ${DEMO_USER.password}`);
  console.log(`demo: the app's data and its client folders live in ${data}; Ctrl+C ends the app, the firm and its engine`);
  const app = spawn(binary, [demo.link], { env: appData.env, stdio: "inherit" });
  let ending = false;
  const end = async () => {
    if (ending) return;
    ending = true;
    // SIGTERM takes the app's own exit path, which stops its engine.
    try {
      app.kill("SIGTERM");
    } catch {}
    await new Promise((r) => (app.exitCode !== null ? r() : app.once("exit", r)));
    await demo.close();
    process.exit(0);
  };
  process.on("SIGINT", end);
  process.on("SIGTERM", end);
  app.on("exit", end);
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(`demo: ${e.stack ?? e}`);
    process.exit(1);
  });
}
