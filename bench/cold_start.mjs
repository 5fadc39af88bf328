// Cold start: from launching the real binary to its window shown after the page's `ui_ready`,
// median of several runs; then the idle back end's resident memory, with the web content
// process reported separately. Run under a display: `bench/run cold_start` does that.
import { readFileSync, readdirSync } from "node:fs";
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
times.sort((a, b) => a - b);
const median = times[Math.floor(times.length / 2)];
console.log(`cold start to window shown (includes WebDriver session set-up): median ${median.toFixed(0)} ms over ${runs} runs [${times.map((t) => t.toFixed(0)).join(", ")}]`);
console.log(`idle RSS: back end ${memory.backEndKiB} KiB, web content process ${memory.webContentKiB} KiB, network process ${memory.networkKiB} KiB`);
