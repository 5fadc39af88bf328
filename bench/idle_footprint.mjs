// Idle footprint of the real release binary on a fresh home, process by process (the engine
// apart): proportional set size and CPU over a measuring span, (a) with the window shown on the
// main screen and (b) some time after the window was hidden; beside it, in the same run and the
// same display, the Qt tray `syncthingtray` watching the app's own engine when it is installed
// (`apt-get install syncthingtray`; this benchmark installs nothing). `--soak SECONDS` then keeps
// the window hidden while the server engine adds a file every 5 s, and prints the memory of each
// process at the start, every few minutes and at the end. Last, with the app closed, it measures
// the same way a bare web view (`bench/webkit_floor`: one window, one static page, the app's
// rendering settings), the least any WebKitGTK window costs, and prints what the app adds to it.
//
// The app runs as a desktop session runs it, with the accessibility bridge on (the session's
// accessibility bus, which every program of the session shares, is measured apart); a second
// round with the bridge off says what the bridge costs, and in the first round a screen reader
// reads the window once (tests/tools/a11y_tree.py) to say what a reader in use adds.
//
// Run under a display and a session bus: `bench/run idle_footprint [--soak 3600]`.
// Options: --measure S (CPU span, default 60), --settle S (after the main screen, default 45),
// --hidden-wait S (after the hide, default 120), --soak S (default none), --every S (soak file
// interval, default 5), --floor 0 (skip the bare web view), --bridge on,off (the rounds, default
// on then off).
//
// PSS splits each shared library among the processes that map it, so other WebKit or Qt programs
// running at the same time lower the figures, and move the "private" column too (a library page is
// private until another process maps it): the "anon" column is the one they cannot move.
//
// When the interface can be driven to its main screen (the firm rig of the end-to-end tests is
// present), the window is measured there, synced with a server engine; otherwise on the start page.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { startApp, waitFor, sleep } from "../tests/e2e/webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const option = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] !== undefined ? Number(process.argv[i + 1]) : fallback;
};
const MEASURE_S = option("measure", 60);
const SETTLE_S = option("settle", 45);
const HIDDEN_WAIT_S = option("hidden-wait", 120);
const SOAK_S = option("soak", 0);
const EVERY_S = option("every", 5);
const FLOOR = option("floor", 1) !== 0;
// Rounds of the app with the accessibility bridge on (as a desktop session runs every GTK program,
// whether a screen reader listens or not) and off; the first round gives every figure below, the
// others only their shown and hidden footprint.
const BRIDGES = (() => {
  const i = process.argv.indexOf("--bridge");
  const rounds = (i > 0 ? process.argv[i + 1] ?? "" : "on,off").split(",").filter(Boolean);
  if (!rounds.length || rounds.some((r) => r !== "on" && r !== "off")) throw new Error("--bridge takes on, off or both: on,off");
  return rounds;
})();
const bridgeEnv = (bridge) => (bridge === "on" ? { NO_AT_BRIDGE: "0" } : { NO_AT_BRIDGE: "1", GTK_A11Y: "none" });
const TICKS = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout.trim() || 100);

// ---- /proc -------------------------------------------------------------------------------------

function stat(pid) {
  try {
    const s = readFileSync(`/proc/${pid}/stat`, "utf8");
    const f = s.slice(s.lastIndexOf(")") + 2).split(" ");
    return { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) };
  } catch {
    return null;
  }
}

function comm(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

function pssKiB(pid) {
  try {
    const m = /^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function rollup(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    return (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, "m").exec(text)?.[1] ?? 0);
  } catch {
    return () => 0;
  }
}

/** Memory no other process shares at the moment: library pages count here until another process maps them too. */
function privateKiB(pid) {
  const field = rollup(pid);
  return field("Private_Clean") + field("Private_Dirty");
}

/** Anonymous memory (heaps, the script engine's, stacks): what a leak makes grow, and the one figure other
 *  programs mapping the same libraries cannot move, so a soak stays comparable whatever runs beside it. */
function anonKiB(pid) {
  return rollup(pid)("Anonymous");
}

/** `root` and all its descendants, except the engine (and whatever the engine starts). */
function tree(root) {
  const parent = new Map();
  for (const p of readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    const s = stat(p);
    if (s) parent.set(Number(p), s.ppid);
  }
  const out = [];
  const visit = (pid) => {
    const name = comm(pid);
    if (!name || name === "syncthing") return;
    out.push({ pid, name });
    for (const [child, ppid] of parent) if (ppid === pid) visit(child);
  };
  visit(root);
  return out;
}

/** The processes of one subject, named by role, summed by role (the web process may be several). */
function sample(subject) {
  const procs = subject.processes();
  const byRole = new Map();
  for (const p of procs) {
    const role = subject.role(p.name);
    if (!role) continue;
    const s = stat(p.pid);
    const r = byRole.get(role) ?? { pss: 0, priv: 0, anon: 0, ticks: 0, pids: [] };
    r.pss += pssKiB(p.pid);
    r.priv += privateKiB(p.pid);
    r.anon += anonKiB(p.pid);
    r.ticks += s ? s.ticks : 0;
    r.pids.push(p.pid);
    byRole.set(role, r);
  }
  return byRole;
}

const mb = (kib) => (kib / 1024).toFixed(1);

/** PSS at the end and CPU (% of one core) over `seconds` for every subject, measured side by side. */
async function measure(label, subjects, seconds) {
  const before = subjects.map(sample);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const elapsed = (performance.now() - t0) / 1000;
  const after = subjects.map(sample);
  const totals = [];
  console.log(`\n${label} (CPU over ${elapsed.toFixed(0)} s; PSS at its end)`);
  console.log(`  ${"process".padEnd(34)} ${"PSS MB".padStart(8)} ${"private".padStart(8)} ${"anon".padStart(8)} ${"CPU %".padStart(7)}`);
  subjects.forEach((subject, i) => {
    let pss = 0;
    let priv = 0;
    let anon = 0;
    let ticks = 0;
    for (const [role, a] of after[i]) {
      const b = before[i].get(role);
      const dt = b ? Math.max(0, a.ticks - b.ticks) : a.ticks;
      const cpu = (100 * dt) / TICKS / elapsed;
      pss += a.pss;
      priv += a.priv;
      anon += a.anon;
      ticks += dt;
      console.log(
        `  ${`${subject.name}: ${role}`.padEnd(34)} ${mb(a.pss).padStart(8)} ${mb(a.priv).padStart(8)} ${mb(a.anon).padStart(8)} ${cpu.toFixed(2).padStart(7)}`,
      );
    }
    const cpu = (100 * ticks) / TICKS / elapsed;
    console.log(`  ${`${subject.name}: total`.padEnd(34)} ${mb(pss).padStart(8)} ${mb(priv).padStart(8)} ${mb(anon).padStart(8)} ${cpu.toFixed(2).padStart(7)}`);
    totals.push({ pss, priv, anon, cpu });
  });
  if (totals.length > 1 && totals[1].pss > 0 && !subjects[1].apart) {
    console.log(`  ratio ${subjects[0].name} / ${subjects[1].name}: PSS ${(totals[0].pss / totals[1].pss).toFixed(2)}×`);
  }
  return totals;
}

// ---- the app -----------------------------------------------------------------------------------

const APP_ROLES = {
  "cavendrel-sync": "cavendrel-sync (UI process)",
  WebKitWebProces: "WebKitWebProcess",
  WebKitNetworkPr: "WebKitNetworkProcess",
  WebKitGPUProces: "WebKitGPUProcess",
};

function appSubject(app) {
  const pid = Number(readFileSync(join(app.dir, "pid"), "utf8"));
  return {
    name: "cavendrel",
    processes: () => tree(pid),
    role: (name) => APP_ROLES[name] ?? (name === "dbus-daemon" || name === "bash" ? null : name),
  };
}

const A11Y_ROLES = { "at-spi-bus-laun": "at-spi-bus-launcher", "at-spi2-registr": "at-spi2-registryd" };

/** The variable `name` in the environment of `pid`, or null. */
function environ(pid, name) {
  try {
    const entry = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").find((e) => e.startsWith(`${name}=`));
    return entry ? entry.slice(name.length + 1) : null;
  } catch {
    return null;
  }
}

/**
 * The accessibility bus of the app's session: its launcher, its bus daemon and its registry. The
 * launcher and the registry leave their parents, so they are known by the session bus they serve.
 */
function a11yBusSubject(app) {
  const bus = readFileSync(join(app.dir, "bus"), "utf8").trim();
  const processes = () => {
    const found = [];
    for (const p of readdirSync("/proc")) {
      if (!/^\d+$/.test(p)) continue;
      const pid = Number(p);
      const name = comm(pid);
      if (A11Y_ROLES[name] && environ(pid, "DBUS_SESSION_BUS_ADDRESS") === bus) found.push({ pid, name });
    }
    const launchers = new Set(found.filter((p) => p.name === "at-spi-bus-laun").map((p) => p.pid));
    for (const p of readdirSync("/proc")) {
      if (/^\d+$/.test(p) && comm(Number(p)) === "dbus-daemon" && launchers.has(stat(Number(p))?.ppid))
        found.push({ pid: Number(p), name: "dbus-daemon" });
    }
    return found;
  };
  return {
    name: "accessibility bus",
    // The session's, not the app's: no ratio against it.
    apart: true,
    processes,
    role: (name) => A11Y_ROLES[name] ?? (name === "dbus-daemon" ? "dbus-daemon (accessibility bus)" : null),
  };
}

async function engineCredentials(home) {
  await waitFor("the app's engine", () => existsSync(join(home, ".apikey")) && existsSync(join(home, ".gui-port")), 60000, 250);
  return {
    apiKey: readFileSync(join(home, ".apikey"), "utf8").trim(),
    url: `http://127.0.0.1:${readFileSync(join(home, ".gui-port"), "utf8").trim()}`,
  };
}

// ---- the peer ----------------------------------------------------------------------------------

function have(cmd) {
  return spawnSync("sh", ["-c", `command -v ${cmd}`]).status === 0;
}

/** `syncthingtray` with one connection to the app's engine, its menu shown as a window. */
async function startPeer(engine) {
  const dir = mkdtempSync(join(tmpdir(), "cav-peer-"));
  const config = join(dir, "config");
  mkdirSync(config, { recursive: true });
  writeFileSync(
    join(config, "syncthingtray.ini"),
    [
      "[tray]",
      "connections\\1\\label=cavendrel",
      `connections\\1\\syncthingUrl=${engine.url}`,
      `connections\\1\\apiKey=@ByteArray(${engine.apiKey})`,
      "connections\\1\\autoConnect=true",
      "connections\\size=1",
      "",
    ].join("\n"),
  );
  const child = spawn("syncthingtray", ["qt-widgets-gui", "--windowed", "--new-instance", "--config-dir-path", config], {
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: join(dir, "xdg") },
    stdio: "ignore",
    detached: true,
  });
  // Measured only once it follows the engine like the app does.
  const port = new URL(engine.url).port;
  const connected = () =>
    (spawnSync("ss", ["-tnpH", "state", "established", "dst", `127.0.0.1:${port}`], { encoding: "utf8" }).stdout ?? "")
      .includes(`pid=${child.pid},`);
  await waitFor("syncthingtray connected to the app's engine", connected, 30000, 500).catch(() =>
    console.log("peer: syncthingtray did not connect to the app's engine; its figures are of an idle tray"),
  );
  return {
    name: "syncthingtray",
    processes: () => tree(child.pid),
    role: (name) => name,
    async close() {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {}
      await sleep(500);
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {}
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- a bare web view ----------------------------------------------------------------------------

const FLOOR_ROLES = { ...APP_ROLES, webkit_floor: "bare view (UI process)" };

/** `bench/webkit_floor`, built beside the app's binary, once its page has loaded; null when not built. */
async function startFloor() {
  const binary = join(dirname(process.env.CAV_BINARY ?? ""), "bench", "webkit_floor");
  if (!existsSync(binary)) return null;
  // The accessibility settings of the app's first round, so that the two differ only in what they
  // show and do.
  const env = { ...process.env, ...bridgeEnv(BRIDGES[0]) };
  const child = spawn(binary, [], { env, stdio: ["ignore", "pipe", "ignore"], detached: true });
  let out = "";
  child.stdout.on("data", (d) => (out += d));
  const signal = (name) => {
    try {
      process.kill(-child.pid, name);
    } catch {}
  };
  const subject = {
    name: "bare web view",
    processes: () => tree(child.pid),
    role: (name) => FLOOR_ROLES[name] ?? name,
    hide: () => process.kill(child.pid, "SIGUSR1"),
    async close() {
      signal("SIGTERM");
      await sleep(500);
      signal("SIGKILL");
    },
  };
  try {
    await waitFor("the bare web view's page", () => out.includes("shown"), 30000, 100);
  } catch (e) {
    await subject.close();
    throw e;
  }
  return subject;
}

// ---- what the page does ----------------------------------------------------------------------

const OBSERVE = `
  if (!window.__idle) {
    const counts = { calls: {}, events: {}, mutations: 0, changed: {} };
    const proto = Object.getPrototypeOf(window.webkit.messageHandlers.ipc);
    const post = proto.postMessage;
    proto.postMessage = function (message) {
      try {
        const { cmd, args } = JSON.parse(message);
        const key = cmd === "plugin:http|fetch" ? "http " + args.clientConfig.method + " " + new URL(args.clientConfig.url).pathname : cmd;
        counts.calls[key] = (counts.calls[key] ?? 0) + 1;
      } catch {}
      return post.call(this, message);
    };
    const deliver = window.__cavendrelEvent;
    window.__cavendrelEvent = (name, payload) => {
      counts.events[name] = (counts.events[name] ?? 0) + 1;
      return deliver(name, payload);
    };
    const where = (node) => {
      const el = node.nodeType === 1 ? node : node.parentElement;
      if (!el) return "?";
      const mark = el.closest("[data-testid],[aria-label],[role]");
      const name = mark ? mark.getAttribute("data-testid") ?? mark.getAttribute("aria-label") ?? mark.getAttribute("role") : "";
      return el.tagName.toLowerCase() + (name ? " in " + name : "");
    };
    new MutationObserver((records) => {
      counts.mutations += records.length;
      for (const r of records) {
        const key = r.type + (r.attributeName ? " " + r.attributeName : "") + " @ " + where(r.target);
        counts.changed[key] = (counts.changed[key] ?? 0) + 1;
      }
    }).observe(document.documentElement, {
      subtree: true, childList: true, attributes: true, characterData: true,
    });
    window.__idle = {
      take() {
        const out = JSON.parse(JSON.stringify(counts));
        counts.calls = {}; counts.events = {}; counts.mutations = 0; counts.changed = {};
        return out;
      },
    };
  }
  return true;`;

function report(label, counts) {
  const list = (o) => Object.entries(o).map(([k, v]) => `${k} ×${v}`).join(", ") || "none";
  console.log(`\n${label}`);
  console.log(`  calls: ${list(counts.calls)}`);
  console.log(`  events: ${list(counts.events)}`);
  console.log(`  document changes: ${counts.mutations}${counts.mutations ? ` (${list(counts.changed)})` : ""}`);
}

// ---- the run -----------------------------------------------------------------------------------

const rigFile = join(here, "..", "tests", "e2e", "firm-rig.mjs");
const rigModule = existsSync(rigFile) ? await import(pathToFileURL(rigFile).href) : null;
const canReachMain = rigModule && typeof rigModule.startRig === "function" && typeof rigModule.driveToMain === "function";

let rig = null;
let app = null;
let peer = null;
let floor = null;

/** The app with the bridge `bridge`, on its main screen (or its start page) and shown. */
async function startMeasuredApp(bridge) {
  let screen;
  if (canReachMain) {
    rig = await rigModule.startRig({ app: { a11y: bridge === "on" } });
    app = rig.app;
    await rig.driveToMain();
    await rig.waitUpToDate(180000);
    screen = "main screen, synced with a server engine";
  } else {
    app = await startApp([], { seedEngine: true, env: bridgeEnv(bridge) });
    screen = "start page (this interface has no main screen to drive to yet)";
  }
  await waitFor("window shown", async () => (await app.ipc("window_visible")).ok === true, 30000, 100);
  console.log(`\n== accessibility bridge ${bridge}: window on the ${screen}; settling ${SETTLE_S} s`);
  await sleep(SETTLE_S * 1000);
}

async function closeMeasuredApp() {
  if (rig) await rig.close();
  else if (app) await app.close();
  rig = null;
  app = null;
}

/** (a) and (b) for `subjects`, the app's first; the accessibility bus beside them when it runs. */
async function shownAndHidden(subjects, round) {
  const bus = a11yBusSubject(app);
  const withBus = bus.processes().length ? [...subjects, bus] : subjects;
  const shown = await measure(`(a${round}) window shown`, withBus, MEASURE_S);
  app.action("close-window");
  await waitFor("window hidden", async () => (await app.ipc("window_visible")).ok === false, 10000, 100);
  await sleep(HIDDEN_WAIT_S * 1000);
  const hidden = await measure(`(b${round}) window hidden for ${HIDDEN_WAIT_S} s`, withBus, MEASURE_S);
  const busTotals = withBus === subjects ? null : { shown: shown.at(-1), hidden: hidden.at(-1) };
  return { shown, hidden, bus: busTotals };
}

const rounds = new Map();
try {
  await startMeasuredApp(BRIDGES[0]);
  const subjects = [appSubject(app)];
  if (have("syncthingtray")) {
    peer = await startPeer(await engineCredentials(app.engineHome));
    subjects.push(peer);
  } else {
    console.log("peer: syncthingtray is not installed (apt-get install syncthingtray); measuring the app alone");
  }
  const { shown, hidden, bus } = await shownAndHidden(subjects, "");
  rounds.set(BRIDGES[0], { shown: shown[0], hidden: hidden[0], bus });

  if (peer) {
    console.log(
      `\nsummary: total PSS ${mb(shown[0].pss)} MB shown (${(shown[0].pss / shown[1].pss).toFixed(2)}× the peer), ` +
        `${mb(hidden[0].pss)} MB hidden (${(hidden[0].pss / hidden[1].pss).toFixed(2)}× the peer); ` +
        `CPU ${shown[0].cpu.toFixed(2)} % shown, ${hidden[0].cpu.toFixed(2)} % hidden`,
    );
  } else {
    console.log(`\nsummary: total PSS ${mb(shown[0].pss)} MB shown, ${mb(hidden[0].pss)} MB hidden; CPU ${shown[0].cpu.toFixed(2)} % shown, ${hidden[0].cpu.toFixed(2)} % hidden`);
  }

  // What the page does at idle: its calls to the back end (the firm's HTTP requests by path), the
  // events it receives and the changes it makes to its document, hidden and then shown. Measured
  // after the CPU figures: the counting itself costs a little.
  await app.script(OBSERVE);
  await sleep(MEASURE_S * 1000);
  report(`page activity over ${MEASURE_S} s, window hidden`, await app.script("return window.__idle.take();"));
  const again = app.secondLaunch([]);
  if (again.status !== 0) throw new Error(`showing the window again: ${again.stderr}`);
  await waitFor("window shown again", async () => (await app.ipc("window_visible")).ok === true, 10000, 100);
  await app.script("window.__idle.take(); return null;");
  await sleep(MEASURE_S * 1000);
  report(`page activity over ${MEASURE_S} s, window shown`, await app.script("return window.__idle.take();"));
  // With the bridge on, what a screen reader adds: the window shown again is measured, a reader
  // reads all of it once (as Orca does when the window gets the focus), and it is measured again.
  if (BRIDGES[0] === "on" && canReachMain) {
    const before = await measure("(a again) window shown again", subjects, MEASURE_S);
    const reader = spawnSync("/usr/bin/python3", [join(here, "..", "tests", "tools", "a11y_tree.py"), readFileSync(join(app.dir, "bus"), "utf8").trim()], {
      encoding: "utf8",
      timeout: 120000,
      maxBuffer: 64 << 20,
    });
    if (reader.status === 0) {
      await sleep(SETTLE_S * 1000);
      const read = await measure("(a read) window shown, after a screen reader read it", subjects, MEASURE_S);
      console.log(
        `a screen reader's reading adds ${mb(read[0].anon - before[0].anon)} MB anonymous, ` +
          `${mb(read[0].priv - before[0].priv)} MB private, ${mb(read[0].pss - before[0].pss)} MB PSS to the shown window`,
      );
    } else {
      console.log(`screen reader: the window could not be read: ${reader.stderr || reader.error?.message}`);
    }
  }

  app.action("close-window");
  await waitFor("window hidden", async () => (await app.ipc("window_visible")).ok === false, 10000, 100);

  if (SOAK_S > 0) {
    if (!rig) throw new Error("the soak needs the main screen and a server engine: this interface has none yet");
    const subject = subjects[0];
    const start = sample(subject);
    console.log(`\nsoak: a new file from the server every ${EVERY_S} s for ${SOAK_S} s, window hidden`);
    const t0 = Date.now();
    let n = 0;
    const REPORT_MS = Math.min(300000, Math.max(60000, (SOAK_S * 1000) / 6));
    let nextReport = t0 + REPORT_MS;
    const row = (label, s) => console.log(`  ${label.padEnd(10)} ${[...s].map(([role, r]) => `${role} ${mb(r.pss)} MB (private ${mb(r.priv)}, anonymous ${mb(r.anon)})`).join(", ")}`);
    const nodes = () => app.script("return document.getElementsByTagName('*').length;").catch(() => "?");
    row("start", start);
    const nodesAtStart = await nodes();
    while (Date.now() - t0 < SOAK_S * 1000) {
      const name = `soak/${String(Math.floor(n / 100)).padStart(3, "0")}/document-${String(n).padStart(5, "0")}.txt`;
      mkdirSync(dirname(join(rig.server.folderDir, name)), { recursive: true });
      writeFileSync(join(rig.server.folderDir, name), `document ${n}\n`.repeat(64));
      n++;
      await sleep(EVERY_S * 1000);
      if (Date.now() >= nextReport) {
        row(`${Math.round((Date.now() - t0) / 60000)} min`, sample(subject));
        nextReport += REPORT_MS;
      }
    }
    await sleep(15000);
    const end = sample(subject);
    row("end", end);
    for (const [role, e] of end) {
      const s = start.get(role);
      if (s && s.pss > 0) {
        const pct = (a, b) => (((b - a) / a) * 100).toFixed(1);
        console.log(
          `  ${role}: PSS ${mb(s.pss)} → ${mb(e.pss)} MB (${pct(s.pss, e.pss)} %), private ${mb(s.priv)} → ${mb(e.priv)} MB ` +
            `(${pct(s.priv, e.priv)} %), anonymous ${mb(s.anon)} → ${mb(e.anon)} MB (${pct(s.anon, e.anon)} %)`,
        );
      }
    }
    console.log(`  ${n} files written on the server; page elements ${nodesAtStart} → ${await nodes()}`);
  }

  // The other rounds: the same app, another bridge setting, one after the other so that no two
  // WebKit programs share their pages.
  for (const [i, bridge] of BRIDGES.entries()) {
    if (i === 0) continue;
    await closeMeasuredApp();
    await startMeasuredApp(bridge);
    const other = await shownAndHidden([appSubject(app)], ` ${bridge}`);
    rounds.set(bridge, { shown: other.shown[0], hidden: other.hidden[0], bus: other.bus });
  }
  if (rounds.has("on") && rounds.has("off")) {
    const on = rounds.get("on");
    const off = rounds.get("off");
    const bus = on.bus ? `; the session's accessibility bus (shared by every program of the session) ${mb(on.bus.shown.pss)} MB` : "";
    // Other programs mapping WebKit between the rounds move PSS and private memory (a library
    // page is private until another process maps it); anonymous memory is the bridge's own.
    const cost = (key) =>
      `the app ${mb(on.shown[key])} MB shown / ${mb(on.hidden[key])} MB hidden with it on, ` +
      `${mb(off.shown[key])} / ${mb(off.hidden[key])} MB with it off: ` +
      `${mb(on.shown[key] - off.shown[key])} MB shown, ${mb(on.hidden[key] - off.hidden[key])} MB hidden`;
    console.log(`\naccessibility bridge, PSS: ${cost("pss")}${bus}`);
    console.log(`accessibility bridge, private: ${cost("priv")}`);
    console.log(`accessibility bridge, anonymous: ${cost("anon")}`);
  }

  // The floor, in the same session, once the app and its web processes are gone (another WebKit
  // program beside the app would share WebKit's pages with it and lower both figures); the peer
  // keeps running as it did beside the app.
  if (FLOOR) {
    await closeMeasuredApp();
    floor = await startFloor();
    if (!floor) {
      console.log("\nfloor: bench/webkit_floor is not built beside the app's binary (bench/run builds it)");
    } else {
      console.log(`\nbare web view (the app closed); settling ${SETTLE_S} s`);
      await sleep(SETTLE_S * 1000);
      const [floorShown] = await measure("(c) bare web view shown", [floor], MEASURE_S);
      floor.hide();
      await sleep(HIDDEN_WAIT_S * 1000);
      const [floorHidden] = await measure(`(d) bare web view hidden for ${HIDDEN_WAIT_S} s`, [floor], MEASURE_S);
      const versus = (f, i) => (peer ? ` (${(f.pss / (i === 0 ? shown : hidden)[1].pss).toFixed(2)}× the peer)` : "");
      console.log(
        `\nfloor: a bare web view ${mb(floorShown.pss)} MB shown${versus(floorShown, 0)}, ${mb(floorHidden.pss)} MB hidden${versus(floorHidden, 1)}, ` +
          `CPU ${floorShown.cpu.toFixed(2)} % / ${floorHidden.cpu.toFixed(2)} %; ` +
          `the app above it: ${mb(shown[0].pss - floorShown.pss)} MB shown, ${mb(hidden[0].pss - floorHidden.pss)} MB hidden`,
      );
    }
  }
} finally {
  if (floor) await floor.close();
  if (peer) await peer.close();
  await closeMeasuredApp();
}
