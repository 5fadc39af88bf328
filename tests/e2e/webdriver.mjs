// A small WebDriver client for WebKitWebDriver driving the real binary.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, existsSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on("error", reject);
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The pids of the processes that have exactly this argument (for an engine, "--home=" and a home
// folder a test made, so only engines that test started), read from /proc.
export function pidsWithArgument(argument) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0").includes(argument)) out.push(Number(name));
    } catch {}
  }
  return out;
}

export async function waitFor(what, fn, timeoutMs = 15000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what}: ${last}`);
}

// A 1-pixel, nearly transparent square in a corner whose colour flips every 50 ms, for at most
// 30 s (a command that never returns leaves no busy page behind).
const NUDGE_START = `
  if (!window.__rigNudge) {
    const el = document.createElement("div");
    el.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.01;pointer-events:none;z-index:2147483647";
    document.documentElement.appendChild(el);
    let n = 0;
    const timer = setInterval(() => {
      el.style.background = n++ % 2 ? "#000" : "#fff";
      if (n > 600) window.__rigNudge.stop();
    }, 50);
    window.__rigNudge = { stop() { clearInterval(timer); el.remove(); window.__rigNudge = null; } };
  }
  return true;`;
const NUDGE_STOP = "if (window.__rigNudge) window.__rigNudge.stop(); return true;";

/**
 * An X server of the caller's own (Xvfb, 1280x1024, display number chosen by the server): windows
 * of other tests never take the keyboard focus from it, and the caller may take it away. Gives the
 * display's name and `close`, which ends the server.
 */
export async function startDisplay() {
  // The kernel ends the server if this test process dies first.
  const xvfb = spawn("setpriv", ["--pdeathsig", "KILL", "--", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const close = () => {
    try {
      xvfb.kill("SIGKILL");
    } catch {}
  };
  try {
    const number = await new Promise((resolve, reject) => {
      let said = "";
      xvfb.stdio[3].on("data", (d) => {
        said += d;
        if (said.includes("\n")) resolve(said.trim());
      });
      xvfb.on("exit", (code) => reject(new Error(`Xvfb ended (${code}) before it was ready`)));
      setTimeout(() => reject(new Error("Xvfb did not come up within 15 s")), 15_000);
    });
    return { display: `:${number}`, close };
  } catch (error) {
    close();
    throw error;
  }
}

// Starts the driver and one app session. `args` are the app's extra arguments.
// `seedEngine`: prepare the app's engine home so the sidecar it starts stays on the loopback.
// `launcher`: the script WebKitWebDriver starts in place of the browser (default app-session.sh);
// `env`: further environment for it. `ownDisplay`: the app gets an X server of its own, which
// `close` ends.
export async function startApp(
  args = [],
  { seedEngine = false, launcher = join(here, "app-session.sh"), env: extraEnv = {}, ownDisplay = false } = {},
) {
  const screen = ownDisplay ? await startDisplay() : null;
  const dir = mkdtempSync(join(tmpdir(), "cav-e2e-"));
  for (const d of ["home", "data", "state", "config", "cache", "runtime"]) mkdirSync(join(dir, d), { mode: 0o700 });
  const engineHome = join(dir, "data", "cat.cavendrel.sync", "syncthing");
  if (seedEngine) {
    const seed = join(process.env.CAV_SOURCE_DIR ?? join(here, "..", ".."), "..", "shared", "tools", "seed-engine-home");
    const r = spawnSync(seed, [engineHome], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`seed-engine-home failed: ${r.stderr}`);
  }
  const env = {
    ...process.env,
    CAV_E2E_DIR: dir,
    CAV_BINARY: process.env.CAV_BINARY,
    HOME: join(dir, "home"),
    XDG_DATA_HOME: join(dir, "data"),
    XDG_STATE_HOME: join(dir, "state"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_CACHE_HOME: join(dir, "cache"),
    XDG_RUNTIME_DIR: join(dir, "runtime"),
    ...(screen ? { DISPLAY: screen.display } : {}),
    ...extraEnv,
  };
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  let driver;
  let driverLog = "";
  const newSession = async () => {
    driverLog = "";
    // The kernel ends the driver if this test process dies first (a runner's time-out, say).
    driver = spawn("setpriv", ["--pdeathsig", "KILL", "--", "WebKitWebDriver", `--port=${port}`], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    driver.stdout.on("data", (d) => (driverLog += d));
    driver.stderr.on("data", (d) => (driverLog += d));
    await waitFor("webdriver", async () => (await fetch(`${base}/status`)).ok);
    const res = await fetch(`${base}/session`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            "webkitgtk:browserOptions": { binary: launcher, args: ["--automation", ...args] },
          },
        },
      }),
      signal: AbortSignal.timeout(120_000),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(`new session failed: ${JSON.stringify(body)}`);
    return body.value.sessionId;
  };
  // A session that does not come up leaves nothing behind (the driver's group holds the app it
  // launched); on a loaded machine the driver sometimes never answers, so it is tried twice.
  const endDriver = async () => {
    try {
      process.kill(-driver.pid, "SIGKILL");
    } catch {}
    await sleep(200);
  };
  let session;
  for (let attempt = 1; ; attempt++) {
    try {
      session = await newSession();
      break;
    } catch (error) {
      await endDriver();
      if (attempt === 2) {
        rmSync(dir, { recursive: true, force: true });
        screen?.close();
        throw new Error(`${error.message}\n${driverLog}`);
      }
    }
  }
  const send = async (method, path, payload) => {
    const r = await fetch(`${base}/session/${session}${path}`, {
      method,
      headers: { "content-type": "application/json" },
      body: payload === undefined ? undefined : JSON.stringify(payload),
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`${method} ${path}: ${JSON.stringify(j)}`);
    return j.value;
  };
  // The app renders without compositing. The driver then completes a screenshot or a pointer
  // action only after the page paints again, which an idle page never does: while such a command
  // runs, the page repaints an invisible pixel every 50 ms.
  const needsPaint = (method, path) =>
    (method === "GET" && /\/screenshot$/.test(path)) || (method === "POST" && path === "/actions");
  const cmd = async (method, path, payload) => {
    if (!needsPaint(method, path)) return send(method, path, payload);
    await send("POST", "/execute/sync", { script: NUDGE_START, args: [] }).catch(() => {});
    try {
      return await send(method, path, payload);
    } finally {
      await send("POST", "/execute/sync", { script: NUDGE_STOP, args: [] }).catch(() => {});
    }
  };
  const app = {
    dir,
    engineHome,
    // The X display the app's window is on.
    display: screen?.display ?? process.env.DISPLAY,
    // Any WebDriver command of this session: command("POST", "/element", {...}).
    command: cmd,
    url: () => cmd("GET", "/url"),
    script: (script, args = []) => cmd("POST", "/execute/sync", { script, args }),
    // Calls the back end through the page's own IPC channel; gives {ok} or {err}.
    ipc: (name, args = {}) =>
      cmd("POST", "/execute/async", {
        script:
          "const done = arguments[arguments.length - 1];" +
          "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: arguments[0], args: arguments[1]}))" +
          ".then((t) => done(JSON.parse(t)), (e) => done({thrown: String(e)}));",
        args: [name, args],
      }),
    // Runs an action of the application (as its menu or the desktop would) in its D-Bus session.
    action: (name) => {
      const bus = readFileSync(join(dir, "bus"), "utf8").trim();
      const r = spawnSync(
        "gdbus",
        ["call", "--session", "--dest", "cat.cavendrel.sync", "--object-path", "/cat/cavendrel/sync",
          "--method", "org.gtk.Actions.Activate", name, "[]", "{}"],
        { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, encoding: "utf8", timeout: 10000 },
      );
      if (r.status !== 0) throw new Error(`app action ${name}: ${r.stderr}`);
    },
    // Launches the app again into the running instance's session.
    secondLaunch: (extra = []) => {
      const bus = readFileSync(join(dir, "bus"), "utf8").trim();
      return spawnSync(process.env.CAV_BINARY, extra, {
        env: { ...env, DBUS_SESSION_BUS_ADDRESS: bus },
        timeout: 20000,
      });
    },
    log: () => {
      const f = join(dir, "state", "cat.cavendrel.sync", "logs", "cavendrel-sync.log");
      return existsSync(f) ? readFileSync(f, "utf8") : "";
    },
    // Ends the app the way a logout does (SIGTERM), so its exit path runs, then the driver.
    async close() {
      let pid = 0;
      try {
        pid = Number(readFileSync(join(dir, "pid"), "utf8"));
        process.kill(pid, "SIGTERM");
      } catch {}
      const alive = () => {
        try {
          process.kill(pid, 0);
          return true;
        } catch {
          return false;
        }
      };
      for (let i = 0; pid && alive() && i < 100; i++) await sleep(100);
      // An app that ignores SIGTERM would skip its exit path (and leave its engine): that fails.
      const hung = pid && alive();
      if (hung) {
        try {
          process.kill(pid, "SIGKILL");
        } catch {}
      }
      try {
        await fetch(`${base}/session/${session}`, { method: "DELETE" });
      } catch {}
      try {
        process.kill(-driver.pid, "SIGKILL");
      } catch {}
      rmSync(dir, { recursive: true, force: true });
      screen?.close();
      if (hung) throw new Error(`the app (pid ${pid}) was still running 10 s after SIGTERM`);
    },
  };
  return app;
}
