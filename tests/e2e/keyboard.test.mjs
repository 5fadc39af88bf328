// The main road with the keyboard alone, in the real window: real key events through WebDriver's
// actions, from the address form through login and the setup wizard to the main screen, a client
// folder, a move of two files, the notice dialog, and renaming this computer in the settings. At
// every stop the test reads which control has the focus (its role and name) and that a focus ring
// is drawn on it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { RIG_USER, startRig } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

const CLIENT = "Client A";
const WORKSPACE = { id: "ws-a", name: CLIENT, recipients: [{ name: "Marta Roig", email: "marta@clienta.test" }] };
const SERVER_FILES = {
  [`${CLIENT}/2024/resum.txt`]: "resum\n",
  [`${CLIENT}/factura.pdf`]: "factura\n",
  [`${CLIENT}/nota.pdf`]: "nota\n",
  [`${CLIENT}/rebut.pdf`]: "rebut\n",
};
const FILE_STATUSES = {
  [`/${CLIENT}/rebut.pdf`]: {
    workspaceId: WORKSPACE.id,
    fileId: "file-rebut",
    notification: { state: "not_notified", backlog: false },
    emails: [],
    addedAt: "2026-12-01T09:00:00Z",
    addedBy: "Laura",
  },
};

// WebDriver's key values.
const KEY = {
  Tab: "\uE004",
  Enter: "\uE007",
  Escape: "\uE00C",
  Shift: "\uE008",
  Control: "\uE009",
  Space: "\uE00D",
  ArrowDown: "\uE015",
  ArrowUp: "\uE013",
};

/** Presses the keys one after the other, each held with the modifiers given (Shift, Control). */
async function press(app, keys, modifiers = []) {
  const actions = [];
  for (const modifier of modifiers) actions.push({ type: "keyDown", value: modifier });
  for (const key of keys) actions.push({ type: "keyDown", value: key }, { type: "keyUp", value: key });
  for (const modifier of [...modifiers].reverse()) actions.push({ type: "keyUp", value: modifier });
  await app.command("POST", "/actions", { actions: [{ type: "key", id: "keyboard", actions }] });
  await app.command("DELETE", "/actions");
}

/** Types `text` into whatever has the focus, key by key. */
const typeKeys = (app, text) => press(app, [...text]);

// What has the focus: its role, its accessible name as the page gives it, and whether a focus
// ring shows on it (on the current row of a list that points at one).
const FOCUSED = `
  const el = document.activeElement;
  if (!el || el === document.body) return { role: "none", name: "", ring: false };
  const implicit = { BUTTON: "button", A: "link", TEXTAREA: "textbox", INPUT: el.type === "checkbox" ? "checkbox" : "textbox" };
  const role = el.getAttribute("role") || implicit[el.tagName] || el.tagName.toLowerCase();
  const byIds = (ids) => ids.split(/\\s+/).map((id) => document.getElementById(id)?.textContent ?? "").join(" ");
  const name = (el.getAttribute("aria-label") ||
    (el.getAttribute("aria-labelledby") && byIds(el.getAttribute("aria-labelledby"))) ||
    (el.labels && el.labels[0]?.textContent) || el.textContent || "").replace(/\\s+/g, " ").trim();
  const pointed = el.getAttribute("aria-activedescendant");
  const ringOn = (pointed && document.getElementById(pointed)) || el;
  const style = getComputedStyle(ringOn);
  const outline = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) > 0;
  const shadow = style.boxShadow !== "" && style.boxShadow !== "none";
  const inDialog = !!el.closest("[role=dialog]");
  const look = "outline " + style.outlineStyle + " " + style.outlineWidth + ", box-shadow " + style.boxShadow +
    ", focus-visible " + el.matches(":focus-visible") + ", document focused " + document.hasFocus();
  return { role, name, ring: outline || shadow, inDialog, current: pointed ?? null, look };`;

const focused = (app) => app.script(FOCUSED);

/** Asserts the focus is on the control of `role` whose name matches `name`, with a ring drawn. */
async function assertFocus(app, role, name, what) {
  let last = null;
  const on = (found) => found.role === role && (name instanceof RegExp ? name.test(found.name) : found.name === name);
  try {
    // The ring follows the focus by a style change: it is read until both are there.
    return await waitFor(`the focus on ${role} «${name}» (${what})`, async () => {
      last = await focused(app);
      return on(last) && last.ring ? last : null;
    }, 10000);
  } catch (error) {
    if (last && on(last)) assert.fail(`no focus ring on ${role} «${last.name}» (${what}): ${last.look}`);
    throw error;
  }
}

/**
 * Presses Tab (Shift+Tab with `back`) until the focus is on the control of `role` named `name`,
 * as someone does who looks for it; fails when it is not reached within `most` presses.
 */
async function tabTo(app, role, name, { back = false, most = 40 } = {}) {
  const matches = (found) => found.role === role && (name instanceof RegExp ? name.test(found.name) : found.name === name);
  const seen = [];
  for (let i = 0; i < most; i++) {
    const found = await focused(app);
    if (matches(found)) return assertFocus(app, role, name, `reached by ${back ? "Shift+Tab" : "Tab"}`);
    seen.push(`${found.role} «${found.name.slice(0, 40)}»`);
    await press(app, [KEY.Tab], back ? [KEY.Shift] : []);
  }
  throw new Error(`${role} «${name}» not reached by ${back ? "Shift+Tab" : "Tab"}; the focus went over: ${seen.join(", ")}`);
}

test("the main road with the keyboard alone: onboarding, a folder, a move, the notice dialog and the settings", async () => {
  const rig = await startRig({
    serverFiles: SERVER_FILES,
    firmSeed: { settings: { clientMail: { enabled: true } }, workspaces: [WORKSPACE], fileStatuses: FILE_STATUSES },
    // Focus rings are drawn only in the window that has the keyboard: on a display of its own no
    // other test's window takes it away.
    app: { ownDisplay: true },
  });
  const { app, firm } = rig;
  try {
    // The address form: its link, the field (typed into), Continue with Enter.
    await app.waitScreen("login");
    await app.waitText("Connecta amb la teva gestoria");
    await tabTo(app, "button", "El botó no obre l’aplicació?");
    await press(app, [KEY.Enter]);
    await assertFocus(app, "textbox", /adreça/i, "the address field takes the focus");
    await typeKeys(app, firm.url);
    await tabTo(app, "button", "Continua");
    await press(app, [KEY.Enter]);

    // Login: e-mail, password, then the submit button with Space.
    await app.waitText("Entra amb el teu compte de");
    await assertFocus(app, "textbox", /correu/i, "the e-mail field takes the focus");
    await typeKeys(app, RIG_USER.email);
    await tabTo(app, "textbox", /contrasenya/i);
    await typeKeys(app, RIG_USER.password);
    await tabTo(app, "button", "Inicia la sessió");
    await press(app, [KEY.Space]);

    // The wizard: start, keep the proposed folder and name, next, open the app.
    await app.waitScreen("setup");
    await app.waitText("Et donem la benvinguda");
    await tabTo(app, "button", "Comença");
    await press(app, [KEY.Enter]);
    await app.waitText("Tria una carpeta");
    await waitFor("the proposed folder", async () =>
      (await app.script("return document.querySelector('[data-setup=folder]')?.innerText ?? '';")).trim().endsWith("EMPRESES"));
    await tabTo(app, "button", "Següent");
    await press(app, [KEY.Enter]);
    await app.waitText("Ja està tot a punt!", 60000);
    await tabTo(app, "button", "Obre Cavendrel Sync");
    await press(app, [KEY.Enter]);
    await app.waitScreen("main");
    await rig.waitUpToDate();
    const engine = await app.appEngine();
    const localRoot = (await engine.rest("GET", `/rest/config/folders/${encodeURIComponent(rig.server.folder.id)}`)).path;
    await waitFor("the client's files here", () => existsSync(join(localRoot, CLIENT, "rebut.pdf")), 120000, 500);

    // The client folder from the sidebar, then its list of files.
    await waitFor("the client in the sidebar", () =>
      app.script("return [...document.querySelectorAll('[data-testid=client-list] button')].some((b) => b.textContent.includes(arguments[0]));", [CLIENT]));
    await tabTo(app, "button", CLIENT);
    await press(app, [KEY.Enter]);
    await waitFor("the folder view", async () => (await app.script("return document.querySelector('[data-folder-view]')?.dataset.folderView;")) === `/${CLIENT}`);
    await waitFor("the rows", () => app.script("return document.querySelectorAll('[data-folder-view] [role=row][aria-selected]').length === 4;"), 30000);
    await tabTo(app, "grid", CLIENT);

    // Arrow down onto the first file (the folder comes first), Shift+arrow down adds the next.
    await press(app, [KEY.ArrowDown, KEY.ArrowDown]);
    const onFile = await assertFocus(app, "grid", CLIENT, "the list points at a row");
    assert.equal(onFile.current, `entry-${encodeURIComponent(`/${CLIENT}/factura.pdf`)}`);
    await press(app, [KEY.ArrowDown], [KEY.Shift]);
    await app.waitText("2 fitxers seleccionats");
    const selected = () => app.script("return [...document.querySelectorAll('[aria-selected=true]')].map((row) => row.dataset.selectKey);");
    assert.deepEqual(await selected(), [`/${CLIENT}/factura.pdf`, `/${CLIENT}/nota.pdf`]);
    await assertFocus(app, "grid", CLIENT, "the list keeps the focus while selecting");

    // The selection's toolbar: move, into the subfolder, here.
    await tabTo(app, "button", "Mou a…");
    await press(app, [KEY.Enter]);
    await app.waitText("On els vols moure?");
    const opened = await focused(app);
    assert.ok(opened.inDialog, `the focus moved into the move dialog, got ${opened.role} «${opened.name}»`);
    await tabTo(app, "option", /2024/);
    await press(app, [KEY.Enter]);
    await waitFor("the subfolder chosen", async () =>
      (await app.script("return document.querySelector('[data-move-path]')?.innerText ?? '';")).includes("2024"));
    await tabTo(app, "button", "Mou aquí");
    await press(app, [KEY.Enter]);
    await waitFor("both files moved", () =>
      existsSync(join(localRoot, CLIENT, "2024", "factura.pdf")) && existsSync(join(localRoot, CLIENT, "2024", "nota.pdf")), 30000);
    await waitFor("the dialog closed", () => app.script("return document.querySelector('[role=dialog]') === null;"));
    assert.deepEqual(
      firm.control.moves().map(({ from, to }) => [from, to]).sort(),
      [[`/${CLIENT}/factura.pdf`, `/${CLIENT}/2024/factura.pdf`], [`/${CLIENT}/nota.pdf`, `/${CLIENT}/2024/nota.pdf`]],
    );

    // The notice dialog from the row's own button; Tab and Shift+Tab stay inside; Escape cancels
    // and gives the focus back to the button.
    await waitFor("the row's notice button", () =>
      app.script("return [...document.querySelectorAll('[data-folder-view] button')].some((b) => b.textContent === 'Avisa el client');"), 30000);
    await tabTo(app, "button", "Avisa el client", { back: true });
    await press(app, [KEY.Enter]);
    await app.waitText("marta@clienta.test");
    await assertFocus(app, "button", "Cancel·la", "the notice dialog focuses cancel");
    for (const back of [false, false, false, true, true, true, true]) {
      await press(app, [KEY.Tab], back ? [KEY.Shift] : []);
      const now = await focused(app);
      assert.ok(now.inDialog, `${back ? "Shift+Tab" : "Tab"} left the notice dialog for ${now.role} «${now.name}»`);
      assert.ok(now.ring, `a focus ring on ${now.role} «${now.name}» in the notice dialog`);
    }
    await press(app, [KEY.Escape]);
    await waitFor("the notice dialog closed", () => app.script("return document.querySelector('[role=dialog]') === null;"));
    await assertFocus(app, "button", "Avisa el client", "the focus back on the notice button");
    assert.equal(firm.control.requestsTo("POST", "/files/notify").length, 0);

    // The settings: rename this computer.
    await tabTo(app, "button", "Configuració", { back: true, most: 60 });
    await press(app, [KEY.Enter]);
    await app.waitText("Carpeta d’empreses");
    await tabTo(app, "button", "Canvia");
    await press(app, [KEY.Space]);
    await assertFocus(app, "textbox", "Nom d’aquest ordinador", "the name field takes the focus");
    await press(app, ["a"], [KEY.Control]);
    await typeKeys(app, "Despatx Laura");
    await press(app, [KEY.Enter]);
    const patch = await waitFor("the rename at the server", () => firm.control.requestsTo("PATCH", "/devices/*")[0], 15000);
    assert.deepEqual(patch.body, { name: "Despatx Laura" });
    await app.waitText("Despatx Laura");
  } finally {
    await rig.close();
  }
});
