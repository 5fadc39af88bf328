// The real executable inside a private session: its tray read and clicked over D-Bus by a
// stand-in panel, its application actions activated over D-Bus, and deep links opened with
// `gio open` through the desktop entry, at launch and while it runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "archive/shortcut.hpp"
#include "config/build_info.hpp"
#include "session_rig.hpp"
#include "sni_watcher.hpp"
#include "support/engine.hpp"
#include "syncthing/process.hpp"

using namespace cav;
namespace fs = std::filesystem;

namespace {

fs::path binary() { return fs::path(CAV_BINARY_DIR) / "cavendrel-sync"; }

std::string object_path_of(std::string id) {
  std::string p = "/" + id;
  for (auto& c : p)
    if (c == '.') c = '/';
  return p;
}

// Calls org.gtk.Actions on the running application.
GVariant* actions_call(GDBusConnection* c, const char* method, GVariant* params, const GVariantType* reply) {
  return g_dbus_connection_call_sync(c, config::build::kIdentifier, object_path_of(config::build::kIdentifier).c_str(),
                                     "org.gtk.Actions", method, params, reply, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                     nullptr);
}

bool activate(GDBusConnection* c, const char* action) {
  GVariantBuilder platform;
  g_variant_builder_init(&platform, G_VARIANT_TYPE("a{sv}"));
  GVariant* r = actions_call(c, "Activate", g_variant_new("(s@ava{sv})", action, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0), &platform),
                             nullptr);
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

std::vector<std::string> list_actions(GDBusConnection* c) {
  std::vector<std::string> out;
  GVariant* r = actions_call(c, "List", nullptr, G_VARIANT_TYPE("(as)"));
  if (!r) return out;
  GVariantIter* it = nullptr;
  const gchar* name = nullptr;
  g_variant_get(r, "(as)", &it);
  while (g_variant_iter_next(it, "&s", &name)) out.emplace_back(name);
  g_variant_iter_free(it);
  g_variant_unref(r);
  return out;
}

fs::path log_file(const test::Session& s) {
  return s.root() / "state" / config::build::kIdentifier / "logs" / "cavendrel-sync.log";
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

// Running, not merely a zombie waiting for a parent that is not us.
bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

TEST(AppBinary, TrayShowsItsMenuAndQuitEndsTheProcessWithZero) {
  ASSERT_TRUE(fs::exists(binary())) << binary();
  test::Session s;
  test::StandInWatcher watcher(s.bus_address());
  ASSERT_TRUE(watcher.wait_ready());
  auto app = s.spawn({binary().string()}, {}, "app");
  auto item = watcher.wait_item(std::chrono::seconds(30));
  ASSERT_TRUE(item) << app->output();
  test::ItemProbe probe(watcher.connection(), *item);
  std::vector<test::MenuEntry> l;
  ASSERT_TRUE(test::wait_for([&] { return (l = probe.layout()).size() == 6; })) << app->output();
  EXPECT_EQ(l[0].label, "Iniciant\u2026");
  EXPECT_FALSE(l[0].enabled);
  EXPECT_EQ(l[2].label, "Obre Cavendrel Sync");
  EXPECT_EQ(l[3].label, "Posa en pausa");
  EXPECT_FALSE(l[3].enabled);
  EXPECT_EQ(l[5].label, "Surt (atura la sincronitzaci\u00f3)");
  EXPECT_EQ(probe.text_property("Title"), "Cavendrel Sync");

  ASSERT_TRUE(probe.click(l[5].id));
  auto st = app->wait(std::chrono::seconds(20));
  ASSERT_TRUE(st.has_value()) << app->output();
  EXPECT_EQ(*st, 0) << app->output();
}

TEST(AppBinary, ApplicationActionsHideAndQuit) {
  ASSERT_TRUE(fs::exists(binary())) << binary();
  test::Session s;
  auto app = s.spawn({binary().string()}, {}, "app");
  ASSERT_TRUE(s.wait_name(config::build::kIdentifier, std::chrono::seconds(30))) << app->output();
  GDBusConnection* c = s.connect();
  ASSERT_TRUE(c);
  std::vector<std::string> names;
  ASSERT_TRUE(test::wait_for([&] {
    names = list_actions(c);
    return std::find(names.begin(), names.end(), "quit") != names.end();
  })) << app->output();
  for (const char* want : {"hide-app", "close-window", "quit"})
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;

  // Hiding keeps the process (and synchronisation) running.
  ASSERT_TRUE(activate(c, "hide-app"));
  ASSERT_TRUE(activate(c, "close-window"));
  EXPECT_FALSE(app->wait(std::chrono::milliseconds(500)).has_value()) << app->output();
  ASSERT_TRUE(activate(c, "quit"));
  auto st = app->wait(std::chrono::seconds(20));
  ASSERT_TRUE(st.has_value()) << app->output();
  EXPECT_EQ(*st, 0) << app->output();
  g_object_unref(c);
}

TEST(AppBinary, DeepLinksReachTheAppAtLaunchAndWhileItRuns) {
  ASSERT_TRUE(fs::exists(binary())) << binary();
  test::Session s;
  // The desktop entry as scripts/run installs it for the user, pointing at this build.
  fs::path apps = s.root() / "data" / "applications";
  fs::create_directories(apps);
  {
    std::string entry = test::read_file(fs::path(CAV_SOURCE_DIR) / "packaging" / "cavendrel-sync.desktop");
    entry = std::regex_replace(entry, std::regex("Exec=[^\n]*"), "Exec=" + binary().string() + " %u");
    std::ofstream(apps / "cavendrel-sync.desktop") << entry;
  }
  // GIO finds scheme handlers through the MIME cache of the applications folder.
  auto update = s.spawn({"update-desktop-database", apps.string()}, {}, "update-desktop-database");
  ASSERT_EQ(update->wait(std::chrono::seconds(30)), std::optional<int>(0)) << update->output();
  auto gio_open = [&](const std::string& url) {
    auto p = s.spawn({"gio", "open", url}, {}, "gio");
    p->keep_group();
    auto st = p->wait(std::chrono::seconds(20));
    EXPECT_TRUE(st.has_value() && *st == 0) << url << "\n" << p->output();
  };

  gio_open("cavendrel-sync://folder/abc");
  ASSERT_TRUE(s.wait_name(config::build::kIdentifier, std::chrono::seconds(30)));
  pid_t pid = s.name_owner_pid(config::build::kIdentifier);
  ASSERT_GT(pid, 0);
  struct Cleanup {
    pid_t pid;
    ~Cleanup() {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  } cleanup{pid};
  auto log = [&] { return test::read_file(log_file(s)); };
  ASSERT_TRUE(test::wait_for([&] { return count(log(), "connect: folder link received") == 1; })) << log();

  gio_open("cavendrel-sync://folder/def/");
  ASSERT_TRUE(test::wait_for([&] { return count(log(), "connect: folder link received") == 2; })) << log();
  gio_open("cavendrel-sync://folder/a.b");
  ASSERT_TRUE(test::wait_for([&] { return count(log(), "connect: malformed folder link") == 1; })) << log();
  gio_open("cavendrel-sync://connect?server=https%3A%2F%2Ffirm.localhost&code=XYZ");
  ASSERT_TRUE(test::wait_for([&] { return count(log(), "connect: link received") == 1; })) << log();
  // Every link went to the one running instance, and nothing of a link's content is logged.
  EXPECT_EQ(s.name_owner_pid(config::build::kIdentifier), pid);
  EXPECT_EQ(log().find("XYZ"), std::string::npos);

  GDBusConnection* c = s.connect();
  ASSERT_TRUE(activate(c, "quit"));
  g_object_unref(c);
  EXPECT_TRUE(test::wait_for([&] { return !alive(pid); }, std::chrono::seconds(20)));
}

// The shortcut file an archived folder keeps does nothing by itself on Linux: the MIME type of its
// six names, handled by the desktop entry, opens it in the app, which takes the folder link out
// of it and nothing else.
TEST(AppBinary, AShortcutFileOpensItsFolderInTheRunningApp) {
  ASSERT_TRUE(fs::exists(binary())) << binary();
  test::Session s;
  // Desktop entry and MIME type as scripts/run installs them for the user.
  fs::path data = s.root() / "data", apps = data / "applications", mime = data / "mime";
  fs::create_directories(apps);
  fs::create_directories(mime / "packages");
  {
    std::string entry = test::read_file(fs::path(CAV_SOURCE_DIR) / "packaging" / "cavendrel-sync.desktop");
    entry = std::regex_replace(entry, std::regex("Exec=[^\n]*"), "Exec=" + binary().string() + " %u");
    std::ofstream(apps / "cavendrel-sync.desktop") << entry;
  }
  fs::copy_file(fs::path(CAV_SOURCE_DIR) / "packaging" / "cavendrel-sync.xml", mime / "packages" / "cavendrel-sync.xml");
  for (std::vector<std::string> cmd : {std::vector<std::string>{"update-mime-database", mime.string()},
                                       std::vector<std::string>{"update-desktop-database", apps.string()}}) {
    auto p = s.spawn(cmd, {}, cmd[0]);
    ASSERT_EQ(p->wait(std::chrono::seconds(30)), std::optional<int>(0)) << p->output();
  }
  auto gio_open = [&](const std::string& what) {
    auto p = s.spawn({"gio", "open", what}, {}, "gio");
    p->keep_group();
    auto st = p->wait(std::chrono::seconds(20));
    EXPECT_TRUE(st.has_value() && *st == 0) << what << "\n" << p->output();
  };

  // A real archived folder, with the shortcut the archive writes.
  fs::path folder = s.root() / "Docs" / "Clients" / "Acme";
  fs::create_directories(folder);
  archive::write_shortcut(folder, "acme-7");
  const fs::path shortcut = folder / std::string(archive::kShortcutFileName);
  ASSERT_TRUE(fs::is_regular_file(shortcut));
  {
    auto type = s.spawn({"gio", "info", "-a", "standard::content-type", shortcut.string()}, {}, "gio-info");
    ASSERT_EQ(type->wait(std::chrono::seconds(20)), std::optional<int>(0)) << type->output();
    EXPECT_NE(type->output().find("application/x-cavendrel-sync-shortcut"), std::string::npos) << type->output();
  }

  // Opened while the app is not running: it starts with the link.
  gio_open(shortcut.string());
  ASSERT_TRUE(s.wait_name(config::build::kIdentifier, std::chrono::seconds(30)));
  pid_t pid = s.name_owner_pid(config::build::kIdentifier);
  ASSERT_GT(pid, 0);
  struct Cleanup {
    pid_t pid;
    ~Cleanup() {
      if (alive(pid)) ::kill(pid, SIGKILL);
    }
  } cleanup{pid};
  auto log = [&] { return test::read_file(log_file(s)); };
  ASSERT_TRUE(test::wait_for([&] { return count(log(), "connect: folder link received") == 1; })) << log();

  // Opened while it runs, by its URI as a file manager may hand it over: the running app gets it.
  gio_open("file://" + shortcut.string());
  ASSERT_TRUE(test::wait_for([&] { return count(log(), "connect: folder link received") == 2; })) << log();

  // A file of that name carrying any other link is read for a folder link only.
  fs::path other = s.root() / "Docs" / "Clients" / "Other";
  fs::create_directories(other);
  std::string content = archive::shortcut_content("x");
  content.replace(content.find("cavendrel-sync://folder/x"), std::string("cavendrel-sync://folder/x").size(),
                  "cavendrel-sync://connect?server=https%3A%2F%2Ffirm.localhost&amp;code=XYZ");
  std::ofstream(other / std::string(archive::kShortcutFileName)) << content;
  gio_open((other / std::string(archive::kShortcutFileName)).string());
  // One more folder link after it shows the other file was handled (and dropped) first.
  gio_open("cavendrel-sync://folder/after");
  ASSERT_TRUE(test::wait_for([&] { return count(log(), "connect: folder link received") == 3; })) << log();
  EXPECT_EQ(count(log(), "connect: link received"), 0u) << log();
  EXPECT_EQ(s.name_owner_pid(config::build::kIdentifier), pid);

  GDBusConnection* c = s.connect();
  ASSERT_TRUE(activate(c, "quit"));
  g_object_unref(c);
  EXPECT_TRUE(test::wait_for([&] { return !alive(pid); }, std::chrono::seconds(20)));
}

// A terminal without a display (an ssh session, a package script) still gets its answer, on
// standard output, and a success status: the toolkit is never started for these.
TEST(AppBinary, VersionAndHelpAnswerWithoutADisplay) {
  ASSERT_TRUE(fs::exists(binary())) << binary();
  struct Case {
    const char* arg;
    std::string starts_with;
    const char* also_holds;
  };
  const Case cases[] = {
      {"--version", std::string("Cavendrel Sync ") + config::build::kVersion + "\n", nullptr},
      {"--help", "Usage: cavendrel-sync", "--minimized"},
      {"-h", "Usage: cavendrel-sync", "--version"},
  };
  gchar** env = g_get_environ();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) env = g_environ_unsetenv(env, name);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    std::string path = binary().string();
    gchar* argv[] = {path.data(), const_cast<gchar*>(c.arg), nullptr};
    gchar* out = nullptr;
    gchar* err = nullptr;
    gint wait_status = -1;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status, &error))
        << (error ? error->message : "");
    std::string stdout_text = out ? out : "";
    std::string stderr_text = err ? err : "";
    g_free(out);
    g_free(err);
    EXPECT_TRUE(g_spawn_check_wait_status(wait_status, nullptr)) << stderr_text;
    EXPECT_EQ(stdout_text.rfind(c.starts_with, 0), 0u) << stdout_text;
    if (c.also_holds) EXPECT_NE(stdout_text.find(c.also_holds), std::string::npos) << stdout_text;
    EXPECT_EQ(stderr_text, "");
  }
  g_strfreev(env);
}
