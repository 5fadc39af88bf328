/*
 * Tests how the overview of the first configured folder is worked out, stored and announced. Most
 * tests script a fake engine's HTTP answers through a MonitorRig, run one monitor task to its end
 * on the rig's runtime, then compare the returned record, the events sent and the request lines
 * the server saw. Refreshing goes further than computing: it also stores the overview, sends
 * "sync:overview" and calls the listener. Routes must be set before a run, since the engine is
 * asked while the task runs.
 */
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "monitor_rig.hpp"

using namespace cav;
using namespace std::chrono_literals;
using monitor::Overview;
using json = cav::Json;
using test::answer;
using test::MonitorRig;

namespace {

json dev(const std::string& id, const std::string& by = "") {
  return {{"deviceID", id}, {"introducedBy", by}};
}

}  // namespace

// An entry counts as introduced when introducedBy is a non-empty text. In the second row ME is the
// own id, INTRO was introduced by X, and SRV wins although it comes later. In the third row no
// plain entry exists, so the first introduced one, I1, is taken rather than I2.
TEST(MonitorServerDevice, PicksFirstNotIntroducedElseFirstIntroduced) {
  struct Case {
    const char* name;
    json devices;
    std::string my_id;
    std::optional<std::string> want;
  } cases[] = {
      {"own device only", json::array({dev("ME")}), "ME", std::nullopt},
      {"introduced first, plain later", json::array({dev("ME"), dev("INTRO", "X"), dev("SRV")}), "ME", "SRV"},
      {"only introduced ones", json::array({dev("ME"), dev("I1", "X"), dev("I2", "Y")}), "ME", "I1"},
      {"missing introducedBy counts as not introduced", json::array({dev("I1", "X"), {{"deviceID", "P"}}}), "ME", "P"},
      {"ids that are not strings are skipped", json::array({{{"deviceID", 7}}, dev("SRV")}), "ME", "SRV"},
      {"empty own id skips nothing", json::array({dev("ME")}), "", "ME"},
      {"own id compared byte for byte", json::array({dev("me")}), "ME", "me"},
      {"not an array", json::object(), "ME", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor::server_device(c.devices, c.my_id), c.want) << c.name;
}

TEST(MonitorOverview, JsonHasTheEightKeysInOrderAndSyncOverviewAnswersStartingFirst) {
  Overview o;
  // Comparing the dumped text, not parsed values, makes the order of the keys part of the check.
  EXPECT_EQ(monitor::to_ordered_json(o).dump(),
            R"({"state":"starting","toDownload":0,"toUpload":0,"problems":0,"currentFile":null,)"
            R"("folderPath":null,"folderId":null,"checkedAt":0})");

  MonitorRig rig;
  // An empty optional means the reply was never called; a filled one may still hold an error.
  // Hence the double dereference below: one for the optional, one for the Result.
  std::optional<Result<json>> got;
  ASSERT_TRUE(commands::dispatch(rig.app(), commands::table(), "sync_overview", json::object(),
                                 commands::Reply("sync_overview", [&](Result<json> r) { got = std::move(r); })));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(**got, json(o));
  EXPECT_EQ(rig.server.request_count(), 0u);  // answered from the monitor, no engine request
}

// The host app manages no SyncMonitor here. The command is still known, so dispatch returns true
// and the failure arrives through the reply.
TEST(MonitorOverview, SyncOverviewWithoutMonitorIsRejectedByTheHost) {
  test::FakeApp fa;
  std::optional<Result<json>> got;
  ASSERT_TRUE(commands::dispatch(*fa.app, commands::table(), "sync_overview", json::object(),
                                 commands::Reply("sync_overview", [&](Result<json> r) { got = std::move(r); })));
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok());
}

// The state table, against a fake engine; also which queries each case sends.
TEST(MonitorCompute, StateTable) {
  // The defaults describe a connected server with nothing left to do, so a row names only what
  // differs from that. Designated initialisers must keep the order of these fields, so a new field
  // needs its place chosen with the rows in mind.
  struct Case {
    const char* name;
    json folders;
    json db = {{"needTotalItems", 0}};
    json conns = {{"connections", {{"SRV", {{"connected", true}}}}}};
    json completion = {{"needItems", 0}};
    int completion_status = 200;
    json errors = {{"errors", nullptr}};
    int errors_status = 200;
    bool late = false;  // the monitor started more than 10 s ago
    std::string state;
    std::uint64_t down = 0, up = 0, problems = 0;
    std::vector<std::string> requests = {};  // checked when not empty
  };
  const json three_errors = {{"errors", json::array({{{"path", "a"}}, {{"path", "b"}}, {{"path", "c"}}})}};
  const json own_only = json::array({dev("ME")});
  // The rows fix the order of precedence: paused beats problems, and problems beat syncing, while
  // the counts are still reported (10 to download and 3 problems in the second row). needFiles is
  // read only when needTotalItems is missing: 7 counts when it stands alone, but next to the
  // fractional 2.5 the result is 0, not 7.
  std::vector<Case> cases = {
      {.name = "paused wins over errors and no connection",
       .folders = json::array({MonitorRig::folder("f", true)}),
       .conns = {{"connections", json::object()}},
       .errors = three_errors,
       .state = "paused",
       .problems = 3},
      {.name = "connected with errors",
       .folders = json::array({MonitorRig::folder("f")}),
       .db = {{"needTotalItems", 10}},
       .errors = three_errors,
       .state = "problems",
       .down = 10,
       .problems = 3},
      {.name = "connected, upload only",
       .folders = json::array({MonitorRig::folder("f")}),
       .completion = {{"needItems", 4}},
       .state = "syncing",
       .up = 4},
      {.name = "connected, download only via needFiles",
       .folders = json::array({MonitorRig::folder("f")}),
       .db = {{"needFiles", 7}},
       .state = "syncing",
       .down = 7},
      {.name = "connected, nothing to do",
       .folders = json::array({MonitorRig::folder("f")}),
       .state = "upToDate",
       .requests = {"GET /rest/config/folders", "GET /rest/system/status", "GET /rest/db/status?folder=f",
                    "GET /rest/system/connections", "GET /rest/db/completion?folder=f&device=SRV",
                    "GET /rest/folder/errors?folder=f"}},
      {.name = "negative and fractional counts read as 0",
       .folders = json::array({MonitorRig::folder("f")}),
       .db = {{"needTotalItems", 2.5}, {"needFiles", 7}},
       .completion = {{"needItems", -4}},
       .state = "upToDate"},
      {.name = "completion and error list refused: counts 0, state still computed",
       .folders = json::array({MonitorRig::folder("f")}),
       .db = {{"needTotalItems", 2}},
       .completion_status = 404,
       .errors_status = 404,
       .state = "syncing",
       .down = 2},
      {.name = "connected flag must be the JSON true",
       .folders = json::array({MonitorRig::folder("f")}),
       .conns = {{"connections", {{"SRV", {{"connected", "true"}}}}}},
       .state = "connecting"},
      {.name = "own device only: connecting, no connection queries",
       .folders = json::array({MonitorRig::folder("f", false, own_only)}),
       .state = "connecting",
       .requests = {"GET /rest/config/folders", "GET /rest/system/status", "GET /rest/db/status?folder=f",
                    "GET /rest/folder/errors?folder=f"}},
      {.name = "own device only, 10 s after start: offline",
       .folders = json::array({MonitorRig::folder("f", false, own_only)}),
       .late = true,
       .state = "offline"},
      {.name = "ids are percent-encoded in paths and queries",
       .folders = json::array({MonitorRig::folder("Clients & Co")}),
       .state = "upToDate",
       .requests = {"GET /rest/config/folders", "GET /rest/system/status",
                    "GET /rest/db/status?folder=Clients%20%26%20Co", "GET /rest/system/connections",
                    "GET /rest/db/completion?folder=Clients%20%26%20Co&device=SRV",
                    "GET /rest/folder/errors?folder=Clients%20%26%20Co"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each row keeps the recorded requests apart. The start time is handed in, so
    // the late row gets its 11 s without waiting.
    MonitorRig rig(true, std::chrono::steady_clock::now() - (c.late ? 11s : 0s));
    rig.configure(c.folders);
    const std::string id = c.folders[0]["id"];
    // The routes carry the encoded id, as in "Clients%20%26%20Co" for "Clients & Co", because the
    // request targets are expected in that form.
    const std::string F = syncthing::enc(id);
    rig.server.route("GET", "/rest/db/status?folder=" + F, answer(c.db));
    rig.server.route("GET", "/rest/system/connections", answer(c.conns));
    rig.server.route("GET", "/rest/db/completion?folder=" + F + "&device=SRV", answer(c.completion, c.completion_status));
    rig.server.route("GET", "/rest/folder/errors?folder=" + F, answer(c.errors, c.errors_status));

    auto r = rig.run(monitor::compute(*rig.st, rig.mon->started(), "invoice.pdf"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->to_download, c.down);
    EXPECT_EQ(r->to_upload, c.up);
    EXPECT_EQ(r->problems, c.problems);
    // With a folder present, the file name handed to compute comes back unchanged.
    EXPECT_EQ(r->current_file, std::optional<std::string>("invoice.pdf"));
    EXPECT_EQ(r->folder_id, std::optional<std::string>(id));
    EXPECT_EQ(r->folder_path, std::optional<std::string>("/data/" + id));
    // This bound also checks the unit: the present time in milliseconds since 1970 is above it, in
    // seconds far below.
    EXPECT_GT(r->checked_at, 1'600'000'000'000);
    if (!c.requests.empty()) {
      // The whole list is compared, so an extra, missing or reordered request fails the row.
      EXPECT_EQ(rig.server.request_lines(), c.requests);
    }
  }
}

TEST(MonitorCompute, NoFolderIsNotSetUpAndDropsTheCurrentFile) {
  // An empty list, an object and null all mean that no folder exists; a wrong type is not an error
  // here.
  for (json folders : {json::array(), json::object(), json(nullptr)}) {
    MonitorRig rig;
    rig.configure(folders);
    auto r = rig.run(monitor::compute(*rig.st, rig.mon->started(), "x.pdf"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(monitor::to_ordered_json(*r)["state"], "notSetUp");
    EXPECT_EQ(r->current_file, std::nullopt);
    EXPECT_EQ(r->folder_path, std::nullopt);
    EXPECT_EQ(r->folder_id, std::nullopt);
    // Work stops after the folder list: the system status has a route too but is not asked for.
    EXPECT_EQ(rig.server.request_lines(), std::vector<std::string>{"GET /rest/config/folders"});
  }
}

// These four queries are the ones compute cannot do without. A refused completion or error list
// only sets its count to 0, as the state table shows.
TEST(MonitorCompute, RequiredQueryFailingIsAnError) {
  struct Case {
    const char* name;
    const char* refused;
  } cases[] = {{"folder list", "/rest/config/folders"},
               {"system status", "/rest/system/status"},
               {"database status", "/rest/db/status?folder=f"},
               {"connections", "/rest/system/connections"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig rig;
    rig.configure(json::array({MonitorRig::folder("f")}));
    rig.server.route("GET", "/rest/db/status?folder=f", answer({{"needTotalItems", 0}}));
    rig.server.route("GET", "/rest/system/connections", answer(json::object()));
    // Set last, so that it takes the place of the good answer registered for the same target.
    rig.server.route("GET", c.refused, answer(json::object(), 500));
    auto r = rig.run(monitor::compute(*rig.st, rig.mon->started(), std::nullopt));
    ASSERT_FALSE(r.ok());
    // The text gives the status but not the query, so it is the same for all four rows.
    EXPECT_EQ(r.error(), "syncthing returned 500 Internal Server Error");
  }
}

TEST(MonitorRefresh, EmitsWhatChangedAndUpdatesTheTrayOnlyOnVisibleChanges) {
  MonitorRig rig;
  std::vector<Overview> tray;
  // Registered before the first refresh, so that the change from "starting" to "syncing" is caught
  // as well.
  rig.mon->listen([&](App&, const Overview& o) { tray.push_back(o); });

  rig.configure(json::array({MonitorRig::folder("f")}));
  rig.server.route("GET", "/rest/system/connections", answer({{"connections", {{"SRV", {{"connected", true}}}}}}));
  rig.server.route("GET", "/rest/folder/errors?folder=f", answer({{"errors", nullptr}}));
  // Replaces the three answers that carry counts, then runs one refresh. The problem count is the
  // length of the error list, so the paths only need to exist.
  auto step = [&](int down, int up, int problems) {
    rig.server.route("GET", "/rest/db/status?folder=f", answer({{"needTotalItems", down}}));
    rig.server.route("GET", "/rest/db/completion?folder=f&device=SRV", answer({{"needItems", up}}));
    json errs = json::array();
    for (int i = 0; i < problems; ++i) errs.push_back({{"path", std::to_string(i)}});
    rig.server.route("GET", "/rest/folder/errors?folder=f", answer({{"errors", errs}}));
    rig.run(monitor::refresh(rig.app(), std::nullopt));
  };

  // The six steps have to finish within 30 s; after that an unchanged overview would be sent again
  // and the totals below would not hold.
  step(5, 0, 0);  // starting -> syncing
  step(5, 0, 0);  // nothing changed: stored, not sent
  step(5, 3, 0);  // toUpload only
  step(4, 3, 0);  // toDownload
  step(4, 3, 1);  // problems (state changes too)
  step(4, 3, 1);

  auto emitted = rig.events("sync:overview");
  // Steps 1, 3, 4 and 5 send an event, which makes 4. Step 3 changes only toUpload, which the
  // listener is not told about, so it gets 3.
  ASSERT_EQ(emitted.size(), 4u);
  ASSERT_EQ(tray.size(), 3u);
  EXPECT_EQ(tray[0].state, "syncing");
  // Because the upload step is left out, the second tray entry comes from step 4, while the second
  // event comes from step 3.
  EXPECT_EQ(tray[1].to_download, 4u);
  EXPECT_EQ(tray[2].state, "problems");
  EXPECT_EQ(tray[2].problems, 1u);
  EXPECT_EQ(emitted[1].payload["toUpload"], 3);
  // The payload is the stored record, which "sync_overview" hands out too; the record kept after
  // an unsent refresh carries the newer check time.
  auto stored = json(rig.mon->snapshot());
  // Equality is allowed because both refreshes may fall within the same clock tick.
  EXPECT_GE(stored["checkedAt"].get<std::int64_t>(), emitted.back().payload["checkedAt"].get<std::int64_t>());
  // The check time is the one field that may differ after the unsent sixth step, so it is evened
  // out before the full comparison.
  stored["checkedAt"] = emitted.back().payload["checkedAt"];
  EXPECT_EQ(emitted.back().payload, stored);
}

// An overview that only moved its check time waits until the last one sent is 30 s old; any other
// difference goes at once.
TEST(MonitorRefresh, AnOverviewThatOnlyMovedItsCheckTimeIsResentEveryThirtySeconds) {
  using clock = std::chrono::steady_clock;
  // An invented point in time: take_emit gets the time as an argument, so no step has to wait.
  const auto t0 = clock::time_point{} + 1h;
  auto at = [](std::int64_t checked, std::string state = "upToDate", std::optional<std::string> file = std::nullopt) {
    Overview o;
    o.state = std::move(state);
    o.current_file = std::move(file);
    o.checked_at = checked;
    return o;
  };
  // One monitor serves all steps, and each answer depends on what was sent before, so the order of
  // the rows matters.
  monitor::SyncMonitor mon;
  struct Step {
    const char* what;
    Overview next;
    clock::duration after;  // since t0
    bool sent;
  } steps[] = {
      {"the first one", at(1000), 0s, true},
      {"only a new check time", at(16000), 15s, false},
      {"still under 30 s since the last sent", at(30999), 29s, false},
      {"a current file", at(31000, "upToDate", "a.pdf"), 29s, true},
      {"the same file again", at(32000, "upToDate", "a.pdf"), 30s, false},
      {"30 s after the last sent", at(61000, "upToDate", "a.pdf"), 59s, true},
      {"a new state", at(62000, "syncing", "a.pdf"), 60s, true},
  };
  // The 30 s run from the last overview sent, not from the last one offered. The file goes out at
  // 29 s, so 30 s is only 1 s later and is held back, while 59 s is exactly 30 s later and is
  // sent. The new state at 60 s does not wait.
  for (const auto& s : steps) EXPECT_EQ(mon.take_emit(s.next, t0 + s.after), s.sent) << s.what;
}

// An engine that cannot be reached gives a "starting" overview instead of an error, and the file
// name passed in is dropped. It is sent even though, apart from its check time, it equals a
// default Overview: the first one goes out regardless.
TEST(MonitorRefresh, UnansweredEngineShowsStartingWithoutFolder) {
  MonitorRig rig(false);  // no GUI port: "syncthing unreachable: not started"
  rig.run(monitor::refresh(rig.app(), "a.pdf"));
  auto o = rig.mon->snapshot();
  EXPECT_EQ(o.state, "starting");
  EXPECT_EQ(o.current_file, std::nullopt);
  EXPECT_EQ(o.folder_path, std::nullopt);
  EXPECT_GT(o.checked_at, 0);
  EXPECT_EQ(rig.events("sync:overview").size(), 1u);
}

// The app has a monitor but no SyncthingManager, so the refresh must end without sending an event.
TEST(MonitorRefresh, WithoutManagedEngineDoesNothing) {
  test::FakeApp fa;
  fa.app->manage(std::make_shared<monitor::SyncMonitor>());
  fa.runtime.block_on(monitor::refresh(*fa.app, std::nullopt));
  EXPECT_TRUE(fa.platform.events_named("sync:overview").empty());
}

TEST(MonitorFolderInfo, ReadsTheFirstFolder) {
  // Placed second in the list, so it must not show up in the result.
  MonitorRig rig;
  json second = MonitorRig::folder("z");
  json first = {{"id", "f"}, {"path", "/p"}, {"paused", "yes"},
                {"devices", json::array({dev("ME"), dev("SRV")})}};
  rig.configure(json::array({first, second}));
  auto r = rig.run(monitor::folder_info(*rig.st));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->id, "f");
  EXPECT_EQ((*r)->path, "/p");
  EXPECT_EQ((*r)->server_device, std::optional<std::string>("SRV"));
  EXPECT_FALSE((*r)->paused);  // only the JSON true pauses
}

TEST(MonitorFolderInfo, ReadyWaitsForTheEngineToAnswer) {
  MonitorRig rig;
  rig.server.route("GET", "/rest/system/status", answer({{"myID", "ME"}}));
  std::atomic<int> attempts{0};
  rig.server.set_fallback([&](const test::RecordedRequest& r) {
    // The first three folder requests are cut off without an answer and the fourth gets one. The
    // target is tested before the counter is raised, so other requests reaching the fallback do
    // not count as attempts.
    if (r.target == "/rest/config/folders" && ++attempts <= 3)
      return test::ScriptedResponse::of(test::ScriptedResponse::Mode::close);
    return answer(json::array({MonitorRig::folder("f")}));
  });
  auto r = rig.run(monitor::folder_info_ready(*rig.st, 5s, 20ms));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->id, "f");
  // Exactly four: three failures and the answer, after which asking stops.
  EXPECT_EQ(attempts.load(), 4);
}

// Only an unreachable engine is worth waiting for. A 403 is an answer, so it is returned after one
// request despite the 5 s limit.
TEST(MonitorFolderInfo, ReadyGivesUpAfterTheLimitAndNeverRetriesOtherErrors) {
  {
    MonitorRig rig(false);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = rig.run(monitor::folder_info_ready(*rig.st, 300ms, 50ms));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "syncthing unreachable: not started");
    // The lower bound proves that the whole limit was used; the upper one leaves room for a slow
    // machine.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
  }
  {
    MonitorRig rig;
    rig.server.route("GET", "/rest/config/folders", test::ScriptedResponse::text("CSRF Error", 403));
    auto r = rig.run(monitor::folder_info_ready(*rig.st, 5s, 20ms));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "syncthing returned 403 Forbidden");
    EXPECT_EQ(rig.server.request_count(), 1u);
  }
}
