// The engine manager with Debian's real syncthing on 127.0.0.1: first run, adoption, stop, revive
// of a hung engine, the credential files, and the engine options.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "host/log.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"
#include "syncthing/process.hpp"

using namespace cav;
using namespace cav::syncthing;
using namespace std::chrono_literals;
using json = cav::Json;
namespace fs = std::filesystem;

namespace {

const fs::path kSyncthing = "/usr/bin/syncthing";

// Reads a process's environment from /proc, where entries are separated by NUL bytes, and turns it
// into text with one entry per line. The newline put in front gives even the first entry a newline
// on both sides: "A=1\0B=2\0" becomes "\nA=1\nB=2\n". A search for "\nNAME=value\n" therefore
// matches a whole entry and never part of a longer one.
std::string environ_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (auto& c : s)
    if (c == '\0') c = '\n';
  return "\n" + s;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Returns only the permission bits. The struct starts zeroed and the result of stat is ignored, so
// a missing file reads as mode 0 and fails a comparison with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline: the condition may have come true during the final sleep. It
  // also means the predicate runs at least once, even with a limit of zero.
  return p();
}

// A home seeded for a test, whose engine processes are all killed when the test ends, pass or fail.
struct Home {
  // Member order matters: path is built from dir, and watchdog from path. Destruction runs the
  // other way, so the directory goes last, after the destructor body has killed the engines using
  // it.
  test::TempDir dir;
  fs::path path = dir / "syncthing";
  test::HomeWatchdog watchdog{path};
  // The seed engine is never started and is destroyed at the end of this constructor; the test
  // uses only the home directory it leaves behind.
  Home() { test::Engine seed(test::EngineOptions{.home = path, .start = false}); }
  ~Home() {
    for (pid_t pid : test::engine_processes(path)) proc::kill_tree(pid);
  }
};

// A manager on a given home together with the fake application it runs in. The destructor stops
// the manager while both members still exist, so a test that fails early leaves no child behind.
// Tests that stop the manager themselves make this a second stop, which must stay harmless.
struct Managed {
  test::FakeApp fa;
  std::shared_ptr<SyncthingManager> st;
  explicit Managed(const fs::path& home, Timing t = {}) : st(SyncthingManager::create(home)) {
    st->set_sidecar(kSyncthing);
    st->set_timing(t);
  }
  ~Managed() { st->stop_blocking(); }
  template <class T>
  T run(Task<T> t) {
    // Blocks until the task has finished on the fake application's runtime, so the tests can use
    // its result on the next line.
    return fa.runtime.block_on(std::move(t));
  }
};

}  // namespace

TEST(SyncthingEngine, FirstRunStartsTheSidecarAndStopLeavesNoEngine) {
  Home h;
  // A damaged port file: a free port is chosen and the file rewritten.
  std::ofstream(h.path / ".gui-port") << "65536\n";
  // Capturing has to begin before the engine starts, because the exit lines are counted over its
  // whole life further down.
  log::Capture cap;
  Managed m(h.path);
  auto r = m.run(m.st->ensure_running(*m.fa.app));
  ASSERT_TRUE(r.ok()) << r.error();

  auto key = read_file(h.path / ".apikey");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{40}"))) << key;
  EXPECT_EQ(mode_of(h.path / ".apikey"), 0600u);
  auto port = m.st->gui_port();
  ASSERT_NE(port, 0);
  // The file held 65536, one more than the largest TCP port. It must now hold just the decimal
  // digits of the chosen port; a trailing newline would fail this comparison.
  EXPECT_EQ(read_file(h.path / ".gui-port"), std::to_string(port));
  EXPECT_EQ(mode_of(h.path / ".gui-port"), 0600u);
  EXPECT_TRUE(m.st->has_child());

  auto procs = test::engine_processes(h.path);
  ASSERT_EQ(procs.size(), 1u);  // the engine itself, our child: no monitor process between us
  for (pid_t pid : procs) {
    auto args = proc::cmdline(pid);
    EXPECT_NE(std::find(args.begin(), args.end(), fmt::format("--gui-address=127.0.0.1:{}", port)), args.end());
    for (const auto& a : args) EXPECT_EQ(a.find(key), std::string::npos) << a;  // not visible to others
    auto env = environ_of(pid);
    // The key travels in the environment, which Linux shows only to the same user and root, while
    // command lines are normally readable by every local user.
    EXPECT_NE(env.find("\nSTGUIAPIKEY=" + key + "\n"), std::string::npos);
    EXPECT_NE(env.find("\nSTNODEFAULTFOLDER=1\n"), std::string::npos);
    EXPECT_NE(env.find("\nSTNOUPGRADE=1\n"), std::string::npos);
  }

  // No "default" folder, and the options are in place.
  auto folders = m.run(m.st->send("GET", "/rest/config/folders"));
  ASSERT_TRUE(folders.ok()) << folders.error();
  EXPECT_EQ(*folders, json::array());
  auto options = m.run(m.st->send("GET", "/rest/config/options"));
  ASSERT_TRUE(options.ok()) << options.error();
  EXPECT_EQ((*options)["relaysEnabled"], false);
  EXPECT_EQ((*options)["natEnabled"], false);
  EXPECT_EQ((*options)["autoUpgradeIntervalH"], 0);

  m.st->stop_blocking();
  EXPECT_TRUE(test::engine_processes(h.path).empty());
  EXPECT_EQ(m.st->gui_port(), 0);
  // The exit line may be logged a little after stop_blocking returns, hence the wait.
  ASSERT_TRUE(eventually([&] { return !cap.matching("syncthing exited: code=").empty(); }));
  // The wait above ends at the first exit line. This pause gives a duplicate time to appear, so
  // the count of one below really means the exit was reported once.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(cap.matching("syncthing exited: code=").size(), 1u);

  // The next start reads the port file by the reading rule (mark, sign, leading zero, line end).
  std::ofstream(h.path / ".gui-port") << "\xEF\xBB\xBF+0" << port << "\r\n";
  // With port 22001 the file now holds a byte order mark, then "+022001" and CRLF. The manager
  // must read that as 22001, start on the same port, and write the file back as plain digits. The
  // stored key is reused, not replaced.
  auto again = m.run(m.st->ensure_running(*m.fa.app));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(m.st->gui_port(), port);
  EXPECT_EQ(read_file(h.path / ".gui-port"), std::to_string(port));
  EXPECT_EQ(read_file(h.path / ".apikey"), key);
}

TEST(SyncthingEngine, AnEngineLeftRunningIsAdoptedAndNeverKilled) {
  test::Engine e(test::EngineOptions{.write_creds = true});
  auto before = test::engine_processes(e.home());
  // Two processes here, unlike the single one of a managed start: Syncthing's own monitor process
  // and the engine it supervises.
  ASSERT_EQ(before.size(), 2u);
  Managed m(e.home());
  auto r = m.run(m.st->ensure_running(*m.fa.app));
  ASSERT_TRUE(r.ok()) << r.error();
  // No child means the manager found the running engine through the credentials in its home and
  // started nothing. Adopting still counts as a generation, so the counter reads 1.
  EXPECT_FALSE(m.st->has_child());
  EXPECT_EQ(m.st->gui_port(), e.gui_port());
  EXPECT_EQ(m.st->api_key(), e.api_key());
  EXPECT_EQ(m.st->generation(), 1u);
  auto status = m.run(m.st->send("GET", "/rest/system/status"));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["myID"], e.device_id());

  m.st->stop_blocking();
  EXPECT_EQ(m.st->gui_port(), 0);
  EXPECT_TRUE(e.running());
  // Comparing the process ids, and not just their number, would also catch an engine that was
  // killed and started again.
  EXPECT_EQ(test::engine_processes(e.home()), before);

  // The next ensure_running reads ".gui-port" again and adopts the same engine.
  auto again = m.run(m.st->ensure_running(*m.fa.app));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(m.st->has_child());
  EXPECT_EQ(test::engine_processes(e.home()), before);
}

TEST(SyncthingEngine, ASidecarThatExitsDuringTheWaitIsReportedAtOnce) {
  // An engine already runs on the home under a port we do not know: ours cannot open the
  // database and ends; the wait stops there instead of pinging for 30 s.
  test::Engine e;
  Managed m(e.home());
  auto t0 = std::chrono::steady_clock::now();
  auto r = m.run(m.st->ensure_running(*m.fa.app));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "syncthing exited before it answered: code=Some(1)");
  // The bound lies well below the 30 s ping wait, so passing it shows that the child's exit ended
  // the wait early.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(e.running());
}

TEST(SyncthingEngine, StopEndsAHungEngine) {
  Home h;
  Timing t;
  // A frozen process cannot act on a polite request to end, so the stop has to use force once this
  // grace period is over.
  t.stop_grace = 500ms;
  Managed m(h.path, t);
  ASSERT_TRUE(m.run(m.st->ensure_running(*m.fa.app)).ok());
  auto procs = test::engine_processes(h.path);
  ASSERT_EQ(procs.size(), 1u);
  for (pid_t pid : procs) test::stop_process(pid);
  m.st->stop_blocking();
  EXPECT_TRUE(test::engine_processes(h.path).empty());
}

TEST(SyncthingEngine, ReviveReplacesAHungEngineOnTheSamePort) {
  Home h;
  Timing t;
  t.request_timeout = 1s;
  t.stop_grace = 500ms;
  Managed m(h.path, t);
  ASSERT_TRUE(m.run(m.st->ensure_running(*m.fa.app)).ok());
  auto port = m.st->gui_port();
  auto gen = m.st->generation();
  auto old = test::engine_processes(h.path);
  ASSERT_EQ(old.size(), 1u);
  // The engine stops answering (it keeps the GUI port and the database).
  for (pid_t pid : old) test::stop_process(pid);
  // Capturing starts after the first start, so only the restart caused by the next request is
  // counted.
  log::Capture cap;
  // The frozen engine lets this request run into its 1 s timeout. The manager then replaces the
  // engine and the caller still gets a good answer, without having to retry.
  auto r = m.run(m.st->send("GET", "/rest/system/status"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(cap.matching("syncthing is not answering; restarting the sidecar").size(), 1u);
  for (pid_t pid : old) EXPECT_FALSE(proc::alive(pid));
  EXPECT_EQ(m.st->gui_port(), port);
  // The port stays the same, so the generation is what tells a caller that a different engine is
  // now behind it.
  EXPECT_EQ(m.st->generation(), gen + 1);
  auto now = test::engine_processes(h.path);
  EXPECT_EQ(now.size(), 1u);
  m.st->stop_blocking();
  EXPECT_TRUE(test::engine_processes(h.path).empty());
}

TEST(SyncthingEngine, OptionsOnARealEngine) {
  const std::string intro = "HJENTL7-27TH5YM-Q72GI2W-EIJYB3B-FEP2RVM-5VK5FSK-SO5Q7KY-E4GJYA7";
  const std::string introduced = "7XVF6LD-G4ZFEOG-IE7WAVX-RPWVLVD-3SYRLRX-4IFGNX6-7UY5YFH-M2NW3QT";
  test::Engine e(test::EngineOptions{.write_creds = true});
  // Sets the opposite of what the manager wants, so that the values checked later can only come
  // from ensure_running.
  ASSERT_TRUE(e.patch("/rest/config/options", {{"relaysEnabled", true}, {"natEnabled", true}, {"autoUpgradeIntervalH", 12}}).ok());
  ASSERT_TRUE(e.put("/rest/config/devices/" + intro,
                    {{"deviceID", intro}, {"name", "intro"}, {"addresses", {"dynamic"}}, {"introducer", true}})
                  .ok());
  ASSERT_TRUE(e.put("/rest/config/devices/" + introduced, {{"deviceID", introduced},
                                                          {"name", "introduced"},
                                                          {"addresses", {"dynamic"}},
                                                          {"introducedBy", intro}})
                  .ok());
  test::TempDir folder;
  e.add_folder("slow folder", folder.path(), {}, {{"fsWatcherDelayS", 10}});
  auto devices_before = e.get("/rest/config/devices");
  ASSERT_TRUE(devices_before.ok());
  bool seen_introduced = false;
  // Confirms that the engine kept the introducedBy link. Without this, the device's absence later
  // could be the engine's doing and prove nothing about the manager.
  for (const auto& d : *devices_before)
    if (d["deviceID"] == introduced) seen_introduced = d["introducedBy"] == intro;
  ASSERT_TRUE(seen_introduced) << devices_before->dump();

  Managed m(e.home());
  ASSERT_TRUE(m.run(m.st->ensure_running(*m.fa.app)).ok());

  auto options = e.get("/rest/config/options");
  ASSERT_TRUE(options.ok());
  EXPECT_EQ((*options)["relaysEnabled"], false);
  EXPECT_EQ((*options)["natEnabled"], false);
  EXPECT_EQ((*options)["globalAnnounceEnabled"], false);
  EXPECT_EQ((*options)["localAnnounceEnabled"], false);
  EXPECT_EQ((*options)["autoUpgradeIntervalH"], 0);
  auto devices = e.get("/rest/config/devices");
  ASSERT_TRUE(devices.ok());
  bool intro_left = false;
  for (const auto& d : *devices) {
    EXPECT_NE(d["deviceID"], introduced);
    if (d["deviceID"] == intro) {
      intro_left = true;
      EXPECT_EQ(d["introducer"], false);
    }
  }
  // The introducer must survive with its flag cleared, while the device it introduced is gone.
  // Without this check the loop would also pass on an empty device list.
  EXPECT_TRUE(intro_left);
  auto folders = e.get("/rest/config/folders");
  ASSERT_TRUE(folders.ok());
  ASSERT_EQ(folders->size(), 1u);
  // JSON numbers compare by value, so 1.0 would equal 1 below; this line pins the type to integer.
  EXPECT_TRUE((*folders)[0]["fsWatcherDelayS"].is_number_integer());
  EXPECT_EQ((*folders)[0]["fsWatcherDelayS"], 1);
}

TEST(SyncthingEngine, PairHarnessConnectsAndSyncs) {
  test::EnginePair pair;
  pair.wait_connected();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // scan reads it.
  std::ofstream(pair.server_dir() / "invoice.pdf") << "numbers";
  pair.scan();
  pair.wait_idle();
  EXPECT_EQ(read_file(pair.laptop_dir() / "invoice.pdf"), "numbers");
}

// The test engines' own rig: a port found free but taken before the engine binds it (by another
// test's connection, say) is exchanged for another instead of failing the test.
TEST(SyncthingEngine, TestEngineMovesOffAGuiPortTakenBeforeItStarts) {
  test::Engine e(test::EngineOptions{.write_creds = true, .start = false});
  const auto taken = e.gui_port();
  // Occupies the port the engine has already chosen. The socket must stay open until start() has
  // returned, otherwise the port would be free again and no move needed.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(taken);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  e.start();
  ::close(fd);
  EXPECT_TRUE(e.running());
  EXPECT_NE(e.gui_port(), taken);
  // The port file must follow the move, since a manager opened on this home finds the engine
  // through it.
  EXPECT_EQ(read_file(e.home() / ".gui-port"), std::to_string(e.gui_port()));
  EXPECT_TRUE(e.get("/rest/system/status").ok());
}
