#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "monitor_rig.hpp"

using namespace cav;
using namespace std::chrono_literals;
using json = cav::Json;
using test::answer;
using test::MonitorRig;
using test::ScriptedResponse;

namespace {

json ev(std::int64_t id, const std::string& type, json data = nullptr) {
  json e = {{"id", id}, {"type", type}};
  if (!data.is_null()) e["data"] = std::move(data);
  return e;
}

json item(const std::string& path) { return {{"item", path}, {"folder", "f"}}; }

std::vector<json> batch(json arr) { return std::vector<json>(arr.begin(), arr.end()); }

}  // namespace

TEST(MonitorEvents, LatestDownloadTakesTheSmallestNames) {
  struct Case {
    const char* name;
    json data;
    std::optional<std::string> want;
  } cases[] = {
      {"two folders, files out of order",
       json::parse(R"({"zeta":{"c.pdf":{}},"alpha":{"b.pdf":{},"a.pdf":{}}})"), "a.pdf"},
      {"byte order: capitals first", json::parse(R"({"f":{"b":{},"B":{},"a":{}}})"), "B"},
      {"empty object", json::object(), std::nullopt},
      {"first folder empty", json::parse(R"({"a":{},"b":{"x":{}}})"), std::nullopt},
      {"first folder not an object", json::parse(R"({"a":[1]})"), std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(monitor::latest_download(c.data), c.want) << c.name;
}

TEST(MonitorEvents, LastSegment) {
  EXPECT_EQ(monitor::last_segment("Client A/2024/invoice.pdf"), "invoice.pdf");
  EXPECT_EQ(monitor::last_segment("invoice.pdf"), "invoice.pdf");
  EXPECT_EQ(monitor::last_segment("Client A/"), "");
  EXPECT_EQ(monitor::last_segment(""), "");
}

TEST(MonitorEvents, BatchCursorCurrentItemAndChangedFlag) {
  monitor::LoopState s;
  // Ids out of order: the highest wins.
  EXPECT_FALSE(monitor::apply_batch(s, batch({ev(5, "ItemStarted", item("Client A/2024/invoice.pdf")),
                                               ev(9, "StateChanged"), ev(7, "StateChanged")})));
  EXPECT_EQ(s.cursor, 9);
  EXPECT_EQ(s.current_item, std::optional<std::string>("Client A/2024/invoice.pdf"));

  // Three finished items: one change; another path leaves the current item alone.
  EXPECT_TRUE(monitor::apply_batch(s, batch({ev(10, "ItemFinished", item("a")), ev(11, "ItemFinished", item("b")),
                                              ev(12, "ItemFinished", item("2024/invoice.pdf"))})));
  EXPECT_EQ(s.current_item, std::optional<std::string>("Client A/2024/invoice.pdf"));
  EXPECT_TRUE(monitor::apply_batch(s, batch({ev(13, "ItemFinished", item("Client A/2024/invoice.pdf"))})));
  EXPECT_EQ(s.current_item, std::nullopt);

  for (const char* type : {"FolderErrors", "LocalIndexUpdated", "RemoteIndexUpdated"}) {
    monitor::LoopState t;
    EXPECT_TRUE(monitor::apply_batch(t, batch({ev(1, type)}))) << type;
  }
  for (const char* type : {"StateChanged", "FolderSummary", "FolderCompletion", "DeviceConnected",
                           "DeviceDisconnected", "FolderPaused", "FolderResumed", "ConfigSaved", "Other"}) {
    monitor::LoopState t;
    EXPECT_FALSE(monitor::apply_batch(t, batch({ev(1, type)}))) << type;
    EXPECT_EQ(t.cursor, 1);
  }

  // Download progress names the file; empty data changes nothing; an empty item name counts.
  EXPECT_FALSE(monitor::apply_batch(
      s, batch({ev(14, "DownloadProgress", json::parse(R"({"f":{"b.pdf":{},"a.pdf":{}}})"))})));
  EXPECT_EQ(s.current_item, std::optional<std::string>("a.pdf"));
  monitor::apply_batch(s, batch({ev(15, "DownloadProgress", json::object())}));
  EXPECT_EQ(s.current_item, std::optional<std::string>("a.pdf"));
  monitor::apply_batch(s, batch({ev(16, "ItemStarted", item(""))}));
  EXPECT_EQ(s.current_item, std::optional<std::string>(""));
  monitor::apply_batch(s, batch({ev(17, "ItemStarted", json{{"item", 3}})}));
  EXPECT_EQ(s.current_item, std::optional<std::string>(""));

  // Malformed events never stop the batch; fractional or huge ids do not move the cursor.
  EXPECT_TRUE(monitor::apply_batch(
      s, batch(json::array({json("x"), json{{"id", 99.5}, {"type", "ItemFinished"}},
                            json{{"id", 18446744073709551615ull}, {"type", 4}}, ev(18, "LocalIndexUpdated")}))));
  EXPECT_EQ(s.cursor, 18);
}

// The whole loop against a fake engine: the cursor sent, one "sync:changed" per batch that
// touched files, a refresh after every poll with the current file's last segment (sent when it
// changed something), and the pause after a failed poll.
TEST(MonitorEventLoop, FollowsBatchesAgainstAFakeEngine) {
  MonitorRig rig;
  rig.configure(json::array({MonitorRig::folder("f")}));
  rig.server.route("GET", "/rest/db/status?folder=f", answer({{"needTotalItems", 0}}));
  rig.server.route("GET", "/rest/system/connections", answer({{"connections", {{"SRV", {{"connected", true}}}}}}));
  rig.server.route("GET", "/rest/db/completion?folder=f&device=SRV", answer({{"needItems", 0}}));
  rig.server.route("GET", "/rest/folder/errors?folder=f", answer({{"errors", nullptr}}));

  std::mutex mu;
  std::deque<ScriptedResponse> script = {
      answer(json::array({ev(5, "ItemStarted", item("Client A/2024/invoice.pdf")), ev(9, "StateChanged"),
                          ev(7, "StateChanged")})),
      answer(json::array({ev(10, "StateChanged")})),
      answer(json::array({ev(11, "ItemFinished", item("other.pdf")), ev(12, "ItemFinished", item("x")),
                          ev(13, "ItemFinished", item("y"))})),
      answer(json::array({ev(14, "ItemFinished", item("Client A/2024/invoice.pdf"))})),
      answer(json::array({ev(15, "DownloadProgress", json::parse(R"({"fB":{"z.pdf":{}},"fA":{"b.pdf":{},"a.pdf":{}}})"))})),
      answer(json::array({ev(16, "DownloadProgress", json::object())})),
      answer(json::object(), 500),  // a failed poll
      answer(json::object()),       // not an array: an empty batch
  };
  std::vector<std::string> targets;
  std::vector<std::chrono::steady_clock::time_point> times;
  rig.server.set_fallback([&](const test::RecordedRequest& r) {
    std::lock_guard lk(mu);
    if (r.target.rfind("/rest/events?", 0) != 0) return answer(json::object(), 404);
    targets.push_back(r.target);
    times.push_back(std::chrono::steady_clock::now());
    if (script.empty()) return ScriptedResponse::of(ScriptedResponse::Mode::hang);
    auto next = script.front();
    script.pop_front();
    return next;
  });

  monitor::spawn_event_loop(rig.app());
  monitor::spawn_event_loop(rig.app());  // a second start does nothing
  // The ninth poll hangs: every refresh has happened once it is asked for.
  ASSERT_TRUE(test::wait_until([&] {
    std::lock_guard lk(mu);
    return targets.size() >= 9;
  }, 10s));

  std::vector<std::string> seen;
  std::vector<test::FakePlatform::Event> all;
  {
    std::lock_guard plk(rig.fa.platform.mu);
    all = rig.fa.platform.events;
  }
  for (const auto& e : all) {
    if (e.name == "sync:changed") {
      EXPECT_TRUE(e.payload.is_null());
      seen.push_back("changed");
    } else if (e.name == "sync:overview") {
      seen.push_back(e.payload["currentFile"].is_null() ? "overview:-" : "overview:" + e.payload["currentFile"].get<std::string>());
    }
  }
  // A refresh after every poll; the interface hears of those that changed the overview.
  EXPECT_EQ(seen, (std::vector<std::string>{"overview:invoice.pdf", "changed", "changed", "overview:-",
                                            "overview:a.pdf", "overview:-", "overview:a.pdf"}));

  std::lock_guard lk(mu);
  const std::string tail = "&timeout=15&events=" + std::string(monitor::kEventTypes);
  std::vector<std::string> want;
  for (int since : {0, 9, 10, 13, 14, 15, 16, 16, 16}) want.push_back("/rest/events?since=" + std::to_string(since) + tail);
  EXPECT_EQ(targets, want);
  EXPECT_EQ(rig.events("sync:overview")[0].payload["state"], "upToDate");
  // The failed poll (the 7th) is followed by a 2 s pause; the successful ones by none.
  EXPECT_GE(times[7] - times[6], 1900ms);
  EXPECT_LT(times[8] - times[7], 1500ms);
}
