// However the application ends, its engine ends with it: killed outright, or left without its
// display (a logout). The page asks for the engine first, as the start-up health check does.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { pidsWithArgument, startApp, waitFor } from "./webdriver.mjs";

const enginesOf = (home) => pidsWithArgument(`--home=${home}`);
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function withRunningEngine(options, body) {
  const app = await startApp([], { seedEngine: true, ...options });
  try {
    assert.deepEqual(await app.ipc("st_ensure_running"), { ok: null });
    await waitFor("the engine and its monitor", async () => enginesOf(app.engineHome).length === 2, 60_000);
    // Running means answering: in the engine's first moments its monitor has not yet taken over
    // SIGTERM, and a monitor ended then leaves the engine proper behind, whoever ends it.
    await waitFor("the engine answering", async () => {
      const port = readFileSync(join(app.engineHome, ".gui-port"), "utf8").trim();
      const key = readFileSync(join(app.engineHome, ".apikey"), "utf8").trim();
      const res = await fetch(`http://127.0.0.1:${port}/rest/system/ping`, { headers: { "X-API-Key": key } });
      return res.ok;
    }, 60_000);
    await body(app, Number(readFileSync(join(app.dir, "pid"), "utf8")));
  } finally {
    await app.close();
  }
}

test("an application killed outright leaves no engine behind", async () => {
  await withRunningEngine({}, async (app, pid) => {
    process.kill(pid, "SIGKILL");
    await waitFor("the engine gone with the application", async () => enginesOf(app.engineHome).length === 0, 10_000);
  });
});

test("an application whose display goes away quits through its exit path and stops its engine", async () => {
  // An X server of this test's own, which it can take away.
  let display;
  let xvfb;
  for (let n = 200 + (process.pid % 300); ; n++) {
    if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
    display = `:${n}`;
    xvfb = spawn("Xvfb", [display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], { stdio: "ignore" });
    await waitFor("Xvfb", async () => existsSync(`/tmp/.X11-unix/X${n}`), 15_000);
    break;
  }
  try {
    await withRunningEngine({ env: { DISPLAY: display } }, async (app, pid) => {
      xvfb.kill("SIGKILL");
      await waitFor("the application gone", async () => !alive(pid), 20_000);
      await waitFor("the engine gone", async () => enginesOf(app.engineHome).length === 0, 5_000);
      assert.match(app.log(), /window: the display went away; quitting/);
    });
  } finally {
    xvfb.kill("SIGKILL");
  }
});
