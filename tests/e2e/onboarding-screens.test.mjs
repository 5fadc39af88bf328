// Every onboarding screen drawn in the real WebKit window, in the light and the dark appearance,
// kept as screenshots under the build's e2e-artifacts folder.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { connectLink as link, RIG_CODE, RIG_USER, artifactsDir, startFirm, startRig } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

const dialogText = (app) => app.script("return document.querySelector('[role=dialog]')?.innerText ?? null;");

for (const dark of [false, true]) {
  const appearance = dark ? "dark" : "light";
  test(`the onboarding screens in the ${appearance} appearance`, async () => {
    const rig = await startRig({ app: { dark } });
    const { app, firm } = rig;
    const other = await startFirm({ firm: { name: "Altra Gestoria" }, connectCodes: [{ code: "altre", email: RIG_USER.email }] });
    try {
      await app.waitScreen("login");
      assert.equal(await app.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), dark);

      // A link from a server this computer does not know yet asks first.
      app.secondLaunch([link(firm.url, "not-this-one")]);
      await waitFor("confirmation", async () => (await dialogText(app))?.includes("Vols connectar amb"));
      await app.screenshot("connect-confirm");
      await app.audit("connect-confirm");
      await app.clickButton("Cancel·la");

      // Slow enough to see the wizard's running step.
      firm.control.inject({ path: "/devices/server-identity", delayMs: 2500, times: 1 });
      await rig.driveToMain({ wrongPasswordFirst: true, shots: true });
      await app.screenshot("main");
      await app.audit("main");

      app.secondLaunch([link(other.url, "altre")]);
      await waitFor("refusal", async () => (await dialogText(app))?.includes("Aquest ordinador ja està connectat"));
      await app.screenshot("connect-error");
      await app.audit("connect-error");
      await app.clickButton("Tanca");

      firm.control.setMinAppVersion("99.0");
      app.secondLaunch([link(firm.url, RIG_CODE)]);
      await app.waitScreen("update");
      await app.waitText("99.0");
      await app.screenshot("update");
      await app.audit("update");

      for (const name of ["address", "address-form", "login-error", "login", "setup-welcome", "setup-pick", "setup-running", "setup-done"]) {
        assert.ok(existsSync(join(artifactsDir(), `${name}-${appearance}.png`)), `${name}-${appearance}.png`);
      }
    } finally {
      await other.close();
      await rig.close();
    }
  });
}
