/*
 * Runs plug-in operations as the page would, through plugins::handle, against a fake platform,
 * temporary directories and a local HTTP server. An HTTP exchange takes three calls tied together
 * by a request id: fetch starts it and returns the id, fetch_send gives the head, and
 * fetch_read_body hands over the body once. Environment variables belong to the whole process, so
 * the tests change them through a guard that puts them back. The last two tests let the fake
 * application end at an inner closing brace, because its shut-down is part of what they check.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include "plugins/plugins.hpp"
#include "support/fake_host.hpp"
#include "support/http_server.hpp"

using namespace cav;
using json = cav::Json;
namespace fs = std::filesystem;

namespace {

Result<json> call(App& app, const std::string& cmd, json args = json::object()) {
  // The callback owns a share of the promise, so a reply that arrives after the time limit below
  // does not write to a destroyed object.
  auto p = std::make_shared<std::promise<Result<json>>>();
  auto f = p->get_future();
  plugins::handle(app, cmd, args, [p](Result<json> r) { p->set_value(std::move(r)); });
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return err("no answer");
  return f.get();
}

// Sets environment variables for one test and puts the old values back afterwards.
class EnvGuard {
 public:
  void set(const char* name, const std::string& value) {
    // The old value has to be saved before the change, or the new value would be recorded as the
    // one to restore.
    keep(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    keep(name);
    ::unsetenv(name);
  }
  ~EnvGuard() {
    // A variable that did not exist before is removed again, not set to an empty string, because a
    // program can tell the two apart.
    for (auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  // Keeps the first value seen for a name, so a variable set twice goes back to its value from
  // before the guard and not to the one in between. The text is copied because a later setenv may
  // invalidate the pointer that getenv returned. A variable that was not set is stored as nullopt.
  void keep(const char* name) {
    if (saved_.count(name)) return;
    const char* v = std::getenv(name);
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Merges extra over the defaults key by key. A key it names replaces the whole default value, so
// given headers take the place of the empty array, while the url stays as it is unless extra names
// one too.
json fetch_config(const std::string& url, json extra = json::object()) {
  json c = {{"method", "GET"}, {"url", url}, {"headers", json::array()}};
  c.update(extra);
  return json{{"clientConfig", c}};
}

// fetch + fetch_send: the head, or the error text.
Result<json> fetch_head(App& app, const json& args, std::uint32_t* rid_out = nullptr) {
  auto rid = call(app, "plugin:http|fetch", args);
  // An error from fetch is returned as it is, so the tests see a refused address and a failed
  // transfer in the same way. The id is handed out before fetch_send runs, which means rid_out is
  // set even when the head then fails.
  if (!rid) return rid;
  if (rid_out) *rid_out = rid->get<std::uint32_t>();
  return call(app, "plugin:http|fetch_send", json{{"rid", *rid}});
}

// A proxy named in the environment could draw the requests away from the local server, so both
// spellings of each variable are removed before a test. The guard is a member, so the old values
// return when the fixture is destroyed.
class ConfigPluginsHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      env.unset(v);
  }
  EnvGuard env;
};

}  // namespace

TEST(ConfigPlugins, AppEventAndOsAnswers) {
  test::FakeApp fa;
  EXPECT_EQ(*call(*fa.app, "plugin:app|version"), "1.2.0");
  EXPECT_EQ(*call(*fa.app, "plugin:app|name"), "Cavendrel Sync");
  EXPECT_EQ(*call(*fa.app, "plugin:os|hostname"), plugins::hostname());
  EXPECT_FALSE(plugins::hostname().empty());

  // Each listener gets an id of its own, and that id is what unlisten takes back. The second call
  // leaves out the handler and is accepted all the same.
  auto a = call(*fa.app, "plugin:event|listen", json{{"event", "drag:drop"}, {"handler", 4}});
  auto b = call(*fa.app, "plugin:event|listen", json{{"event", "sync:overview"}});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(call(*fa.app, "plugin:event|unlisten", json{{"event", "drag:drop"}, {"eventId", *a}}).ok());
  // An event name has to be present, must not be empty and may not hold a space or angle brackets.
  // The colon in "drag:drop" above is accepted.
  for (json bad : {json{{"event", ""}}, json{{"event", "a b"}}, json{{"event", "x<y>"}}, json::object()})
    EXPECT_FALSE(call(*fa.app, "plugin:event|listen", bad).ok()) << bad;

  auto os = plugins::os_info();
  EXPECT_EQ(os["platform"], "linux");
  EXPECT_EQ(os["family"], "unix");
  EXPECT_FALSE(os["version"].get<std::string>().empty());
  EXPECT_NE(plugins::os_info_script().find("__cavendrelOs"), std::string::npos);
}

TEST(ConfigPlugins, PathsResolveTheDocumentsFolderAndJoin) {
  test::TempDir home, cfg;
  EnvGuard env;
  // Both variables are set before the application is built, so nothing it reads at its start can
  // come from the account that runs the test.
  env.set("HOME", home.path().string());
  env.set("XDG_CONFIG_HOME", cfg.path().string());
  test::FakeApp fa;
  // Without user-dirs.dirs: ~/Documents.
  EXPECT_EQ(*call(*fa.app, "plugin:path|resolve_directory", json{{"directory", "document"}}),
            (home.path() / "Documents").string());
  {
    // The inner block closes the stream, which writes the file out before the next call reads it.
    // The application is already running, so the calls below get the new folder only if the file
    // is read after start-up. The value begins with $HOME and contains spaces, so expansion and
    // quoting are both put to the test.
    std::ofstream f(cfg.path() / "user-dirs.dirs");
    f << "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Escriptori\"\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Documents de treball\"\n";
  }
  // The name is accepted with a small or a capital first letter, and the number 6 stands for the
  // same folder.
  for (json dir : {json("document"), json("Document"), json(6)})
    EXPECT_EQ(*call(*fa.app, "plugin:path|resolve_directory", json{{"directory", dir}}),
              (home.path() / "Documents de treball").string());
  EXPECT_EQ(*call(*fa.app, "plugin:path|resolve_directory", json{{"directory", "home"}}), home.path().string());
  EXPECT_EQ(call(*fa.app, "plugin:path|resolve_directory", json{{"directory", "font"}}).error(),
            "not supported on this host");

  // The parts are joined from left to right. "./b" after "/a" gives "/a/b", and "../c" then takes
  // "b" away again and leaves "/a/c". An absolute part discards what came before it, an empty part
  // changes nothing, and a trailing slash is dropped unless the result is the root itself.
  struct Case {
    std::vector<std::string> parts;
    std::string want;
  } cases[] = {
      {{"/home/ana/Documents", "EMPRESES"}, "/home/ana/Documents/EMPRESES"},
      {{"/home/ana/Documents/", "EMPRESES/"}, "/home/ana/Documents/EMPRESES"},
      {{"/a", "./b", "../c"}, "/a/c"},
      {{"/a", "/b"}, "/b"},
      {{"/a", "", "b"}, "/a/b"},
      {{"/"}, "/"},
  };
  for (auto& c : cases) EXPECT_EQ(*call(*fa.app, "plugin:path|join", json{{"paths", c.parts}}), c.want);
  // The paths must be an array; a lone string is not taken as a list of one.
  EXPECT_FALSE(call(*fa.app, "plugin:path|join", json{{"paths", "a"}}).ok());
}

TEST(ConfigPlugins, AutostartEntryFollowsXdgConfigHome) {
  test::TempDir cfg;
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", cfg.path().string());
  test::FakeApp fa;
  fs::path entry = cfg.path() / "autostart" / (fa.app->context().identifier + ".desktop");
  EXPECT_EQ(plugins::autostart_entry_path(fa.app->context().identifier), entry);

  EXPECT_EQ(*call(*fa.app, "plugin:autostart|is_enabled"), false);
  ASSERT_TRUE(call(*fa.app, "plugin:autostart|enable").ok());
  EXPECT_EQ(*call(*fa.app, "plugin:autostart|is_enabled"), true);
  std::string text = read(entry);
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The entry names the running program by its absolute path, which in this test is the test
  // binary, hence the look at /proc/self/exe. Searching with a newline in front makes sure that
  // the key starts its line.
  EXPECT_NE(text.find("\nExec=\"" + exe + "\" --minimized\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);

  // An entry switched off by the desktop counts as disabled.
  {
    // The line is appended, so the rest stays as enable wrote it. The file still exists, which
    // means is_enabled has to read its content and cannot go by its presence alone.
    std::ofstream f(entry, std::ios::app);
    f << "Hidden=true\n";
  }
  EXPECT_EQ(*call(*fa.app, "plugin:autostart|is_enabled"), false);

  ASSERT_TRUE(call(*fa.app, "plugin:autostart|disable").ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(*call(*fa.app, "plugin:autostart|is_enabled"), false);
  // Disabling twice succeeds, since a missing entry is already the wanted state.
  EXPECT_TRUE(call(*fa.app, "plugin:autostart|disable").ok());

  // Paths that need quoting are quoted by the Desktop Entry rules.
  auto quoted = plugins::autostart_entry(fa.app->context(), "/opt/My \"Apps\"/$x\\y%/cavendrel-sync");
  ASSERT_TRUE(quoted.ok());
  // Two layers of escaping apply. Quoting puts a backslash before a double quote, a dollar sign
  // and a backslash; the string rules of the file then double each backslash. In the file a quote
  // therefore has two backslashes before it, and the single backslash of the path has become four.
  // The percent sign is doubled because a single one would start a field code.
  EXPECT_NE(quoted->find("\nExec=\"/opt/My \\\\\"Apps\\\\\"/\\\\$x\\\\\\\\y%%/cavendrel-sync\" --minimized\n"),
            std::string::npos)
      << *quoted;
  // A newline would end the Exec line and let the rest of the path begin a line of its own, and a
  // relative path does not name one fixed program, so neither gives an entry.
  EXPECT_FALSE(plugins::autostart_entry(fa.app->context(), "/opt/a\nb").ok());
  EXPECT_FALSE(plugins::autostart_entry(fa.app->context(), "relative/exe").ok());
}

TEST(ConfigPlugins, TheAutostartEntryFromTheInstallLayoutNamesCurrent) {
  test::TempDir cfg, tmp;
  EnvGuard env;
  env.set("XDG_CONFIG_HOME", cfg.path().string());
  test::FakeApp fa;
  const fs::path root = tmp / "install";
  fs::create_directories(root / "versions" / "1.2.0");
  std::ofstream(root / "versions" / "1.2.0" / "cavendrel-sync") << "#!/bin/sh\n";
  // The link target is relative, so it is resolved from the directory that holds the link, which
  // is root.
  fs::create_directory_symlink("versions/1.2.0", root / "current");
  fs::create_directories(tmp / "build");
  struct Case {
    fs::path running, named;
  };
  // A program started from versions/1.2.0 is entered by its path through "current", so the entry
  // goes on working when the link is moved to another version. The build directory has no such
  // link beside it, and its path is written unchanged. No program file is created there, so
  // enabling does not depend on one.
  for (const auto& c : {Case{root / "versions/1.2.0/cavendrel-sync", root / "current/cavendrel-sync"},
                        Case{tmp / "build/cavendrel-sync", tmp / "build/cavendrel-sync"}}) {
    SCOPED_TRACE(c.running.string());
    // Both rounds write to the same entry file, so the second also shows that enabling again takes
    // up the new path.
    ASSERT_TRUE(plugins::autostart_enable(fa.app->context(), c.running).ok());
    std::string text = read(cfg.path() / "autostart" / (fa.app->context().identifier + ".desktop"));
    EXPECT_NE(text.find("\nExec=\"" + c.named.string() + "\" --minimized\n"), std::string::npos) << text;
  }
}

TEST(ConfigPlugins, FolderPickerWindowControlAndExit) {
  test::FakeApp fa;
  auto& d = fa.platform.desktop_;
  // The fake picker hands this value to one call and then forgets it. That is why the second open
  // below, made without a new value, counts as a cancelled dialog and answers null.
  d.next_pick = std::vector<std::string>{"/home/ana/EMPRESES"};
  auto r = call(*fa.app, "plugin:dialog|open",
                json{{"options", {{"directory", true}, {"multiple", false}, {"defaultPath", "/home/ana"}}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "/home/ana/EMPRESES");
  ASSERT_EQ(d.picks.size(), 1u);
  EXPECT_TRUE(d.picks[0].directory);
  EXPECT_EQ(d.picks[0].default_path, "/home/ana");

  EXPECT_EQ(*call(*fa.app, "plugin:dialog|open", json{{"options", {{"directory", true}}}}), nullptr);  // cancelled
  // The settings are accepted at the top level as well as inside "options". With "multiple" set
  // the answer is an array; the first call, which had it off, got a plain string.
  d.next_pick = std::vector<std::string>{"/a", "/b"};
  EXPECT_EQ(*call(*fa.app, "plugin:dialog|open", json{{"directory", true}, {"multiple", true}}),
            (json{"/a", "/b"}));
  // A string is not converted to a boolean. The call fails before the picker opens, so the log
  // below holds three picks for four dialog calls.
  EXPECT_FALSE(call(*fa.app, "plugin:dialog|open", json{{"options", {{"directory", "yes"}}}}).ok());

  EXPECT_TRUE(call(*fa.app, "plugin:window|start_dragging").ok());
  EXPECT_TRUE(call(*fa.app, "plugin:window|toggle_maximize").ok());
  EXPECT_TRUE(call(*fa.app, "plugin:window|internal_toggle_maximize").ok());
  // The two maximize operations reach the platform as the same call, so its name appears twice.
  EXPECT_EQ(d.calls, (std::vector<std::string>{"pick", "pick", "pick", "start_dragging", "toggle_maximize",
                                               "toggle_maximize"}));

  // Exit answers first, then takes the tray's quit path on the main thread.
  EXPECT_EQ(*call(*fa.app, "plugin:process|exit", json{{"code", 0}}), nullptr);
  EXPECT_TRUE(fa.platform.exits.empty());
  fa.platform.run_main();
  EXPECT_EQ(fa.platform.exits, std::vector<int>{0});

  // The desktop is looked up for each call, so switching it off now takes effect on the
  // application that is already running.
  fa.platform.has_desktop = false;
  EXPECT_EQ(call(*fa.app, "plugin:dialog|open").error(), "not supported on this host");
}

TEST_F(ConfigPluginsHttp, FetchRoundTripThroughLocalhost) {
  test::HttpServer server;
  server.route("POST", "/sync/status", test::ScriptedResponse::json(R"({"ok":true,"n":"àé"})", 201));
  test::FakeApp fa;
  std::uint32_t rid = 0;
  // The method is given in small letters and has to arrive at the server as "POST". The id goes to
  // rid because the head alone does not end the exchange: the body is still to be fetched with it.
  auto head = fetch_head(*fa.app,
                         fetch_config(fmt::format("http://localhost:{}/sync/status", server.port()),
                                      {{"method", "post"},
                                       {"headers", {{"Authorization", "Bearer t0k"}, {"Content-Type", "application/json"}}},
                                       {"data", R"({"paths":["/A/x.pdf"]})"},
                                       {"connectTimeout", 10000}}),
                         &rid);
  ASSERT_TRUE(head.ok()) << head.error();
  EXPECT_EQ((*head)["status"], 201);
  EXPECT_EQ((*head)["statusText"], "Created");
  EXPECT_EQ((*head)["rid"], rid);
  EXPECT_EQ((*head)["url"], fmt::format("http://localhost:{}/sync/status", server.port()));
  bool has_type = false;
  for (auto& h : (*head)["headers"])
    if (h[0] == "content-type") has_type = h[1].get<std::string>().starts_with("application/json");
  EXPECT_TRUE(has_type) << head->dump();
  EXPECT_EQ(*call(*fa.app, "plugin:http|fetch_read_body", json{{"rid", rid}}), R"({"ok":true,"n":"àé"})");
  // Reading the body uses the request up: its id is forgotten, and a second read reports it as
  // unknown instead of giving the text again.
  EXPECT_EQ(call(*fa.app, "plugin:http|fetch_read_body", json{{"rid", rid}}).error(),
            fmt::format("unknown request id {}", rid));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer t0k");
  EXPECT_EQ(reqs[0].body, R"({"paths":["/A/x.pdf"]})");

  // A POST without a body still says so.
  server.route("POST", "/auth/logout", test::ScriptedResponse::text("", 204));
  std::uint32_t out = 0;
  auto logout = fetch_head(*fa.app, fetch_config(fmt::format("http://localhost:{}/auth/logout", server.port()),
                                                 {{"method", "POST"}}),
                           &out);
  ASSERT_TRUE(logout.ok()) << logout.error();
  EXPECT_EQ((*logout)["status"], 204);
  EXPECT_EQ((*logout)["statusText"], "No Content");
  EXPECT_EQ(*call(*fa.app, "plugin:http|fetch_read_body", json{{"rid", out}}), "");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].method, "POST");
  EXPECT_EQ(server.requests()[1].header("content-length"), "0");

  // A line break in a header value would start a header of its own, and neither a header name nor
  // a method may contain a space. fetch returns its id without waiting for the answer, so a
  // failure at this point comes from checking the request and not from the connection.
  for (json bad : {fetch_config("http://localhost:1/", {{"headers", {{"X-A", "b\r\nInjected: 1"}}}}),
                   fetch_config("http://localhost:1/", {{"headers", {{"Bad Name", "v"}}}}),
                   fetch_config("http://localhost:1/", {{"method", "GE T"}}), json{{"clientConfig", "x"}}})
    EXPECT_FALSE(call(*fa.app, "plugin:http|fetch", bad).ok()) << bad;
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(ConfigPluginsHttp, RedirectHopsAreCheckedAgainstTheScope) {
  test::HttpServer server;
  auto port = server.port();
  // This is the same server under its number instead of its name. The address could be reached, so
  // nothing but the scope keeps the second request from arriving, and the list of request lines
  // must end with the first hop.
  std::string refused = fmt::format("http://127.0.0.1:{}/secret", port);
  test::ScriptedResponse away;
  away.status = 302;
  away.headers = {{"Location", refused}};
  server.route("GET", "/away", away);
  server.route("GET", "/secret", test::ScriptedResponse::text("secret"));
  test::ScriptedResponse near;
  near.status = 303;
  near.headers = {{"Location", "/landing?x=1"}};
  server.route("POST", "/near", near);
  server.route("GET", "/landing?x=1", test::ScriptedResponse::text("landed"));
  test::FakeApp fa;

  auto r = fetch_head(*fa.app, fetch_config(fmt::format("http://localhost:{}/away", port)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "url not allowed on the configured scope: " + refused);
  EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET /away"});

  // A hop inside the scope is followed; a 303 turns a POST into a GET without its body.
  server.clear_requests();
  std::uint32_t rid = 0;
  auto ok = fetch_head(*fa.app,
                       fetch_config(fmt::format("http://localhost:{}/near", port),
                                    {{"method", "POST"}, {"data", "{}"}, {"headers", {{"Authorization", "Bearer a"}}}}),
                       &rid);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["status"], 200);
  // The head reports the address of the last hop, not the one that was asked for. The Location was
  // just a path, so it has been resolved against the address that sent it.
  EXPECT_EQ((*ok)["url"], fmt::format("http://localhost:{}/landing?x=1", port));
  EXPECT_EQ(*call(*fa.app, "plugin:http|fetch_read_body", json{{"rid", rid}}), "landed");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer a");  // same origin keeps it
}

// A hop inside the scope that leads to another listener on this computer is refused before it is
// contacted; credentials leaving for another origin are the client's own test.
TEST_F(ConfigPluginsHttp, AHopToAnotherLocalListenerIsRefused) {
  test::HttpServer first, second;
  second.route("POST", "/b", test::ScriptedResponse::text("b"));
  test::ScriptedResponse hop;
  // A 307 keeps the method and the body, so following it would pass the password on. The target is
  // http on localhost, which the scope accepts, so the scope check alone would not stop this hop.
  // What differs is the port, and the refusal has a text of its own to tell the two rules apart.
  hop.status = 307;
  const std::string target = fmt::format("http://localhost:{}/b", second.port());
  hop.headers = {{"Location", target}};
  first.route("POST", "/a", hop);
  test::FakeApp fa;
  auto r = fetch_head(*fa.app, fetch_config(fmt::format("http://localhost:{}/a", first.port()),
                                            {{"method", "POST"}, {"data", "{\"password\":\"x\"}"},
                                             {"headers", {{"Authorization", "Bearer secret"}}}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "redirect to " + target +
                           " refused: it leads to this computer, away from the address the request started at");
  EXPECT_EQ(second.request_count(), 0u);
  EXPECT_EQ(first.requests()[0].header("authorization"), "Bearer secret");
}

// An answer is bounded after decompression: a small compressed body that would grow past the
// bound fails the fetch with a clear error, and the next fetch works.
TEST_F(ConfigPluginsHttp, ACompressedAnswerIsBoundedOnceDecoded) {
  test::HttpServer server;
  // 256 << 20 is 268435456 bytes, or 256 MiB once decoded, eight times the bound of 32 MiB. A
  // limit on the bytes received would not be enough, because a run of zeros shrinks to a small
  // fraction of its size.
  server.route("GET", "/file-events", test::ScriptedResponse::compressed_zeros(std::size_t{256} << 20));
  server.route("GET", "/sync/hello", test::ScriptedResponse::json(R"({"firm":{"name":"G"}})"));
  test::FakeApp fa;
  auto r = fetch_head(*fa.app, fetch_config(fmt::format("http://localhost:{}/file-events", server.port())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error reading response: the answer is larger than 32 MiB");
  std::uint32_t rid = 0;
  auto ok = fetch_head(*fa.app, fetch_config(fmt::format("http://localhost:{}/sync/hello", server.port())), &rid);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(*call(*fa.app, "plugin:http|fetch_read_body", json{{"rid", rid}}), R"({"firm":{"name":"G"}})");
}

TEST_F(ConfigPluginsHttp, TotalTimeOutAndCancel) {
  test::HttpServer server;
  server.route("GET", "/hang", test::ScriptedResponse::of(test::ScriptedResponse::Mode::hang_after_head));
  auto grant = *config::check_access(*config::resolve_acl(), "plugin:http|fetch", {});
  test::FakeApp fa;
  plugins::HttpRequest req;
  req.url = fmt::format("http://localhost:{}/hang", server.port());
  auto t0 = std::chrono::steady_clock::now();
  // perform is called directly so that a total time of 300 ms can be given. It therefore also
  // needs the grant that a page call would get from the access check.
  auto r = fa.app->runtime().block_on(
      plugins::perform(*http::client(*fa.app), req, grant, nullptr, std::chrono::milliseconds(300)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "error sending request: operation timed out");
  // Five seconds is far more than the 300 ms limit, which leaves room for a slow machine and still
  // shows that the request did not go on waiting for the server.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));

  // A cancel answers a waiting fetch_send at once.
  auto rid = call(*fa.app, "plugin:http|fetch", fetch_config(req.url));
  ASSERT_TRUE(rid.ok());
  // The timed-out request was the first, so this one is the second. Waiting for it to reach the
  // server makes sure that the cancel meets a transfer already under way.
  ASSERT_TRUE(server.wait_requests(2));
  auto p = std::make_shared<std::promise<Result<json>>>();
  // Sent without the call helper, which would block until the answer came; the cancel has to be
  // issued while this reply is still outstanding.
  plugins::handle(*fa.app, "plugin:http|fetch_send", json{{"rid", *rid}},
                       [p](Result<json> r) { p->set_value(std::move(r)); });
  EXPECT_TRUE(call(*fa.app, "plugin:http|fetch_cancel", json{{"rid", *rid}}).ok());
  // The future may be taken after the promise has been fulfilled, because the value waits in their
  // shared state.
  auto f = p->get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto sent = f.get();
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "Request cancelled");
  // Cancelling also gives up the id, so a later send does not find the request.
  EXPECT_EQ(call(*fa.app, "plugin:http|fetch_send", json{{"rid", *rid}}).error(),
            fmt::format("unknown request id {}", rid->get<std::uint32_t>()));
}

TEST_F(ConfigPluginsHttp, ATransferUnderWayDoesNotOutliveTheApplication) {
  test::HttpServer server;
  server.route("GET", "/hang", test::ScriptedResponse::of(test::ScriptedResponse::Mode::hang));
  // A weak pointer lets the test see whether the client is still alive without keeping it alive
  // itself.
  std::weak_ptr<http::Client> client;
  {
    test::FakeApp fa;
    client = http::client(*fa.app);
    auto rid = call(*fa.app, "plugin:http|fetch", fetch_config(fmt::format("http://localhost:{}/hang", server.port())));
    ASSERT_TRUE(rid.ok());
    // Without this wait the application could end before the transfer had begun, and the check
    // below would prove nothing.
    ASSERT_TRUE(server.wait_requests(1));
  }
  // The task awaiting the answer holds the client: had the transfer outlived the application, the
  // client's thread would later hand its answer to a runtime that no longer exists.
  EXPECT_TRUE(client.expired());
}

TEST_F(ConfigPluginsHttp, EndingTheApplicationCancelsRunningTransfers) {
  test::HttpServer server;
  server.route("GET", "/hang", test::ScriptedResponse::of(test::ScriptedResponse::Mode::hang));
  // The clock starts outside the block, so the measured time includes the end of the application
  // and not just the cancelled reply.
  auto t0 = std::chrono::steady_clock::now();
  {
    test::FakeApp fa;
    auto rid = call(*fa.app, "plugin:http|fetch", fetch_config(fmt::format("http://localhost:{}/hang", server.port())));
    ASSERT_TRUE(rid.ok());
    ASSERT_TRUE(server.wait_requests(1));
    auto p = std::make_shared<std::promise<Result<json>>>();
    plugins::handle(*fa.app, "plugin:http|fetch_send", json{{"rid", *rid}},
                         [p](Result<json> r) { p->set_value(std::move(r)); });
    // The head is still awaited at this point, so cancel_all has to answer the open fetch_send as
    // well as stop the transfer. If it left the transfer running, the closing brace would have to
    // wait for a server that does not answer.
    plugins::cancel_all(*fa.app);
    auto f = p->get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(f.get().error(), "Request cancelled");
  }  // the runtime's shut-down waits for the transfer itself
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}
