// However the application ends, its engine ends with it: killed outright, or left without its
// display (a logout). The page asks for the engine first, as the start-up health check does.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { pidsWithArgument, sleep, startApp, startDisplay, waitFor } from "./webdriver.mjs";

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
    await waitFor("the engine", async () => enginesOf(app.engineHome).length === 1, 60_000);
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

const parentOf = (pid) => Number(readFileSync(`/proc/${pid}/stat`, "utf8").replace(/^.*\) /s, "").split(" ")[1]);

test("an application killed outright leaves no engine behind", async () => {
  await withRunningEngine({}, async (app, pid) => {
    // The kernel's parent-death signal reaches only the application's own children: no process
    // of the engine may sit a generation further down.
    for (const engine of enginesOf(app.engineHome)) assert.equal(parentOf(engine), pid, `engine ${engine}`);
    process.kill(pid, "SIGKILL");
    await waitFor("the engine gone with the application", async () => enginesOf(app.engineHome).length === 0, 10_000);
  });
});

test("an application killed in its engine's first moments leaves no engine behind", async () => {
  // The engine's start-up is where a parent-death signal can be lost (a monitor process that has
  // not yet taken over SIGTERM, say): the kill lands as soon as the engine's process exists.
  for (let round = 0; round < 3; round++) {
    const app = await startApp([], { seedEngine: true });
    try {
      const pid = Number(readFileSync(join(app.dir, "pid"), "utf8"));
      const asked = app.ipc("st_ensure_running").catch(() => {});
      await waitFor("the engine started", async () => enginesOf(app.engineHome).length > 0, 60_000, 2);
      process.kill(pid, "SIGKILL");
      await asked;
      await waitFor("the engine gone with the application", async () => enginesOf(app.engineHome).length === 0, 10_000);
      // And it stays gone: nothing the engine started lives on.
      await sleep(3000);
      assert.deepEqual(enginesOf(app.engineHome), []);
    } finally {
      // An engine left behind by a failed round is ended here, by its pid.
      for (const left of enginesOf(app.engineHome)) {
        try {
          process.kill(left, "SIGKILL");
        } catch {}
      }
      await app.close();
    }
  }
});

test("an application whose display goes away quits through its exit path and stops its engine", async () => {
  // An X server of this test's own, which it can take away.
  const screen = await startDisplay();
  try {
    await withRunningEngine({ env: { DISPLAY: screen.display } }, async (app, pid) => {
      screen.close();
      await waitFor("the application gone", async () => !alive(pid), 20_000);
      await waitFor("the engine gone", async () => enginesOf(app.engineHome).length === 0, 5_000);
      assert.match(app.log(), /window: the display went away; quitting/);
    });
  } finally {
    screen.close();
  }
});
