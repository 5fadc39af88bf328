// The real binary starts its Syncthing sidecar when the page asks for it, follows it, and never
// leaves it behind when the session ends.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { pidsWithArgument, startApp, waitFor } from "./webdriver.mjs";

const enginesOf = (home) => pidsWithArgument(`--home=${home}`);

test("the page starts the sidecar next to the binary, the overview follows it, and it stops with the app", async () => {
  const app = await startApp([], { seedEngine: true });
  let home;
  try {
    home = app.engineHome;
    // Without a finished setup the interface stays on its first screen and starts no engine; the
    // health check's call is made here instead.
    assert.deepEqual(await app.ipc("st_ensure_running"), { ok: null });
    await waitFor("engine credentials", () => existsSync(join(home, ".apikey")) && existsSync(join(home, ".gui-port")), 30000);
    assert.match(readFileSync(join(home, ".apikey"), "utf8").trim(), /^[0-9a-f]{40}$/);
    // With no folder configured the monitor settles on "notSetUp" once the engine answers.
    await waitFor("overview from the engine", async () => (await app.ipc("sync_overview")).ok?.state === "notSetUp", 30000);
    assert.ok(enginesOf(home).length > 0, "a syncthing process runs on the app's engine home");
    const id = await app.ipc("st_my_id");
    assert.match(id.ok, /^[A-Z0-9]{7}(-[A-Z0-9]{7}){7}$/);
  } finally {
    await app.close();
  }
  await waitFor("sidecar gone", () => enginesOf(home).length === 0, 20000);
});
