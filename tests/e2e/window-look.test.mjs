// The Linux window as the display shows it, header bar included: the toolkit's header bar sits
// above the page, so the sidebar keeps only a thin drag strip, and the header bar takes the page
// header's colours, light and dark, so that both read as one window. The whole display is kept
// as an artefact (window-display-light.png, window-display-dark.png).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { artifactsDir, startRig } from "./firm-rig.mjs";

/**
 * Saves the whole `display` to `file` and reads the colours it shows at `points` ([x, y] inside
 * the window whose title begins with `title`). Answers the window's place and the colours.
 */
function displayShot(display, file, title, points = []) {
  const r = spawnSync(process.env.CAV_DISPLAY_SHOT, [file, title, ...points.map(([x, y]) => `${Math.round(x)},${Math.round(y)}`)], {
    encoding: "utf8",
    env: { ...process.env, DISPLAY: display },
  });
  if (r.error) throw r.error;
  assert.equal(r.status, 0, `display_shot: ${r.stderr}`);
  const [head, ...rows] = r.stdout.trim().split("\n");
  const [x, y, width, height] = head.split(" ").slice(1).map(Number);
  const colours = rows.map((row) => {
    const hex = row.split(" ")[1];
    return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  });
  return { window: { x, y, width, height }, colours };
}

const hex = (c) => `#${c.map((v) => v.toString(16).padStart(2, "0")).join("")}`;
const distance = (a, b) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));

for (const dark of [false, true]) {
  test(`the header bar and the page header read as one window (${dark ? "dark" : "light"})`, async () => {
    // The whole display is read: on one of its own, no other test's window covers this one.
    const rig = await startRig({ serverFiles: { "Client A/factura.pdf": "pdf" }, app: { dark, ownDisplay: true } });
    const { app } = rig;
    try {
      await rig.driveToMain();
      await app.clickButton("Client A");
      await app.waitText("factura.pdf", 30000);

      // The window buttons live in the header bar: the sidebar's drag strip is the thin one.
      const page = await app.script(`
        const header = document.querySelector("main header, header").getBoundingClientRect();
        return {
          title: document.title,
          strip: document.querySelector(".sidebar-drag").getBoundingClientRect().height,
          innerWidth, innerHeight,
          header: { left: header.left, top: header.top, width: header.width, height: header.height },
        };`);
      assert.equal(page.strip, 12);

      const file = join(artifactsDir(), `window-display-${dark ? "dark" : "light"}.png`);
      const { window } = displayShot(app.display, file, "Cavendrel Sync");
      // Whatever border the toolkit draws around the window is as wide on every side.
      const border = (window.width - page.innerWidth) / 2;
      const viewport = { left: border, top: window.height - border - page.innerHeight };
      assert.ok(viewport.top >= 24, `a header bar above the page (the page starts ${viewport.top} px down)`);
      const pageHeader = [viewport.left + page.header.left + 6, viewport.top + page.header.top + 6];
      const headerBar = [
        [border + 24, viewport.top / 2],
        [pageHeader[0], viewport.top / 2],
      ];
      const { colours } = displayShot(app.display, file, "Cavendrel Sync", [pageHeader, ...headerBar]);
      const [headerColour, ...barColours] = colours;
      for (const bar of barColours)
        assert.ok(distance(bar, headerColour) <= 3, `header bar ${hex(bar)}, page header ${hex(headerColour)}`);
      // And the page header is the page's own light or dark surface, not a stray colour.
      assert.ok(dark ? Math.max(...headerColour) < 64 : Math.min(...headerColour) > 240, `page header ${hex(headerColour)}`);
    } finally {
      await rig.close();
    }
  });
}
