// The activity view in the real binary against the fake firm server: recent events grouped by
// day, a client's waiting batch counting down and sent ahead of time, and a notice about one file
// sent from its row after the dialog has shown who receives it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { startRig } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

const CLIENT = "Acme SL";
const WORKSPACE = { id: "ws-acme", name: CLIENT, recipients: [{ name: "Joan Vidal", email: "joan@acme.test" }] };
const DAY_MS = 86_400_000;

function event(identifier, createdAt, overrides = {}) {
  return {
    identifier,
    action: "added",
    fileId: `f-${identifier}`,
    fileName: `${identifier}.pdf`,
    filePath: `/${CLIENT}/2026/${identifier}.pdf`,
    workspaceId: WORKSPACE.id,
    actorName: "Laura",
    createdAt: new Date(createdAt).toISOString(),
    notifications: [],
    ...overrides,
  };
}

/** The label of an older day as a Catalan reader expects it: "Dimecres, 10 de desembre". */
function olderDayLabel(ms) {
  const text = new Intl.DateTimeFormat("ca", { weekday: "long", day: "numeric", month: "long" }).format(new Date(ms));
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const xpathText = (text) => (text.includes("'") ? `"${text}"` : `'${text}'`);

/** Clicks the enabled button reading `label` inside the element matched by the XPath `scope`. */
async function clickIn(app, scope, label) {
  const id = await waitFor(`«${label}» in ${scope}`, async () => {
    const found = await app.command("POST", "/elements", {
      using: "xpath",
      value: `${scope}//button[normalize-space(.)=${xpathText(label)} and not(@disabled)]`,
    });
    return found.length ? Object.values(found[0])[0] : null;
  });
  await app.command("POST", `/element/${id}/click`, {});
}

/**
 * Puts the pointer over the element `selector`, as a hand does on its way to one of its buttons:
 * a row shows its hover actions then, which moves the buttons beside them. Returns once they are
 * drawn, so that a click aimed at a button lands where the button now is.
 */
async function hover(app, selector) {
  const move = (origin) =>
    app.command("POST", "/actions", {
      actions: [
        {
          type: "pointer",
          id: "mouse",
          parameters: { pointerType: "mouse" },
          actions: [{ type: "pointerMove", duration: 0, origin, x: 0, y: 0 }],
        },
      ],
    });
  const shown = () =>
    app.script("return document.querySelector(arguments[0])?.querySelector('[data-row-actions]') != null;", [selector]);
  for (let attempt = 1; ; attempt++) {
    const element = await app.command("POST", "/element", { using: "css selector", value: selector });
    await move(element);
    try {
      return await waitFor(`the hover actions of ${selector}`, shown, attempt < 3 ? 3000 : 10000);
    } catch (error) {
      // Now and then, on a busy machine, the row has shown no actions after the one synthetic
      // move: the pointer leaves and comes back, as a hand would. What the page has at the
      // row's centre goes with a last failure.
      if (attempt === 3) throw new Error(`${error.message}; at its centre: ${await pointed(app, selector)}`);
      await move("viewport");
    }
  }
}

/** What the page has at the centre of `selector`, and whether it counts the element as hovered. */
const pointed = (app, selector) =>
  app.script(
    "const element = document.querySelector(arguments[0]);" +
      "if (!element) return 'no element';" +
      "const box = element.getBoundingClientRect();" +
      "const at = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);" +
      "return JSON.stringify({ box: [box.x, box.y, box.width, box.height], hovered: element.matches(':hover')," +
      " at: at ? at.tagName + (at.id ? '#' + at.id : '') : null, inside: at ? element.contains(at) : false });",
    [selector],
  );

/** Day groups of the activity list as [label, [row ids]]. */
const dayGroups = (app) =>
  app.script(
    "return [...document.querySelectorAll('[data-view=recents] [data-part=day]')].map((day) =>" +
      " [day.getAttribute('aria-label'), [...day.querySelectorAll('[role=row][aria-selected]')].map((row) => row.id)]);",
  );

const batchLine = (app) =>
  app.script(
    "return document.querySelector('[role=rowgroup][aria-labelledby=\"waiting-ws-acme\"] [data-part=status-line]')?.textContent ?? null;",
  );

/** Seconds left in a countdown text "S’enviarà d’aquí a 9:58". */
function secondsLeft(line) {
  const match = /d’aquí a (\d+):(\d\d)$/.exec(line ?? "");
  assert.ok(match, `a countdown, got «${line}»`);
  return Number(match[1]) * 60 + Number(match[2]);
}

test("the activity lists the firm's events by day, a waiting batch counts down and leaves when sent now", async () => {
  const now = Date.now();
  const older = now - 5 * DAY_MS;
  // Half an hour to go, a third of the wait gone; the checks below measure against the clock
  // when they read the window, however long the way to the main screen took.
  const started = now - 15 * 60_000;
  const due = now + 30 * 60_000;
  const rig = await startRig({
    firmSeed: {
      settings: { clientMail: { enabled: true } },
      workspaces: [WORKSPACE],
      fileEvents: [
        event("avui", now - 1_000, { action: "modified" }),
        event("en-espera", now - 2_000),
        event("nou", now - 3_000),
        event("ahir", now - DAY_MS, { action: "modified", actorName: null }),
        event("antic", older, { action: "deleted" }),
      ],
      fileStatuses: {
        [`/${CLIENT}/2026/nou.pdf`]: {
          workspaceId: WORKSPACE.id,
          fileId: "f-nou",
          notification: { state: "not_notified", backlog: false },
          emails: [],
        },
      },
      waiting: [
        {
          workspaceId: WORKSPACE.id,
          files: [{ fileId: "f-en-espera", path: `/${CLIENT}/2026/en-espera.pdf`, addedBy: "Laura" }],
          startedAt: new Date(started).toISOString(),
          dueAt: new Date(due).toISOString(),
        },
      ],
    },
  });
  const { app, firm } = rig;
  try {
    await rig.driveToMain();
    await app.waitText(`Per enviar a ${CLIENT}`, 30000);

    // The batched file shows in its batch, not among the events.
    const groups = await waitFor("day groups", async () => {
      const found = await dayGroups(app);
      return found.length === 3 ? found : null;
    }, 30000);
    assert.deepEqual(groups, [
      ["Avui", ["row-avui", "row-nou"]],
      ["Ahir", ["row-ahir"]],
      [olderDayLabel(older), ["row-antic"]],
    ]);
    const ahir = await app.script("return document.getElementById('row-ahir').innerText;");
    assert.match(ahir, new RegExp(`${CLIENT} › 2026 · Sistema`));
    assert.equal(
      await app.script("return document.getElementById('waiting-f-en-espera')?.getAttribute('aria-label');"),
      "en-espera.pdf, S’enviarà aviat",
    );

    // The countdown runs on its own clock.
    const first = secondsLeft(await batchLine(app));
    const expectedLeft = (due - Date.now()) / 1000;
    assert.ok(Math.abs(first - expectedLeft) <= 3, `${first} s left on the window, ${expectedLeft} s by the clock`);
    await waitFor("the countdown to move", async () => secondsLeft(await batchLine(app)) <= first - 2, 10000, 200);
    const share = Number(
      await app.script("return document.querySelector('[role=rowgroup][aria-labelledby=\"waiting-ws-acme\"] [role=progressbar]').getAttribute('aria-valuenow');"),
    );
    const expectedShare = ((Date.now() - started) / (due - started)) * 100;
    assert.ok(Math.abs(share - expectedShare) <= 2, `${share} % of the wait gone on the window, ${expectedShare} % by the clock`);
    await app.screenshot("activity");
    await app.audit("activity");

    // The notice dialog asks the server who would receive the notice; cancelling sends nothing.
    await hover(app, "#row-nou");
    await clickIn(app, "//*[@id='row-nou']", "Avisa el client");
    await app.waitText("joan@acme.test");
    await new Promise((resolve) => setTimeout(resolve, 500));
    await app.screenshot("notice-dialog");
    await app.audit("notice-dialog");
    await clickIn(app, "//div[@role='dialog']", "Cancel·la");
    await waitFor("the dialog to close", async () => app.script("return document.querySelector('[role=dialog]') === null;"));
    assert.equal(firm.control.requestsTo("POST", "/files/notify").length, 0);

    // Send now: the shell confirms, the server gets the batch's workspace, the batch leaves and
    // its file joins today's events.
    await clickIn(app, "//*[@role='rowgroup' and @aria-labelledby='waiting-ws-acme']", "Envia ara");
    await app.waitText("Enviar l’avís ara?");
    await clickIn(app, "//div[@role='dialog']", "Envia ara");
    const sent = await waitFor("send-now at the server", () => firm.control.requestsTo("POST", "/files/notify/pending")[0], 15000);
    assert.deepEqual(sent.body, { workspaceId: WORKSPACE.id });
    await app.waitText("Avís enviat.", 15000);
    await waitFor("the batch to leave", async () => (await batchLine(app)) === null, 30000, 200);
    const after = await waitFor("the sent file among today's events", async () => {
      const found = await dayGroups(app);
      return found[0]?.[1]?.includes("row-en-espera") ? found : null;
    }, 30000, 200);
    assert.deepEqual(after[0], ["Avui", ["row-avui", "row-en-espera", "row-nou"]]);
    assert.deepEqual(firm.control.notices().map(({ workspaceId, fileIds }) => ({ workspaceId, fileIds })), [
      { workspaceId: WORKSPACE.id, fileIds: ["f-en-espera"] },
    ]);
  } finally {
    await rig.close();
  }
});

test("a notice about one file goes out from its row after the dialog shows who receives it", async () => {
  const now = Date.now();
  const path = `/${CLIENT}/2026/contracte.pdf`;
  const rig = await startRig({
    app: { dark: true },
    firmSeed: {
      settings: { clientMail: { enabled: true } },
      workspaces: [WORKSPACE, { id: "ws-altre", name: "Altre SL", recipients: [{ name: "Pere", email: "pere@altre.test" }] }],
      fileEvents: [event("contracte", now - 60 * 60_000, { fileId: "ev-contracte" })],
      // Another client's batch, so that the dark screen shows a waiting batch too.
      waiting: [
        {
          workspaceId: "ws-altre",
          files: [{ fileId: "f-carta", path: "/Altre SL/carta.pdf", addedBy: "Laura" }],
          startedAt: new Date(now - 5 * 60_000).toISOString(),
          dueAt: new Date(now + 25 * 60_000).toISOString(),
        },
      ],
      fileStatuses: {
        [path]: {
          workspaceId: WORKSPACE.id,
          fileId: "srv-contracte",
          notification: { state: "not_notified", backlog: false },
          emails: [],
          addedAt: new Date(now - 60 * 60_000).toISOString(),
          addedBy: "Laura",
        },
      },
    },
  });
  const { app, firm } = rig;
  try {
    await rig.driveToMain();
    await app.waitText("Activitat", 30000);
    await app.waitText("Per enviar a Altre SL", 30000);
    await waitFor("the row to offer a notice", async () =>
      (await app.script("return document.getElementById('row-contracte')?.getAttribute('aria-label') ?? null;")) ===
      "contracte.pdf, Sense avís",
    30000);
    await app.screenshot("activity");
    await app.audit("activity");
    await hover(app, "#row-contracte");
    await clickIn(app, "//*[@id='row-contracte']", "Avisa el client");

    await app.waitText("S’enviarà un correu sobre «contracte.pdf» a:");
    await app.waitText("joan@acme.test");
    const preview = firm.control.requestsTo("POST", "/files/notify/preview")[0];
    assert.deepEqual(preview.body, { workspaceId: WORKSPACE.id, fileIds: ["srv-contracte"] });
    // The window's picture follows the page by a frame or so.
    await new Promise((resolve) => setTimeout(resolve, 500));
    await app.screenshot("notice-dialog");
    await app.audit("notice-dialog");

    await clickIn(app, "//div[@role='dialog']", "Envia l’avís");
    await app.waitText("Avís enviat a 1 persona.", 15000);
    assert.deepEqual(firm.control.notices().map(({ workspaceId, fileIds }) => ({ workspaceId, fileIds })), [
      { workspaceId: WORKSPACE.id, fileIds: ["srv-contracte"] },
    ]);
    assert.equal(await app.script("return document.querySelector('[role=dialog]') === null;"), true);
    // The row reads the new notice state: the dialog's end reloads the list.
    await waitFor("the row to show the notice sent", async () => {
      const label = await app.script("return document.getElementById('row-contracte')?.getAttribute('aria-label') ?? '';");
      return label === "contracte.pdf, Enviat" || label === "contracte.pdf, Enviant-se";
    }, 15000, 200);
  } finally {
    await rig.close();
  }
});
