// The folder listing and the problem list against two real engines on 127.0.0.1 sharing a folder:
// `laptop` is this computer, `server` the firm's server device. Both engines run without the
// capabilities that let root ignore file permissions or change another owner's modes, so a folder
// the laptop may not write or read produces the engine's real permission errors.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <linux/capability.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "browse/listing.hpp"
#include "commands/dispatch.hpp"
#include "monitor/monitor.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"

using namespace cav;
using namespace cav::test;
namespace fs = std::filesystem;
using json = cav::Json;

namespace {

// Missing parents are created and an existing file is overwritten in full, so the same call adds a
// file, adds a whole subtree, or makes one side's version differ from the other's.
void write_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// The condition is tested before the clock, so it runs at least once, and once more after the
// sleep that crosses the limit. The limit does not interrupt a slow condition.
template <class Pred>
bool poll(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60),
          std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(step);
  }
}

// The result points into `list`, so it must not outlive that array or be kept across a
// reassignment of it.
const json* entry(const json& list, const std::string& name) {
  for (const auto& e : list)
    if (e.value("name", "") == name) return &e;
  return nullptr;
}

// A missing entry gives "(absent)" rather than a null dereference, so a poll can wait for an item
// that is not listed yet. The string is a copy, which makes it fine to pass a temporary listing.
std::string kind(const json& list, const std::string& name) {
  const json* e = entry(list, name);
  return e ? (*e)["local"]["kind"].get<std::string>() : "(absent)";
}

}  // namespace

// The engines, the app and the monitor are static and shared by the whole suite. Whatever a test
// changes outlives it, so each test works in top-level folders of its own and undoes its pauses,
// speed limits and permissions before it ends.
class BrowseEngine : public ::testing::Test {
 protected:
  static inline std::unique_ptr<EnginePair> pair_;
  static inline std::unique_ptr<FakeApp> fa_;
  static inline std::shared_ptr<monitor::SyncMonitor> mon_;

  static void SetUpTestSuite() {
    // Start the engines from a thread whose capability bounding set lacks the permission
    // overrides: the engine processes inherit it.
    std::thread t([] {
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
      ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
      ::prctl(PR_CAPBSET_DROP, CAP_FOWNER, 0, 0, 0);  // or the engine makes a folder writable itself
      // The bounding set belongs to a thread, so dropping capabilities here leaves the thread that
      // runs the tests as it was.
      pair_ = std::make_unique<EnginePair>("cav-docs");
    });
    t.join();
    // The credentials go into the laptop's home before the manager created on that same home loads
    // them.
    pair_->laptop().write_creds();
    pair_->wait_connected();
    fa_ = std::make_unique<FakeApp>();
    auto st = syncthing::SyncthingManager::create(pair_->laptop().home());
    ASSERT_TRUE(st->load_or_init_creds().ok());
    fa_->app->manage(st);
    mon_ = fa_->app->manage(std::make_shared<monitor::SyncMonitor>());
    overview("upToDate");
  }
  // The app goes first and the engines last, so nothing the app still holds outlives the engine it
  // talks to.
  static void TearDownTestSuite() {
    fa_.reset();
    mon_.reset();
    pair_.reset();
  }

  // Puts a snapshot into the monitor by hand, so a test chooses the state that the commands see,
  // whatever the engines are doing. Fields not set here keep their defaults.
  static void overview(const std::string& state) {
    monitor::Overview o;
    o.state = state;
    o.folder_path = pair_->laptop_dir().string();
    o.folder_id = pair_->folder_id();
    mon_->replace(o);
  }

  // Turns the callback of a command into a blocking call. The promise is shared because the
  // callback may run after dispatch has returned. The wait has no time limit, so the command has
  // to reply, and exactly once: a second set_value would throw.
  static Result<json> call(const std::string& name, json args) {
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto fut = done->get_future();
    commands::dispatch(*fa_->app, commands::table(), name, std::move(args),
                       commands::Reply(name, [done](Result<json> r) { done->set_value(std::move(r)); }));
    return fut.get();
  }
  // A failed listing is recorded as a test failure and yields an empty array, so callers can go on
  // looping. Inside a poll this means that one failed attempt fails the test even if a later one
  // succeeds; use call() where an error is expected.
  static json list(const std::string& path) {
    auto r = call("list_folder", {{"path", path}});
    EXPECT_TRUE(r.ok()) << path << ": " << r.error();
    return r.ok() ? *r : json::array();
  }

  Engine& laptop() { return pair_->laptop(); }
  Engine& server() { return pair_->server(); }
  fs::path ldir() { return pair_->laptop_dir(); }
  fs::path sdir() { return pair_->server_dir(); }
  const std::string& folder() { return pair_->folder_id(); }

  // The ASSERT leaves only this helper; the calling test continues after a failed request.
  void set_paused(Engine& e, bool paused) {
    ASSERT_TRUE(e.patch("/rest/config/folders/" + folder(), {{"paused", paused}}).ok());
  }
};

TEST_F(BrowseEngine, SyncedUploadingConflictPausedAndSort) {
  const std::string long_name = std::string(251, 'n') + ".pdf";  // 255 bytes
  write_file(sdir() / "Acme" / "Factura.pdf", "factura");
  write_file(sdir() / "Acme" / "b.txt", "b");
  write_file(sdir() / "Acme" / "C.txt", "c");
  write_file(sdir() / "Acme" / long_name, "long");
  write_file(sdir() / "Acme" / "conflicte.txt", "base");
  fs::create_directories(sdir() / "Acme" / "zeta");
  fs::create_directories(sdir() / "Acme" / "Alfa");
  server().scan(folder());
  pair_->wait_idle();

  json l = list("/Acme");
  std::vector<std::string> names;
  for (const auto& e : l) names.push_back(e["name"]);
  // Folders come before files, and case is ignored within each group: "zeta" precedes "b.txt", and
  // "b.txt" precedes "C.txt" although 'C' sorts before 'b' by byte value.
  EXPECT_EQ(names, (std::vector<std::string>{"Alfa", "zeta", "b.txt", "C.txt", "conflicte.txt", "Factura.pdf", long_name}));
  for (const auto& e : l) {
    EXPECT_EQ(e["local"]["kind"], "synced") << e.dump();
    EXPECT_FALSE(e["incoming"].get<bool>());
    EXPECT_EQ(e["path"], "/Acme/" + e["name"].get<std::string>());
  }
  EXPECT_EQ((*entry(l, "Factura.pdf"))["size"], 7);

  // The server stops taking changes: a new file here waits for it.
  set_paused(server(), true);
  write_file(ldir() / "Acme" / "nou.pdf", "nou");
  laptop().scan(folder());
  ASSERT_TRUE(poll([&] { return kind(list("/Acme"), "nou.pdf") == "uploading"; }, std::chrono::seconds(20)))
      << list("/Acme").dump();
  // A folder takes on the state of what is waiting inside it.
  EXPECT_EQ(kind(list("/"), "Acme"), "uploading");
  // Only the monitor's snapshot changes here, not the engines: the same pending file reads as
  // waiting instead of uploading once the overview says offline.
  overview("offline");
  EXPECT_EQ(kind(list("/Acme"), "nou.pdf"), "waitingUpload");
  overview("upToDate");

  // Both sides change the same file while apart: the engine keeps a conflict copy.
  write_file(ldir() / "Acme" / "conflicte.txt", "laptop version");
  laptop().scan(folder());
  // Syncthing renames the version with the older modification time, so the laptop's text is the
  // one that should end up in the conflict copy. A gap of 1.1 s keeps the order clear even with
  // times in whole seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a later modification time on the server
  write_file(sdir() / "Acme" / "conflicte.txt", "server version");
  set_paused(server(), false);
  server().scan(folder());
  std::string conflict;
  // The engine puts a timestamp into the name of the copy, so the name has to be found by its
  // fixed middle part.
  ASSERT_TRUE(poll([&] {
    for (auto& e : fs::directory_iterator(ldir() / "Acme")) {
      auto n = e.path().filename().string();
      if (n.find(".sync-conflict-") != std::string::npos) conflict = n;
    }
    return !conflict.empty();
  })) << laptop().output();
  EXPECT_EQ(kind(list("/Acme"), conflict), "conflict");
  pair_->wait_idle();
  EXPECT_EQ(kind(list("/Acme"), "nou.pdf"), "synced");

  // A paused folder answers no list: every item is unknown, conflicts still show.
  set_paused(laptop(), true);
  ASSERT_TRUE(poll([&] { return laptop().get("/rest/db/need?folder=" + folder()).ok() == false; },
                   std::chrono::seconds(10)));
  const auto t0 = std::chrono::steady_clock::now();
  json p = list("/Acme");
  // With no list to be had from the engine, the listing must still come back promptly instead of
  // waiting for one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(kind(p, "Factura.pdf"), "unknown");
  EXPECT_EQ(kind(p, "Alfa"), "unknown");
  EXPECT_EQ(kind(p, conflict), "conflict");
  auto problems = call("list_problems", json::object());
  ASSERT_TRUE(problems.ok()) << problems.error();
  EXPECT_EQ(*problems, json::array());
  set_paused(laptop(), false);
}

TEST_F(BrowseEngine, DownloadingIncomingItems) {
  // Slow downloads: the files stay in the engine's progress list for seconds.
  ASSERT_TRUE(laptop().patch("/rest/config/options", {{"maxRecvKbps", 50}, {"limitBandwidthInLan", true}}).ok());
  // This file is synced before the big ones exist, so "Big" is already on the laptop and can be
  // listed, with one settled item beside the incoming ones.
  write_file(sdir() / "Big" / "keep.txt", "k");
  server().scan(folder());
  pair_->wait_idle();
  // Eight files of 512 KiB make 4096 KiB, about 82 s at 50 KiB/s, which is longer than the 60 s
  // poll below. The LAN option is needed because the engines talk over loopback, which the limit
  // would otherwise skip.
  for (int i = 0; i < 8; ++i) {
    std::string content(512 << 10, '\0');
    // Syncthing reuses blocks it already has, so the content must differ between files and between
    // blocks or little would be transferred. The first bytes of files 0, 1 and 2, for example, are
    // 0, 239 and 222.
    for (std::size_t k = 0; k < content.size(); ++k) content[k] = static_cast<char>((k * 31 + i * 7919 + k / 97) & 0xff);
    write_file(sdir() / "Big" / ("part" + std::to_string(i) + ".bin"), content);
  }
  server().scan(folder());

  json seen;
  // `seen` keeps the listing that ended the poll, and the checks below use it. Items not yet on
  // disk must show zero size and time in every listing on the way.
  bool downloading = poll([&] {
    seen = list("/Big");
    for (const auto& e : seen) {
      if (!e["incoming"].get<bool>()) continue;
      EXPECT_EQ(e["size"], 0);
      EXPECT_EQ(e["modifiedMs"], 0);
      EXPECT_FALSE(e["isDir"].get<bool>());
      if (e["local"]["kind"] == "downloading") return true;
    }
    return false;
  });
  auto need = laptop().get("/rest/db/need?folder=" + folder());
  EXPECT_TRUE(downloading) << seen.dump() << "\nengine: " << (need ? need->dump() : need.error());
  EXPECT_EQ(kind(seen, "keep.txt"), "synced");
  // This is a later listing than `seen`, and the engine may be between two files by now, so both
  // states are accepted.
  const std::string parent = kind(list("/"), "Big");
  EXPECT_TRUE(parent == "downloading" || parent == "queued") << parent;

  ASSERT_TRUE(laptop().patch("/rest/config/options", {{"maxRecvKbps", 0}, {"limitBandwidthInLan", false}}).ok());
  pair_->wait_idle();
  for (const auto& e : list("/Big")) {
    EXPECT_FALSE(e["incoming"].get<bool>());
    EXPECT_EQ(e["local"]["kind"], "synced");
  }
}

TEST_F(BrowseEngine, PermissionErrorsIncomingDirectoryAndProblems) {
  write_file(sdir() / "Locked" / "old.txt", "o");
  write_file(ldir() / "Secret" / "s.txt", "s");
  server().scan(folder());
  pair_->wait_idle();

  // The laptop may not add anything to "Locked" (another user's folder) nor read "Secret".
  ASSERT_EQ(::chown((ldir() / "Locked").c_str(), 65534, 65534), 0);
  // "Secret" keeps its owner and loses its mode bits, while "Locked" keeps its mode and changes
  // owner: two different ways to be refused.
  fs::permissions(ldir() / "Secret", fs::perms::none);
  write_file(sdir() / "Locked" / "NewDir" / "x.txt", "x");
  write_file(sdir() / "Locked" / "f.txt", "f");
  // The server's scan announces items the laptop will fail to create; the laptop's own scan runs
  // into the unreadable folder.
  server().scan(folder());
  laptop().scan(folder());

  json problems;
  auto has = [&](const std::string& path) {
    for (const auto& p : problems)
      if (p["path"] == path) return true;
    return false;
  };
  // The errors need not appear together, so the poll waits for one answer that holds all three. A
  // failed call counts as not yet.
  bool reported = poll([&] {
    auto r = call("list_problems", json::object());
    if (!r.ok()) return false;
    problems = *r;
    return has("/Locked/NewDir") && has("/Locked/f.txt") && has("/Secret");
  });
  auto errors = laptop().get("/rest/folder/errors?folder=" + folder());
  EXPECT_TRUE(reported) << problems.dump() << "\nengine: " << (errors ? errors->dump() : errors.error());
  for (const auto& p : problems) {
    if (p["path"] == "/Locked/NewDir") {
      EXPECT_EQ(p["reason"], "permission");
      EXPECT_EQ(p["isDir"], true);  // still to be created here
      EXPECT_EQ(p["name"], "NewDir");
    }
    if (p["path"] == "/Locked/f.txt") {
      EXPECT_EQ(p["reason"], "permission");
      EXPECT_EQ(p["isDir"], false);
    }
    if (p["path"] == "/Secret") {
      EXPECT_EQ(p["reason"], "permission");
      EXPECT_EQ(p["isDir"], true);
    }
  }
  // Strictly ascending paths prove both the order and that no path is listed twice.
  for (std::size_t i = 1; i < problems.size(); ++i)
    EXPECT_LT(problems[i - 1]["path"].get<std::string>(), problems[i]["path"].get<std::string>());

  json root = list("/");
  // The error wins for the folder as a whole, even though the items inside it are shown as queued
  // below.
  ASSERT_EQ(kind(root, "Locked"), "error") << root.dump();
  EXPECT_EQ((*entry(root, "Locked"))["local"]["reason"], "permission");
  EXPECT_EQ(kind(root, "Secret"), "error");

  // Between the engine's retries the items it failed to pull wait in its queue.
  json locked;
  EXPECT_TRUE(poll([&] {
    locked = list("/Locked");
    return kind(locked, "f.txt") == "queued" && kind(locked, "NewDir") == "queued";
  })) << locked.dump();
  const json* nd = entry(locked, "NewDir");
  ASSERT_NE(nd, nullptr) << locked.dump();
  EXPECT_TRUE((*nd)["incoming"].get<bool>());
  EXPECT_TRUE((*nd)["isDir"].get<bool>());
  EXPECT_EQ(kind(locked, "old.txt"), "synced");
  ASSERT_NE(entry(locked, "f.txt"), nullptr);
  EXPECT_TRUE((*entry(locked, "f.txt"))["incoming"].get<bool>());
  EXPECT_EQ(entry(locked, "x.txt"), nullptr);  // two levels down

  // The parent lists "NewDir" from the engine's queue, but there is no such folder on disk to
  // open, so the command answers with its message for the user.
  auto incoming_dir = call("list_folder", {{"path", "/Locked/NewDir"}});
  ASSERT_FALSE(incoming_dir.ok());
  EXPECT_EQ(incoming_dir.error(), "Aquest element ja no és en aquest ordinador");

  ASSERT_EQ(::chown((ldir() / "Locked").c_str(), 0, 0), 0);
  fs::permissions(ldir() / "Secret", fs::perms::owner_all);
  // Access is restored before this scan, so the engine can read "Secret" again and pull what it
  // had queued for "Locked".
  laptop().scan(folder());
  pair_->wait_idle();
  EXPECT_EQ(kind(list("/Locked"), "f.txt"), "synced");
}
