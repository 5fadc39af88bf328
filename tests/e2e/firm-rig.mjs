// End-to-end rig: the fake firm server, a real Syncthing engine playing the firm's server device,
// and the real binary under WebKitWebDriver with its own unlocked keyring, plus the steps that take
// the window from the address form through login and the setup wizard to the main screen.
//
// Typical use (node:test; run inside dbus-run-session + xvfb-run, CAV_BINARY set):
//
//   import { startRig } from "./firm-rig.mjs";
//   const rig = await startRig();                // firm + server engine + app, nothing stored yet
//   try {
//     await rig.driveToMain();                   // address -> login -> wizard -> main screen
//     await rig.waitUpToDate();                  // both engines agree on the shared folder
//     ... rig.app (WebDriver session), rig.firm (fake firm), rig.server (server engine)
//   } finally {
//     await rig.close();                         // ends only what the rig started, by pid / group
//   }
//
// Pieces, each usable alone:
// - startFirm(seed?)       the fake firm server with one user (RIG_USER), a connect code (RIG_CODE)
//                          and no server identity until startRig sets it from the server engine.
// - startServerEngine()    a seeded real engine on 127.0.0.1 with the shared folder; acceptDevice(id,
//                          port) pairs it with the app's engine and shares the folder with it.
// - startRigApp(options)   the app under WebDriver in a D-Bus session with gnome-keyring unlocked
//                          (password "ci"), its engine home seeded; helpers on top of webdriver.mjs:
//                          screen(), waitScreen(), waitText(), type(), click(), clickButton(),
//                          clickButtonIn(), keychainTokens(), screenshot(), appEngine(), appListenPort().
// - driveToMain(app, firm, options)   the onboarding screens, as a user goes through them;
//                          driveWizard(app) the setup wizard alone (after a connect link, say).
// - connectLink(server, code)  a link to hand the app: app.secondLaunch([connectLink(...)]), or
//                          startRigApp({ args: [connectLink(...)] }) for a link at start.
//
// Screens are told apart by the attribute data-root-screen on the root's wrapper ("loading",
// "login", "setup", "main", "update"). Screenshots go to e2e-artifacts in the build folder of
// CAV_BINARY (CAV_ARTIFACTS overrides it); a session started with dark: true runs under GTK_THEME=Adwaita:dark, which
// WebKitGTK turns into prefers-color-scheme: dark.
import { spawn, spawnSync } from "node:child_process";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeFirm } from "../fake-firm/server.mjs";
import { auditScreen } from "./a11y-audit.mjs";
import { freePort, pidsWithArgument, sleep, startApp, waitFor } from "./webdriver.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.CAV_SOURCE_DIR ?? join(here, "..", "..");
const seedTool = join(sourceDir, "..", "shared", "tools", "seed-engine-home");

export const RIG_USER = { email: "laura@gestoria.test", password: "contrasenya-bona", name: "Laura" };
export const RIG_CODE = "codi-un-sol-us";
export const RIG_FIRM = { name: "Gestoria Puig" };
export const RIG_FOLDER = { id: "empreses-puig", label: "EMPRESES" };
// The keychain entry the back end keeps the session tokens in.
export const KEYCHAIN = { service: "cat.cavendrel.sync", account: "session-tokens" };

/** A connect link as the firm's back office makes it. */
export function connectLink(server, code) {
  return `cavendrel-sync://connect?server=${encodeURIComponent(server)}&code=${encodeURIComponent(code)}`;
}

export function artifactsDir() {
  const buildDir = process.env.CAV_BINARY ? dirname(process.env.CAV_BINARY) : join(sourceDir, "build", "test");
  const dir = process.env.CAV_ARTIFACTS ?? join(buildDir, "e2e-artifacts");
  mkdirSync(dir, { recursive: true });
  return dir;
}

function seedEngineHome(home) {
  const r = spawnSync(seedTool, [home], { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`seed-engine-home failed: ${r.stderr}`);
  return Number(r.stdout.trim());
}

function signal(pid, name) {
  try {
    process.kill(pid, name);
  } catch {}
}

/** The pids of the engine processes that run on this home. */
function enginePids(home) {
  return pidsWithArgument(`--home=${home}`);
}

// Server engines not closed yet; a test process that ends without closing them does not leave
// them behind.
const running = new Set();
process.on("exit", () => {
  for (const engine of running) for (const pid of [engine.pid, ...enginePids(engine.home)]) signal(pid, "SIGKILL");
});

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// ---- the fake firm --------------------------------------------------------------------------

/** The fake firm server with the rig's firm, user and connect code (merged into `seed`). */
export async function startFirm(seed = {}) {
  return startFakeFirm({
    seed: {
      firm: RIG_FIRM,
      users: [{ ...RIG_USER }],
      connectCodes: [{ code: RIG_CODE, email: RIG_USER.email }],
      ...seed,
    },
  });
}

// ---- a Syncthing engine on the loopback ----------------------------------------------------------

/** Calls an engine's REST API; gives the parsed body (or null for an empty one). */
async function engineRest(base, apiKey, method, path, body) {
  const res = await fetch(`${base}${path}`, {
    method,
    headers: { "X-API-Key": apiKey, ...(body === undefined ? {} : { "content-type": "application/json" }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

/**
 * A real engine in a seeded home of its own, playing the firm's server device: it holds the shared
 * folder (in `folderDir`) and accepts the app's device once `acceptDevice` is called.
 */
export async function startServerEngine(options = {}) {
  // A port found free can be taken before the engine binds it (often as the local end of some
  // other test's connection); the engine then exits at once, and another port is tried.
  for (let attempt = 1; ; attempt++) {
    try {
      return await startServerEngineOnce(options);
    } catch (error) {
      if (!error.engineExited || attempt === 3) throw error;
    }
  }
}

async function startServerEngineOnce({ folder = RIG_FOLDER, files = {} } = {}) {
  const root = mkdtempSync(join(tmpdir(), "cav-server-engine-"));
  const home = join(root, "home");
  const folderDir = join(root, "EMPRESES");
  mkdirSync(folderDir, { recursive: true });
  for (const [path, content] of Object.entries(files)) {
    mkdirSync(dirname(join(folderDir, path)), { recursive: true });
    writeFileSync(join(folderDir, path), content);
  }
  const listenPort = seedEngineHome(home);
  const guiPort = await freePort();
  const apiKey = `rig${Math.random().toString(16).slice(2)}key`;
  // One process, no monitor (STMONITORED), killed by the kernel if the test process dies first
  // (a runner's time-out included), so that no engine outlives its test.
  const child = spawn(
    "setpriv",
    [
      "--pdeathsig", "KILL", "--",
      "syncthing", "serve", "--no-browser", "--no-restart", `--home=${home}`, `--gui-address=127.0.0.1:${guiPort}`, `--gui-apikey=${apiKey}`,
    ],
    { env: { ...process.env, STNODEFAULTFOLDER: "1", STNOUPGRADE: "1", STMONITORED: "yes" }, stdio: "ignore", detached: true },
  );
  let exited = false;
  child.on("exit", () => (exited = true));
  const base = `http://127.0.0.1:${guiPort}`;
  const rest = (method, path, body) => engineRest(base, apiKey, method, path, body);
  const engine = {
    root,
    home,
    folder,
    folderDir,
    listenPort,
    guiPort,
    apiKey,
    pid: child.pid,
    deviceId: "",
    rest,
    /** The server identity the fake firm hands the app. */
    identity() {
      return { deviceId: engine.deviceId, addresses: [`tcp://127.0.0.1:${listenPort}`], folderId: folder.id, folderLabel: folder.label };
    },
    /** Lets the app's device in and shares the folder with it. */
    async acceptDevice(deviceId, port, name = "Ordinador de la gestoria") {
      await rest("PUT", `/rest/config/devices/${encodeURIComponent(deviceId)}`, {
        deviceID: deviceId,
        name,
        addresses: [`tcp://127.0.0.1:${port}`],
        compression: "metadata",
        introducer: false,
        paused: false,
        autoAcceptFolders: false,
      });
      await engine.shareFolder([deviceId]);
    },
    /** (Re)writes the shared folder with these devices besides this one. */
    async shareFolder(deviceIds = []) {
      await rest("PUT", `/rest/config/folders/${encodeURIComponent(folder.id)}`, {
        id: folder.id,
        label: folder.label,
        path: folderDir,
        type: "sendreceive",
        devices: [{ deviceID: engine.deviceId }, ...deviceIds.map((deviceID) => ({ deviceID }))],
        rescanIntervalS: 3600,
        fsWatcherEnabled: true,
        fsWatcherDelayS: 1,
        paused: false,
      });
    },
    folderStatus: () => rest("GET", `/rest/db/status?folder=${encodeURIComponent(folder.id)}`),
    scan: () => rest("POST", `/rest/db/scan?folder=${encodeURIComponent(folder.id)}`),
    async close() {
      // Ended by pid, SIGKILL after 5 s; anything else still running on this home goes too.
      const pids = [child.pid, ...enginePids(home)];
      for (const pid of pids) signal(pid, "SIGTERM");
      for (let i = 0; i < 50 && pids.some((pid) => (pid === child.pid ? !exited : alive(pid))); i++) await sleep(100);
      for (const pid of [child.pid, ...enginePids(home)]) signal(pid, "SIGKILL");
      running.delete(engine);
      rmSync(root, { recursive: true, force: true });
    },
  };
  running.add(engine);
  try {
    await waitFor("server engine", async () => (await rest("GET", "/rest/system/ping"))?.ping === "pong", 30000);
    engine.deviceId = (await rest("GET", "/rest/system/status")).myID;
    await engine.shareFolder([]);
  } catch (error) {
    await engine.close();
    error.engineExited = exited;
    throw error;
  }
  return engine;
}

// ---- the app --------------------------------------------------------------------------------

// Started by WebKitWebDriver in place of the browser: a D-Bus session of the app's own with an
// unlocked login keyring, so that the back end's keychain works as on a desktop.
// Each level dies with the one above it, so nothing is left if the driver is killed.
const LAUNCHER = `#!/usr/bin/env bash
set -uo pipefail
: "\${CAV_E2E_DIR:?}"
exec setpriv --pdeathsig KILL -- dbus-run-session --config-file="$(dirname "$0")/session-bus\${CAV_E2E_A11Y:+-a11y}.conf" -- setpriv --pdeathsig KILL -- bash -c '
  echo "$DBUS_SESSION_BUS_ADDRESS" >"$CAV_E2E_DIR/bus"
  printf ci | setpriv --pdeathsig KILL -- gnome-keyring-daemon --foreground --unlock --components=secrets >"$CAV_E2E_DIR/keyring.log" 2>&1 &
  keyring=$!
  timeout 20 gdbus wait --session org.freedesktop.secrets
  if [ -n "\${CAV_E2E_A11Y:-}" ]; then
    # As on a desktop, the accessibility bus and its registry are up before the app starts: the
    # toolkit registers once, at start, and an app that finds no registry then never shows up.
    reply=$(timeout 20 gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress)
    q=$(printf "\\x27")
    a11y=\${reply#"(\${q}"}
    a11y=\${a11y%"\${q},)"}
    timeout 20 gdbus wait --address "$a11y" --activate org.a11y.atspi.Registry org.a11y.atspi.Registry
  fi
  setpriv --pdeathsig KILL -- "$CAV_BINARY" "$@" &
  app=$!
  echo $app >"$CAV_E2E_DIR/pid"
  wait $app
  status=$?
  kill $keyring 2>/dev/null
  exit $status
' app "$@"
`;

// The app's session bus starts no service by itself (no accessibility bus, no portals): whatever
// the app needs there, the launcher starts and ends. The one exception is a session that asks for
// the accessibility bus (CAV_E2E_A11Y set): its bus starts it on the toolkit's first request, as a
// desktop session's bus does, and it ends with the bus.
const SESSION_BUS = (serviceDir) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${serviceDir}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

// Debian's at-spi2-core: the accessibility bus's launcher, which the toolkit asks for its address.
const A11Y_BUS_SERVICE = `[D-BUS Service]
Name=org.a11y.Bus
Exec=/usr/libexec/at-spi-bus-launcher
`;

let launcherPath = null;
function launcher() {
  if (launcherPath && existsSync(launcherPath)) return launcherPath;
  const dir = mkdtempSync(join(tmpdir(), "cav-rig-launcher-"));
  mkdirSync(join(dir, "services"));
  writeFileSync(join(dir, "session-bus.conf"), SESSION_BUS(join(dir, "services")));
  mkdirSync(join(dir, "services-a11y"));
  writeFileSync(join(dir, "services-a11y", "org.a11y.Bus.service"), A11Y_BUS_SERVICE);
  writeFileSync(join(dir, "session-bus-a11y.conf"), SESSION_BUS(join(dir, "services-a11y")));
  launcherPath = join(dir, "app-keyring-session.sh");
  writeFileSync(launcherPath, LAUNCHER);
  chmodSync(launcherPath, 0o755);
  process.on("exit", () => rmSync(dir, { recursive: true, force: true }));
  return launcherPath;
}

/**
 * The app under WebDriver with a seeded engine home and an unlocked keyring. `dark` runs the
 * window in the dark appearance; `args` are further command-line arguments (a connect link, say).
 * `a11y` runs it as a desktop session does, with the accessibility bridge on and an accessibility
 * bus in its session (read it with app.accessibilityTree()).
 */
export async function startRigApp({ args = [], dark = false, a11y = false, env = {}, ownDisplay = false } = {}) {
  const app = await startApp(args, {
    seedEngine: true,
    launcher: launcher(),
    ownDisplay,
    env: {
      // Without `a11y`, no accessibility bus: nothing the session does not need, nothing to leave behind.
      ...(a11y ? { NO_AT_BRIDGE: "0", CAV_E2E_A11Y: "1" } : { NO_AT_BRIDGE: "1", GTK_A11Y: "none" }),
      ...(dark ? { GTK_THEME: "Adwaita:dark" } : {}),
      ...env,
    },
  });
  const find = async (selector) => {
    const found = await app.command("POST", "/element", { using: "css selector", value: selector });
    return Object.values(found)[0];
  };
  Object.assign(app, {
    dark,
    /** The root screen shown now ("loading", "login", "setup", "main", "update"). */
    screen: () => app.script("return document.querySelector('[data-root-screen]')?.dataset.rootScreen ?? null;"),
    waitScreen: (screen, timeoutMs = 20000) => waitFor(`screen ${screen}`, async () => (await app.screen()) === screen, timeoutMs),
    /** The page's visible text. */
    text: () => app.script("return document.body.innerText;"),
    waitText: (text, timeoutMs = 20000) => waitFor(`text «${text}»`, async () => (await app.text()).includes(text), timeoutMs),
    /** Types into the field `selector` (cleared first), as the keyboard would. */
    async type(selector, value) {
      const id = await find(selector);
      await app.command("POST", `/element/${id}/clear`, {});
      await app.command("POST", `/element/${id}/value`, { text: value });
    },
    async click(selector) {
      await app.command("POST", `/element/${await find(selector)}/click`, {});
    },
    /** Clicks the button whose text is exactly `label`. */
    async clickButton(label) {
      const id = await waitFor(`button «${label}»`, async () => {
        const found = await app.command("POST", "/elements", {
          using: "xpath",
          value: `//button[normalize-space(.)=${xpathText(label)} and not(@disabled)]`,
        });
        return found.length ? Object.values(found[0])[0] : null;
      });
      await app.command("POST", `/element/${id}/click`, {});
    },
    /** Clicks the enabled button reading `label` inside the element that the XPath `scope` matches. */
    async clickButtonIn(scope, label) {
      const id = await waitFor(`button «${label}» in ${scope}`, async () => {
        const found = await app.command("POST", "/elements", {
          using: "xpath",
          value: `${scope}//button[normalize-space(.)=${xpathText(label)} and not(@disabled)]`,
        });
        return found.length ? Object.values(found[0])[0] : null;
      });
      await app.command("POST", `/element/${id}/click`, {});
    },
    /**
     * Starts recording the page's calls to the host from now on: command names, and the firm's
     * HTTP requests as "http METHOD /path". Read them with recordedCalls().
     */
    recordCalls: () =>
      app.script(`
        const handler = window.webkit.messageHandlers.ipc;
        if (!window.__rigCalls) {
          window.__rigCalls = [];
          // Held, so that the wrapper object and the replaced method outlive garbage collection.
          window.__rigHandler = handler;
          const post = handler.postMessage.bind(handler);
          handler.postMessage = (message) => {
            try {
              const { cmd, args } = JSON.parse(message);
              if (cmd === "plugin:http|fetch") {
                window.__rigCalls.push("http " + args.clientConfig.method + " " + new URL(args.clientConfig.url).pathname);
              } else if (!cmd.startsWith("plugin:http|")) {
                window.__rigCalls.push(cmd);
              }
            } catch {}
            return post(message);
          };
        }
        return true;`),
    recordedCalls: () => app.script("return window.__rigCalls ?? [];"),
    /** The web storage value under `key` (null when absent). */
    stored: (key) => app.script("return localStorage.getItem(arguments[0]);", [key]),
    /** The text the back end keeps in the keychain, read with secret-tool in the app's session. */
    keychainTokens() {
      const bus = readFileSync(join(app.dir, "bus"), "utf8").trim();
      const r = spawnSync("secret-tool", ["lookup", "service", KEYCHAIN.service, "account", KEYCHAIN.account], {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus },
        encoding: "utf8",
        timeout: 10000,
      });
      return r.status === 0 ? r.stdout : null;
    },
    /** Audits what the window shows with axe; any serious or critical finding fails. */
    audit: (name) => auditScreen(app, name),
    /** Saves a PNG of the window under the artefacts folder as NAME-light.png or NAME-dark.png. */
    async screenshot(name) {
      // Two frames, so that what the page just drew is on screen.
      await app.command("POST", "/execute/async", {
        script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
        args: [],
      });
      await sleep(150);
      // The driver's snapshot now and then fails on a busy machine ("unknown error"): a picture is
      // an artefact, not a finding, so it is tried again and then left out with a note.
      const file = join(artifactsDir(), `${name}-${dark ? "dark" : "light"}.png`);
      for (let attempt = 1; ; attempt++) {
        try {
          const png = await app.command("GET", "/screenshot");
          writeFileSync(file, Buffer.from(png, "base64"));
          return file;
        } catch (error) {
          if (attempt === 3) {
            console.log(`# screenshot ${name} left out: ${error.message}`);
            return null;
          }
          await sleep(500);
        }
      }
    },
    /** The app's own engine: its REST base, key and device id (once the page has started it). */
    async appEngine() {
      const home = app.engineHome;
      await waitFor("app engine credentials", () => existsSync(join(home, ".apikey")) && existsSync(join(home, ".gui-port")), 30000);
      const apiKey = readFileSync(join(home, ".apikey"), "utf8").trim();
      const port = readFileSync(join(home, ".gui-port"), "utf8").trim();
      const base = `http://127.0.0.1:${port}`;
      const rest = (method, path, body) => engineRest(base, apiKey, method, path, body);
      await waitFor("app engine", async () => (await rest("GET", "/rest/system/ping"))?.ping === "pong", 30000);
      return { rest, deviceId: (await rest("GET", "/rest/system/status")).myID };
    },
    /** The device id of the app's engine, from its seeded certificate (no engine needed). */
    appDeviceId() {
      const r = spawnSync("syncthing", ["serve", "--device-id", `--home=${app.engineHome}`], { encoding: "utf8", timeout: 20000 });
      const id = r.stdout.trim();
      if (r.status !== 0 || !/^[A-Z0-9]{7}(-[A-Z0-9]{7}){7}$/.test(id)) throw new Error(`no device id: ${r.stderr}`);
      return id;
    },
    /** The sync port of the app's engine, from its seeded configuration. */
    appListenPort() {
      const xml = readFileSync(join(app.engineHome, "config.xml"), "utf8");
      const match = /<listenAddress>tcp:\/\/127\.0\.0\.1:(\d+)<\/listenAddress>/.exec(xml);
      if (!match) throw new Error("no loopback listen address in the app's engine configuration");
      return Number(match[1]);
    },
  });
  return app;
}

function xpathText(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat('${text.split("'").join(`', "'", '`)}')`;
}

// ---- the onboarding, as a user goes through it -------------------------------------------------

/**
 * Address (typed as `address`, by default the firm's bare address) -> login -> wizard -> main
 * screen. `wrongPasswordFirst` tries a bad password before the good one. `shots` takes a
 * screenshot of each screen on the way. Returns the folder path the wizard proposed.
 */
export async function driveToMain(app, firm, { address = firm.url, user = RIG_USER, wrongPasswordFirst = false, shots = false } = {}) {
  const shot = async (name) => {
    if (!shots) return;
    await app.screenshot(name);
    await app.audit(name);
  };
  await app.waitScreen("login");
  await app.waitText("Connecta amb la teva gestoria");
  await shot("address");
  await app.clickButton("El botó no obre l’aplicació?");
  await app.type("#firm-address", address);
  await shot("address-form");
  await app.clickButton("Continua");
  await app.waitText("Entra amb el teu compte de");
  await app.type("#login-email", user.email);
  if (wrongPasswordFirst) {
    await app.type("#login-password", `${user.password}-no`);
    await app.clickButton("Inicia la sessió");
    await app.waitText("Correu o contrasenya incorrectes.");
    await shot("login-error");
  }
  await app.type("#login-password", user.password);
  await shot("login");
  await app.clickButton("Inicia la sessió");
  return driveWizard(app, { shots });
}

/** The setup wizard from its welcome step to the main screen. Returns the folder path used. */
export async function driveWizard(app, { shots = false } = {}) {
  const shot = async (name) => {
    if (!shots) return;
    await app.screenshot(name);
    await app.audit(name);
  };
  await app.waitScreen("setup");
  await app.waitText("Et donem la benvinguda");
  await shot("setup-welcome");
  await app.clickButton("Comença");
  await app.waitText("Tria una carpeta");
  // The proposal arrives from the host in the background.
  const path = await waitFor("proposed folder", async () => {
    const text = await app.script("return document.querySelector('[data-setup=folder]')?.innerText ?? '';");
    return text.trim().endsWith("EMPRESES") ? text.trim() : null;
  });
  await shot("setup-pick");
  await app.clickButton("Següent");
  if (shots) {
    // Caught only when the run is slow enough (a test can delay the firm's answers for it).
    const running = await app.waitText("Ho estem configurant…", 1500).then(() => true, () => false);
    if (running) await shot("setup-running");
  }
  await app.waitText("Ja està tot a punt!", 60000);
  await shot("setup-done");
  await app.clickButton("Obre Cavendrel Sync");
  await app.waitScreen("main");
  return path;
}

// ---- everything together ----------------------------------------------------------------------

/**
 * Fake firm (seeded with the rig's firm, user and code, and the server engine's identity), server
 * engine and app. With `acceptApp` (default) the server engine lets the app's device in at once
 * (its id comes from the seeded home), so the pair syncs once the wizard has run.
 */
export async function startRig({ firmSeed = {}, serverFiles = {}, app: appOptions = {}, acceptApp = true } = {}) {
  const started = [];
  const close = async () => {
    for (const item of started.reverse()) await item.close().catch(() => undefined);
  };
  try {
    const server = await startServerEngine({ files: serverFiles });
    started.push(server);
    const firm = await startFirm({ serverIdentity: server.identity(), ...firmSeed });
    started.push(firm);
    const app = await startRigApp(appOptions);
    started.push(app);
    const rig = {
      firm,
      server,
      app,
      close,
      driveToMain: (options) => driveToMain(app, firm, options),
      /** Lets the app's device into the server engine and shares the folder with it. */
      async acceptApp() {
        const deviceId = app.appDeviceId();
        await server.acceptDevice(deviceId, app.appListenPort());
        return deviceId;
      },
      /** Waits until the app's overview says the folder is up to date with the server. */
      waitUpToDate: (timeoutMs = 90000) =>
        waitFor("upToDate", async () => (await app.ipc("sync_overview")).ok?.state === "upToDate", timeoutMs, 500),
    };
    if (acceptApp) rig.appDeviceId = await rig.acceptApp();
    return rig;
  } catch (error) {
    await close();
    throw error;
  }
}
