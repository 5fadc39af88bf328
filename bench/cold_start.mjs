// Cold start: from launching the real binary to its window shown after the page's `ui_ready`,
// median of several runs, twice: launched plainly, as a user's click does (the window is seen on
// the display: mapped and viewable), and under WebDriver (which adds the driver's session set-up);
// then the idle back end's resident memory, with the web content process reported separately.
// Beside it, when built (`bench/run` builds it), the same plain launch of a bare web view
// (`bench/webkit_floor`: one window shown once its static page has loaded), the least any
// WebKitGTK window takes to appear on this machine.
// Run under a display: `bench/run cold_start` does that.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { startApp, waitFor, sleep } from "../tests/e2e/webdriver.mjs";

const runs = Number(process.env.RUNS || 5);

function rssKiB(pid) {
  try {
    const m = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) : 0;
  } catch {
    return 0;
  }
}

function children(pid) {
  const out = [];
  for (const p of readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = readFileSync(`/proc/${p}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === pid) out.push({ pid: Number(p), comm: readFileSync(`/proc/${p}/comm`, "utf8").trim() });
    } catch {}
  }
  return out;
}

/** Whether a top-level window whose name starts with `title` is viewable on the display. */
function windowViewable(title) {
  const tree = spawnSync("xwininfo", ["-root", "-children"], { encoding: "utf8" }).stdout ?? "";
  for (const line of tree.split("\n")) {
    const m = /^\s+(0x[0-9a-f]+) "(.*)/.exec(line);
    if (!m || !m[2].startsWith(title)) continue;
    const info = spawnSync("xwininfo", ["-id", m[1]], { encoding: "utf8" }).stdout ?? "";
    if (info.includes("Map State: IsViewable")) return true;
  }
  return false;
}

/** One plain launch of `binary` on a fresh home, in a session bus of its own: ms until its window is seen. */
async function plainLaunch(binary = process.env.CAV_BINARY, title = "Cavendrel Sync") {
  const dir = mkdtempSync(join(tmpdir(), "cav-cold-"));
  const env = { ...process.env };
  for (const [key, sub] of [["HOME", "home"], ["XDG_DATA_HOME", "data"], ["XDG_STATE_HOME", "state"],
    ["XDG_CONFIG_HOME", "config"], ["XDG_CACHE_HOME", "cache"], ["XDG_RUNTIME_DIR", "runtime"]]) {
    mkdirSync(join(dir, sub), { mode: 0o700 });
    env[key] = join(dir, sub);
  }
  const t0 = performance.now();
  const child = spawn("dbus-run-session", ["--", binary], { env, stdio: "ignore", detached: true });
  try {
    await waitFor("the window on the display", () => windowViewable(title), 30000, 5);
    return performance.now() - t0;
  } finally {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {}
    await sleep(1500);
    try {
      process.kill(-child.pid, "SIGKILL");
    } catch {}
    rmSync(dir, { recursive: true, force: true });
  }
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const plain = [];
await plainLaunch();  // warms the machine's caches: the figure is for a warm start
for (let i = 0; i < runs; i++) plain.push(await plainLaunch());
console.log(`cold start to window shown, plain launch: median ${median(plain).toFixed(0)} ms over ${runs} runs [${plain.map((t) => t.toFixed(0)).join(", ")}]`);

const floorBinary = join(dirname(process.env.CAV_BINARY), "bench", "webkit_floor");
if (existsSync(floorBinary)) {
  const floor = [];
  for (let i = 0; i < runs; i++) floor.push(await plainLaunch(floorBinary, "webkit_floor"));
  console.log(`a bare web view to window shown, plain launch: median ${median(floor).toFixed(0)} ms over ${runs} runs [${floor.map((t) => t.toFixed(0)).join(", ")}]`);
} else {
  console.log("a bare web view: bench/webkit_floor is not built beside the app's binary (bench/run builds it)");
}

const times = [];
let memory = null;
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  const app = await startApp();
  try {
    await waitFor("window shown", async () => (await app.ipc("window_visible")).ok === true, 30000, 20);
    times.push(performance.now() - t0);
    if (i === runs - 1) {
      await sleep(5000);  // let start-up settle before measuring idle memory
      const pid = Number(readFileSync(`${app.dir}/pid`, "utf8"));
      const web = children(pid).filter((c) => c.comm.startsWith("WebKitWeb"));
      memory = {
        backEndKiB: rssKiB(pid),
        webContentKiB: web.filter((c) => c.comm === "WebKitWebProces").reduce((s, c) => s + rssKiB(c.pid), 0),
        networkKiB: web.filter((c) => c.comm === "WebKitNetworkPr").reduce((s, c) => s + rssKiB(c.pid), 0),
      };
    }
  } finally {
    await app.close();
  }
}
console.log(`cold start to window shown (includes WebDriver session set-up): median ${median(times).toFixed(0)} ms over ${runs} runs [${times.map((t) => t.toFixed(0)).join(", ")}]`);
console.log(`idle RSS: back end ${memory.backEndKiB} KiB, web content process ${memory.webContentKiB} KiB, network process ${memory.networkKiB} KiB`);
