// The per-user installer: the layout the self-update expects, launchers that name `current`,
// installing twice, and an uninstall that removes exactly what was installed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, readlinkSync, existsSync, readdirSync, rmSync, realpathSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";

const source = process.env.CAV_SOURCE_DIR;
const buildDir = dirname(process.env.CAV_BINARY);
const version = readFileSync(join(buildDir, "VERSION"), "utf8").trim();

function listTree(dir) {
  const out = [];
  const walk = (d, rel) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const r = rel ? `${rel}/${e.name}` : e.name;
      out.push(r + (e.isSymbolicLink() ? " -> " + readlinkSync(join(d, e.name)) : ""));
      if (e.isDirectory()) walk(join(d, e.name), r);
    }
  };
  if (existsSync(dir)) walk(dir, "");
  return out.sort();
}

test("installs the versioned layout twice, then uninstalls everything but the user's data", () => {
  const home = mkdtempSync(join(tmpdir(), "cav-install-"));
  try {
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, "share"),
      XDG_CONFIG_HOME: join(home, "config"),
    };
    const install = (...args) => {
      const r = spawnSync(join(source, "scripts", "install"), args, { env, encoding: "utf8" });
      assert.equal(r.status, 0, r.stdout + r.stderr);
    };
    const root = join(home, ".local", "lib", "cavendrel-sync");
    const apps = join(home, "share", "applications");
    // Someone else's files beside ours stay as they are.
    mkdirSync(apps, { recursive: true });
    writeFileSync(join(apps, "other.desktop"), "[Desktop Entry]\nName=Other\n");

    install("--build-dir", buildDir, "--no-deps");
    const first = listTree(root);
    assert.equal(readlinkSync(join(root, "current")), `versions/${version}`);
    for (const f of ["cavendrel-sync", "syncthing", "VERSION"])
      assert.ok(existsSync(join(root, "versions", version, f)), f);
    assert.equal(realpathSync(join(root, "current", "cavendrel-sync")), join(realpathSync(root), "versions", version, "cavendrel-sync"));
    const entry = readFileSync(join(apps, "cavendrel-sync.desktop"), "utf8");
    assert.match(entry, new RegExp(`^Exec="${join(root, "current", "cavendrel-sync").replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}" %u$`, "m"));
    assert.match(entry, /^MimeType=.*x-scheme-handler\/cavendrel-sync;/m);
    assert.match(entry, /^Icon=cavendrel-sync$/m);
    assert.ok(existsSync(join(home, "share", "icons", "hicolor", "scalable", "apps", "cavendrel-sync.svg")));
    // Software centres find the app's description; it is no MIME package.
    const metainfo = join(home, "share", "metainfo", "cat.cavendrel.sync.metainfo.xml");
    assert.match(readFileSync(metainfo, "utf8"), /<launchable type="desktop-id">cavendrel-sync\.desktop<\/launchable>/);
    assert.ok(!existsSync(join(home, "share", "mime", "packages", "cat.cavendrel.sync.metainfo.xml")));
    // The desktop finds our entry for the app's links.
    const handler = spawnSync("gio", ["mime", "x-scheme-handler/cavendrel-sync"], { env, encoding: "utf8" });
    assert.match(handler.stdout, /cavendrel-sync\.desktop/);

    // Again: the same layout, nothing left over from the swap.
    install("--build-dir", buildDir, "--no-deps");
    assert.deepEqual(listTree(root), first);

    // The user's own data, and a login entry the app wrote pointing into the installation.
    const data = join(home, "share", "cat.cavendrel.sync");
    mkdirSync(join(data, "syncthing"), { recursive: true });
    writeFileSync(join(data, "syncthing", ".apikey"), "key");
    const autostart = join(home, "config", "autostart");
    mkdirSync(autostart, { recursive: true });
    writeFileSync(join(autostart, "cavendrel-sync.desktop"), `[Desktop Entry]\nExec="${join(root, "current", "cavendrel-sync")}" --minimized\n`);

    install("--uninstall");
    assert.ok(!existsSync(root));
    assert.ok(!existsSync(join(apps, "cavendrel-sync.desktop")));
    assert.ok(!existsSync(join(home, "share", "icons", "hicolor", "scalable", "apps", "cavendrel-sync.svg")));
    assert.ok(!existsSync(join(autostart, "cavendrel-sync.desktop")));
    assert.ok(!existsSync(metainfo));
    assert.equal(readFileSync(join(data, "syncthing", ".apikey"), "utf8"), "key");
    assert.ok(existsSync(join(apps, "other.desktop")));
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});

test("cmake --install puts the app's description beside its desktop entry", () => {
  const stage = mkdtempSync(join(tmpdir(), "cav-cmake-install-"));
  try {
    const r = spawnSync("cmake", ["--install", buildDir, "--prefix", "/usr"], {
      env: { ...process.env, DESTDIR: stage },
      encoding: "utf8",
    });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.ok(existsSync(join(stage, "usr", "share", "applications", "cavendrel-sync.desktop")));
    const metainfo = join(stage, "usr", "share", "metainfo", "cat.cavendrel.sync.metainfo.xml");
    const check = spawnSync("appstreamcli", ["validate", "--no-net", metainfo], { encoding: "utf8" });
    assert.equal(check.status, 0, check.stdout + check.stderr);
  } finally {
    rmSync(stage, { recursive: true, force: true });
  }
});
