// The self-update end to end on loopback: a release feed and packages served on 127.0.0.1, the
// committed minisign fixtures, a per-user install in a temporary directory and the fake host
// (whose restart only records the program it was asked to run).
#include <gtest/gtest.h>

#include <atomic>

#include "autoupdate_rig.hpp"
#include "commands/dispatch.hpp"
#include "host/log.hpp"
#include "window/window.hpp"

namespace cav::test::update {
namespace {

using namespace std::chrono_literals;

// Changes the trusted comment and nothing else, so the signature over the package still matches
// and only the signature over the comment breaks. The search text begins with the newline because
// the first line, "untrusted comment: ", contains the same words. Its 18 characters put the "x"
// right before the first character of the comment text.
std::string edit_trusted_comment(std::string sig) {
  sig.insert(sig.find("\ntrusted comment: ") + 18, "x");
  return sig;
}

// Runs update_now through the command table, as the interface calls it; nullopt while unanswered.
struct Call {
  // The reply may arrive on a runtime thread while the test polls, so both sides take this lock
  // and get() hands out a copy.
  std::mutex mu;
  // Two layers: an empty optional means no reply yet, while a filled one holds either the
  // command's value or its error.
  std::optional<Result<cav::Json>> answer;
  std::optional<Result<cav::Json>> get() {
    std::lock_guard lk(mu);
    return answer;
  }
};
// The reply callback shares ownership of the Call, so an answer that comes after the test has
// dropped its pointer still lands in live memory.
std::shared_ptr<Call> update_now(App& app) {
  auto call = std::make_shared<Call>();
  commands::Reply reply("update_now", [call](Result<cav::Json> r) {
    std::lock_guard lk(call->mu);
    call->answer = std::move(r);
  });
  EXPECT_TRUE(commands::dispatch(app, commands::table(), "update_now", cav::Json::object(), reply));
  return call;
}
// For calls that are expected to finish. If nothing arrives within 20 s, the result becomes the
// error "no answer", so callers can go on to inspect a Result instead of dereferencing an empty
// optional.
Result<cav::Json> answer_of(App& app) {
  auto call = update_now(app);
  EXPECT_TRUE(eventually([&] { return call->get().has_value(); }, 20s));
  auto a = call->get();
  return a ? *a : Result<cav::Json>(err("no answer"));
}

// The full success path: check the feed, download, verify, unpack, move the link, write the
// marker, ask for the restart. The restart comes last, so once the fake host has recorded it the
// state on disk can be checked without further waiting.
TEST(AutoupdateFlow, UpdateNowInstallsSwapsCurrentAndRestartsIntoIt) {
  Rig rig;
  log::Capture logs;
  rig.offer_good();
  auto call = update_now(rig.app);
  ASSERT_TRUE(eventually([&] { return !rig.restarts().empty(); }));
  // The restart goes through the current link and not through versions/1.3.0, so the same path
  // starts whichever version the link names.
  EXPECT_EQ(rig.restarts(), std::vector<std::string>{(rig.root / "current" / "cavendrel-sync").string()});
  EXPECT_EQ(current_target_of(rig.root), "versions/1.3.0");
  EXPECT_EQ(read_file(rig.root / "current/VERSION"), "1.3.0\n");
  // The version that was running stays on disk beside the new one; only older ones are pruned.
  EXPECT_EQ(version_dirs(rig.root), (std::vector<std::string>{"1.2.0", "1.3.0"}));
  // The marker stays for the new process; the window was hidden.
  ASSERT_TRUE(rig.marker_exists());
  auto marker = cav::Json::parse(read_file(rig.data / "relaunch.json"));
  EXPECT_EQ(marker["visible"], false);
  // The call never answers: the process is being replaced.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(call->get().has_value());

  // Keeps only the updater's own records, so that lines logged by other parts cannot disturb the
  // exact comparison below.
  std::vector<std::string> mine;
  for (auto& r : logs.records())
    if (r.target == log::kAutoupdate) mine.push_back(r.message);
  EXPECT_EQ(mine, (std::vector<std::string>{"update: 1.2.0 -> 1.3.0",
                                             "update: downloaded " + std::to_string(fixture("pkg-1.3.0.tar.gz").size()) +
                                                 " bytes",
                                             "update: installing"}));
  EXPECT_EQ(rig.server.request_lines(), (std::vector<std::string>{"GET /latest.json", "GET /pkg.tar.gz"}));
}

TEST(AutoupdateFlow, EveryFailureLeavesCurrentUnchanged) {
  const std::string good = fixture("pkg-1.3.0.tar.gz");
  const std::string sig = fixture("pkg-1.3.0.tar.gz.minisig");
  std::string tampered = good;
  // Flips one bit close to the end and leaves the length as it was, so only the signature can tell
  // the two packages apart.
  tampered[tampered.size() - 10] ^= 0x20;

  struct Case {
    const char* name;
    std::function<void(Rig&)> serve;
    std::string error;  // prefix of the rejection text
    // True when the package passes verification and is refused only while being installed. It
    // decides whether one "installing" and one "install failed" line are expected, or none.
    bool reached_install;
  };
  // The lambdas hold good, sig and tampered by reference, which works because the table is used up
  // inside this function. Each expected error is a prefix, since download errors go on with a port
  // number that changes from run to run.
  const std::vector<Case> cases = {
      {"tampered package", [&](Rig& r) { r.offer("1.3.0", tampered, sig); },
       "package 1.3.0 rejected: signature verification failed", false},
      {"edited trusted comment", [&](Rig& r) { r.offer("1.3.0", good, edit_trusted_comment(sig)); },
       "package 1.3.0 rejected: trusted comment verification failed", false},
      {"other key", [&](Rig& r) { r.offer("1.3.0", good, fixture("pkg-1.3.0.tar.gz.other-key.minisig")); },
       "package 1.3.0 rejected: signature was made with a different key", false},
      {"legacy signature", [&](Rig& r) { r.offer("1.3.0", good, fixture("pkg-1.3.0.tar.gz.legacy.minisig")); },
       "package 1.3.0 rejected: legacy signatures are not accepted", false},
      {"missing target",
       [&](Rig& r) {
         // The feed is well formed and its version is newer, but its only package is for
         // linux-riscv64, so the check ends before a download.
         r.server.route("GET", "/latest.json",
                        ScriptedResponse::json(
                            feed_json("1.3.0", r.server.url() + "/pkg.tar.gz", b64(sig), "linux-riscv64").dump()));
       },
       "the update feed has no package for linux-x86_64", false},
      {"feed 404", [&](Rig& r) { r.server.route("GET", "/latest.json", ScriptedResponse::text("gone", 404)); },
       "download http://127.0.0.1:", false},
      {"package 404",
       [&](Rig& r) {
         // The order matters: the offer sets up a good feed and package, then the second route
         // replaces the package alone. The failure therefore comes from the download and not from
         // the feed.
         r.offer("1.3.0", good, sig);
         r.server.route("GET", "/pkg.tar.gz", ScriptedResponse::text("gone", 404));
       },
       "download http://127.0.0.1:", false},
      {"unreachable feed",
       [&](Rig& r) {
         // Starting a server and stopping it again yields a loopback port on which nothing listens
         // any more. The address has to be read while the server is still up.
         HttpServer closed;
         auto url = closed.url() + "/latest.json";
         closed.stop();
         r.settings()->endpoint = url;
       },
       "download http://127.0.0.1:", false},
      {"feed over plain http to another host",
       [&](Rig& r) { r.settings()->endpoint = "http://example.invalid/latest.json"; },
       "refusing to fetch http://example.invalid/latest.json: updates are fetched over HTTPS only", false},
      {"version mismatch (replayed older package)",
       [&](Rig& r) { r.offer("1.3.0", fixture("pkg-mismatch.tar.gz"), fixture("pkg-mismatch.tar.gz.minisig")); },
       "package holds version 1.2.5, the feed offered 1.3.0", true},
      {"path traversal",
       [&](Rig& r) { r.offer("1.3.0", fixture("pkg-traversal.tar.gz"), fixture("pkg-traversal.tar.gz.minisig")); },
       "entry name ../../escaped.txt leaves the package", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so that no install directory, route or log line carries over from
    // the one before.
    Rig rig;
    log::Capture logs;
    c.serve(rig);
    auto r = answer_of(rig.app);
    // ASSERT leaves the whole test, so a case that unexpectedly succeeds also skips the cases
    // after it.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    EXPECT_EQ(current_target_of(rig.root), "versions/1.2.0");
    EXPECT_EQ(version_dirs(rig.root), std::vector<std::string>{"1.2.0"});
    EXPECT_TRUE(rig.restarts().empty());
    EXPECT_FALSE(rig.marker_exists());
    EXPECT_FALSE(fs::exists(rig.tmp / "escaped.txt"));
    // Unpacked in a directory directly under versions, "../../escaped.txt" would land here in the
    // install root.
    EXPECT_FALSE(fs::exists(rig.root / "escaped.txt"));
    EXPECT_EQ(logs.matching("update: installing").size(), c.reached_install ? 1u : 0u);
    // Written once by the sequence; update_now adds nothing of its own.
    EXPECT_EQ(logs.matching("update: install failed: ").size(), c.reached_install ? 1u : 0u);
    // That wording belongs to the background update task; a failure of update_now goes to its
    // caller instead.
    EXPECT_TRUE(logs.matching("update check failed").empty());
  }
}

// The installed version is 1.2.0, so the three offers are the same version, a lower one, and a
// pre-release, which semantic versioning orders before its release. Each gives a successful null,
// not an error, and the request list shows that the package was never fetched.
TEST(AutoupdateFlow, NothingNewerAnswersNullQuietly) {
  for (const char* offered : {"1.2.0", "1.1.9", "1.2.0-rc.1"}) {
    Rig rig;
    log::Capture logs;
    rig.offer(offered, fixture("pkg-1.3.0.tar.gz"), fixture("pkg-1.3.0.tar.gz.minisig"));
    auto r = answer_of(rig.app);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(rig.server.request_lines(), std::vector<std::string>{"GET /latest.json"}) << offered;
    EXPECT_TRUE(logs.matching("update: up to date").empty());
    EXPECT_EQ(current_target_of(rig.root), "versions/1.2.0");
  }
}

TEST(AutoupdateFlow, StalledAndOversizedDownloadsAreAbandoned) {
  {
    Rig rig;
    // The server sends the response head and then no body, so only the stall timeout can end the
    // download. The 8 s bound below shows that the 1 s set here was applied, with room for a slow
    // machine.
    rig.settings()->package_limits.stall_timeout = 1s;
    rig.offer_good();
    rig.server.route("GET", "/pkg.tar.gz", ScriptedResponse::of(ScriptedResponse::Mode::hang_after_head));
    auto started = std::chrono::steady_clock::now();
    auto r = answer_of(rig.app);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().ends_with(": timed out")) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
  }
  {
    Rig rig;
    // The limit is for packages; the feed is still read normally, and the fixture, being larger
    // than 100 bytes, is given up during the download.
    rig.settings()->package_limits.max_bytes = 100;
    rig.offer_good();
    auto r = answer_of(rig.app);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().ends_with(": larger than 100 bytes")) << r.error();
  }
}

// An explicit request overrides the busy flag, which holds back only the update task and the
// install on hide. No feed is set up, so the zero request count shows that the package came from
// the waiting slot.
TEST(AutoupdateFlow, UpdateNowInstallsTheWaitingUpdateWithoutAFeedCheckEvenWhileBusy) {
  Rig rig;
  auto ws = rig.app.manage(std::make_shared<window::WindowState>(window::LaunchMode{}));
  ws->busy = true;
  // store_pending takes no signature, so a package has to be verified before it is put in the
  // slot.
  autoupdate::store_pending(rig.app, autoupdate::Update{.current_version = "1.2.0", .version = "1.3.0"},
                            bytes_of(fixture("pkg-1.3.0.tar.gz")));
  auto call = update_now(rig.app);
  ASSERT_TRUE(eventually([&] { return !rig.restarts().empty(); }));
  EXPECT_EQ(current_target_of(rig.root), "versions/1.3.0");
  EXPECT_EQ(rig.server.request_count(), 0u);
  EXPECT_FALSE(autoupdate::has_pending(rig.app));
}

// Two installs overlap. The first call waits 3 s for its feed and must not block others during
// that time; the direct install then takes the claim and keeps it, because after asking for the
// restart it does not return. Whoever comes later, the first call or install_pending, finds the
// claim taken.
TEST(AutoupdateFlow, TheInstallIsHeldOnlyOnceAPackageIsReadyAndOneRunsAtATime) {
  Rig rig;
  rig.offer_good();
  // "update_now" checks a feed that takes a while to answer.
  auto slow = ScriptedResponse::json(feed_json("1.3.0", rig.server.url() + "/pkg.tar.gz",
                                               b64(fixture("pkg-1.3.0.tar.gz.minisig")))
                                         .dump());
  // The delay has to outlast the direct install below, or the check that the first call is still
  // unanswered would fail.
  slow.delay = 3s;
  rig.server.route("GET", "/latest.json", slow);
  auto first = update_now(rig.app);
  // Makes sure the first call is already inside its feed check before the second install starts.
  ASSERT_TRUE(rig.server.wait_requests(1));
  // Meanwhile the update task installs what it downloaded itself: not refused, it restarts.
  std::atomic<bool> direct_returned{false};
  rig.app.runtime().spawn_then(
      autoupdate::install(rig.app, autoupdate::Update{.current_version = "1.2.0", .version = "1.3.0"},
                          bytes_of(fixture("pkg-1.3.0.tar.gz"))),
      [&](std::optional<Status>, std::string) { direct_returned = true; });
  ASSERT_TRUE(eventually([&] { return !rig.restarts().empty(); }));
  EXPECT_FALSE(direct_returned.load());
  EXPECT_FALSE(first->get().has_value()) << "still checking its feed";
  // Once its package is ready, "update_now" finds the install under way and installs nothing.
  ASSERT_TRUE(eventually([&] { return first->get().has_value(); }, 20s));
  ASSERT_FALSE(first->get()->ok());
  EXPECT_EQ(first->get()->error(), "an update is already being installed");
  // A hide meanwhile neither installs nor loses the waiting update.
  autoupdate::store_pending(rig.app, autoupdate::Update{.version = "1.3.0"}, bytes_of(fixture("pkg-1.3.0.tar.gz")));
  // This returns, unlike an install that reaches its restart: with the claim taken it backs out
  // and leaves the slot filled, and the restart count stays at 1.
  rig.app.runtime().block_on(autoupdate::install_pending(rig.app));
  EXPECT_TRUE(autoupdate::has_pending(rig.app));
  EXPECT_EQ(rig.restarts().size(), 1u);
}

// A failed install has to give up its claim; otherwise the second call would be refused with "an
// update is already being installed" and no restart would follow.
TEST(AutoupdateFlow, AFailedInstallFreesTheWayForTheNextOne) {
  Rig rig;
  rig.offer("1.3.0", fixture("pkg-mismatch.tar.gz"), fixture("pkg-mismatch.tar.gz.minisig"));
  ASSERT_FALSE(answer_of(rig.app).ok());
  rig.offer_good();
  update_now(rig.app);
  ASSERT_TRUE(eventually([&] { return !rig.restarts().empty(); }));
  EXPECT_EQ(current_target_of(rig.root), "versions/1.3.0");
}

// One line comes from the install sequence and the other from install_pending, which has no caller
// to hand the error to. The slot is emptied even on failure, so a package that cannot be installed
// is not tried again on the next hide or tick.
TEST(AutoupdateFlow, InstallPendingLogsAFailureTwiceAndEmptiesTheSlot) {
  Rig rig;
  log::Capture logs;
  autoupdate::store_pending(rig.app, autoupdate::Update{.current_version = "1.2.0", .version = "1.3.0"},
                            bytes_of(fixture("pkg-mismatch.tar.gz")));
  rig.app.runtime().block_on(autoupdate::install_pending(rig.app));
  EXPECT_EQ(logs.matching("update: install failed: package holds version 1.2.5, the feed offered 1.3.0").size(), 2u);
  EXPECT_FALSE(autoupdate::has_pending(rig.app));
  EXPECT_FALSE(rig.marker_exists());
  EXPECT_EQ(current_target_of(rig.root), "versions/1.2.0");
}

TEST(AutoupdateFlow, HideInstallsTheWaitingUpdateUnlessTheInterfaceDeclaredItselfBusy) {
  Rig rig;
  auto ws = rig.app.manage(std::make_shared<window::WindowState>(window::LaunchMode{}));
  // Connects the window's hide to the updater by hand; without this hook the hide would not reach
  // the waiting package.
  ws->on_hidden(autoupdate::after_hide);
  ws->ready = true;
  autoupdate::store_pending(rig.app, autoupdate::Update{.current_version = "1.2.0", .version = "1.3.0"},
                            bytes_of(fixture("pkg-1.3.0.tar.gz")));

  // Busy by declaration (a setup run, a folder move, a client notice): the hide installs nothing.
  ws->busy = true;
  window::show_main(rig.app);
  window::hide_main(rig.app);
  // That nothing happens can only be shown by waiting: an install wrongly started by the hide gets
  // 200 ms to show up as a restart.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(rig.restarts().empty());
  EXPECT_TRUE(autoupdate::has_pending(rig.app));
  EXPECT_EQ(current_target_of(rig.root), "versions/1.2.0");

  // Recent activity alone does not hold it back: a hide is the moment to install.
  ws->busy = false;
  window::show_main(rig.app);  // records activity
  window::hide_main(rig.app);
  ASSERT_TRUE(eventually([&] { return !rig.restarts().empty(); }));
  EXPECT_EQ(current_target_of(rig.root), "versions/1.3.0");
}

TEST(AutoupdateFlow, UpdateTaskStoresWhileBusyAnnouncesOnceAndInstallsWhenFree) {
  Rig rig;
  log::Capture logs;
  auto ws = rig.app.manage(std::make_shared<window::WindowState>(window::LaunchMode{}));
  // Set before the task starts, because with a first wait of 0 ms a free window would let the
  // download be installed at once.
  ws->busy = true;
  rig.offer_good();
  // Short ticks keep the test quick, while the one-hour interval allows a single feed check during
  // the run. The announcement is due once the update has waited 100 ms.
  autoupdate::spawn(rig.app, {.first_wait = 0ms, .tick = 10ms, .check_interval = 1h, .announce_after = 100ms});

  ASSERT_TRUE(eventually([&] { return autoupdate::has_pending(rig.app); }));
  EXPECT_EQ(logs.matching("update: 1.3.0 downloaded, waiting for the window to be free").size(), 1u);
  ASSERT_TRUE(eventually([&] { return !rig.fa.platform.events_named("update:ready").empty(); }));
  std::this_thread::sleep_for(150ms);  // many more busy ticks
  EXPECT_EQ(rig.fa.platform.events_named("update:ready").size(), 1u);
  EXPECT_TRUE(rig.fa.platform.events_named("update:ready")[0].payload.is_null());
  // No feed check while an update waits.
  EXPECT_EQ(rig.server.request_lines(), (std::vector<std::string>{"GET /latest.json", "GET /pkg.tar.gz"}));
  EXPECT_TRUE(rig.restarts().empty());

  // No hide is needed here: the next tick sees the flag cleared and installs the stored package.
  ws->busy = false;
  ASSERT_TRUE(eventually([&] { return !rig.restarts().empty(); }));
  EXPECT_EQ(current_target_of(rig.root), "versions/1.3.0");
  EXPECT_FALSE(autoupdate::has_pending(rig.app));
}

// The counterpart of the busy case: a default window state counts as free, so the package goes
// from download to install in one pass, without waiting for a later check.
TEST(AutoupdateFlow, UpdateTaskInstallsAFreshDownloadAtOnceWhenTheWindowIsFree) {
  Rig rig;
  rig.app.manage(std::make_shared<window::WindowState>(window::LaunchMode{}));
  rig.offer_good();
  autoupdate::spawn(rig.app, {.first_wait = 0ms, .tick = 10ms, .check_interval = 1h});
  ASSERT_TRUE(eventually([&] { return !rig.restarts().empty(); }));
  EXPECT_EQ(current_target_of(rig.root), "versions/1.3.0");
}

// A failed check uses up the interval just as a successful one does. After the failure about ten
// more 10 ms ticks pass, and the request count must still be 1.
TEST(AutoupdateFlow, UpdateTaskLogsAFailedCheckAndWaitsTheWholeInterval) {
  Rig rig;
  log::Capture logs;
  rig.server.route("GET", "/latest.json", ScriptedResponse::text("down", 503));
  autoupdate::spawn(rig.app, {.first_wait = 0ms, .tick = 10ms, .check_interval = 1h});
  ASSERT_TRUE(eventually([&] { return !logs.matching("update check failed: ").empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.server.request_count(), 1u);
  auto failed = logs.matching("update check failed: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::warn);
  EXPECT_EQ(failed[0].target, log::kAutoupdate);
}

// The refusal comes from looking at where the program is installed, and fetch gives it before it
// needs a feed address.
TEST(AutoupdateFlow, AnInstallationWeDidNotMakeNeverDownloads) {
  // No settings registered: the service looks at the running program, here the test binary.
  FakeApp fa;
  auto r = fa.app->runtime().block_on(autoupdate::fetch(*fa.app));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("cannot update this installation: ")) << r.error();
}

}  // namespace
}  // namespace cav::test::update
