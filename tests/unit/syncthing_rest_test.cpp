// The engine REST client against an in-test HTTP server: error texts, time-outs, the revive rules
// that need no engine process, and the request sequence of the engine options.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "host/log.hpp"
#include "support/fake_host.hpp"
#include "support/http_server.hpp"
#include "syncthing/manager.hpp"

using namespace cav;
using namespace cav::syncthing;
using namespace std::chrono_literals;
using json = cav::Json;
using test::ScriptedResponse;
using Mode = test::ScriptedResponse::Mode;

namespace {

// Has the shape of a generated key, 40 lower-case hex digits, and is compared with the x-api-key
// header the server records.
const std::string kKey = "0123456789abcdef0123456789abcdef01234567";

// A manager whose stored port leads to the in-test server, so its requests go there without any
// engine process. ensure_running() is never called here, so the manager gets no app handle and a
// revive cannot start a sidecar. Members are destroyed in reverse order: the manager goes before
// the server, the home directory and the runtime.
struct Rest {
  test::FakeApp fa;
  test::TempDir home;
  test::HttpServer server;
  std::shared_ptr<SyncthingManager> st;

  explicit Rest(Timing t = {}) {
    // Both files must be complete before load_or_init_creds() reads them. Each stream is a
    // temporary that is flushed and closed at the end of its own statement.
    std::ofstream(home / ".apikey") << kKey;
    std::ofstream(home / ".gui-port") << server.port();
    st = SyncthingManager::create(home.path());
    st->set_timing(t);
    EXPECT_TRUE(st->load_or_init_creds().ok());
  }
  // Stopping first lets go of connections held open by a hanging answer before the members are
  // taken down.
  ~Rest() { server.stop(); }

  template <class T>
  T run(Task<T> t) {
    return fa.runtime.block_on(std::move(t));
  }
  // Goes through request() with a time-out of its own, so the result is that of a single attempt:
  // no revive, and the Timing values for requests play no part.
  Result<json> get(const std::string& path, std::chrono::milliseconds timeout = 2s) {
    return run(st->request("GET", path, std::nullopt, timeout));
  }
};

// Five readiness attempts 10 ms apart keep the pauses of a revive to about 50 ms, so a test that
// fails to reach the engine ends soon.
Timing fast() {
  Timing t;
  t.request_timeout = 1500ms;
  t.events_timeout = 3000ms;
  t.ready_attempts = 5;
  t.ready_interval = 10ms;
  return t;
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned.
bool starts_with(const std::string& s, std::string_view p) { return s.rfind(p, 0) == 0; }

}  // namespace

// A successful answer with an empty or blank body is null, not a parse error; engine calls that
// change something often answer that way. Codes other than 200 count as success too (201, 204),
// and a byte order mark before the JSON is skipped.
TEST(SyncthingRest, AnswerValues) {
  struct Case {
    ScriptedResponse resp;
    json want;
  } cases[] = {
      {ScriptedResponse::json(R"({"a":[1,2.5,"x"]})"), json{{"a", {1, 2.5, "x"}}}},
      {ScriptedResponse::text("", 204), json(nullptr)},
      {ScriptedResponse::json(""), json(nullptr)},
      {ScriptedResponse::json(" \r\n\t "), json(nullptr)},
      {ScriptedResponse::json("null"), json(nullptr)},
      {ScriptedResponse::json("\xEF\xBB\xBF[3]"), json::array({3})},
      {ScriptedResponse::json("  {\"n\": 7}\n"), json{{"n", 7}}},
      {ScriptedResponse::text("\"pong\"", 201), json("pong")},
  };
  for (auto& c : cases) {
    // A fresh fixture per row keeps an unused scripted answer from reaching the next case.
    Rest r;
    r.server.push(c.resp);
    auto got = r.get("/rest/x");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

// The texts fall into three groups: a status that is no success gives its number and reason
// phrase, a bad body gives a parse error, and no answer at all gives the unreachable prefix. The
// code matters beyond the text: 404 is not_found, other refusals are engine_refused, and a
// malformed body is other.
TEST(SyncthingRest, ErrorTextsAndCodes) {
  // The head arrives with status 404 but the body never does. The expected result is the plain 404
  // text and not a time-out, so the client must decide on the status without waiting for the body.
  auto hang_head_404 = ScriptedResponse::of(Mode::hang_after_head);
  hang_head_404.status = 404;
  // Offers a Location to follow. The client must report the 301 itself, and the request count
  // below shows that "/rest/elsewhere" is never asked for.
  ScriptedResponse redirect = ScriptedResponse::text("", 301);
  redirect.headers.emplace_back("Location", "/rest/elsewhere");
  struct Case {
    std::string name;
    ErrCode code;
    ScriptedResponse resp;
    std::string exact;        // when not empty, the whole text
    std::string prefix = {};  // else the beginning ...
    std::string contains = {};
  } cases[] = {
      {"404", ErrCode::not_found, ScriptedResponse::text("no such folder", 404), "syncthing returned 404 Not Found"},
      {"403", ErrCode::engine_refused, ScriptedResponse::text("CSRF Error", 403), "syncthing returned 403 Forbidden"},
      {"599", ErrCode::engine_refused, ScriptedResponse::text("", 599), "syncthing returned 599 <unknown status code>"},
      {"500", ErrCode::engine_refused, ScriptedResponse::json("{}", 500), "syncthing returned 500 Internal Server Error"},
      {"redirect not followed", ErrCode::engine_refused, redirect, "syncthing returned 301 Moved Permanently"},
      {"error body not read", ErrCode::not_found, hang_head_404, "syncthing returned 404 Not Found"},
      {"unterminated array", ErrCode::other, ScriptedResponse::json("[1,2"), "", "parse syncthing response: ", "line 1, column 5"},
      {"two documents", ErrCode::other, ScriptedResponse::json("{} {}"), "", "parse syncthing response: ", "line 1"},
      {"no answer", ErrCode::unreachable, ScriptedResponse::of(Mode::close), "", "syncthing unreachable: ", ""},
      {"time-out before the head", ErrCode::unreachable, ScriptedResponse::of(Mode::hang), "", "syncthing unreachable: ", "timed out"},
  };
  for (auto& c : cases) {
    Rest r;
    r.server.push(c.resp);
    // The short limit bounds the rows that hang. In the parse rows the position is part of the
    // text: "[1,2" has four characters, so the missing bracket is noticed at column 5.
    auto got = r.get("/rest/x", 400ms);
    ASSERT_FALSE(got.ok()) << c.name;
    if (!c.exact.empty()) {
      EXPECT_EQ(got.error(), c.exact) << c.name;
    } else {
      EXPECT_TRUE(starts_with(got.error(), c.prefix)) << c.name << ": " << got.error();
      // An empty `contains` is found at position 0, so rows without one pass here; the size check
      // below still demands some detail after the prefix.
      EXPECT_NE(got.error().find(c.contains), std::string::npos) << c.name << ": " << got.error();
      EXPECT_GT(got.error().size(), c.prefix.size()) << c.name;
    }
    EXPECT_EQ(got.code(), c.code) << c.name;
    // One request per case: neither a redirect nor a failure leads to a second attempt in
    // request().
    EXPECT_EQ(r.server.request_count(), 1u) << c.name;
  }
}

// Once the head with a success status is in, the engine is known to be there, so a body that
// breaks off or stalls must not be reported as unreachable. The error carries the transport's own
// text, with neither the status prefix nor the parse prefix.
TEST(SyncthingRest, BodyFailuresCarryNoPrefix) {
  for (auto mode : {Mode::break_after_head, Mode::hang_after_head}) {
    Rest r;
    r.server.push(ScriptedResponse::of(mode));
    auto got = r.get("/rest/events?since=0", 400ms);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.code(), ErrCode::unreachable) << got.error();
    EXPECT_FALSE(starts_with(got.error(), "syncthing returned")) << got.error();
    EXPECT_FALSE(starts_with(got.error(), "parse syncthing response")) << got.error();
    EXPECT_FALSE(got.error().empty());
    if (mode == Mode::hang_after_head) {
      EXPECT_NE(got.error().find("timed out"), std::string::npos) << got.error();
    }
  }
}

// No credentials are loaded here, so there is no port to send to. All three single-attempt calls
// must say so with the same text instead of trying port 0.
TEST(SyncthingRest, NotStartedSendsNothing) {
  test::FakeApp fa;
  test::TempDir home;
  auto st = SyncthingManager::create(home.path());
  auto a = fa.runtime.block_on(st->request("GET", "/rest/system/status", std::nullopt, 1s));
  auto b = fa.runtime.block_on(st->peek("/rest/system/status"));
  auto c = fa.runtime.block_on(st->send_once("GET", "/rest/system/status"));
  for (auto* r : {&a, &b, &c}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), "syncthing unreachable: not started");
  }
  // The constant is the bare phrase "syncthing unreachable" (9 + 1 + 11 characters); the colon and
  // the detail are added behind it. Code that cuts or compares the prefix by length depends on
  // this.
  EXPECT_EQ(std::string(kUnreachable).size(), 21u);
}

// The body is compared as text, so it must be compact JSON without spaces. A call without a body
// sends no content type, yet still carries the key.
TEST(SyncthingRest, RequestCarriesKeyMethodAndJsonBody) {
  Rest r;
  r.server.set_fallback([](const test::RecordedRequest&) { return ScriptedResponse::json(""); });
  auto put = r.run(r.st->send_once("PUT", "/rest/config/folders/a?x=1", json{{"fsWatcherDelayS", 1}, {"paused", false}}));
  ASSERT_TRUE(put.ok()) << put.error();
  auto del = r.run(r.st->send_once("DELETE", "/rest/config/devices/b"));
  ASSERT_TRUE(del.ok()) << del.error();
  auto reqs = r.server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/rest/config/folders/a?x=1");
  EXPECT_EQ(reqs[0].header("x-api-key"), kKey);
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"fsWatcherDelayS":1,"paused":false})");
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].header("content-type"), "");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("x-api-key"), kKey);
  EXPECT_EQ(r.server.connections(), 1u);  // the connection was reused
}

// A busy engine (a scan, a large index) answers ordinary requests in a few seconds, and its event
// long poll holds the request open before answering: a manager with the default timing waits for both.
TEST(SyncthingRest, DefaultTimingWaitsForASlowEngine) {
  Rest r;
  auto slow = [](std::string body) {
    auto a = ScriptedResponse::json(std::move(body));
    // Longer than the 2 s that the fixture's get() allows, so these calls use send_once(), which
    // takes its limit from the manager's own Timing. Default limits of 2.5 s or less would fail
    // here.
    a.delay = 2500ms;
    return a;
  };
  r.server.route("GET", "/rest/system/ping", slow(R"({"ping":"pong"})"));
  r.server.route("GET", "/rest/events*", slow("[]"));
  auto ping = r.run(r.st->send_once("GET", "/rest/system/ping"));
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_EQ((*ping)["ping"], "pong");
  auto events = r.run(r.st->send_once("GET", "/rest/events?since=0&timeout=15"));
  ASSERT_TRUE(events.ok()) << events.error();
  EXPECT_EQ(*events, json::array());
}

// The time-out is chosen by the path: whatever begins with "/rest/events" gets the long one, a
// query or a sub-path included. The match is case-sensitive, and "/rest/event" falls short of it.
TEST(SyncthingRest, EventsPathsGetTheLongTimeOut) {
  Timing t;
  t.request_timeout = 150ms;
  t.events_timeout = 800ms;
  struct Case {
    std::string path;
    bool long_poll;
  } cases[] = {
      {"/rest/events?since=0&timeout=15", true},
      {"/rest/events", true},
      {"/rest/events/disk", true},
      {"/rest/event", false},
      {"/REST/EVENTS?since=0", false},
      {"/rest/system/status", false},
  };
  for (const auto& c : cases) {
    Rest r(t);
    r.server.push(ScriptedResponse::of(Mode::hang));
    // The server never answers, so the time taken shows which limit was used. With 150 ms and 800
    // ms the bounds leave room on both sides: a long poll must last at least 750 ms, and an
    // ordinary request must end before 600 ms, even on a slow machine.
    auto t0 = std::chrono::steady_clock::now();
    auto got = r.run(r.st->send_once("GET", c.path));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.code(), ErrCode::unreachable) << got.error();
    if (c.long_poll) {
      EXPECT_GE(took, 750ms) << c.path;
    } else {
      EXPECT_LT(took, 600ms) << c.path;
    }
  }
}

// Six polls hang with a limit of 30 s, so none of them ends by itself during the measurement. An
// ordinary request that had to queue behind one would break the 3 s bound for the 20 status calls.
TEST(SyncthingRest, LongPollsDoNotHoldUpOtherRequests) {
  Timing t;
  t.events_timeout = 30s;
  Rest r(t);
  r.server.route("GET", "/rest/events*", ScriptedResponse::of(Mode::hang));
  r.server.route("GET", "/rest/system/status", ScriptedResponse::json(R"({"myID":"X"})"));
  std::vector<std::future<std::string>> polls;
  for (int i = 0; i < 6; ++i) {
    // The callback shares ownership of the promise, because it runs long after this turn of the
    // loop has ended.
    auto p = std::make_shared<std::promise<std::string>>();
    polls.push_back(p->get_future());
    r.fa.runtime.spawn_then(r.st->send_once("GET", "/rest/events?since=0"),
                            [p](std::optional<Result<json>> v, std::string) {
                              p->set_value(v && !v->ok() ? v->error() : std::string("?"));
                            });
  }
  // The clock may start only once all six polls have reached the server; before that, the status
  // calls might run without any competition and prove nothing.
  ASSERT_TRUE(r.server.wait_requests(6, 5s));
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    auto s = r.run(r.st->send_once("GET", "/rest/system/status"));
    ASSERT_TRUE(s.ok()) << s.error();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  r.server.stop();  // releases the hanging polls
  // Waits for every callback, so none is still pending when the fixture and its runtime go away.
  for (auto& f : polls) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
}

// ---- revive rules that need no engine process

TEST(SyncthingRevive, RefusalsNeverRevive) {
  for (int status : {403, 404, 500}) {
    Rest r(fast());
    log::Capture cap;
    r.server.set_fallback([status](const test::RecordedRequest&) { return ScriptedResponse::text("no", status); });
    auto got = r.run(r.st->send("GET", "/rest/db/status?folder=x"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), fmt::format("syncthing returned {} {}", status, reason_phrase(status)));
    EXPECT_EQ(r.server.request_count(), 1u);
    EXPECT_TRUE(cap.matching("not answering").empty());
  }
}

// With neither a port nor an app handle, send() cannot start anything. It still logs the restart
// warning once, and its result is the user-facing text instead of the unreachable error of the
// first attempt.
TEST(SyncthingRevive, NoAppHandleMeansNeverStarted) {
  test::FakeApp fa;
  test::TempDir home;
  auto st = SyncthingManager::create(home.path());
  log::Capture cap;
  auto got = fa.runtime.block_on(st->send("GET", "/rest/system/status"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Syncthing no s'ha iniciat mai en aquesta sessió");
  auto warn = cap.matching("syncthing is not answering; restarting the sidecar");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::warn);
  EXPECT_EQ(warn[0].target, "cavendrel_sync_lib::syncthing");
}

TEST(SyncthingRevive, EngineAnsweringAgainIsRetriedWithoutRestart) {
  Rest r(fast());
  log::Capture cap;
  // The ping has a route of its own, so the two queued answers go to "/rest/x" in order: the first
  // attempt is dropped, the ping succeeds, and the retry gets "[7]". An answered ping means no
  // restart and therefore no warning.
  r.server.route("GET", "/rest/system/ping", ScriptedResponse::json(R"({"ping":"pong"})"));
  r.server.push(ScriptedResponse::of(Mode::close));
  r.server.push(ScriptedResponse::json("[7]"));
  auto got = r.run(r.st->send("GET", "/rest/x"));
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, json::array({7}));
  EXPECT_EQ(r.server.request_lines(),
            (std::vector<std::string>{"GET /rest/x", "GET /rest/system/ping", "GET /rest/x"}));
  EXPECT_TRUE(cap.matching("not answering").empty());
}

TEST(SyncthingRevive, ARetryThatFailsAgainIsReturnedAsItComes) {
  Rest r(fast());
  // The ping's connection closes, so the retry goes out on a fresh one (a dropped request on a
  // reused keep-alive connection is re-sent by libcurl itself, as a stale connection).
  auto pong = ScriptedResponse::json(R"({"ping":"pong"})");
  pong.headers.emplace_back("Connection", "close");
  r.server.route("GET", "/rest/system/ping", pong);
  r.server.push(ScriptedResponse::of(Mode::close));
  r.server.push(ScriptedResponse::of(Mode::close));
  r.server.push(ScriptedResponse::json("[1]"));  // never asked for: no third attempt
  auto got = r.run(r.st->send("POST", "/rest/x", json{{"a", 1}}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.code(), ErrCode::unreachable) << got.error();
  EXPECT_EQ(r.server.request_lines(),
            (std::vector<std::string>{"POST /rest/x", "GET /rest/system/ping", "POST /rest/x"}));
  auto reqs = r.server.requests();
  EXPECT_EQ(reqs[2].body, R"({"a":1})");  // the held-back body is sent again
}

// These three calls make one attempt each and hand back the failure. Three calls and three
// requests show that not one of them pings or retries, in contrast to send().
TEST(SyncthingRevive, PeekAndRequestNeverRevive) {
  Rest r(fast());
  r.server.set_fallback([](const test::RecordedRequest&) { return ScriptedResponse::of(Mode::close); });
  auto a = r.run(r.st->peek("/rest/db/status?folder=a"));
  auto b = r.run(r.st->request("GET", "/rest/db/status?folder=a", std::nullopt, 1s));
  auto c = r.run(r.st->send_once("GET", "/rest/db/status?folder=a"));
  for (auto* x : {&a, &b, &c}) {
    ASSERT_FALSE(x->ok());
    EXPECT_EQ(x->code(), ErrCode::unreachable);
  }
  EXPECT_EQ(r.server.request_count(), 3u);  // no pings, no restarts
}

// ---- engine options

namespace {

// Lets every change to the configuration succeed with an empty body, so a test needs to script
// just the reads it cares about.
void answer_empty(test::HttpServer& s) {
  s.route("PATCH", "/rest/config/*", ScriptedResponse::json(""));
  s.route("DELETE", "/rest/config/*", ScriptedResponse::json(""));
}

}  // namespace

// Pins the smallest run: the options first, then devices, then folders. Empty lists lead to no
// further calls. The options body is compared as exact text, so the order of its keys counts as
// well.
TEST(SyncthingOptions, EmptyEngineGetsOptionsAndTwoReads) {
  Rest r;
  answer_empty(r.server);
  r.server.route("GET", "/rest/config/devices", ScriptedResponse::json("[]"));
  r.server.route("GET", "/rest/config/folders", ScriptedResponse::json("[]"));
  r.run(r.st->apply_options());
  EXPECT_EQ(r.server.request_lines(), (std::vector<std::string>{"PATCH /rest/config/options", "GET /rest/config/devices",
                                                                "GET /rest/config/folders"}));
  EXPECT_EQ(r.server.requests()[0].body,
            R"({"autoUpgradeIntervalH":0,"globalAnnounceEnabled":false,"localAnnounceEnabled":false,"natEnabled":false,"relaysEnabled":false})");
}

// Two passes over the devices. First, introducer is turned off where it is the boolean true (BOTH,
// INTRO); the text "true" does not count. Then devices with a non-empty introducedBy are deleted
// (BOTH, BY, SP ACE). Entries without a text deviceID are skipped in both. Turning introducers off
// first matters, since an active one could bring a deleted device back.
TEST(SyncthingOptions, IntroductionsAndWatcherDelays) {
  Rest r;
  answer_empty(r.server);
  r.server.route("GET", "/rest/config/devices", ScriptedResponse::json(R"([
    {"deviceID": "BOTH", "introducer": true, "introducedBy": "OTHER"},
    {"deviceID": "INTRO", "introducer": true, "introducedBy": ""},
    {"deviceID": "PLAIN", "introducer": false, "introducedBy": ""},
    {"deviceID": "TEXTFLAG", "introducer": "true"},
    {"introducer": true, "introducedBy": "X"},
    {"deviceID": 5, "introducer": true},
    {"deviceID": "BY", "introducedBy": "INTRO"},
    {"deviceID": "SP ACE", "introducedBy": "INTRO"}
  ])"));
  // Each folder whose delay is not exactly 1 is set to 1: 10, 1.5, -1 and a missing value are
  // changed, and "one" is left alone. A folder without an id cannot be addressed and is skipped.
  // "a&b" shows that ids are encoded in the path.
  r.server.route("GET", "/rest/config/folders", ScriptedResponse::json(R"([
    {"id": "ten", "fsWatcherDelayS": 10},
    {"id": "one", "fsWatcherDelayS": 1},
    {"id": "none"},
    {"id": "float", "fsWatcherDelayS": 1.5},
    {"id": "neg", "fsWatcherDelayS": -1},
    {"fsWatcherDelayS": 10},
    {"id": "a&b"}
  ])"));
  r.run(r.st->apply_options());
  std::vector<std::string> want{
      "PATCH /rest/config/options",
      "GET /rest/config/devices",
      "PATCH /rest/config/devices/BOTH",
      "PATCH /rest/config/devices/INTRO",
      "DELETE /rest/config/devices/BOTH",
      "DELETE /rest/config/devices/BY",
      "DELETE /rest/config/devices/SP%20ACE",
      "GET /rest/config/folders",
      "PATCH /rest/config/folders/ten",
      "PATCH /rest/config/folders/none",
      "PATCH /rest/config/folders/float",
      "PATCH /rest/config/folders/neg",
      "PATCH /rest/config/folders/a%26b",
  };
  EXPECT_EQ(r.server.request_lines(), want);
  // The options request matches neither branch, so its body is not looked at here.
  for (const auto& q : r.server.requests()) {
    if (q.method != "PATCH") continue;
    if (q.target.rfind("/rest/config/devices/", 0) == 0) {
      EXPECT_EQ(q.body, R"({"introducer":false})");
    } else if (q.target.rfind("/rest/config/folders/", 0) == 0) {
      EXPECT_EQ(q.body, R"({"fsWatcherDelayS":1})");
    }
  }
}

// Failures weigh differently per step. A refused options call is logged and the run goes on. The
// failed PATCH for A ends the whole introductions step with one warning: B is not patched and C is
// not deleted, so nothing is removed while an introducer may still be on. A folder that fails is
// passed over silently and the next one is still tried.
TEST(SyncthingOptions, FailuresAreLoggedOrPassedOver) {
  Rest r;
  log::Capture cap;
  r.server.route("PATCH", "/rest/config/options", ScriptedResponse::text("bad", 400));
  r.server.route("GET", "/rest/config/devices",
                 ScriptedResponse::json(R"([{"deviceID":"A","introducer":true},{"deviceID":"B","introducer":true},
                                            {"deviceID":"C","introducedBy":"A"}])"));
  r.server.route("PATCH", "/rest/config/devices/A", ScriptedResponse::text("x", 500));
  r.server.route("GET", "/rest/config/folders", ScriptedResponse::json(R"([{"id":"f1"},{"id":"f2"}])"));
  r.server.route("PATCH", "/rest/config/folders/f1", ScriptedResponse::text("x", 404));
  r.server.route("PATCH", "/rest/config/folders/f2", ScriptedResponse::json(""));
  r.run(r.st->apply_options());
  EXPECT_EQ(r.server.request_lines(),
            (std::vector<std::string>{"PATCH /rest/config/options", "GET /rest/config/devices",
                                      "PATCH /rest/config/devices/A", "GET /rest/config/folders",
                                      "PATCH /rest/config/folders/f1", "PATCH /rest/config/folders/f2"}));
  auto a = cap.matching("could not apply syncthing options: ");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].message, "could not apply syncthing options: syncthing returned 400 Bad Request");
  EXPECT_EQ(a[0].level, log::Level::warn);
  EXPECT_EQ(a[0].target, "cavendrel_sync_lib::syncthing");
  auto b = cap.matching("could not stop introductions: ");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].message, "could not stop introductions: syncthing returned 500 Internal Server Error");
  EXPECT_EQ(b[0].target, "cavendrel_sync_lib::syncthing");
}

// An object in place of the devices array ends that step without a change, even though it looks
// like a single introducer. The failed folder read ends its step too. What remains is three
// requests, and neither case leaves a record.
TEST(SyncthingOptions, ReadsThatAreNotArraysEndTheirStep) {
  Rest r;
  answer_empty(r.server);
  r.server.route("GET", "/rest/config/devices", ScriptedResponse::json(R"({"deviceID":"A","introducer":true})"));
  r.server.route("GET", "/rest/config/folders", ScriptedResponse::text("x", 500));
  log::Capture cap;
  r.run(r.st->apply_options());
  EXPECT_EQ(r.server.request_count(), 3u);
  EXPECT_EQ(cap.matching("could not").size(), 0u);
}

// Each step is tried on its own even when the one before found no engine: one PATCH and two reads.
// Just the options failure is logged. A count of three also shows that these calls do not ping or
// retry, so configuring the engine cannot set off a revive.
TEST(SyncthingOptions, SilentEngineGivesThreeFailedCallsAndOneRecord) {
  Timing t;
  t.request_timeout = 300ms;
  Rest r(t);
  r.server.set_fallback([](const test::RecordedRequest&) { return ScriptedResponse::of(Mode::close); });
  log::Capture cap;
  r.run(r.st->apply_options());
  EXPECT_EQ(r.server.request_count(), 3u);
  auto recs = cap.matching("could not");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_TRUE(starts_with(recs[0].message, "could not apply syncthing options: syncthing unreachable: "))
      << recs[0].message;
}
