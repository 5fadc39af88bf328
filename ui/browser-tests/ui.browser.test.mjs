// Browser tests of the built interface: Debian's Chromium, driven by
// playwright-core, loads the page from a local static server that answers
// like the host, with a fake IPC message handler injected before the page's
// own script runs.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, mkdtemp, readFile, readdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { build } from "vite";
import { serve } from "./server.mjs";

const uiDir = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const artifacts = join(uiDir, "test-artifacts");
const CHROMIUM = process.env.CHROMIUM ?? "/usr/bin/chromium";
const META_POLICY = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'";

// The fake host: records every call, answers from a table, and lets the test
// send events the way the host does.
function fakeIpc(replies) {
  window.__ipcCalls = [];
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage(text) {
          const message = JSON.parse(text);
          window.__ipcCalls.push(message);
          const reply = Object.prototype.hasOwnProperty.call(replies, message.cmd) ? replies[message.cmd] : { ok: null };
          return Promise.resolve(JSON.stringify(reply));
        },
      },
    },
  };
}

const STARTING = {
  state: "starting", toDownload: 0, toUpload: 0, problems: 0,
  currentFile: null, folderPath: null, folderId: null, checkedAt: 0,
};

let distDir;
let galleryDir;
let app;
let gallery;
let userDataDir;
let context;

before(async () => {
  await mkdir(artifacts, { recursive: true });
  distDir = process.env.UI_DIST ? resolve(process.env.UI_DIST) : join(uiDir, "dist");
  if (!existsSync(join(distDir, "index.html"))) {
    await build({ root: uiDir, logLevel: "warn", build: { outDir: distDir, emptyOutDir: true } });
  }
  galleryDir = await mkdtemp(join(tmpdir(), "cavendrel-kit-"));
  await build({
    root: uiDir,
    logLevel: "warn",
    build: {
      outDir: galleryDir,
      emptyOutDir: true,
      rolldownOptions: { input: join(uiDir, "browser-tests/gallery/index.html") },
    },
  });
  app = await serve(distDir);
  gallery = await serve(galleryDir, "browser-tests/gallery/index.html");
  userDataDir = await mkdtemp(join(tmpdir(), "cavendrel-chromium-"));
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1080, height: 700 },
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-quic",
    ],
  });
});

after(async () => {
  await context?.close();
  await app?.close();
  await gallery?.close();
  if (userDataDir) await rm(userDataDir, { recursive: true, force: true });
  if (galleryDir) await rm(galleryDir, { recursive: true, force: true });
});

/** Opens a page with the fake host; collects errors and every request made. */
async function open(origin, path, replies = { sync_overview: { ok: STARTING } }) {
  const page = await context.newPage();
  const problems = [];
  const requests = [];
  page.on("console", (message) => {
    if (message.type() === "error") problems.push(message.text());
  });
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("request", (request) => requests.push(request.url()));
  await page.addInitScript(fakeIpc, replies);
  await page.goto(`${origin}${path}`);
  return { page, problems, requests };
}

describe("the built interface", () => {
  it("is one start page, one script bundle and one style sheet, with the page's own policy", async () => {
    const assets = await readdir(join(distDir, "assets"));
    assert.equal(assets.length, 2);
    const script = assets.find((name) => name.endsWith(".js"));
    const style = assets.find((name) => name.endsWith(".css"));
    assert.match(script ?? "", /^index-[\w-]+\.js$/);
    assert.match(style ?? "", /^index-[\w-]+\.css$/);
    assert.deepEqual((await readdir(distDir)).sort(), ["assets", "index.html"]);

    const html = await readFile(join(distDir, "index.html"), "utf8");
    assert.match(html, /<html lang="ca">/);
    assert.ok(html.includes(`<meta http-equiv="Content-Security-Policy" content="${META_POLICY}"`));
    assert.ok(html.includes(`src="/assets/${script}"`));
    assert.ok(html.includes(`href="/assets/${style}"`));
    assert.equal((html.match(/<script/g) ?? []).length, 1);
    assert.doesNotMatch(html, /<script[^>]*>[^<]+<\/script>/);
    assert.match(html, /<body>\s*<div id="root"><\/div>\s*<\/body>/);
  });

  it("loads under the host's policies, says once that it is ready and asks for the firm", async () => {
    const { page, problems, requests } = await open(app.origin, "/");
    await page.waitForFunction(() => window.__ipcCalls.some((call) => call.cmd === "ui_ready"));
    const calls = await page.evaluate(() => window.__ipcCalls);
    assert.deepEqual(calls.find((call) => call.cmd === "ui_ready"), { cmd: "ui_ready", args: {} });
    assert.equal(calls.filter((call) => call.cmd === "ui_ready").length, 1);

    // Nothing stored: the window opens on the firm's address.
    await page.getByRole("heading", { name: "Connecta amb la teva gestoria" }).waitFor();

    const attributes = await page.evaluate(() => ({ ...document.documentElement.dataset }));
    assert.deepEqual(attributes, { os: "linux", effects: "off" });
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);
    assert.deepEqual(requests.filter((url) => !url.startsWith(app.origin)), []);
    await page.close();
  });

  it("asks the host to drag the window from the top strip", async () => {
    const { page } = await open(app.origin, "/");
    const strip = page.locator("[data-drag-region]").first();
    await strip.waitFor();
    await strip.click({ position: { x: 300, y: 20 } });
    await strip.dblclick({ position: { x: 300, y: 20 } });
    const commands = await page.evaluate(() => window.__ipcCalls.map((call) => call.cmd).filter((cmd) => cmd.startsWith("plugin:window")));
    assert.ok(commands.includes("plugin:window|start_dragging"));
    assert.ok(commands.includes("plugin:window|toggle_maximize"));
    await page.close();
  });

  for (const scheme of ["light", "dark"]) {
    it(`draws the first screen in the ${scheme} appearance`, async () => {
      const { page } = await open(app.origin, "/");
      await page.emulateMedia({ colorScheme: scheme });
      await page.getByText("El botó no obre l’aplicació?").waitFor();
      await page.screenshot({ path: join(artifacts, `start-${scheme}.png`) });
      await page.close();
    });
  }
});

describe("the interface kit", () => {
  it("switches every colour at once with the system appearance", async () => {
    const { page, problems } = await open(gallery.origin, "/browser-tests/gallery/index.html");
    await page.getByRole("switch").first().waitFor();
    const look = () =>
      page.evaluate(() => {
        const read = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
        return {
          surface: read(".bg-surface", "backgroundColor"),
          ink: read("body", "color"),
          accent: read('[role="switch"][aria-checked="true"]', "backgroundColor"),
        };
      });
    await page.emulateMedia({ colorScheme: "light" });
    const light = await look();
    await page.screenshot({ path: join(artifacts, "kit-light.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    const dark = await look();
    await page.screenshot({ path: join(artifacts, "kit-dark.png") });
    for (const key of Object.keys(light)) assert.notEqual(light[key], dark[key], key);
    assert.deepEqual(problems, []);
    await page.close();
  });

  for (const scheme of ["light", "dark"]) {
    it(`opens a confirmation dialog in the ${scheme} appearance and gives the focus back`, async () => {
      const { page } = await open(gallery.origin, "/browser-tests/gallery/index.html");
      await page.emulateMedia({ colorScheme: scheme });
      const opener = page.getByRole("button", { name: "Elimina" });
      await opener.click();
      const dialog = page.getByRole("dialog", { name: "Vols eliminar 3 fitxers?" });
      await dialog.waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel·la");
      await page.screenshot({ path: join(artifacts, `dialog-${scheme}.png`) });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await opener.evaluate((element) => element === document.activeElement), true);
      await page.close();
    });
  }

  it("runs animations only for an instant when reduced motion is asked for", async () => {
    const { page } = await open(gallery.origin, "/browser-tests/gallery/index.html");
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.locator('[data-kit="spinner"]').first().waitFor();
    const spinner = await page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('[data-kit="spinner"]'));
      return [style.animationIterationCount, parseFloat(style.animationDuration)];
    });
    assert.equal(spinner[0], "1");
    assert.ok(spinner[1] < 0.001);
    await page.close();
  });
});
