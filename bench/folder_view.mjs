// Folder view on 10,000 entries in the real window: the time from the back end's answer to the
// listing until the rows are painted (median of several openings, with the longest frame gap on
// the way, the nearest thing WebKit has to a long-task count), then the frame times while the list
// scrolls. The app runs through onboarding against the fake firm server and a real engine pair;
// the entries are real files in one client folder. Run under a display: `bench/run folder_view`.
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startRig } from "../tests/e2e/firm-rig.mjs";
import { waitFor } from "../tests/e2e/webdriver.mjs";

const ENTRIES = Number(process.env.ENTRIES || 10_000);
const RUNS = Number(process.env.RUNS || 5);
const CLIENT = "Gran";
const OTHER = "Petit";

// Times the answers to "list_folder" as the page receives them: the handler's prototype is
// wrapped, so the page's own transport is measured, not a copy of it.
const HOOK = `
  if (!window.__benchHooked) {
    window.__benchHooked = true;
    window.__listAnswers = [];
    const proto = Object.getPrototypeOf(window.webkit.messageHandlers.ipc);
    const post = proto.postMessage;
    proto.postMessage = function (message) {
      const reply = post.call(this, message);
      try {
        const { cmd, args } = JSON.parse(message);
        if (cmd === "list_folder") reply.then(() => window.__listAnswers.push({ path: args.path, at: performance.now() }));
      } catch {}
      return reply;
    };
  }
  return true;`;

// Opens the client folder from the sidebar and waits until its rows are on screen; gives the time
// from the listing's answer to the first painted frame with the rows, and the longest frame gap.
const OPEN = `
  const done = arguments[arguments.length - 1];
  const [name, count] = [arguments[0], arguments[1]];
  window.__listAnswers = [];
  const list = document.querySelector("[data-testid=client-list]");
  const item = [...list.querySelectorAll("button, a")].find((b) => b.textContent.includes(name));
  item.click();
  let last = performance.now();
  let gap = 0;
  const tick = () => {
    const now = performance.now();
    gap = Math.max(gap, now - last);
    last = now;
    const answer = window.__listAnswers.find((a) => a.path === "/" + name);
    const rows = document.querySelector('[data-rows="' + count + '"] [role=option]');
    if (answer && rows) {
      requestAnimationFrame(() => {
        const painted = performance.now();
        gap = Math.max(gap, painted - last);
        done({ ms: painted - answer.at, gap, drawn: document.querySelectorAll('[data-rows] [role=option]').length });
      });
      return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;

// Scrolls the list down and up again for a few seconds, `arguments[0]` pixels per frame; gives the
// frame intervals.
const SCROLL = `
  const done = arguments[arguments.length - 1];
  const pixels = arguments[0];
  const list = document.querySelector("[data-folder-view] [role=listbox]");
  const frames = [];
  let last = performance.now();
  const start = last;
  let direction = 1;
  const step = () => {
    const now = performance.now();
    frames.push(now - last);
    last = now;
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) direction = -1;
    if (list.scrollTop <= 0) direction = 1;
    list.scrollTop += direction * pixels;
    if (now - start < 4000) requestAnimationFrame(step);
    else done({ frames, height: list.scrollHeight });
  };
  requestAnimationFrame(step);`;

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};

const rig = await startRig({ serverFiles: { [`${OTHER}/nota.txt`]: Buffer.from("nota\n") } });
try {
  const { app, server } = rig;
  await rig.driveToMain();
  const engine = await app.appEngine();
  const localRoot = (await engine.rest("GET", `/rest/config/folders/${encodeURIComponent(server.folder.id)}`)).path;
  const dir = join(localRoot, CLIENT);
  mkdirSync(dir, { recursive: true });
  for (let i = 0; i < ENTRIES; i++) writeFileSync(join(dir, `document-${String(i).padStart(5, "0")}.pdf`), `${i}\n`);
  await engine.rest("POST", `/rest/db/scan?folder=${encodeURIComponent(server.folder.id)}`);
  // Measured once the engines agree, so that the listings are not slowed by an upload under way.
  await rig.waitUpToDate(600000);
  await waitFor("the client folders in the sidebar", () =>
    app.script(
      "const l = document.querySelector('[data-testid=client-list]'); return !!l && l.textContent.includes(arguments[0]) && l.textContent.includes(arguments[1]);",
      [CLIENT, OTHER],
    ),
    60000,
    500,
  );
  await app.script(HOOK);
  await app.command("POST", "/timeouts", { script: 180000 });
  const async = (script, args = []) => app.command("POST", "/execute/async", { script, args });

  const opens = [];
  for (let run = 0; run < RUNS; run++) {
    await async(OPEN, [OTHER, 1]);
    opens.push(await async(OPEN, [CLIENT, ENTRIES]));
  }
  // A row per frame is a quick wheel; 180 px per frame a fling.
  const scrolls = [];
  for (const pixels of [46, 180]) scrolls.push({ pixels, ...(await async(SCROLL, [pixels])) });

  const ms = opens.map((o) => o.ms);
  console.log(
    `folder view, ${ENTRIES} entries: listing answer to rows painted: median ${quantile(ms, 0.5).toFixed(0)} ms ` +
      `over ${RUNS} openings [${ms.map((m) => m.toFixed(0)).join(", ")}]; longest frame gap on the way ` +
      `${Math.max(...opens.map((o) => o.gap)).toFixed(0)} ms; rows in the page ${opens[0].drawn}`,
  );
  for (const scroll of scrolls) {
    const frames = scroll.frames.slice(1);
    console.log(
      `scrolling ${scroll.pixels} px a frame, ${frames.length} frames over a ${scroll.height} px list: ` +
        `median ${quantile(frames, 0.5).toFixed(1)} ms, p95 ${quantile(frames, 0.95).toFixed(1)} ms, ` +
        `worst ${Math.max(...frames).toFixed(1)} ms, frames over 20 ms: ${frames.filter((f) => f > 20).length}`,
    );
  }
} finally {
  await rig.close();
}
