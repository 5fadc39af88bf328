// A release made by tools/release updates an installed app end to end: the installed version N
// finds N+1 in a feed on this machine, downloads and verifies it, installs it and restarts into
// it with `current` switched; a tampered package leaves N in place and running.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, readFileSync, readlinkSync, existsSync, rmSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { waitFor } from "./webdriver.mjs";

const source = process.env.CAV_SOURCE_DIR;
const buildDir = dirname(process.env.CAV_BINARY);
const OLD = "9.0.0";
const NEW = "9.0.1";

function run(cmd, args, opts = {}) {
  const r = spawnSync(cmd, args, { encoding: "utf8", maxBuffer: 64 << 20, ...opts });
  assert.equal(r.status, 0, `${cmd} ${args.join(" ")}\n${r.stdout}\n${r.stderr}`);
  return r.stdout;
}

// Processes of the process group `pgid` (the one we started), with the program each runs.
function groupPrograms(pgid) {
  const out = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[2]) !== pgid) continue;
      out.push({ pid: Number(name), exe: readlinkSync(`/proc/${name}/exe`) });
    } catch {}
  }
  return out;
}

test("an installed app updates itself from a signed local feed; a tampered package changes nothing", { timeout: 1500_000 }, async () => {
  const work = mkdtempSync(join(tmpdir(), "cav-update-"));
  const served = new Map();
  const server = createServer((req, res) => {
    const body = served.get(req.url);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200).end(body);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const apps = [];
  try {
    run("minisign", ["-G", "-W", "-p", join(work, "k.pub"), "-s", join(work, "k.key")]);
    // One build folder for both versions: the second release only rebuilds what the version touches.
    const release = (version, out) =>
      run(join(source, "tools", "release"), [
        "--secret-key", join(work, "k.key"), "--public-key", join(work, "k.pub"),
        "--url-base", base, "--out", out, "--version", version, "--endpoint", `${base}/latest.json`,
        "--build-dir", join(buildDir, "update-e2e-build"), "--ui-dist", join(buildDir, "ui-dist"),
      ]);
    release(NEW, join(work, "new"));
    release(OLD, join(work, "old"));
    const pkgName = `cavendrel-sync-${NEW}-linux-${process.arch === "x64" ? "x86_64" : process.arch}.tar.gz`;
    const pkg = readFileSync(join(work, "new", pkgName));
    served.set("/latest.json", readFileSync(join(work, "new", "latest.json")));

    const startInstalled = (name) => {
      const home = join(work, name);
      for (const d of ["share", "state", "config", "cache", "runtime"]) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
      const env = {
        ...process.env,
        HOME: home,
        XDG_DATA_HOME: join(home, "share"),
        XDG_STATE_HOME: join(home, "state"),
        XDG_CONFIG_HOME: join(home, "config"),
        XDG_CACHE_HOME: join(home, "cache"),
        XDG_RUNTIME_DIR: join(home, "runtime"),
      };
      run(join(source, "scripts", "install"), ["--package", join(work, "old", pkgName.replace(NEW, OLD))], { env });
      const root = join(home, ".local", "lib", "cavendrel-sync");
      // Its own bus: the app is a single instance per session. Started hidden, as at login, so
      // the window is never busy and a downloaded update installs at once.
      const child = spawn("dbus-run-session", ["--", join(root, "current", "cavendrel-sync"), "--minimized"], {
        env, detached: true, stdio: "ignore",
      });
      const app = {
        child, root,
        log: () => {
          const f = join(home, "state", "cat.cavendrel.sync", "logs", "cavendrel-sync.log");
          return existsSync(f) ? readFileSync(f, "utf8") : "";
        },
        programs: () => groupPrograms(child.pid).map((p) => p.exe),
      };
      apps.push(app);
      return app;
    };

    // The real package: N downloads, verifies, installs and restarts into N+1.
    served.set(`/${pkgName}`, pkg);
    const good = startInstalled("good");
    await waitFor("the restart into the new version", async () =>
      good.programs().some((p) => p === join(good.root, "versions", NEW, "cavendrel-sync")), 180_000, 500);
    assert.equal(readlinkSync(join(good.root, "current")), `versions/${NEW}`);
    assert.ok(!good.programs().some((p) => p.includes(`/versions/${OLD}/`)), "no process of the old version is left");
    const log = good.log();
    assert.match(log, new RegExp(`update: ${OLD.replace(/\./g, "\\.")} -> ${NEW.replace(/\./g, "\\.")}`));
    assert.match(log, /update: installing/);
    await waitFor("the new version's start", async () => /launch: AfterUpdate \{ visible: false \}/.test(good.log()), 30_000);

    // A package altered after signing: N refuses it and keeps running, `current` untouched.
    const tampered = Buffer.from(pkg);
    tampered[tampered.length >> 1] ^= 0xff;
    served.set(`/${pkgName}`, tampered);
    const bad = startInstalled("bad");
    await waitFor("the refused package", async () => /update check failed: /.test(bad.log()), 180_000, 500);
    assert.equal(readlinkSync(join(bad.root, "current")), `versions/${OLD}`);
    assert.ok(bad.programs().includes(join(bad.root, "versions", OLD, "cavendrel-sync")), "the old version still runs");
    assert.ok(!existsSync(join(bad.root, "versions", NEW)));
    assert.doesNotMatch(bad.log(), /update: installing/);
  } finally {
    for (const a of apps) {
      try {
        process.kill(-a.child.pid, "SIGTERM");
      } catch {}
    }
    await new Promise((r) => setTimeout(r, 2000));
    for (const a of apps) {
      try {
        process.kill(-a.child.pid, "SIGKILL");
      } catch {}
    }
    server.close();
    rmSync(work, { recursive: true, force: true });
  }
});
