// Deep links: which link is kept, folder-id rule, slots, events, window requests, log records.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app.hpp"
#include "archive/shortcut.hpp"
#include "commands/dispatch.hpp"
#include "connect/connect.hpp"
#include "host/log.hpp"
#include "support/fake_host.hpp"
#include "window/window.hpp"

using namespace cav;
using json = cav::Json;

namespace {

// Test fixture that owns an app with both link slots in place. The window state starts as
// Autostart, where show_requested is still false until a link asks for the window, so a true flag
// in these tests comes from connect::receive.
struct Rig {
  test::FakeApp fa;
  std::shared_ptr<window::WindowState> ws;
  Rig() {
    ws = fa.app->manage(std::make_shared<window::WindowState>(window::LaunchMode{window::LaunchMode::Kind::Autostart}));
    connect::init(*fa.app);
  }
  App& app() { return *fa.app; }
  // Taking is destructive: a second call on the same slot gives nullopt. The slot pointer is
  // dereferenced unchecked, so connect::init must have run first, which the constructor sees to.
  std::optional<std::string> link() { return connect::take_connect_link(*fa.app->get<connect::PendingLink>()); }
  std::optional<std::string> folder() { return connect::take_folder_link(*fa.app->get<connect::PendingFolder>()); }
  std::size_t events(const std::string& n) { return fa.platform.events_named(n).size(); }
};

// Runs a command from the real table with empty arguments and returns its value. The result is
// read straight after dispatch, so this suits commands that answer before dispatch returns. An
// error or a lack of answer gives the text "failed", so the caller's comparison fails instead of
// an empty optional being read.
json call(App& app, const std::string& cmd) {
  std::optional<Result<json>> got;
  commands::Reply r(cmd, [&](Result<json> v) { got = std::move(v); });
  EXPECT_TRUE(commands::dispatch(app, commands::table(), cmd, json::object(), r));
  EXPECT_TRUE(got && got->ok());
  return got && got->ok() ? **got : json("failed");
}

}  // namespace

// One delivery is a list of URLs, and the last one with our scheme decides everything. In the
// third case the https address comes last but is passed over, so folder/abc wins and the earlier
// connect link is dropped, leaving the connect slot empty.
TEST(Connect, DeliveriesKeepOnlyTheLastLinkOfOurScheme) {
  // link and folder are the slot contents expected afterwards. No case sets both, because one
  // delivery fills at most one slot.
  struct Case {
    std::vector<std::string> urls;
    std::optional<std::string> link, folder;
  } cases[] = {
      {{"cavendrel-sync://connect?a=1", "cavendrel-sync://connect?a=2", "cavendrel-sync://connect?a=3"},
       "cavendrel-sync://connect?a=3", std::nullopt},
      {{"cavendrel-sync://folder/abc", "cavendrel-sync://connect?server=s&code=c"},
       "cavendrel-sync://connect?server=s&code=c", std::nullopt},
      {{"cavendrel-sync://connect?x", "cavendrel-sync://folder/abc", "https://example.com/"}, std::nullopt, "abc"},
      {{"cavendrel-sync://folder/abc-DEF_1/"}, std::nullopt, "abc-DEF_1"},
      {{"cavendrel-sync://folder/abc//"}, std::nullopt, "abc"},
      {{"cavendrel-sync://folder/" + std::string(64, 'z')}, std::nullopt, std::string(64, 'z')},
      // Not a folder link: stored whole as a connect link.
      {{"cavendrel-sync://folderx/1"}, "cavendrel-sync://folderx/1", std::nullopt},
      // Scheme comparison is byte for byte on the serialised form.
      {{"Cavendrel-Sync://connect"}, std::nullopt, std::nullopt},
  };
  // A fresh Rig for each case keeps the event counts and the window flag from carrying over.
  for (const auto& c : cases) {
    Rig rig;
    connect::receive(rig.app(), c.urls);
    EXPECT_EQ(rig.link(), c.link) << c.urls.back();
    EXPECT_EQ(rig.folder(), c.folder) << c.urls.back();
    // A kept link of either kind must raise the window request; a delivery with nothing of ours
    // must leave it down.
    bool any = c.link || c.folder;
    EXPECT_EQ(rig.events("connect:link"), c.link ? 1u : 0u);
    EXPECT_EQ(rig.events("open:folder"), c.folder ? 1u : 0u);
    EXPECT_EQ(rig.ws->show_requested.load(), any) << c.urls.back();
  }
}

// A folder id needs 1 to 64 characters, counted after trailing slashes are stripped, so
// "folder///" is as empty as "folder/". The 65 character id sits one past the longest accepted in
// the test above. Dots, inner slashes, percent escapes and non-ASCII bytes are refused too.
TEST(Connect, MalformedFolderLinksAreLoggedAndDropped) {
  for (std::string url : std::vector<std::string>{"cavendrel-sync://folder/", "cavendrel-sync://folder///",
                          "cavendrel-sync://folder/" + std::string(65, 'a'), "cavendrel-sync://folder/a.b",
                          "cavendrel-sync://folder/a/b", "cavendrel-sync://folder/a%20b",
                          "cavendrel-sync://folder/\xC3\xA9"}) {
    Rig rig;
    // A good link goes through first, to show that this Rig does deliver. Its traces are then
    // cleared: the slot by taking it, the events and the window flag by hand. Otherwise the checks
    // below would see leftovers.
    connect::receive(rig.app(), {"cavendrel-sync://connect?first"});
    ASSERT_EQ(rig.link(), "cavendrel-sync://connect?first");
    rig.fa.platform.events.clear();
    rig.ws->show_requested = false;
    log::Capture cap;
    connect::receive(rig.app(), {url});
    auto recs = cap.matching("connect: malformed folder link");
    ASSERT_EQ(recs.size(), 1u) << url;
    EXPECT_EQ(recs[0].level, log::Level::warn);
    EXPECT_EQ(recs[0].target, "cavendrel_sync_lib::connect");
    EXPECT_FALSE(rig.folder()) << url;
    // A malformed folder link must not fall back to the connect slot, unlike "folderx/1", which is
    // no folder link at all and is stored whole.
    EXPECT_FALSE(rig.link()) << url;
    EXPECT_TRUE(rig.fa.platform.events.empty()) << url;
    EXPECT_FALSE(rig.ws->show_requested.load()) << url;
  }
}

// Foreign schemes and an empty delivery leave no log record, while each accepted link leaves one
// at info level.
TEST(Connect, ReceptionLogsAndOtherSchemesAreSilent) {
  Rig rig;
  log::Capture cap;
  connect::receive(rig.app(), {"https://example.com/", "mailto:a@b"});
  connect::receive(rig.app(), {});
  EXPECT_TRUE(cap.records().empty());
  connect::receive(rig.app(), {"cavendrel-sync://connect?server=s&code=secret"});
  connect::receive(rig.app(), {"cavendrel-sync://folder/abc"});
  auto recs = cap.records();
  // This has to stop the test on failure, since the two records are indexed next.
  ASSERT_EQ(recs.size(), 2u);
  // The whole message is compared, so the link's query, with its code, cannot slip into the log
  // unnoticed.
  EXPECT_EQ(recs[0].message, "connect: link received");
  EXPECT_EQ(recs[1].message, "connect: folder link received");
  for (auto& r : recs) {
    EXPECT_EQ(r.level, log::Level::info);
    EXPECT_EQ(r.target, "cavendrel_sync_lib::connect");
  }
}

// The two slots are independent: "two" replaces "one" in the connect slot, and the folder link
// that follows leaves it alone. Once taken, a slot answers null rather than an error.
TEST(Connect, TakeEmptiesTheSlotAndTheLaterLinkWins) {
  Rig rig;
  connect::receive(rig.app(), {"cavendrel-sync://connect?one"});
  connect::receive(rig.app(), {"cavendrel-sync://connect?two"});
  connect::receive(rig.app(), {"cavendrel-sync://folder/f1"});
  EXPECT_EQ(call(rig.app(), "take_connect_link"), json("cavendrel-sync://connect?two"));
  EXPECT_EQ(call(rig.app(), "take_connect_link"), json(nullptr));
  EXPECT_EQ(call(rig.app(), "take_folder_link"), json("f1"));
  EXPECT_EQ(call(rig.app(), "take_folder_link"), json(nullptr));
}

// connect::init is not called here, so neither slot exists. The commands are still found, which
// makes dispatch return true, and the failure arrives through the reply, naming the `pending`
// parameter and the command.
TEST(Connect, TakeCommandsNeedTheirSlots) {
  test::FakeApp fa;
  for (std::string cmd : {"take_connect_link", "take_folder_link"}) {
    std::optional<Result<json>> got;
    commands::Reply r(cmd, [&](Result<json> v) { got = std::move(v); });
    ASSERT_TRUE(commands::dispatch(*fa.app, commands::table(), cmd, json::object(), r));
    ASSERT_FALSE(got->ok());
    EXPECT_NE(got->error().find("`pending`"), std::string::npos) << got->error();
    EXPECT_NE(got->error().find(cmd), std::string::npos) << got->error();
  }
}

TEST(Connect, LaunchArgumentsAndSecondLaunches) {
  // The option and the plain file path are dropped. The last argument is trimmed, its scheme
  // lowercased and its inner space turned into %20.
  EXPECT_EQ(connect::urls_from_args({"/usr/bin/cavendrel-sync", "--minimized", "cavendrel-sync://folder/abc",
                                     "/home/x/file.txt", " CAVENDREL-SYNC://connect?server=a b "}),
            (std::vector<std::string>{"cavendrel-sync://folder/abc", "cavendrel-sync://connect?server=a%20b"}));
  // The program path never counts, whatever it looks like.
  EXPECT_TRUE(connect::urls_from_args({"cavendrel-sync://folder/abc"}).empty());

  // Non-ASCII bytes and double quotes are percent-encoded, giving %C3%A9 for the two bytes of é,
  // while tab and newline are removed.
  EXPECT_EQ(connect::url_text("cavendrel-sync://connect?server=h\xC3\xA9&code=\"x\"\t\n"),
            "cavendrel-sync://connect?server=h%C3%A9&code=%22x%22");
  // A scheme needs no "//" after its colon, but it must be there and must not begin with a digit.
  EXPECT_EQ(connect::url_text("cavendrel-sync:connect?x"), "cavendrel-sync:connect?x");
  EXPECT_FALSE(connect::url_text("/just/a/path"));
  EXPECT_FALSE(connect::url_text("1abc:x"));

  // A second launch with a link: the link reaches the slots even with "--minimized".
  Rig rig;
  app::second_launch(rig.app(), {"/usr/bin/cavendrel-sync", "--minimized", "cavendrel-sync://folder/zz"});
  EXPECT_EQ(rig.folder(), "zz");
  EXPECT_TRUE(rig.ws->show_requested.load());
}

TEST(Connect, ALinkAtStartIsHandledOnceTheWindowStateExists) {
  test::TempDir dir;
  test::FakeApp fa(dir.path());
  // The arguments must be set before setup, which handles the launch link itself.
  fa.platform.argv = {"/usr/bin/cavendrel-sync", "--minimized", "cavendrel-sync://folder/abc"};
  ASSERT_TRUE(app::setup(*fa.app).ok());
  auto ws = fa.app->get<window::WindowState>();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->launch.kind, window::LaunchMode::Kind::Autostart);
  // The link asked for the window: the first "ui_ready" shows it although the start was
  // by the login item.
  EXPECT_TRUE(ws->show_requested.load());
  EXPECT_EQ(fa.platform.events_named("open:folder").size(), 1u);
  window::ui_ready(*fa.app);
  EXPECT_EQ(fa.platform.window.shows, 1);
  // The id stays in its slot after the event and after ui_ready, so a page that was not yet
  // listening can still fetch it.
  EXPECT_EQ(connect::take_folder_link(*fa.app->get<connect::PendingFolder>()), "abc");
}

// An archived folder's shortcut file, handed over as a launch argument, stands for the folder
// link inside it; nothing else is taken from a file.
TEST(Connect, ShortcutFilesGiveTheirFolderLinkOnly) {
  namespace fs = std::filesystem;
  test::TempDir d;
  const std::string name(archive::kShortcutFileName);
  // Writes one file in its own subdirectory, so several can share the shortcut name, and returns
  // its path as a launch argument would carry it.
  auto put = [&](const std::string& dir, const std::string& file, const std::string& content) {
    fs::create_directories(d / dir);
    std::ofstream(d / dir / file, std::ios::binary) << content;
    return (d / dir / file).string();
  };
  const std::string good = put("Acme", name, archive::shortcut_content("acme-7"));
  // The name is spelled out instead of using the constant, so the test notices if this literal
  // name stops being accepted.
  const std::string english = put("En", "Archived folder - open it with Cavendrel Sync.url", archive::shortcut_content("en-1"));
  std::string connect_content = archive::shortcut_content("x");
  connect_content.replace(connect_content.find("cavendrel-sync://folder/x"), 25, "cavendrel-sync://connect?code=1");
  const std::string connect_link = put("Connect", name, connect_content);
  // The content is valid, so only the file name can be the reason for refusal.
  const std::string other_name = put("Renamed", "notes.webloc", archive::shortcut_content("acme-7"));
  std::string web_content = archive::shortcut_content("x");
  web_content.replace(web_content.find("cavendrel-sync://folder/x"), 25, "https://example.localhost/");
  const std::string web = put("Web", name, web_content);
  // A valid link stands at the front, but the padding alone equals the limit, so the whole file
  // exceeds it and must be refused.
  const std::string huge = put("Huge", name, archive::shortcut_content("big") + std::string(connect::kMaxShortcutBytes, ' '));
  fs::create_directories(d / "Dir" / name);
  fs::create_directories(d / "Fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. An
  // implementation that opened it that way would hang this test and, in use, the launch.
  ASSERT_EQ(::mkfifo((d / "Fifo" / name).c_str(), 0600), 0);
  std::string uri = "file://" + good;
  // Encodes spaces only, which turns the path into a usable file URI. The search resumes at the
  // replaced spot, where "%20" holds no space, so the loop moves on and ends.
  for (std::size_t p = 0; (p = uri.find(' ', p)) != std::string::npos;) uri.replace(p, 1, "%20");

  struct Case {
    std::string arg;
    std::optional<std::string> want;
  } cases[] = {
      {good, "cavendrel-sync://folder/acme-7"},
      {uri, "cavendrel-sync://folder/acme-7"},
      {english, "cavendrel-sync://folder/en-1"},
      {connect_link, std::nullopt},
      {web, std::nullopt},
      {other_name, std::nullopt},
      {huge, std::nullopt},
      {(d / "Dir" / name).string(), std::nullopt},
      {(d / "Fifo" / name).string(), std::nullopt},
      {(d / "Missing" / name).string(), std::nullopt},
      {"Acme/" + name, std::nullopt},  // only absolute paths
      {"file://elsewhere.localhost" + good, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(connect::shortcut_link(c.arg), c.want) << c.arg;

  // At launch, among other arguments.
  EXPECT_EQ(connect::urls_from_args({"prog", "--minimized", good, connect_link}),
            std::vector<std::string>{"cavendrel-sync://folder/acme-7"});
  // The full route: file URI, link inside the file, folder slot and a single event.
  Rig r;
  connect::receive(r.app(), connect::urls_from_args({"prog", uri}));
  EXPECT_EQ(r.folder(), "acme-7");
  EXPECT_EQ(r.events("open:folder"), 1u);
}
