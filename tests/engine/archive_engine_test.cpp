// Archiving client folders against two real engines: the laptop and the firm's server device
// sharing one folder. One engine pair serves the whole suite; every test works in client folders
// of its own and starts from an empty ignore list with nothing paused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "archive/apply.hpp"
#include "archive/block/block.hpp"
#include "archive/free.hpp"
#include "archive/ignores.hpp"
#include "archive/lock.hpp"
#include "archive/shortcut.hpp"
#include "commands/dispatch.hpp"
#include "browse/moves.hpp"
#include "host/log.hpp"
#include "monitor/monitor.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"

using namespace cav;
using namespace std::chrono_literals;
using json = cav::Json;
namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

namespace {

const std::string kShortcut(archive::kShortcutFileName);

// Sets or clears the file system's immutable flag of a directory: nothing can be created in it,
// not even by an engine running with every privilege.
bool set_immutable(const fs::path& dir, bool on) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

template <class Pred>
bool poll(std::chrono::milliseconds limit, Pred pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Files of a folder on disk (regular files and links), relative path → content or link target.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
  }
  return out;
}

}  // namespace

class ArchiveEngine : public ::testing::Test {
 protected:
  static inline test::EnginePair* pair = nullptr;
  static inline test::FakeApp* fa = nullptr;
  static inline std::shared_ptr<syncthing::SyncthingManager> st;
  static inline std::shared_ptr<archive::ArchiveLock> lock;

  static void SetUpTestSuite() {
    test::EngineOptions laptop;
    laptop.write_creds = true;
    laptop.name = "laptop";
    test::EngineOptions server;
    server.name = "server";
    pair = new test::EnginePair("cav-folder", laptop, server);
    pair->wait_connected();
    fa = new test::FakeApp();
    st = syncthing::SyncthingManager::create(pair->laptop().home());
    ASSERT_TRUE(st->load_or_init_creds().ok());
    lock = std::make_shared<archive::ArchiveLock>();
    fa->app->manage(st);
    fa->app->manage(lock);
    // The folder browser's commands find the folder through the status monitor.
    auto mon = fa->app->manage(std::make_shared<monitor::SyncMonitor>());
    monitor::Overview o;
    o.state = "upToDate";
    o.folder_path = pair->laptop_dir().string();
    o.folder_id = "cav-folder";
    mon->replace(o);
  }
  static void TearDownTestSuite() {
    delete fa;
    fa = nullptr;
    st.reset();
    lock.reset();
    delete pair;
    pair = nullptr;
  }

  void SetUp() override {
    archive::set_test_hooks(nullptr);
    auto& l = pair->laptop();
    auto& s = pair->server();
    ASSERT_TRUE(l.patch("/rest/config/folders/cav-folder", {{"paused", false}}).ok());
    ASSERT_TRUE(s.patch("/rest/config/folders/cav-folder", {{"paused", false}}).ok());
    ASSERT_TRUE(l.patch("/rest/config/devices/" + s.device_id(), {{"paused", false}}).ok());
    set_list({});
    pair->wait_connected();
  }
  void TearDown() override { archive::set_test_hooks(nullptr); }

  test::Engine& laptop() { return pair->laptop(); }
  test::Engine& server() { return pair->server(); }
  fs::path here(const std::string& rel) { return pair->laptop_dir() / rel; }
  fs::path there(const std::string& rel) { return pair->server_dir() / rel; }

  Lines list() {
    auto r = laptop().get("/rest/db/ignores?folder=cav-folder");
    EXPECT_TRUE(r.ok()) << r.error();
    Lines out;
    if (r && (*r)["ignore"].is_array())
      for (auto& v : (*r)["ignore"]) out.push_back(v.get<std::string>());
    return out;
  }
  void set_list(const Lines& lines) {
    auto r = laptop().post("/rest/db/ignores?folder=cav-folder", json{{"ignore", lines}});
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // Writes the files on the laptop and waits until the server holds them and the laptop knows
  // that the server needs nothing more below `dir`.
  void seed(const std::string& dir, const std::map<std::string, std::string>& files) {
    for (auto& [rel, text] : files) write_file(here(dir + "/" + rel), text);
    uploaded(dir, files);
  }
  void uploaded(const std::string& dir, const std::map<std::string, std::string>& files) {
    laptop().scan("cav-folder");
    ASSERT_TRUE(poll(60s, [&] {
      for (auto& [rel, text] : files)
        if (!fs::exists(there(dir + "/" + rel)) || read_file(there(dir + "/" + rel)) != text) return false;
      return true;
    })) << "the server did not receive " << dir;
    archive::Ctx ctx = context();
    ASSERT_TRUE(poll(30s, [&] {
      auto needs = fa->runtime.block_on(ctx.server_needs_under(dir));
      return needs.ok() && !*needs;
    })) << "the laptop still thinks the server needs " << dir;
  }

  archive::Ctx context() {
    archive::Ctx c;
    c.folder_id = "cav-folder";
    c.root = pair->laptop_dir();
    c.server = server().device_id();
    c.engine = st;
    return c;
  }

  Result<std::vector<archive::PathOutcome>> apply(std::vector<archive::Target> targets) {
    return fa->runtime.block_on(archive::apply(st, *lock, std::move(targets)));
  }

  // Starts a command through the application's dispatcher; its answer comes later.
  std::future<Result<json>> start(const std::string& name, json args) {
    auto p = std::make_shared<std::promise<Result<json>>>();
    auto f = p->get_future();
    bool taken = commands::dispatch(*fa->app, commands::table(), name, std::move(args),
                                    commands::Reply(name, [p](Result<json> r) { p->set_value(std::move(r)); }));
    EXPECT_TRUE(taken) << name;
    return f;
  }

  // Runs a command through the application's dispatcher.
  Result<json> command(const std::string& name, json args) {
    std::promise<Result<json>> p;
    auto f = p.get_future();
    bool taken = commands::dispatch(*fa->app, commands::table(), name, std::move(args),
                                    commands::Reply(name, [&p](Result<json> r) { p.set_value(std::move(r)); }));
    EXPECT_TRUE(taken) << name;
    return f.get();
  }

  std::string pattern(const std::string& dir) { return *archive::block::pattern(dir); }
};

TEST_F(ArchiveEngine, ArchiveFreesTheFolderAndUnarchiveBringsItBack) {
  const std::string dir = "Clients/Acme [2024]";
  const std::string nfd = "Cafe\xCC\x81.txt", nfc = "Caf\xC3\xA9.txt";
  std::map<std::string, std::string> files{{"a.txt", "alpha"},
                                           {"sub/b.pdf", random_bytes(70000, 1)},
                                           {"sub/deeper/c.xlsx", random_bytes(3000, 2)},
                                           {nfd, "accent"}};
  for (auto& [rel, text] : files) write_file(here(dir + "/" + rel), text);
  laptop().scan("cav-folder");
  // The engine names the file in composed form; the server gets it so.
  std::map<std::string, std::string> on_server = files;
  on_server.erase(nfd);
  on_server[nfc] = "accent";
  uploaded(dir, on_server);
  const auto server_before = tree(there(dir));

  log::Capture cap;
  auto r = command("archive_apply", {{"targets", json::array({{{"path", "/" + dir}, {"folderId", "acme-1"}}})}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json::parse(R"([{"path":"/Clients/Acme [2024]","freed":true}])"));

  // Here: the shortcut alone. There: every file as it was.
  EXPECT_EQ(tree(here(dir)), (std::map<std::string, std::string>{{kShortcut, archive::shortcut_content("acme-1")}}));
  EXPECT_EQ(cap.matching("archive: deleted ").size(), 4u);
  EXPECT_EQ(list(), archive::compose_with({"/Clients/Acme \\[2024\\]/**"}, {}));
  laptop().scan("cav-folder");
  auto rec = laptop().get("/rest/db/file?folder=cav-folder&file=" + archive::enc(dir + "/a.txt"));
  ASSERT_TRUE(rec.ok());
  EXPECT_FALSE((*rec)["global"]["deleted"].get<bool>());
  EXPECT_EQ(tree(there(dir)), server_before);

  // Applying the same set again finds the folder freed without asking the engine anything more
  // than the ignore list.
  auto before = archive::Ctx::requests_made();
  auto again = apply({{"/" + dir, "acme-1"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE((*again)[0].freed);
  EXPECT_EQ(archive::Ctx::requests_made() - before, 1u);

  // Un-archive: the shortcut goes, the pattern leaves the list, the files come back.
  auto back = apply({});
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_TRUE(back->empty());
  EXPECT_EQ(list(), Lines{});
  EXPECT_EQ(cap.matching("archive: 1 folder(s) back on this laptop").size(), 1u);
  EXPECT_FALSE(fs::exists(here(dir + "/" + kShortcut)));
  EXPECT_TRUE(poll(60s, [&] { return tree(here(dir)) == on_server; })) << "the files did not come back";
}

TEST_F(ArchiveEngine, NothingIsDeletedWhileTheServerHasNotTakenTheChanges) {
  const std::string dir = "Clients/Pending";
  seed(dir, {{"old.txt", "old"}});
  ASSERT_TRUE(server().patch("/rest/config/folders/cav-folder", {{"paused", true}}).ok());
  write_file(here(dir + "/new.txt"), "new");
  laptop().scan("cav-folder");
  set_list({"user-line"});

  auto r = apply({{"/" + dir, "p"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE((*r)[0].freed);
  EXPECT_EQ((*r)[0].waiting, "changes still to upload");
  EXPECT_EQ(read_file(here(dir + "/old.txt")), "old");
  EXPECT_EQ(read_file(here(dir + "/new.txt")), "new");
  EXPECT_EQ(list(), Lines{"user-line"});
}

TEST_F(ArchiveEngine, ADisconnectedServerOrAPausedFolderFreesNothing) {
  const std::string dir = "Clients/Offline";
  seed(dir, {{"a.txt", "a"}});
  const std::string sid = server().device_id();
  ASSERT_TRUE(laptop().patch("/rest/config/devices/" + sid, {{"paused", true}}).ok());
  ASSERT_TRUE(poll(20s, [&] {
    auto c = laptop().get("/rest/system/connections");
    return c && !(*c)["connections"][sid].value("connected", true);
  }));
  auto r = apply({{"/" + dir, "o"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].waiting, "server not connected");
  EXPECT_TRUE(fs::exists(here(dir + "/a.txt")));
  EXPECT_EQ(list(), Lines{});

  ASSERT_TRUE(laptop().patch("/rest/config/folders/cav-folder", {{"paused", true}}).ok());
  auto paused = apply({{"/" + dir, "o"}});
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error(), "sync is paused");
}

TEST_F(ArchiveEngine, ASameSizeEditBeforeTheIgnoreWriteIsNeverDeleted) {
  const std::string dir = "Clients/Edit";
  seed(dir, {{"doc.txt", "version-1"}});
  struct stat st{};
  ASSERT_EQ(::stat(here(dir + "/doc.txt").c_str(), &st), 0);

  // The user saves new content of the same size a moment later, just before the pattern lands.
  archive::TestHooks hooks;
  hooks.before_ignore_write = [&](const archive::Target&) {
    write_file(here(dir + "/doc.txt"), "version-2");
    timespec t[2] = {st.st_mtim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
    ::utimensat(AT_FDCWD, here(dir + "/doc.txt").c_str(), t, 0);
  };
  archive::set_test_hooks(&hooks);
  auto r = apply({{"/" + dir, "e"}});
  archive::set_test_hooks(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE((*r)[0].freed);
  EXPECT_EQ((*r)[0].waiting, "a file did not verify: date differs from the server's");
  EXPECT_EQ(read_file(here(dir + "/doc.txt")), "version-2");
  EXPECT_EQ(read_file(there(dir + "/doc.txt")), "version-1");
  EXPECT_EQ(list(), Lines{});  // the pattern was taken back out
}

TEST_F(ArchiveEngine, AFileSwappedForALinkAfterTheCheckIsNotFollowed) {
  const std::string dir = "Clients/Swap";
  seed(dir, {{"sub/a.txt", "same"}, {"b.txt", "bee"}});
  test::TempDir elsewhere;
  archive::TestHooks hooks;
  hooks.before_delete = [&](const std::vector<archive::Checked>& checked) {
    for (const auto& c : checked)
      if (c.name == "a.txt") {
        write_file(elsewhere / "sub/a.txt", "same");
        timespec t[2] = {c.modified, c.modified};
        ::utimensat(AT_FDCWD, (elsewhere / "sub/a.txt").c_str(), t, 0);
      }
    fs::rename(here(dir + "/sub"), elsewhere / "moved");
    fs::create_directory_symlink(elsewhere / "sub", here(dir + "/sub"));
  };
  archive::set_test_hooks(&hooks);
  auto r = apply({{"/" + dir, "s"}});
  archive::set_test_hooks(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)[0].waiting, "1 file(s) only on this laptop left in place");
  EXPECT_EQ(read_file(elsewhere / "sub/a.txt"), "same");
  EXPECT_FALSE(fs::exists(here(dir + "/b.txt")));
  fs::remove(here(dir + "/sub"));
}

TEST_F(ArchiveEngine, ALocalOnlyFileSurvivesTheServerDeletingTheFolder) {
  const std::string dir = "Clients/Gone";
  seed(dir, {{"a.txt", "a"}});
  auto first = apply({{"/" + dir, "g"}});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE((*first)[0].freed);

  // A file made here after archiving: ignored, so the engine never learns of it.
  write_file(here(dir + "/mine.txt"), "only here");
  auto second = apply({{"/" + dir, "g"}});
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ((*second)[0].waiting, "1 file(s) only on this laptop left in place");
  EXPECT_TRUE(fs::exists(here(dir + "/mine.txt")));
  auto rec = laptop().get("/rest/db/file?folder=cav-folder&file=" + archive::enc(dir + "/mine.txt"));
  EXPECT_FALSE(rec.ok());  // unknown to the engine

  // The firm removes the client folder on the server. The engine here removes what the block lets
  // it (the shortcut), and must keep the file that was never proven to be anywhere else.
  fs::remove_all(there(dir));
  server().scan("cav-folder");
  ASSERT_TRUE(poll(60s, [&] { return !fs::exists(here(dir + "/" + kShortcut)); }))
      << "the laptop did not take the folder's removal";
  laptop().scan("cav-folder");
  EXPECT_EQ(read_file(here(dir + "/mine.txt")), "only here");
}

TEST_F(ArchiveEngine, ALinkInTheFolderDoesNotHoldItBack) {
  const std::string dir = "Clients/Links";
  write_file(here(dir + "/a.txt"), "a");
  fs::create_symlink("a.txt", here(dir + "/to-a"));
  uploaded(dir, {{"a.txt", "a"}});
  ASSERT_TRUE(poll(30s, [&] { return fs::is_symlink(there(dir + "/to-a")); }));
  uploaded(dir, {{"a.txt", "a"}});

  auto r = apply({{"/" + dir, "l"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE((*r)[0].freed) << (*r)[0].waiting.value_or("");
  EXPECT_FALSE(fs::exists(here(dir + "/a.txt")));
  EXPECT_TRUE(fs::is_symlink(here(dir + "/to-a")));
  EXPECT_TRUE(fs::exists(there(dir + "/a.txt")));
}

TEST_F(ArchiveEngine, OlderDeletableLinesAreRewrittenWithoutUnarchiving) {
  const std::string dir = "Clients/Legacy";
  seed(dir, {{"a.txt", "a"}});
  auto first = apply({{"/" + dir, "x"}});
  ASSERT_TRUE(first.ok() && (*first)[0].freed);

  Lines legacy = archive::compose_with({"(?d)/Clients/Legacy/**"}, {"u"});
  set_list(legacy);
  log::Capture cap;
  auto r = apply({{"/" + dir, "x"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE((*r)[0].freed);
  EXPECT_EQ(list(), archive::compose_with({"/Clients/Legacy/**"}, {"u"}));
  EXPECT_TRUE(fs::exists(here(dir + "/" + kShortcut)));
  EXPECT_TRUE(cap.matching("back on this laptop").empty());
  EXPECT_FALSE(fs::exists(here(dir + "/a.txt")));
}

TEST_F(ArchiveEngine, UnarchivingTakesOnlyTheFoldersLeftOutOfTheSet) {
  seed("Clients/Old", {{"o.txt", "o"}});
  seed("Clients/New", {{"n.txt", "n"}});
  auto first = apply({{"/Clients/Old", "old"}});
  ASSERT_TRUE(first.ok() && (*first)[0].freed);
  set_list(archive::compose_with({pattern("/Clients/Old")}, {"mine"}));

  log::Capture cap;
  auto r = apply({{"/Clients/New", "new"}, {"/", "root"}, {"/a/../b", "dots"}});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0].freed);
  EXPECT_EQ((*r)[1].waiting, "not a folder path");
  EXPECT_EQ((*r)[2].waiting, "not a folder path");
  EXPECT_EQ(cap.matching("archive: 1 folder(s) back on this laptop").size(), 1u);
  EXPECT_EQ(list(), archive::compose_with({pattern("/Clients/New")}, {"mine"}));
  EXPECT_FALSE(fs::exists(here("Clients/Old/" + kShortcut)));
  EXPECT_TRUE(poll(60s, [&] { return fs::exists(here("Clients/Old/o.txt")); }));
}

TEST_F(ArchiveEngine, ABrokenBlockStopsEveryEdit) {
  const std::string begin(archive::block::kBegin);
  set_list({"u", begin});
  log::Capture cap;
  auto r = apply({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "managed block is broken (1 begin, 0 end)");
  EXPECT_EQ(cap.matching("archive: managed block is broken (1 begin, 0 end); nothing written").size(), 1u);
  auto g = command("st_get_ignores", {{"folderId", "cav-folder"}});
  EXPECT_EQ(g.error(), "managed block is broken (1 begin, 0 end)");
  auto s = command("st_set_ignores", {{"folderId", "cav-folder"}, {"patterns", {"x"}}});
  EXPECT_EQ(s.error(), "managed block is broken (1 begin, 0 end)");
  EXPECT_EQ(list(), (Lines{"u", begin}));
}

TEST_F(ArchiveEngine, IgnoreCommandsKeepTheBlockAndRefuseWhatWouldBreakTheList) {
  const std::string begin(archive::block::kBegin), end(archive::block::kEnd);
  const Lines block_lines = archive::compose_with({"/Clients/X/**"}, {});
  Lines start{"u1", "u2"};
  start.insert(start.end(), block_lines.begin(), block_lines.end());
  start.push_back("u3");
  set_list(start);

  auto g = command("st_get_ignores", {{"folderId", "cav-folder"}});
  ASSERT_TRUE(g.ok()) << g.error();
  EXPECT_EQ(*g, json({"u1", "u2", "u3"}));

  auto s = command("st_set_ignores", {{"folderId", "cav-folder"}, {"patterns", {"a", " " + end + " ", "b"}}});
  ASSERT_TRUE(s.ok()) << s.error();
  const Lines good = archive::compose_with({"/Clients/X/**"}, {"a", "b"});
  EXPECT_EQ(list(), good);

  // A line break would smuggle a second end marker into the list.
  auto lf = command("st_set_ignores", {{"folderId", "cav-folder"}, {"patterns", {"a", "b\n" + end}}});
  EXPECT_EQ(lf.error(), "a pattern holds a line break");
  auto cr = command("st_set_ignores", {{"folderId", "cav-folder"}, {"patterns", {"c\rd"}}});
  EXPECT_EQ(cr.error(), "a pattern holds a line break");
  EXPECT_EQ(list(), good);

  // A pattern the engine cannot parse: the previous list goes back and the folder keeps syncing.
  auto bad = command("st_set_ignores", {{"folderId", "cav-folder"}, {"patterns", {"[bad"}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("ignores have an error: ")) << bad.error();
  EXPECT_EQ(list(), good);
  auto status = laptop().get("/rest/db/ignores?folder=cav-folder");
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE((*status)["error"].is_null());
  set_list({});
  seed("Clients/StillSyncing", {{"after.txt", "after"}});
}

TEST_F(ArchiveEngine, AnArchiveRunAndAnIgnoreEditNeverLoseEitherWrite) {
  const std::string dir = "Clients/Lock";
  seed(dir, {{"a.txt", "a"}});
  set_list({"old-user"});

  std::promise<Status> set_done;
  auto set_future = set_done.get_future();
  bool set_finished_during_run = true;
  archive::TestHooks hooks;
  hooks.before_ignore_write = [&](const archive::Target&) {
    // The settings save while the run is between its checks and its write.
    fa->runtime.spawn_then(archive::set_own_ignores(*st, *lock, "cav-folder", {"new-user"}),
                           [&](std::optional<Status> s, std::string e) {
                             set_done.set_value(s ? *s : Status(err(e)));
                           });
  };
  hooks.before_delete = [&](const std::vector<archive::Checked>&) {
    set_finished_during_run = set_future.wait_for(0s) == std::future_status::ready;
  };
  archive::set_test_hooks(&hooks);
  auto r = apply({{"/" + dir, "k"}});
  archive::set_test_hooks(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE((*r)[0].freed);
  EXPECT_FALSE(set_finished_during_run);
  ASSERT_EQ(set_future.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(set_future.get().ok());
  EXPECT_EQ(list(), archive::compose_with({pattern("/" + dir)}, {"new-user"}));
}

TEST_F(ArchiveEngine, TheContextReadsBackWhatItWrites) {
  archive::Ctx ctx = context();
  auto run = [&](auto task) { return fa->runtime.block_on(std::move(task)); };
  ASSERT_TRUE(run(ctx.write_ignores({"a", "// b"})).ok());
  EXPECT_EQ(*run(ctx.read_ignores()), (Lines{"a", "// b"}));
  // The engine trims lines: what comes back is not what was written.
  EXPECT_EQ(run(ctx.write_ignores({"x  "})).error(), "ignores read back differ from what was written");
  ASSERT_TRUE(run(ctx.write_ignores({})).ok());
  EXPECT_EQ(list(), Lines{});

  set_list({"[bad"});
  auto bad = run(ctx.read_ignores());
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("ignores have an error: invalid pattern")) << bad.error();
  set_list({});

  archive::Ctx nowhere = ctx;
  nowhere.folder_id = "no-such-folder";
  EXPECT_TRUE(run(nowhere.read_ignores()).error().starts_with("syncthing returned 500"));
  EXPECT_FALSE(run(ctx.deleted_here("Clients/Never")));
}

TEST_F(ArchiveEngine, AnArchivedFolderDeletedHereComesBackWithItsShortcut) {
  const std::string dir = "Clients/Removed";
  seed(dir, {{"a.txt", "a"}});
  fs::remove_all(here(dir));
  laptop().scan("cav-folder");
  archive::Ctx ctx = context();
  ASSERT_TRUE(poll(30s, [&] { return fa->runtime.block_on(ctx.deleted_here(dir)); }));

  log::Capture cap;
  auto r = apply({{"/" + dir, "rm"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE((*r)[0].freed);
  EXPECT_EQ(list(), archive::compose_with({pattern("/" + dir)}, {}));
  EXPECT_TRUE(fs::is_regular_file(here(dir + "/" + kShortcut)));
  EXPECT_EQ(cap.matching("archive: an archived folder was renamed or deleted here; put it back").size(), 1u);

  // A folder missing here that this computer never deleted is only added to the block.
  auto other = apply({{"/" + dir, "rm"}, {"/Clients/NeverHere", "n"}});
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_TRUE((*other)[1].freed);
  EXPECT_FALSE(fs::exists(here("Clients/NeverHere")));
  EXPECT_EQ(list(), archive::compose_with({pattern("/" + dir), pattern("/Clients/NeverHere")}, {}));
}

// A folder is archived from the moment its pattern is written, minutes before its files are gone
// and its shortcut appears. A move or an import aimed at it in that time waits for the run and is
// then refused: nothing lands in a folder the engine no longer synchronises.
TEST_F(ArchiveEngine, AMoveOrImportDuringTheRunIsRefusedAndNothingIsLost) {
  const std::string dir = "Clients/Busy";
  seed(dir, {{"a.txt", "alpha"}, {"sub/b.txt", "bee"}});
  write_file(here("Loose/new.pdf"), "loose");
  test::TempDir outside;
  write_file(outside / "import.pdf", "imported");
  const json move = {{"plan", json::array({{{"from", "/Loose/new.pdf"}, {"to", "/" + dir + "/new.pdf"}}})}};
  const json import = {{"into", "/" + dir}, {"sources", json::array({(outside / "import.pdf").string()})}};

  std::future<Result<json>> moved, imported;
  bool answered_in_the_window = false;
  Lines list_in_the_window;
  archive::TestHooks hooks;
  hooks.before_delete = [&](const std::vector<archive::Checked>&) {
    list_in_the_window = list();
    moved = start("execute_moves", move);
    imported = start("import_files", import);
    std::this_thread::sleep_for(500ms);
    answered_in_the_window = moved.wait_for(0s) == std::future_status::ready ||
                             imported.wait_for(0s) == std::future_status::ready;
  };
  archive::set_test_hooks(&hooks);
  auto r = apply({{"/" + dir, "busy"}});
  archive::set_test_hooks(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE((*r)[0].freed);
  EXPECT_EQ(list_in_the_window, archive::compose_with({pattern("/" + dir)}, {}));
  EXPECT_FALSE(answered_in_the_window);
  ASSERT_TRUE(moved.valid() && imported.valid());
  for (auto* f : {&moved, &imported}) {
    ASSERT_EQ(f->wait_for(30s), std::future_status::ready);
    auto answer = f->get();
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), browse::kArchivedTarget);
  }
  // Nothing lost and nothing stranded: the sources stay where they were, the folder holds only
  // the shortcut, and the server still has every file.
  EXPECT_EQ(read_file(here("Loose/new.pdf")), "loose");
  EXPECT_EQ(read_file(outside / "import.pdf"), "imported");
  EXPECT_EQ(tree(here(dir)), (std::map<std::string, std::string>{{kShortcut, archive::shortcut_content("busy")}}));
  EXPECT_EQ(read_file(there(dir + "/a.txt")), "alpha");
  EXPECT_EQ(read_file(there(dir + "/sub/b.txt")), "bee");

  // Without its shortcut file (a write that failed, or the user deleted it) it is still archived.
  fs::remove(here(dir + "/" + kShortcut));
  for (auto [name, args] : {std::pair<std::string, json>{"execute_moves", move}, std::pair<std::string, json>{"import_files", import}}) {
    auto again = command(name, args);
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_EQ(again.error(), browse::kArchivedTarget) << name;
  }
  EXPECT_TRUE(fs::is_empty(here(dir)));
  // A folder next to it takes the move.
  fs::create_directories(here("Clients/Open"));
  auto next_door = command("execute_moves", {{"plan", json::array({{{"from", "/Loose/new.pdf"}, {"to", "/Clients/Open/new.pdf"}}})}});
  ASSERT_TRUE(next_door.ok()) << next_door.error();
  EXPECT_EQ(read_file(here("Clients/Open/new.pdf")), "loose");
}

// On Linux "/" is the only separator: a backslash belongs to the name, for the engine, the disk,
// the browser and the archive alike.
TEST_F(ArchiveEngine, NamesWithABackslashAreProvenAndTheirPendingChangesWaitedFor) {
  const std::string dir = "Clients/A\\B";
  seed(dir, {{"x\\y.pdf", "why"}});

  // A change the server has not taken yet holds the folder back.
  ASSERT_TRUE(server().patch("/rest/config/folders/cav-folder", {{"paused", true}}).ok());
  write_file(here(dir + "/late.txt"), "late");
  laptop().scan("cav-folder");
  set_list({"user-line"});
  auto waiting = apply({{"/" + dir, "ab"}});
  ASSERT_TRUE(waiting.ok()) << waiting.error();
  EXPECT_EQ((*waiting)[0].waiting, "changes still to upload");
  EXPECT_EQ(read_file(here(dir + "/late.txt")), "late");
  EXPECT_EQ(list(), Lines{"user-line"});

  ASSERT_TRUE(server().patch("/rest/config/folders/cav-folder", {{"paused", false}}).ok());
  pair->wait_connected();
  uploaded(dir, {{"x\\y.pdf", "why"}, {"late.txt", "late"}});
  auto freed = apply({{"/" + dir, "ab"}});
  ASSERT_TRUE(freed.ok()) << freed.error();
  EXPECT_TRUE((*freed)[0].freed) << (*freed)[0].waiting.value_or("");
  EXPECT_EQ(tree(here(dir)), (std::map<std::string, std::string>{{kShortcut, archive::shortcut_content("ab")}}));
  EXPECT_EQ(read_file(there(dir + "/x\\y.pdf")), "why");
  EXPECT_EQ(read_file(there(dir + "/late.txt")), "late");
}

// A volume that keeps coarse times (FAT, exFAT, network mounts) hands back another time than the
// one the server recorded; the folder's own "modTimeWindowS" says how far that may go.
TEST_F(ArchiveEngine, CoarseTimesAreComparedWithinTheFoldersOwnWindow) {
  ASSERT_TRUE(laptop().patch("/rest/config/folders/cav-folder", {{"modTimeWindowS", 2}}).ok());
  struct Restore {
    test::Engine& e;
    ~Restore() { (void)e.patch("/rest/config/folders/cav-folder", {{"modTimeWindowS", 0}}); }
  } restore{laptop()};
  pair->wait_connected();
  const std::string dir = "Clients/Coarse";
  seed(dir, {{"a.txt", "alpha"}});
  struct stat st{};
  ASSERT_EQ(::stat(here(dir + "/a.txt").c_str(), &st), 0);
  // The time as a coarse volume keeps it: a second and a half away, same content.
  timespec coarse{st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec + 500000000};
  if (coarse.tv_nsec >= 1000000000) {
    coarse.tv_sec += 1;
    coarse.tv_nsec -= 1000000000;
  }
  timespec t[2] = {coarse, coarse};
  ASSERT_EQ(::utimensat(AT_FDCWD, here(dir + "/a.txt").c_str(), t, 0), 0);
  laptop().scan("cav-folder");
  // Within its window the engine itself sees no change: its record keeps the old time.
  auto rec = laptop().get("/rest/db/file?folder=cav-folder&file=" + archive::enc(dir + "/a.txt"));
  ASSERT_TRUE(rec.ok()) << rec.error();
  auto recorded = archive::parse_ns((*rec)["global"]["modified"].get<std::string>());
  ASSERT_TRUE(recorded.has_value());
  ASSERT_NE(*recorded, archive::disk_ns(coarse));

  auto r = apply({{"/" + dir, "coarse"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE((*r)[0].freed) << (*r)[0].waiting.value_or("");
  EXPECT_FALSE(fs::exists(here(dir + "/a.txt")));
  EXPECT_EQ(read_file(there(dir + "/a.txt")), "alpha");
}

// Every way a run can fail part-way leaves the ignore list as it found it (or, for a folder
// missing here, with just its pattern added), and deletes nothing.
TEST_F(ArchiveEngine, FailuresPartWayLeaveTheIgnoreListInPlace) {
  const Lines user{"user-line", "// a comment"};

  // The pattern write fails: the folder's root cannot take the engine's new list file (it is
  // made immutable for the moment). The previous list is written again and stays.
  {
    const std::string dir = "Clients/Unwritten";
    seed(dir, {{"a.txt", "alpha"}});
    set_list(user);
    bool frozen = false;
    archive::TestHooks hooks;
    hooks.before_ignore_write = [&](const archive::Target&) { frozen = set_immutable(pair->laptop_dir(), true); };
    archive::set_test_hooks(&hooks);
    auto r = apply({{"/" + dir, "u"}});
    archive::set_test_hooks(nullptr);
    ASSERT_TRUE(set_immutable(pair->laptop_dir(), false));
    ASSERT_TRUE(frozen);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE((*r)[0].freed);
    EXPECT_TRUE((*r)[0].waiting.value_or("").starts_with("write ignores: ")) << (*r)[0].waiting.value_or("");
    EXPECT_EQ(read_file(here(dir + "/a.txt")), "alpha");
    EXPECT_EQ(list(), user);
  }

  // A folder already in the block that does not verify: nothing deleted, the block unchanged.
  {
    const std::string dir = "Clients/Touched";
    seed(dir, {{"a.txt", "alpha"}});
    const Lines before = archive::compose_with({pattern("/" + dir)}, user);
    set_list(before);
    struct stat st{};
    ASSERT_EQ(::stat(here(dir + "/a.txt").c_str(), &st), 0);
    timespec later[2] = {st.st_mtim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, here(dir + "/a.txt").c_str(), later, 0), 0);
    log::Capture cap;
    auto r = apply({{"/" + dir, "t"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)[0].waiting, "a file did not verify: date differs from the server's");
    EXPECT_EQ(cap.matching("archive: a path already in the block did not verify; nothing deleted").size(), 1u);
    EXPECT_EQ(read_file(here(dir + "/a.txt")), "alpha");
    EXPECT_EQ(list(), before);
  }

  // A folder deleted here that cannot be put back (its parent is now a link out of the folder):
  // its pattern goes in, nothing is created through the link, the rest of the list stays.
  {
    const std::string dir = "Moved/Removed";
    seed(dir, {{"a.txt", "a"}});
    set_list(user);
    fs::remove_all(here("Moved"));
    laptop().scan("cav-folder");
    archive::Ctx ctx = context();
    ASSERT_TRUE(poll(30s, [&] { return fa->runtime.block_on(ctx.deleted_here(dir)); }));
    test::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), here("Moved"));
    log::Capture cap;
    auto r = apply({{"/" + dir, "m"}});
    fs::remove(here("Moved"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE((*r)[0].freed);
    EXPECT_EQ(cap.matching("archive: cannot put an archived folder back").size(), 1u);
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(list(), archive::compose_with({pattern("/" + dir)}, user));
  }
}
