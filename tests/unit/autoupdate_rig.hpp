/*
 * Builds what an update test needs on disk and over HTTP, so that an update can run from feed to
 * installed version on one machine. Rig lays out version 1.2.0, registers settings that point at
 * its own server, and adds an empty slot for a pending update. A test then scripts the feed and
 * package with offer() or offer_good(), starts the updater code, and reads the outcome from the
 * `current` link, the version directories, the relaunch marker and the recorded restarts. The free
 * helpers keep no state and also work without a Rig.
 */
#pragma once
// Shared pieces of the self-update tests: the committed fixtures (packages and signatures made
// with minisign by tests/fixtures/update/make-fixtures.sh), a per-user install layout in a
// temporary directory, and a release feed served on 127.0.0.1.
#include <gtest/gtest.h>
#include <sodium.h>
#include "host/json.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "autoupdate/autoupdate.hpp"
#include "autoupdate/minisign.hpp"
#include "support/fake_host.hpp"
#include "support/http_server.hpp"

namespace cav::test::update {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, not an
// error, so a misspelt fixture name shows up later as empty content.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline fs::path fixture_dir() { return fs::path(CAV_SOURCE_DIR) / "tests/fixtures/update"; }
inline std::string fixture(const std::string& name) { return read_file(fixture_dir() / name); }
inline std::string pubkey_a() { return fixture("pubkey-a.b64"); }
inline std::string pubkey_b() { return fixture("pubkey-b.b64"); }

inline std::string b64(const std::string& s) {
  // The macro's length includes the terminating NUL that sodium writes. For 3 input bytes it gives
  // 5, and the resize below cuts the string back to the 4 characters of text.
  std::string out(sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

inline autoupdate::Bytes bytes_of(const std::string& s) { return autoupdate::Bytes(s.begin(), s.end()); }

inline void write_file(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is on the file before
  // its mode changes. Setting the mode explicitly afterwards makes it exact whatever the umask is.
  std::ofstream(p, std::ios::binary) << text;
  fs::permissions(p, perms);
}

// ROOT/versions/<version>/{cavendrel-sync, syncthing, VERSION} and ROOT/current -> versions/<version>.
inline void make_layout(const fs::path& root, const std::string& version) {
  auto dir = root / "versions" / version;
  write_file(dir / "cavendrel-sync", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  write_file(dir / "syncthing", "#!/bin/sh\nexit 0\n", fs::perms(0755));
  write_file(dir / "VERSION", version + "\n");
  // The link target is relative, so it resolves against ROOT and stays right wherever the
  // temporary directory is. Creating the link throws if `current` exists, so call this once for
  // each root.
  fs::create_directory_symlink(fs::path("versions") / version, root / "current");
}

// Returns the text stored in the link without resolving it, for example "versions/1.2.0".
inline std::string current_target_of(const fs::path& root) { return fs::read_symlink(root / "current").string(); }

// The version directories under ROOT/versions (hidden leftovers included).
inline std::vector<std::string> version_dirs(const fs::path& root) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(root / "versions")) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, and tests compare the list as a whole.
  std::sort(out.begin(), out.end());
  return out;
}

inline cav::Json feed_json(const std::string& version, const std::string& url, const std::string& signature,
                                const std::string& target = "linux-x86_64") {
  return {{"version", version},
          {"notes", "Millores"},
          {"pub_date", "2024-05-01T10:00:00Z"},
          {"platforms", {{target, {{"url", url}, {"signature", signature}}}}}};
}

// Polls `cond` every 5 ms for up to `limit`.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives a zero limit one evaluation.
  return cond();
}

// An application on the fake host with a per-user install of 1.2.0 and a feed on 127.0.0.1.
struct Rig {
  // Member order matters: the paths come from tmp, and fa is built on data. Destruction runs in
  // reverse, so the application goes away before the server and the directory it uses.
  TempDir tmp;
  fs::path root = tmp / "install";
  fs::path data = tmp / "data";
  HttpServer server;
  FakeApp fa{data};
  App& app = *fa.app;
  std::shared_ptr<autoupdate::PendingUpdate> pending;

  Rig() {
    make_layout(root, "1.2.0");
    auto s = std::make_shared<autoupdate::Settings>();
    s->endpoint = server.url() + "/latest.json";
    s->pubkey = pubkey_a();
    s->current_version = "1.2.0";
    // Fixed to the default target of feed_json, so the offered entry matches on a machine of any
    // architecture.
    s->target = "linux-x86_64";
    s->install_root = root;
    s->feed_limits.allow_loopback_http = true;
    s->package_limits.allow_loopback_http = true;
    s->feed_limits.connect_timeout = std::chrono::milliseconds(2000);
    s->package_limits.connect_timeout = std::chrono::milliseconds(2000);
    app.manage(s);
    pending = app.manage(std::make_shared<autoupdate::PendingUpdate>());
  }

  std::shared_ptr<autoupdate::Settings> settings() { return app.get<autoupdate::Settings>(); }

  // Serves `package` at /pkg.tar.gz and a feed offering it as `version` with `signature_text`
  // (the whole minisign file, sent base64-encoded as the feed carries it).
  void offer(const std::string& version, const std::string& package, const std::string& signature_text) {
    // Nothing here checks that package, version and signature belong together, so a test can offer
    // a mismatched set on purpose.
    server.route("GET", "/pkg.tar.gz", ScriptedResponse::text(package));
    server.route("GET", "/latest.json",
                 ScriptedResponse::json(feed_json(version, server.url() + "/pkg.tar.gz", b64(signature_text)).dump()));
  }
  void offer_good() { offer("1.3.0", fixture("pkg-1.3.0.tar.gz"), fixture("pkg-1.3.0.tar.gz.minisig")); }

  bool marker_exists() const { return fs::exists(data / "relaunch.json"); }
  std::vector<std::string> restarts() {
    // The list is copied under the platform's mutex, so a test can poll it while another thread
    // records a restart.
    std::lock_guard lk(fa.platform.mu);
    return fa.platform.restarts;
  }
};

}  // namespace cav::test::update
