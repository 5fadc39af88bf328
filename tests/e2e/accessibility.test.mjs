// What a screen reader reads of the real window: the app runs as a desktop session runs it, with
// the accessibility bridge on and an accessibility bus in its session, and the window's tree is
// read over AT-SPI, as Orca reads it: the sidebar's client items, the status card's texts and a
// file row with its status, each with its role and name.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { artifactsDir, startRig } from "./firm-rig.mjs";
import { waitFor } from "./webdriver.mjs";

const SERVER_FILES = { "Client A/factura.pdf": "pdf", "Bernat SL/nota.txt": "nota" };
const reader = join(process.env.CAV_SOURCE_DIR ?? join(import.meta.dirname, "..", ".."), "tests", "tools", "a11y_tree.py");

/** The session's applications as AT-SPI shows them (see tests/tools/a11y_tree.py). */
function accessibilityTree(app) {
  const bus = readFileSync(join(app.dir, "bus"), "utf8").trim();
  const r = spawnSync("/usr/bin/python3", [reader, bus], { encoding: "utf8", timeout: 120000, maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`a11y_tree: ${r.error?.message ?? r.stderr}`);
  return JSON.parse(r.stdout);
}

function* walk(node) {
  yield node;
  for (const child of node.children) yield* walk(child);
}

/** Everything a screen reader says of a node: its name, or the texts inside it. */
function spoken(node) {
  if (node.name) return node.name;
  return [...walk(node)].map((n) => n.text ?? n.name).filter(Boolean).join(" ");
}

test("a screen reader reads the sidebar, the status card and the file rows with their roles and names", async () => {
  const rig = await startRig({ serverFiles: SERVER_FILES, app: { a11y: true } });
  const { app } = rig;
  try {
    await rig.driveToMain();
    await rig.waitUpToDate();
    await app.waitText("Tot al dia", 30000);
    await app.clickButton("Client A");
    await app.waitText("factura.pdf", 30000);

    let tree = null;
    let nodes = [];
    const want = {
      clients: (n) => n.role === "push button" && (n.name === "Client A" || n.name === "Bernat SL"),
      status: (n) => n.role === "status bar" || n.role === "status",
      // A file row of the folder's grid, named by the file and its status.
      row: (n) => n.role === "table row" && n.name.startsWith("factura.pdf, "),
    };
    // The web content joins the tree a moment after the page has drawn.
    await waitFor(
      "the page in the accessibility tree",
      async () => {
        tree = accessibilityTree(app);
        nodes = tree.flatMap((a) => [...walk(a)]);
        return Object.values(want).every((match) => nodes.some(match));
      },
      60000,
      1000,
    ).catch((error) => {
      writeFileSync(join(artifactsDir(), "accessibility-tree.json"), JSON.stringify(tree, null, 1));
      throw error;
    });
    writeFileSync(join(artifactsDir(), "accessibility-tree.json"), JSON.stringify(tree, null, 1));

    const window = nodes.find((n) => n.role === "frame" && n.name.startsWith("Cavendrel Sync"));
    assert.ok(window, "the window is a frame named after the app");
    const navigation = nodes.find((n) => n.role === "landmark" && n.name === "Cavendrel Sync");
    assert.ok(navigation, "the sidebar is a navigation landmark named Cavendrel Sync");
    const clientItems = [...walk(navigation)].filter(want.clients).map((n) => n.name);
    assert.deepEqual(clientItems, ["Bernat SL", "Client A"]);

    const card = nodes.find(want.status);
    const cardText = spoken(card);
    assert.match(cardText, /Tot al dia/);
    assert.match(cardText, /Comprovat (ara mateix|fa \d+ min)/);

    const row = nodes.find(want.row);
    assert.match(row.name, /^factura\.pdf, \S/);
  } finally {
    await rig.close();
  }
});
