// The sidecar's life with a stand-in engine executable: start, readiness wait, exit during the wait,
// revive with restart, overlapping starts, adoption, stop, and the "st_ensure_running" command.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "lifetime/lifetime.hpp"
#include "commands/dispatch.hpp"
#include "host/log.hpp"
#include "support/engine.hpp"
#include "support/fake_host.hpp"
#include "support/http_server.hpp"
#include "syncthing/manager.hpp"
#include "syncthing/process.hpp"

using namespace cav;
using namespace cav::syncthing;
using namespace std::chrono_literals;
using json = cav::Json;
namespace fs = std::filesystem;

namespace {

Timing quick() {
  Timing t;
  t.request_timeout = 2s;
  t.ready_attempts = 400;
  t.ready_interval = 10ms;
  t.stop_grace = 300ms;
  return t;
}

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return p();
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

struct Side {
  test::TempDir dir;
  fs::path home = dir / "syncthing";
  test::HomeWatchdog watchdog{home};
  fs::path exe = test::write_fake_sidecar();
  test::FakeApp fa{dir.path()};
  std::shared_ptr<SyncthingManager> st = make();
  int loop_starts = 0;

  std::shared_ptr<SyncthingManager> make() {
    auto m = SyncthingManager::create(home);
    m->set_sidecar(exe);
    m->set_timing(quick());
    // The callback keeps a pointer to this fixture, so a manager from make() must not start an
    // engine after the fixture is gone. It counts starts of the event loop without running one.
    m->set_event_loop_starter([this](App&) { ++loop_starts; });
    return m;
  }
  // The manager gets the chance for an orderly stop first. Then every process ever logged is
  // killed, which also catches engines that a manager had let go of or never owned.
  ~Side() {
    st->stop_blocking();
    for (auto pid : pids()) proc::kill_tree(pid);
  }
  void mode(const std::string& m) {
    fs::create_directories(home);
    std::ofstream(home / "fake-mode") << m;
  }
  std::vector<std::string> starts() const { return test::read_lines(home / "starts.log"); }
  // Each line of the log starts with the process id, and stol() stops at the blank after it. The
  // list includes engines that have already ended, in the order they started.
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    for (const auto& l : starts()) out.push_back(static_cast<pid_t>(std::stol(l)));
    return out;
  }
  std::vector<std::string> requests() const { return test::read_lines(home / "requests.log"); }
  template <class T>
  T run(Task<T> t) {
    return fa.runtime.block_on(std::move(t));
  }
  // Kills the running stand-in behind the manager's back (an engine that died).
  void kill_engine() {
    for (auto pid : pids()) proc::kill_tree(pid);
    // Waits until the processes are really gone. Without this the next request could still meet
    // the dying engine, or its port could still be taken when the replacement starts.
    for (auto pid : pids()) ASSERT_TRUE(proc::wait_ended(pid, 5s));
  }
};

}  // namespace

// Follows one life from the first start to the stop: a port is chosen and stored with mode 0600,
// the engine is started on it, answers pings, gets its options, and the event loop is started
// once.
TEST(SyncthingSidecar, FirstStartSpawnsWithCredentialsAndConfiguresTheEngine) {
  Side s;
  log::Capture cap;
  auto r = s.run(s.st->ensure_running(*s.fa.app));
  ASSERT_TRUE(r.ok()) << r.error();
  auto port = s.st->gui_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(read_file(s.home / ".gui-port"), std::to_string(port));
  struct stat st {};
  ::stat((s.home / ".gui-port").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto starts = s.starts();
  ASSERT_EQ(starts.size(), 1u);
  auto want_args = fmt::format("{} serve --no-browser --no-restart --home={} --gui-address=127.0.0.1:{}", port,
                               s.home.string(), port);
  // The logged line is the process id, then the port, then the arguments; cutting at the first
  // blank removes the id, which differs from run to run.
  EXPECT_EQ(starts[0].substr(starts[0].find(' ') + 1), want_args);
  EXPECT_EQ(starts[0].find(s.st->api_key()), std::string::npos);  // the key is never on the command line
  EXPECT_EQ(test::read_lines(s.home / "env.log"), std::vector<std::string>{"STNOUPGRADE=1 STNODEFAULTFOLDER=1"});
  EXPECT_TRUE(s.st->has_child());
  EXPECT_EQ(s.st->generation(), 1u);
  EXPECT_EQ(s.loop_starts, 1);
  EXPECT_EQ(*s.st->gui_url(), fmt::format("http://127.0.0.1:{}", port));
  auto reqs = s.requests();
  // At least one ping and then the three configuration calls. Counted from the end, the options
  // PATCH is third from last, however many pings the wait needed.
  ASSERT_GE(reqs.size(), 4u);
  EXPECT_EQ(reqs.back(), "GET /rest/config/folders");
  EXPECT_EQ(reqs[reqs.size() - 3], "PATCH /rest/config/options");

  // Again: the engine answers, so it is used as it is; no second event loop.
  auto again = s.run(s.st->ensure_running(*s.fa.app));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(s.starts().size(), 1u);
  EXPECT_EQ(s.loop_starts, 1);
  EXPECT_EQ(s.st->generation(), 1u);

  auto pid = s.pids()[0];
  s.st->stop_blocking();
  // No polling here: stop_blocking() must not return before the process has ended.
  EXPECT_FALSE(proc::alive(pid));
  EXPECT_EQ(s.st->gui_port(), 0);
  EXPECT_FALSE(s.st->has_child());
  ASSERT_TRUE(eventually([&] { return !cap.matching("syncthing exited: code=").empty(); }));
  // Gives a wrong second exit record time to appear before the count is taken.
  std::this_thread::sleep_for(100ms);
  auto exits = cap.matching("syncthing exited: code=");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].message, "syncthing exited: code=Some(0)");  // it ended on SIGTERM by itself
  EXPECT_EQ(exits[0].level, log::Level::warn);
  EXPECT_EQ(exits[0].target, "cavendrel_sync_lib::syncthing");
}

// Six attempts 25 ms apart make the wait last at least 150 ms. Giving up is an error but does not
// kill the child: it stays owned and the port stays recorded, so a later stop can still end it.
// The event loop is not started.
TEST(SyncthingSidecar, ReadinessWaitGivesUpAndKeepsTheChild) {
  Side s;
  Timing t = quick();
  t.ready_attempts = 6;
  t.ready_interval = 25ms;
  s.st->set_timing(t);
  s.mode("hang");
  log::Capture cap;
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.run(s.st->ensure_running(*s.fa.app));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Syncthing did not become ready in time");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_TRUE(s.st->has_child());
  EXPECT_NE(s.st->gui_port(), 0);
  EXPECT_EQ(s.loop_starts, 0);
  ASSERT_TRUE(eventually([&] { return s.pids().size() == 1; }));
  auto pid = s.pids()[0];
  EXPECT_TRUE(proc::alive(pid));
  s.st->stop_blocking();  // it ignores SIGTERM: killed after the grace
  EXPECT_FALSE(proc::alive(pid));
  ASSERT_TRUE(eventually([&] { return !cap.matching("syncthing exited: code=").empty(); }));
  // A process ended by a signal has no exit code, hence None where an orderly end gives Some(0).
  EXPECT_EQ(cap.matching("syncthing exited: code=")[0].message, "syncthing exited: code=None");
}

// The wait watches the child as well as the ping. Without that, an engine that ends at once would
// be reported as "not ready in time" after some 4 s, and its exit code would be lost to the
// caller.
TEST(SyncthingSidecar, ExitDuringTheWaitEndsItAtOnce) {
  Side s;
  s.mode("exit1");
  log::Capture cap;
  auto t0 = std::chrono::steady_clock::now();
  auto r = s.run(s.st->ensure_running(*s.fa.app));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "syncthing exited before it answered: code=Some(1)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // 400 × 10 ms would be 4 s and more
  EXPECT_EQ(s.starts().size(), 1u);
  ASSERT_TRUE(eventually([&] { return !cap.matching("syncthing exited: code=").empty(); }));
  EXPECT_EQ(cap.matching("syncthing exited: code=").size(), 1u);
  EXPECT_EQ(cap.matching("syncthing exited: code=")[0].message, "syncthing exited: code=Some(1)");
}

// The whole revive with a real process: the request fails, the ping fails, one warning is logged,
// the sidecar starts again on the same port, and the request is sent a second time. The generation
// goes up by one, while the event loop is not started again.
TEST(SyncthingSidecar, ReviveRestartsOnceAndRetries) {
  Side s;
  ASSERT_TRUE(s.run(s.st->ensure_running(*s.fa.app)).ok());
  auto gen = s.st->generation();
  auto port = s.st->gui_port();
  s.kill_engine();
  log::Capture cap;
  auto r = s.run(s.st->send("POST", "/rest/db/scan?folder=a"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(s.starts().size(), 2u);
  EXPECT_EQ(cap.matching("syncthing is not answering; restarting the sidecar").size(), 1u);
  EXPECT_EQ(s.st->gui_port(), port);  // the recorded port is kept across restarts
  EXPECT_EQ(s.st->generation(), gen + 1);
  auto reqs = s.requests();
  // After the restart: readiness pings, the options again, then the retried request.
  EXPECT_EQ(reqs.back(), "POST /rest/db/scan?folder=a");
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), "PATCH /rest/config/options"), reqs.end());
  // One options call per start: a restarted engine is configured afresh before the held-back
  // request goes out.
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "PATCH /rest/config/options"), 2);
  EXPECT_EQ(s.loop_starts, 1);
}

// All three requests find the engine dead, but they must share one restart. Two starts in total
// (the first and the restart) and one warning show that the later ones use the engine the first
// brought back; all three must still succeed.
TEST(SyncthingSidecar, ConcurrentSendsMeetingADeadEngineRestartItOnce) {
  Side s;
  ASSERT_TRUE(s.run(s.st->ensure_running(*s.fa.app)).ok());
  s.kill_engine();
  log::Capture cap;
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<std::promise<std::string>>();
    done.push_back(p->get_future());
    s.fa.runtime.spawn_then(s.st->send("GET", "/rest/system/status"),
                            [p](std::optional<Result<json>> v, std::string e) {
                              p->set_value(!v ? e : v->ok() ? std::string("ok") : v->error());
                            });
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), "ok");
  }
  EXPECT_EQ(s.starts().size(), 2u);
  EXPECT_EQ(cap.matching("restarting the sidecar").size(), 1u);
}

TEST(SyncthingSidecar, ARetryFailingAfterTheRestartIsNotRevivedAgain) {
  Side s;
  ASSERT_TRUE(s.run(s.st->ensure_running(*s.fa.app)).ok());
  s.kill_engine();
  // The first attempt meets the dead engine and is not in its log. The retry reaches the new
  // engine, which drops it. That failure is returned as it is: two starts, no third.
  auto r = s.run(s.st->send("GET", "/rest/drop"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), ErrCode::unreachable) << r.error();
  EXPECT_EQ(s.starts().size(), 2u);
  auto reqs = s.requests();
  EXPECT_EQ(std::count(reqs.begin(), reqs.end(), "GET /rest/drop"), 1);  // only the retry reached an engine
}

TEST(SyncthingSidecar, AFailedRestartIsTheResultOfSend) {
  Side s;
  ASSERT_TRUE(s.run(s.st->ensure_running(*s.fa.app)).ok());
  Timing t = quick();
  // Four attempts cut the wait for the hanging replacement to a fraction of a second.
  t.ready_attempts = 4;
  s.st->set_timing(t);
  // Set before the kill, so the engine that the revive starts is the one that hangs. The caller
  // gets the error of the failed restart and not that of its own request.
  s.mode("hang");
  s.kill_engine();
  auto r = s.run(s.st->send("GET", "/rest/system/status"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Syncthing did not become ready in time");
  EXPECT_TRUE(eventually([&] { return s.starts().size() == 2; }));
}

TEST(SyncthingSidecar, AHungChildIsStoppedBeforeItsSuccessorStarts) {
  Side s;
  ASSERT_TRUE(s.run(s.st->ensure_running(*s.fa.app)).ok());
  auto old = s.pids()[0];
  test::stop_process(old);  // holds the port, answers nothing
  Timing t = quick();
  // The system still accepts connections for a stopped process, so a request to it fails by
  // time-out and not by refusal. The short limit keeps those waits brief.
  t.request_timeout = 300ms;
  s.st->set_timing(t);
  auto r = s.run(s.st->send("GET", "/rest/system/status"));
  ASSERT_TRUE(r.ok()) << r.error();
  // The successor uses the recorded port again, which it can bind only after the old process has
  // gone.
  EXPECT_FALSE(proc::alive(old));
  ASSERT_EQ(s.starts().size(), 2u);
  EXPECT_TRUE(proc::alive(s.pids()[1]));
}

// Three starts run at once. One spawns the engine and the others must wait and then find it
// answering; a second process would fight over the same home and port.
TEST(SyncthingSidecar, OverlappingEnsureRunningStartsOneSidecar) {
  Side s;
  std::vector<std::future<std::string>> done;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<std::promise<std::string>>();
    done.push_back(p->get_future());
    s.fa.runtime.spawn_then(s.st->ensure_running(*s.fa.app), [p](std::optional<Status> v, std::string e) {
      p->set_value(!v ? e : v->ok() ? std::string("ok") : v->error());
    });
  }
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), "ok");
  }
  EXPECT_EQ(s.starts().size(), 1u);
  EXPECT_EQ(s.loop_starts, 1);
}

// A stored port may meanwhile belong to something else. A 404 to the ping shows that the listener
// is not an engine of ours, so a new port is chosen and stored. The other program sees that one
// ping and nothing more, in particular no configuration calls.
TEST(SyncthingSidecar, APortTakenByAnotherProgramIsReplaced) {
  Side s;
  test::HttpServer other;  // answers 404 to everything
  fs::create_directories(s.home);
  std::ofstream(s.home / ".gui-port") << other.port();
  auto r = s.run(s.st->ensure_running(*s.fa.app));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(s.st->gui_port(), other.port());
  EXPECT_EQ(read_file(s.home / ".gui-port"), std::to_string(s.st->gui_port()));
  EXPECT_EQ(other.request_lines(), std::vector<std::string>{"GET /rest/system/ping"});
}

// The file ".sidecar-pid" decides who owns an engine found already running. With it, a new manager
// adopts the process as its child and its stop ends it. Without it, the engine is used all the
// same, but a stop just forgets the port and leaves the process alive.
TEST(SyncthingSidecar, AnEngineOurEarlierRunLeftIsOursToStopAnyOtherIsNot) {
  struct Case {
    const char* what;
    bool pid_file_kept;  // removed: the engine was not started by a run of ours
    bool ours;
  };
  for (const Case c : {Case{"left by an earlier run", true, true}, Case{"started by somebody else", false, false}}) {
    SCOPED_TRACE(c.what);
    Side s;
    ASSERT_TRUE(s.run(s.st->ensure_running(*s.fa.app)).ok());
    auto pid = s.pids()[0];
    if (!c.pid_file_kept) fs::remove(s.home / ".sidecar-pid");
    // A later run of the application (another manager of the same home) finds it answering.
    auto later = s.make();
    ASSERT_TRUE(s.run(later->ensure_running(*s.fa.app)).ok());
    EXPECT_EQ(s.starts().size(), 1u) << "adopted, never doubled";
    EXPECT_EQ(later->gui_port(), s.st->gui_port());
    EXPECT_EQ(later->has_child(), c.ours);
    s.run(later->stop());
    EXPECT_EQ(later->gui_port(), 0);
    if (c.ours) {
      EXPECT_TRUE(eventually([&] { return !proc::alive(pid); }));
    } else {
      // Leaves time for a kill that must not happen; checking at once would pass even if a signal
      // were on its way.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(proc::alive(pid));
    }
  }
}

// An explicit stop is remembered as held. Without that, any later request would find the engine
// silent and revive it against the user's wish. While it is held, send() fails as "not started"
// and revive() fails too; only ensure_running() lifts it.
TEST(SyncthingSidecar, AStopHoldsUntilAnExplicitStart) {
  Side s;
  ASSERT_TRUE(s.run(s.st->ensure_running(*s.fa.app)).ok());
  auto pid = s.pids()[0];
  s.run(s.st->stop());
  EXPECT_FALSE(proc::alive(pid));
  EXPECT_TRUE(s.st->stop_held());
  // Neither a reviving request nor a revive of its own brings the engine back.
  auto r = s.run(s.st->send("GET", "/rest/system/status"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "syncthing unreachable: not started");
  EXPECT_FALSE(s.run(s.st->revive()).ok());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s.starts().size(), 1u);
  EXPECT_FALSE(s.st->has_child());
  // Asking for the engine again starts it.
  ASSERT_TRUE(s.run(s.st->ensure_running(*s.fa.app)).ok());
  EXPECT_FALSE(s.st->stop_held());
  EXPECT_EQ(s.starts().size(), 2u);
  EXPECT_TRUE(s.run(s.st->send("GET", "/rest/system/status")).ok());
}

TEST(SyncthingSidecar, AStopDuringAStartEndsTheEngineBeingStarted) {
  Side s;
  s.mode("hang");  // never answers, ignores SIGTERM: the start waits for it
  // The callback below refers to this local promise, so the test must wait for the future before
  // it returns.
  std::promise<Status> started;
  auto done = started.get_future();
  s.fa.runtime.spawn_then(s.st->ensure_running(*s.fa.app), [&](std::optional<Status> r, std::string e) {
    started.set_value(r ? *r : Status(err(e)));
  });
  // Makes sure that a process exists before the stop is sent, so the stop falls into the middle of
  // the readiness wait and not ahead of the start.
  ASSERT_TRUE(eventually([&] { return !s.starts().empty(); }));
  s.run(s.st->stop());
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  // The start reports the stop, not "did not become ready in time", so the wait was broken off
  // rather than run to its end.
  EXPECT_EQ(r.error(), "syncthing unreachable: not started");
  EXPECT_TRUE(eventually([&] { return !proc::alive(s.pids()[0]); }));
  EXPECT_FALSE(s.st->has_child());
}

TEST(SyncthingSidecar, QuitLeavesTheCallingThreadAtOnceAndExitsOnceTheEngineIsGone) {
  Side s;
  auto t = quick();
  // Long enough for the checks right after quit() to run while the engine is still alive.
  t.stop_grace = 1500ms;
  s.st->set_timing(t);
  // Registers the manager with the app, which is where lifetime::quit() can get at it.
  s.fa.app->manage(s.st);
  ASSERT_TRUE(s.run(s.st->ensure_running(*s.fa.app)).ok());
  auto pid = s.pids()[0];
  test::stop_process(pid);  // a hung engine: only the SIGKILL after the grace ends it
  auto exits = [&] {
    // The exit is recorded from another thread, so the list is copied under the platform's lock.
    std::lock_guard lk(s.fa.platform.mu);
    return s.fa.platform.exits;
  };
  lifetime::quit(*s.fa.app);
  // quit() came back while the engine still runs: the stop goes on off this thread.
  EXPECT_TRUE(proc::alive(pid));
  EXPECT_TRUE(exits().empty());
  ASSERT_TRUE(eventually([&] { return !exits().empty(); }, 10s));
  EXPECT_FALSE(proc::alive(pid)) << "the application left before its engine";
  // Exactly one exit, with code 0, although the engine had to be killed.
  EXPECT_EQ(exits(), std::vector<int>{0});
}

// The path is resolved after the port has been chosen and stored, so a failed start leaves a port
// that the next try can use again.
TEST(SyncthingSidecar, MissingExecutableIsReported) {
  Side s;
  s.st->set_sidecar(s.dir / "nowhere" / "syncthing");
  auto r = s.run(s.st->ensure_running(*s.fa.app));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "resolve syncthing sidecar: " + (s.dir / "nowhere" / "syncthing").string() +
                           ": No such file or directory");
  EXPECT_NE(s.st->gui_port(), 0);  // the chosen port stays recorded
  EXPECT_EQ(read_file(s.home / ".gui-port"), std::to_string(s.st->gui_port()));

  // By default the sidecar is looked for next to our own executable.
  auto plain = SyncthingManager::create(s.dir / "home2");
  auto r2 = s.run(plain->start(*s.fa.app));
  ASSERT_FALSE(r2.ok());
  // This symlink names the running test binary on Linux, so the expected path is built from the
  // same directory where the manager looks by default.
  auto self = fs::read_symlink("/proc/self/exe").parent_path() / "syncthing";
  EXPECT_EQ(r2.error(), "resolve syncthing sidecar: " + self.string() + ": No such file or directory");
}

// Runs the command as the front end would, through the dispatch table, and waits for its reply.
// With no manager registered the reply is an error that names the command; with one it is null on
// success; a failed start passes on the manager's text unchanged.
TEST(SyncthingSidecar, EnsureRunningCommand) {
  Side s;
  auto call = [&](const std::string& name) {
    auto p = std::make_shared<std::promise<Result<json>>>();
    auto f = p->get_future();
    // dispatch() returns true for a known command name, whatever its outcome; success or failure
    // comes through the reply.
    EXPECT_TRUE(commands::dispatch(*s.fa.app, commands::table(), name, json::object(),
                                   commands::Reply(name, [p](Result<json> r) { p->set_value(std::move(r)); })));
    EXPECT_EQ(f.wait_for(20s), std::future_status::ready);
    return f.get();
  };
  auto missing = call("st_ensure_running");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("st_ensure_running"), std::string::npos) << missing.error();
  s.fa.app->manage(s.st);
  auto r = call("st_ensure_running");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, json(nullptr));
  EXPECT_EQ(s.starts().size(), 1u);
  // The running engine is not affected by the new mode, so it is killed next to force a fresh
  // start that fails.
  s.mode("exit1");
  s.kill_engine();
  auto failed = call("st_ensure_running");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "syncthing exited before it answered: code=Some(1)");
}
