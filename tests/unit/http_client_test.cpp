// The application's one HTTP client against the local test server: its per-request limits, the
// redirect hook, cancellation, the loopback address kept away from proxies, and what callers read
// out of an answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <map>
#include <optional>

#include "http/client.hpp"
#include "support/http_server.hpp"

using namespace cav;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::ScriptedResponse;

namespace {

// Runs one request to the end (or gives up after `limit`).
std::optional<http::Outcome> run(http::Client& client, http::Request req, std::chrono::seconds limit = 10s) {
  // The promise is shared because the callback can run after this function has given up. The copy
  // the callback holds keeps the promise alive until a late answer has been stored.
  auto p = std::make_shared<std::promise<http::Outcome>>();
  auto f = p->get_future();
  client.submit(std::move(req), [p](http::Outcome o) { p->set_value(std::move(o)); });
  // An empty optional means the callback did not run within `limit`, which differs from an Outcome
  // that reports a failure. Callers assert that a value came back before reading it. The request
  // is not cancelled here.
  if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return f.get();
}

ScriptedResponse redirect(int status, std::string location) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// Sets environment variables for one test and puts the old values back.
class EnvOverride {
 public:
  void set(const char* name, const std::string& value) {
    // Only the first set() of a name saves the old value. The loopback test sets http_proxy twice,
    // and saving again on the second call would later restore the test's own dead proxy address.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      // nullopt records that the variable was unset, so the destructor removes it instead of
      // leaving it empty. The text is copied at once because the later setenv may invalidate the
      // pointer from getenv.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  std::uint16_t port;
  {
    test::HttpServer s;
    port = s.port();
  }
  return port;
}

}  // namespace

TEST(HttpClient, LimitsRedirectsAndCancellation) {
  test::HttpServer server;
  const std::string base = server.url();
  server.route("GET", "/hang-after-head", ScriptedResponse::of(ScriptedResponse::Mode::hang_after_head));
  server.route("GET", "/hang", ScriptedResponse::of(ScriptedResponse::Mode::hang));
  server.route("GET", "/big", ScriptedResponse::text(std::string(1000, 'x')));
  ScriptedResponse chunked;
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  // 3e8 is hexadecimal for 1000, the length of the chunk, and the zero chunk ends the body. No
  // total length is announced, so the cap of 100 can only be noticed while the body arrives.
  chunked.body = "3e8\r\n" + std::string(1000, 'y') + "\r\n0\r\n\r\n";
  server.route("GET", "/big-chunked", chunked);
  server.route("GET", "/exact", ScriptedResponse::text(std::string(100, 'z')));
  server.route("GET", "/away", redirect(302, "/secret"));
  server.route("GET", "/secret", ScriptedResponse::text("secret"));
  server.route("GET", "/hop", redirect(307, base + "/landing?x=1"));
  server.route("GET", "/landing?x=1", ScriptedResponse::text("landed"));
  server.route("GET", "/loop", redirect(302, "/loop"));
  http::Client client;

  // With max = 3, /loop is requested four times: the first request and three hops. The redirect in
  // the fourth answer would need another hop and ends the request with too_many_redirects.
  auto follow = [](std::function<Status(const std::string&)> check = {}) {
    http::Redirects r;
    r.follow = true;
    r.max = 3;
    r.check = std::move(check);
    return r;
  };
  struct Case {
    const char* what;
    http::Request req;
    http::Failure failure;
    long status = 0;
    std::string body{};
    // An empty list skips the comparison; it does not claim that nothing was sent. The https row
    // relies on the check after the loop for that.
    std::vector<std::string> lines{};  // what the server saw, when it matters
    std::chrono::seconds within = 5s;
  } cases[] = {
      {"total time-out while the body never comes",
       {.url = base + "/hang-after-head", .timeout = 300ms},
       http::Failure::timed_out},
      {"stall time-out with no total limit",
       {.url = base + "/hang-after-head", .stall_timeout = 1s},
       http::Failure::timed_out,
       0, "", {}, 8s},
      {"total time-out before any answer",
       {.url = base + "/hang", .timeout = 300ms},
       http::Failure::timed_out},
      {"announced body over the cap", {.url = base + "/big", .max_body = 100}, http::Failure::too_large},
      {"chunked body over the cap", {.url = base + "/big-chunked", .max_body = 100}, http::Failure::too_large},
      {"body exactly at the cap", {.url = base + "/exact", .max_body = 100}, http::Failure::none, 200,
       std::string(100, 'z')},
      {"a refused hop is never contacted",
       {.url = base + "/away", .redirects = follow([](const std::string& next) -> Status {
          return err("refused " + next, ErrCode::engine_refused);
        })},
       http::Failure::refused_hop, 0, "", {"GET /away"}},
      {"an allowed hop is followed",
       {.url = base + "/hop", .redirects = follow([](const std::string&) -> Status { return ok(); })},
       http::Failure::none, 200, "landed", {"GET /hop", "GET /landing?x=1"}},
      {"without follow the redirect is the answer", {.url = base + "/hop"}, http::Failure::none, 307, "",
       {"GET /hop"}},
      {"hops beyond the maximum", {.url = base + "/loop", .redirects = follow()}, http::Failure::too_many_redirects,
       0, "", {"GET /loop", "GET /loop", "GET /loop", "GET /loop"}},
      {"a protocol outside the list", {.url = base + "/big", .protocols = "https"}, http::Failure::transport, 0, "",
       {}},
  };
  for (auto& c : cases) {
    server.clear_requests();
    auto t0 = std::chrono::steady_clock::now();
    auto out = run(client, c.req);
    ASSERT_TRUE(out) << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, c.within) << c.what;
    EXPECT_EQ(out->failure, c.failure) << c.what << ": " << out->error;
    EXPECT_EQ(out->ok(), c.failure == http::Failure::none) << c.what;
    if (c.status) EXPECT_EQ(out->status, c.status) << c.what;
    if (c.failure == http::Failure::none) EXPECT_EQ(out->body, c.body) << c.what;
    if (!c.lines.empty()) EXPECT_EQ(server.request_lines(), c.lines) << c.what;
    if (c.failure == http::Failure::refused_hop) {
      // The hook's message and code reach the caller unchanged. The server sent "/secret", so the
      // full URL here shows that the location was resolved against the request's URL before the
      // hook saw it.
      EXPECT_EQ(out->error, "refused " + base + "/secret");
      EXPECT_EQ(out->code, ErrCode::engine_refused);
    }
    // Of the rows with status 200, the allowed hop is the one that lists request lines, so this
    // condition picks it out. The outcome's url is where the last hop went, not what was
    // submitted.
    if (c.status == 200 && !c.lines.empty()) EXPECT_EQ(out->url, base + "/landing?x=1") << c.what;
  }
  // This depends on the https row being last, because the list was cleared when that row began. A
  // row added after it would change what is checked here.
  EXPECT_TRUE(server.request_lines().empty()) << "a refused protocol sends nothing";
}

TEST(HttpClient, TheBodyCapCountsDecodedBytes) {
  test::HttpServer server;
  auto bomb = ScriptedResponse::compressed_zeros(std::size_t{64} << 20);
  // The test needs a compressed form well below the cap; otherwise counting wire bytes would also
  // give too_large.
  ASSERT_LT(bomb.body.size(), 100'000u);
  server.route("GET", "/bomb", bomb);
  server.route("GET", "/small", ScriptedResponse::compressed_zeros(1000));
  http::Client client;

  // The wire size is far below the cap; what would be kept in memory is not.
  auto out = run(client, {.url = server.url() + "/bomb", .max_body = std::size_t{1} << 20, .decompress = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->failure, http::Failure::too_large) << out->error;
  EXPECT_EQ(out->error, "answer larger than 1048576 bytes");
  EXPECT_LE(out->body.size(), std::size_t{1} << 20);

  out = run(client, {.url = server.url() + "/small", .max_body = 1000, .decompress = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->failure, http::Failure::none) << out->error;
  EXPECT_EQ(out->body, std::string(1000, '\0'));
  // The same 1000 decoded bytes pass with a cap of 1000 and fail with 999, so the cap is the
  // largest size accepted.
  out = run(client, {.url = server.url() + "/small", .max_body = 999, .decompress = true});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->failure, http::Failure::too_large);
}

// A redirect may lead back to this computer only at the scheme, host and port the request itself
// started at: an answer from outside cannot point the client at another local service.
TEST(HttpClient, RedirectsReachThisComputerOnlyWhereTheRequestStarted) {
  test::HttpServer server, other;
  // Every path answers here, so a hop followed by mistake would end as a success and show up in
  // the request count below.
  other.set_fallback([](const test::RecordedRequest&) { return ScriptedResponse::text("other"); });
  const auto port = std::to_string(server.port()), other_port = std::to_string(other.port());
  server.route("GET", "/landing", ScriptedResponse::text("landed"));
  const std::vector<std::pair<std::string, bool>> hops = {
      {"/landing", true},
      {"http://127.0.0.1:" + port + "/landing", true},
      {"http://127.0.0.1:" + other_port + "/x", false},
      {"http://localhost:" + port + "/landing", false},
      {"http://localhost:" + other_port + "/x", false},
      {"http://127.0.0.2:" + port + "/landing", false},
      {"http://[::ffff:7f00:1]:" + other_port + "/x", false},
      {"http://0.0.0.0:" + other_port + "/x", false},
      {"http://a.localhost:" + other_port + "/x", false},
      {"http://127.1:" + other_port + "/x", false},
      {"http://firm.example\\@127.0.0.1:" + other_port + "/x", false},
  };
  http::Client client;
  for (std::size_t i = 0; i < hops.size(); ++i) {
    const auto& [location, followed] = hops[i];
    server.route("POST", "/hop" + std::to_string(i), redirect(307, location));
    auto out = run(client, {.method = "POST",
                            .url = server.url() + "/hop" + std::to_string(i),
                            .body = "{}",
                            .redirects = {.follow = true, .max = 3}});
    ASSERT_TRUE(out);
    if (followed) {
      EXPECT_EQ(out->failure, http::Failure::none) << location << ": " << out->error;
    } else {
      EXPECT_EQ(out->failure, http::Failure::refused_hop) << location;
      EXPECT_NE(out->error.find("redirect"), std::string::npos) << out->error;
    }
  }
  EXPECT_EQ(other.request_count(), 0u) << "another local listener was reached";
}

// Credentials stay with the origin they were given to (a hop elsewhere goes through the proxy the
// environment names, which records what it would have forwarded).
TEST(HttpClient, CredentialsDoNotFollowARedirectToAnotherOrigin) {
  test::HttpServer server, proxy;
  const std::string elsewhere = "http://firm.example/b";
  server.route("GET", "/a", redirect(307, elsewhere));
  // A client sends an HTTP proxy the full URL as the request target, so the route is keyed by the
  // URL and not by "/b".
  proxy.route("GET", elsewhere, ScriptedResponse::text("b"));
  EnvOverride env;
  env.set("http_proxy", proxy.url());
  env.set("no_proxy", "");
  env.set("NO_PROXY", "");
  http::Client client;
  auto out = run(client, {.url = server.url() + "/a",
                          .headers = {{"Authorization", "Bearer secret"}, {"Cookie", "s=1"}, {"X-Keep", "1"}},
                          .redirects = {.follow = true, .max = 3}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->failure, http::Failure::none) << out->error;
  EXPECT_EQ(out->body, "b");
  ASSERT_EQ(proxy.request_count(), 1u);
  EXPECT_EQ(proxy.requests()[0].header("authorization"), "");
  EXPECT_EQ(proxy.requests()[0].header("cookie"), "");
  // X-Keep arriving shows that the hop drops the credential headers, not the caller's headers as a
  // whole. The next check shows that Authorization did reach the origin it was given to.
  EXPECT_EQ(proxy.requests()[0].header("x-keep"), "1");
  EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer secret");
}

TEST(HttpClient, CancelEndsARunningRequestAtOnceAndOneNotYetStarted) {
  test::HttpServer server;
  server.route("GET", "/hang", ScriptedResponse::of(ScriptedResponse::Mode::hang));
  server.route("GET", "/ok", ScriptedResponse::text("fine"));
  http::Client client;

  auto token = std::make_shared<http::CancelToken>();
  auto p = std::make_shared<std::promise<http::Outcome>>();
  auto f = p->get_future();
  client.submit({.url = server.url() + "/hang", .cancel = token}, [p](http::Outcome o) { p->set_value(std::move(o)); });
  // Without this wait, cancel() could come before the request has gone out, and the test would
  // cover the not-yet-started case twice.
  ASSERT_TRUE(server.wait_requests(1));
  auto t0 = std::chrono::steady_clock::now();
  token->cancel();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  EXPECT_EQ(f.get().failure, http::Failure::cancelled);

  auto early = std::make_shared<http::CancelToken>();
  early->cancel();
  auto out = run(client, {.url = server.url() + "/ok", .cancel = early});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->failure, http::Failure::cancelled);
  // The count stays at the one /hang request: a token cancelled before submit() still yields an
  // outcome through the callback, but nothing is sent.
  EXPECT_EQ(server.request_count(), 1u);

  // The client carries on with other requests.
  out = run(client, {.url = server.url() + "/ok"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, "fine");
}

TEST(HttpClient, LoopbackNeverGoesThroughAProxyOtherHostsStillDo) {
  test::HttpServer server, proxy;
  server.route("GET", "/direct", ScriptedResponse::text("direct"));
  const auto other = "http://127.0.0.2:" + std::to_string(server.port()) + "/via-proxy";
  proxy.route("GET", other, ScriptedResponse::text("proxied"));
  // The client is built before any variable is set, and http_proxy changes between requests, so
  // the test passes only if the proxy settings are not fixed at construction.
  http::Client client;
  EnvOverride env;

  // A proxy that is not there must not break requests to this machine, whatever the name.
  const auto dead = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    env.set(name, dead);
  env.set("no_proxy", "");
  env.set("NO_PROXY", "");
  for (const auto& host : {"127.0.0.1"s, "localhost"s}) {
    auto out = run(client, {.url = "http://" + host + ":" + std::to_string(server.port()) + "/direct", .timeout = 5s});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->failure, http::Failure::none) << host << ": " << out->error;
    EXPECT_EQ(out->body, "direct") << host;
  }

  // Any other host keeps the proxy the environment names ...
  env.set("http_proxy", proxy.url());
  auto out = run(client, {.url = other, .timeout = 5s});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->body, "proxied") << out->error;
  EXPECT_EQ(proxy.request_lines(), std::vector<std::string>{"GET " + other});

  // ... and the environment's own exceptions.
  env.set("no_proxy", "127.0.0.2");
  // The loopback names come first and the environment's value is appended, so setting no_proxy
  // does not drop the built-in exceptions.
  EXPECT_EQ(http::no_proxy_list(), "127.0.0.1,localhost,::1,127.0.0.2");
  out = run(client, {.url = other, .timeout = 5s});
  ASSERT_TRUE(out);
  EXPECT_EQ(proxy.request_count(), 1u) << "sent to the proxy despite no_proxy";
}

TEST(HttpClient, ReasonPhrasesAreOneTable) {
  EXPECT_EQ(http::reason_phrase(404), "Not Found");
  EXPECT_EQ(http::reason_phrase(201), "Created");
  EXPECT_EQ(http::reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(http::reason_phrase(599), "");
}

TEST(HttpClient, BodyDecodingTable) {
  const std::string kBom = "\xEF\xBB\xBF";
  struct Case {
    // The s suffix on the UTF-16 rows keeps their zero bytes, which would otherwise end the
    // string. Literals are split because a hex escape takes every hex digit after it: "\x001"
    // would be one character, not a zero byte and "1".
    std::string bytes, content_type, want;
  } cases[] = {
      {"{\"a\":1}", "application/json", "{\"a\":1}"},
      {kBom + "[1]", "", "[1]"},
      {"\xFF\xFE[\x00" "1\x00]\x00"s, "application/json", "[1]"},       // UTF-16LE with its mark
      {"\xFE\xFF\x00[\x00" "1\x00]"s, "", "[1]"},                       // UTF-16BE with its mark
      {"\"caf\xE9\"", "text/plain; charset=ISO-8859-1", "\"caf\xC3\xA9\""},
      {"\"caf\xE9\"", "text/plain; charset=\"latin1\"", "\"caf\xC3\xA9\""},
      {"\"a\xFF" "b\"", "application/json", "\"a\xEF\xBF\xBD" "b\""},  // malformed → U+FFFD
      {"\"a\xFF" "b\"", "application/json; charset=no-such-charset", "\"a\xEF\xBF\xBD" "b\""},
      {"\"\xC3\xA7\"", "application/json; charset=utf-8", "\"\xC3\xA7\""},
  };
  // The result is UTF-8 whatever came in: E9 under latin1 becomes C3 A9, and a stray FF becomes EF
  // BF BD. An unknown charset name is no error; its row expects the same answer as the row that
  // names none.
  for (const auto& c : cases) EXPECT_EQ(http::decode_body(c.bytes, c.content_type), c.want) << c.content_type;
}
