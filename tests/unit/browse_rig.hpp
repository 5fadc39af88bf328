#pragma once
// Shared pieces of the folder-browser unit tests: a fake engine (scripted HTTP server on
// 127.0.0.1) behind a real SyncthingManager in a fake application with a SyncMonitor, a synced
// folder in a temporary directory, and small file helpers.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "archive/block/block.hpp"
#include "archive/ctx.hpp"
#include "archive/lock.hpp"
#include "commands/dispatch.hpp"
#include "monitor/monitor.hpp"
#include "support/fake_host.hpp"
#include "support/http_server.hpp"
#include "syncthing/manager.hpp"

namespace cav::test {

namespace fs = std::filesystem;
using json = cav::Json;

inline void write_file(const fs::path& p, const std::string& content = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Lowers the calling thread's effective capabilities that let root ignore file permissions, for
// as long as the object lives (so permission errors happen even when the tests run as root).
class NoDacOverride {
 public:
  NoDacOverride() {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capget, &h, saved_) != 0) return;
    __user_cap_data_struct d[2] = {saved_[0], saved_[1]};
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = ::syscall(SYS_capset, &h, d) == 0;
  }
  ~NoDacOverride() {
    if (!active_) return;
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    ::syscall(SYS_capset, &h, saved_);
  }

 private:
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

struct BrowseRig {
  HttpServer server;
  TempDir home;
  TempDir sync;  // the synchronised folder lives at sync/"Docs"
  FakeApp fa;
  syncthing::SyncthingManager* st = nullptr;
  monitor::SyncMonitor* mon = nullptr;
  std::shared_ptr<ArchiveLock> lock;

  BrowseRig() {
    EXPECT_TRUE(syncthing::write_private(home.path() / ".apikey", "browse-test-key").ok());
    EXPECT_TRUE(syncthing::write_private(home.path() / ".gui-port", std::to_string(server.port())).ok());
    auto manager = syncthing::SyncthingManager::create(home.path());
    EXPECT_TRUE(manager->load_or_init_creds().ok());
    st = fa.app->manage(manager).get();
    mon = fa.app->manage(std::make_shared<monitor::SyncMonitor>()).get();
    lock = fa.app->manage(std::make_shared<ArchiveLock>());
    fs::create_directories(root());
    configure();
    archive_block({});
    set_overview("upToDate", root().string());
  }

  fs::path root() const { return sync.path() / "Docs"; }
  App& app() { return *fa.app; }

  // An archive run's engine context for the folder "docs" with the server "SRV".
  archive::Ctx archive_context() {
    archive::Ctx ctx;
    ctx.folder_id = "docs";
    ctx.root = root();
    ctx.server = "SRV";
    ctx.engine = app().get<syncthing::SyncthingManager>();
    return ctx;
  }

  // The engine's configuration: one folder "docs" at root(), shared with "ME" and "SRV".
  void configure(bool paused = false, bool with_server = true, std::optional<fs::path> path = std::nullopt) {
    json devices = json::array({{{"deviceID", "ME"}, {"introducedBy", ""}}});
    if (with_server) devices.push_back({{"deviceID", "SRV"}, {"introducedBy", ""}});
    json folder = {{"id", "docs"}, {"path", (path ? *path : root()).string()}, {"devices", devices},
                   {"paused", paused}, {"type", "sendreceive"}};
    server.route("GET", "/rest/config/folders", ScriptedResponse::json(json::array({folder}).dump()));
    server.route("GET", "/rest/system/status", ScriptedResponse::json(json{{"myID", "ME"}}.dump()));
  }
  // The engine's ignore list for "docs": the archive's block naming `folders`, then `user` lines.
  void archive_block(const std::vector<std::string>& folders, const std::vector<std::string>& user = {}) {
    std::vector<std::string> patterns;
    for (const auto& f : folders) patterns.push_back(*archive::block::pattern(f));
    server.route("GET", "/rest/db/ignores?folder=docs",
                 ScriptedResponse::json(json{{"ignore", archive::compose_with(patterns, user)}}.dump()));
  }
  void no_folder() { server.route("GET", "/rest/config/folders", ScriptedResponse::json("[]")); }

  void set_overview(const std::string& state, std::optional<std::string> folder_path) {
    monitor::Overview o;
    o.state = state;
    o.folder_path = std::move(folder_path);
    if (o.folder_path) o.folder_id = "docs";
    mon->replace(o);
  }

  // Engine lists: need (progress, queued, rest), remote need, folder errors.
  void lists(const json& progress, const json& queued, const json& rest, const json& remote = json::array(),
             const json& errors = nullptr) {
    server.route("GET", "/rest/db/need?folder=docs*",
                 ScriptedResponse::json(json{{"progress", progress}, {"queued", queued}, {"rest", rest}}.dump()));
    server.route("GET", "/rest/db/remoteneed?folder=docs*", ScriptedResponse::json(json{{"files", remote}}.dump()));
    server.route("GET", "/rest/folder/errors?folder=docs*",
                 ScriptedResponse::json(json{{"folder", "docs"}, {"errors", errors}}.dump()));
  }

  template <class T>
  T run(Task<T> t) {
    return fa.runtime.block_on(std::move(t));
  }

  // Calls a command through the dispatcher and waits for its answer.
  Result<json> call(const std::string& name, json args) {
    std::promise<Result<json>> p;
    auto fut = p.get_future();
    auto done = std::make_shared<std::promise<Result<json>>>(std::move(p));
    bool taken = commands::dispatch(app(), commands::table(), name, std::move(args),
                                    commands::Reply(name, [done](Result<json> r) { done->set_value(std::move(r)); }));
    EXPECT_TRUE(taken) << name;
    if (!taken) return err("not taken");
    return fut.get();
  }

  std::size_t requests_starting(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& l : server.request_lines())
      if (l.rfind(prefix, 0) == 0) ++n;
    return n;
  }
};

inline json file_item(const std::string& name, bool dir = false) {
  return json{{"name", name}, {"type", dir ? "FILE_INFO_TYPE_DIRECTORY" : "FILE_INFO_TYPE_FILE"}};
}

}  // namespace cav::test
