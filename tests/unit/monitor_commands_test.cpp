/*
 * Runs the st_* commands by name through the command table, with a local test server in the
 * engine's place, and checks both the HTTP requests sent and the answer or error that comes back.
 * Routes are scripted on a MonitorRig first, call() then dispatches and blocks until the reply,
 * and sent() or the server's own records show what went out. Table rows that use a rig build a new
 * one each time, so requests and state do not carry over. A few pure conversions, such as the
 * completion percentage, are called directly.
 */
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatch.hpp"
#include "host/log.hpp"
#include "monitor/engine.hpp"
#include "monitor_rig.hpp"

using namespace cav;
using namespace std::chrono_literals;
using json = cav::Json;
using test::answer;
using test::MonitorRig;

namespace {

Result<json> call(App& app, const std::string& name, json args = json::object()) {
  // Shared with the reply callback, which may still run after the wait below has timed out.
  auto p = std::make_shared<std::promise<Result<json>>>();
  auto f = p->get_future();
  bool taken = commands::dispatch(app, commands::table(), name, std::move(args),
                                  commands::Reply(name, [p](Result<json> r) { p->set_value(std::move(r)); }));
  // No reply is awaited when dispatch declines the command. This text and "no answer" come from
  // the helper, so a failed assertion shows whether a command was declined, stayed silent or
  // returned its own error.
  if (!taken) return err("not taken");
  if (f.wait_for(20s) != std::future_status::ready) return err("no answer");
  return f.get();
}

// "METHOD target body" of every request (body parsed, so key order does not matter).
struct Sent {
  std::string line;
  json body;
};
// A request without a body is recorded as JSON null, so rows ending in a GET or DELETE expect
// nullptr.
std::vector<Sent> sent(const test::HttpServer& s) {
  std::vector<Sent> out;
  for (const auto& r : s.requests())
    out.push_back({r.method + " " + r.target, r.body.empty() ? json(nullptr) : json::parse(r.body)});
  return out;
}

}  // namespace

TEST(MonitorConfigCommands, ExactRequestsAndBodies) {
  struct Case {
    const char* command;
    json args;
    json result;  // the command's answer
    // Requests are compared whole and in order, with ids percent-encoded in the path: "cav folder"
    // becomes cav%20folder and "a&b" becomes a%26b. Commands that need this device's own id ask
    // for the system status before they write.
    std::vector<std::string> lines;
    // Arguments are not simply copied: an empty address list becomes ["dynamic"], while duplicate
    // addresses and the trailing space in a path are kept.
    json body;  // of the last request
    // Comparing parsed JSON can hide how a number was written. The raw text with its comma shows
    // that the delay goes out as 1 and not as 1.0.
    std::string raw_body_contains = {};
  } cases[] = {
      {"st_my_id", json::object(), "ME-ID", {"GET /rest/system/status"}, nullptr},
      {"st_set_device_name", {{"name", ""}}, nullptr,
       {"GET /rest/system/status", "PATCH /rest/config/devices/ME-ID"}, {{"name", ""}}},
      {"st_add_server_device", {{"deviceId", "SRV"}, {"name", "Servidor"}, {"addresses", json::array()}}, nullptr,
       {"PUT /rest/config/devices/SRV"},
       {{"deviceID", "SRV"}, {"name", "Servidor"}, {"introducer", false}, {"addresses", {"dynamic"}}}},
      {"st_add_server_device",
       {{"deviceId", "SRV"}, {"name", "S"}, {"addresses", {"tcp://10.0.0.1:22000", "tcp://10.0.0.1:22000"}}},
       nullptr,
       {"PUT /rest/config/devices/SRV"},
       {{"deviceID", "SRV"}, {"name", "S"}, {"introducer", false},
        {"addresses", {"tcp://10.0.0.1:22000", "tcp://10.0.0.1:22000"}}}},
      {"st_upsert_folder",
       {{"folderId", "cav folder"}, {"label", "Documents"}, {"path", "/home/u/Docs "}, {"serverDeviceId", "SRV"}},
       nullptr,
       {"GET /rest/system/status", "PUT /rest/config/folders/cav%20folder"},
       {{"id", "cav folder"},
        {"label", "Documents"},
        {"path", "/home/u/Docs "},
        {"type", "sendreceive"},
        {"fsWatcherDelayS", 1},
        {"devices", json::array({{{"deviceID", "ME-ID"}}, {{"deviceID", "SRV"}}})}},
       "\"fsWatcherDelayS\":1,"},
      {"st_remove_folder", {{"folderId", "a&b"}}, nullptr, {"DELETE /rest/config/folders/a%26b"}, nullptr},
      {"st_set_folder_paused", {{"folderId", "f"}, {"paused", true}}, nullptr, {"PATCH /rest/config/folders/f"},
       {{"paused", true}}},
      {"st_set_folder_path", {{"folderId", "f"}, {"path", "/new/place"}}, nullptr, {"PATCH /rest/config/folders/f"},
       {{"path", "/new/place"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    MonitorRig rig;
    rig.server.route("GET", "/rest/system/status", answer({{"myID", "ME-ID"}}));
    // The engine's answer body plays no part.
    rig.server.set_fallback([](const test::RecordedRequest&) { return test::ScriptedResponse::text("whatever", 200); });
    for (const char* m : {"PUT", "PATCH", "DELETE"}) rig.server.route(m, "/rest/*", test::ScriptedResponse::text("", 200));

    auto r = call(rig.app(), c.command, c.args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.result);
    auto got = sent(rig.server);
    std::vector<std::string> lines;
    for (auto& s : got) lines.push_back(s.line);
    EXPECT_EQ(lines, c.lines);
    // back() needs at least one recorded request, so a command that sends nothing does not fit
    // this table.
    EXPECT_EQ(got.back().body, c.body);
    if (!c.raw_body_contains.empty()) {
      EXPECT_NE(rig.server.requests().back().body.find(c.raw_body_contains), std::string::npos);
    }
  }
}

TEST(MonitorConfigCommands, MissingMyIdStopsBeforeTheWrite) {
  for (const char* command : {"st_my_id", "st_set_device_name", "st_upsert_folder"}) {
    SCOPED_TRACE(command);
    MonitorRig rig;
    // The id is present but is a number. It counts as missing, because only a string can be used
    // as a device id.
    rig.server.route("GET", "/rest/system/status", answer({{"myID", 42}}));
    // One set of arguments serves the three commands, so each also receives keys it does not use.
    auto r = call(rig.app(), command,
                  {{"name", "n"}, {"folderId", "f"}, {"label", "l"}, {"path", "/p"}, {"serverDeviceId", "S"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "myID missing from system status");
    // The single request is the status query; no PUT or PATCH follows it.
    EXPECT_EQ(rig.server.request_count(), 1u);
  }
}

TEST(MonitorConfigCommands, EngineErrorsAndArgumentErrorsReachTheCaller) {
  MonitorRig rig;
  rig.server.route("PATCH", "/rest/config/folders/nope", answer(json::object(), 404));
  auto r = call(rig.app(), "st_set_folder_paused", {{"folderId", "nope"}, {"paused", false}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "syncthing returned 404 Not Found");

  // Clearing removes the PATCH above, so the zero below shows that a wrongly typed argument is
  // rejected before anything is sent.
  rig.server.clear_requests();
  auto bad = call(rig.app(), "st_set_folder_paused", {{"folderId", "f"}, {"paused", "yes"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("paused"), std::string::npos);
  EXPECT_EQ(rig.server.request_count(), 0u);

  test::FakeApp bare;
  auto none = call(*bare.app, "st_my_id");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("st"), std::string::npos);
}

TEST(MonitorConfigCommands, DisconnectLogsRefusedRemovalsInOrderAndStillStops) {
  MonitorRig rig;
  rig.server.route("DELETE", "/rest/*", answer(json::object(), 500));
  log::Capture cap;
  auto r = call(rig.app(), "st_disconnect", {{"folderId", "f"}, {"serverDeviceId", "SRV"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  auto warn = cap.matching("disconnect: ");
  // Both removals are tried although the first one fails, folder before device. The failures end
  // up as warnings while the command itself succeeds with null.
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_EQ(warn[0].message, "disconnect: remove folder: syncthing returned 500 Internal Server Error");
  EXPECT_EQ(warn[1].message, "disconnect: remove server device: syncthing returned 500 Internal Server Error");
  EXPECT_EQ(warn[0].target, "cavendrel_sync_lib::commands");
  EXPECT_EQ(warn[0].level, log::Level::warn);
  EXPECT_EQ(rig.st->gui_port(), 0);  // stopped: no port recorded any more
  EXPECT_EQ(rig.server.request_lines(),
            (std::vector<std::string>{"DELETE /rest/config/folders/f", "DELETE /rest/config/devices/SRV"}));

  MonitorRig quiet;
  // A null folderId and an absent serverDeviceId both mean there is nothing to remove, so no
  // request is made, yet the engine is still stopped.
  auto q = call(quiet.app(), "st_disconnect", {{"folderId", nullptr}});
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(quiet.server.request_count(), 0u);
  EXPECT_EQ(quiet.st->gui_port(), 0);
}

TEST(MonitorStatusQueries, CompletionRounding) {
  // The share done is rounded to one decimal: 15/16 is 93.75 and gives 93.8, and 1999/2000 is
  // 99.95 and gives 100.0. A global of 0 counts as complete whatever the need, and a need above
  // global gives 0 instead of wrapping around. In the last row, multiplying 2^62 by 100 would not
  // fit in 64 bits.
  struct Case {
    std::uint64_t global, need;
    double want;
  } cases[] = {{0, 5, 100.0}, {3, 1, 66.7},   {16, 1, 93.8},   {200, 1, 99.5},
               {2000, 1, 100.0}, {10, 20, 0.0}, {10, 0, 100.0}, {1ull << 62, 1ull << 61, 50.0}};
  for (const auto& c : cases)
    EXPECT_EQ(monitor::completion_percent(c.global, c.need), c.want) << c.global << "/" << c.need;
}

TEST(MonitorStatusQueries, FolderStatusTable) {
  struct Case {
    const char* name;
    json status;
    json config;
    // A failing config query does not fail the command; the folder is then reported as not paused.
    int config_status = 200;
    // Compared as text, because key order and the ".0" of whole percentages are part of the
    // answer. Paused replaces the state word only: 3 global with 1 needed still shows 66.7. In the
    // last row 5.0 and -1 both read as 0, so completion is 100.0, and the string "true" does not
    // count as paused.
    std::string want;  // the answer as the page receives it
  } cases[] = {
      {"whole percentages keep a fraction", {{"globalBytes", 0}, {"needBytes", 9}, {"state", "idle"}},
       {{"paused", false}}, 200, R"({"state":"idle","completion":100.0,"needBytes":9,"globalBytes":0,"paused":false})"},
      {"paused in config beats syncing", {{"globalBytes", 3}, {"needBytes", 1}, {"state", "syncing"}},
       {{"paused", true}}, 200, R"({"state":"paused","completion":66.7,"needBytes":1,"globalBytes":3,"paused":true})"},
      {"need above global", {{"globalBytes", 10}, {"needBytes", 20}, {"state", "scan-waiting"}}, json::object(), 200,
       R"({"state":"scanning","completion":0.0,"needBytes":20,"globalBytes":10,"paused":false})"},
      {"failing config query: not paused", {{"globalBytes", 16}, {"needBytes", 1}, {"state", "sync-preparing"}},
       json::object(), 500, R"({"state":"syncing","completion":93.8,"needBytes":1,"globalBytes":16,"paused":false})"},
      {"fraction, exponent and negative read as 0", {{"globalBytes", 5.0}, {"needBytes", -1}, {"state", "Idle"}},
       {{"paused", "true"}}, 200,
       R"({"state":"unknown","completion":100.0,"needBytes":0,"globalBytes":0,"paused":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig rig;
    // The slash in "f/x" must be encoded in the query and in the path, or it would read as a path
    // separator in the second route.
    rig.server.route("GET", "/rest/db/status?folder=f%2Fx", answer(c.status));
    rig.server.route("GET", "/rest/config/folders/f%2Fx", answer(c.config, c.config_status));
    auto r = call(rig.app(), "st_folder_status", {{"folderId", "f/x"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->dump(), c.want);
  }
  // The record's own key order.
  monitor::FolderStatus s{"idle", 100.0, 0, 0, false};
  EXPECT_EQ(monitor::to_ordered_json(s).dump(),
            R"({"state":"idle","completion":100.0,"needBytes":0,"globalBytes":0,"paused":false})");
}

TEST(MonitorStatusQueries, StateWords) {
  struct Case {
    const char* engine;
    const char* want;
  } cases[] = {{"idle", "idle"},       {"scanning", "scanning"},     {"scan-waiting", "scanning"},
               {"syncing", "syncing"}, {"sync-waiting", "syncing"},  {"sync-preparing", "syncing"},
               {"error", "error"},     {"Idle", "unknown"},          {"", "unknown"},
               {"cleaning", "unknown"}};
  // The match is exact and case-sensitive. Waiting and preparing states fold into the activity
  // they lead to, and any word not known, even an empty one, gives "unknown" instead of an error.
  for (const auto& c : cases) EXPECT_EQ(monitor::map_folder_state(c.engine), c.want) << c.engine;
}

TEST(MonitorStatusQueries, UnknownFolderIs404AndSendsNoConfigQuery) {
  MonitorRig rig;
  rig.server.route("GET", "/rest/db/status?folder=gone", test::ScriptedResponse::text("no such folder\n", 404));
  auto r = call(rig.app(), "st_folder_status", {{"folderId", "gone"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "syncthing returned 404 Not Found");
  // The status query comes first and its failure ends the command, unlike a failing config query,
  // which is tolerated.
  EXPECT_EQ(rig.server.request_lines(), std::vector<std::string>{"GET /rest/db/status?folder=gone"});
}

TEST(MonitorStatusQueries, IsConnectedTo) {
  // Only a boolean true under the device's own id counts as connected: the number 1 does not, and
  // an answer without "connections" means false, not an error.
  struct Case {
    json conns;
    bool want;
  } cases[] = {{{{"connections", {{"SRV", {{"connected", true}}}}}}, true},
               {{{"connections", {{"SRV", {{"connected", false}}}}}}, false},
               {{{"connections", {{"OTHER", {{"connected", true}}}}}}, false},
               {{{"connections", {{"SRV", {{"connected", 1}}}}}}, false},
               {json::object(), false}};
  for (const auto& c : cases) {
    MonitorRig rig;
    rig.server.route("GET", "/rest/system/connections", answer(c.conns));
    auto r = call(rig.app(), "st_is_connected_to", {{"deviceId", "SRV"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, json(c.want)) << c.conns.dump();
  }
}

TEST(MonitorStatusQueries, OpenGuiUsesTheHostOpener) {
  {
    // With false the rig has no running engine to open, so the command fails before the host
    // opener is called.
    MonitorRig rig(false);
    auto r = call(rig.app(), "st_open_gui");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Syncthing no s'està executant");
    EXPECT_TRUE(rig.fa.platform.open.calls.empty());
  }
  {
    MonitorRig rig;
    auto r = call(rig.app(), "st_open_gui");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(rig.fa.platform.open.calls,
              std::vector<std::string>{"url:http://127.0.0.1:" + std::to_string(rig.server.port())});
    // The opener's own message is kept and prefixed with what was being attempted.
    rig.fa.platform.open.fail = "no browser";
    auto bad = call(rig.app(), "st_open_gui");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "obre el panell de Syncthing: no browser");
  }
}
