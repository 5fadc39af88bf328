// The overview, the engine configuration commands and the engine status queries.
#include "commands/dispatch.hpp"
#include "host/log.hpp"
#include "monitor/engine.hpp"
#include "monitor/monitor.hpp"

namespace cav::commands {

using syncthing::SyncthingManager;

namespace {

// The body travels as a coroutine parameter, so the task owns its copy whatever happens to the
// table entry that started it.
template <class F>
Task<Result<json>> run_with_st(F body, App& app, Args a) {
  // st and a live in this coroutine's frame, so the manager and the arguments that body takes by
  // reference stay valid until the awaited body has finished.
  auto st = a.state<SyncthingManager>(app, "st");
  if (!st) co_return st.take_err();
  co_return co_await body(**st, a);
}

template <class F>
TaskBody with_st(F body) {
  // This lambda is no coroutine: it copies body into a parameter of run_with_st and returns the
  // task. Were it a coroutine itself, its capture would sit in the table entry and could vanish
  // while the task is suspended. app goes by reference and must outlive the task.
  return [body](App& app, Args a) { return run_with_st(body, app, std::move(a)); };
}

}  // namespace

// Takes the folder and the server device out of the engine, then stops it. An empty id skips its
// step; with both empty this just stops the engine. The caller keeps st alive until the task ends,
// as run_with_st does for the command below.
Task<Result<json>> st_disconnect(SyncthingManager& st, std::optional<std::string> folder_id,
                                 std::optional<std::string> server_device_id) {
  if (folder_id) {
    auto r = co_await monitor::remove_folder(st, *folder_id);
    // A failed removal is logged and not returned, so the later steps still run and the answer is
    // null even then.
    if (!r) log::warn(log::kCommands, "disconnect: remove folder: {}", r.error());
  }
  if (server_device_id) {
    auto r = co_await monitor::remove_device(st, *server_device_id);
    if (!r) log::warn(log::kCommands, "disconnect: remove server device: {}", r.error());
  }
  co_await st.stop();
  co_return json(nullptr);
}

void register_monitor(Table& t) {
  t.main("sync_overview", [](App& app, const Args& a) -> Result<json> {
    auto mon = a.state<monitor::SyncMonitor>(app, "monitor");
    if (!mon) return mon.take_err();
    return json((*mon)->snapshot());
  });

  t.task("st_my_id", with_st([](SyncthingManager& st, const Args&) -> Task<Result<json>> {
    co_return to_json(co_await monitor::my_id(st));
  }));
  t.task("st_set_device_name", with_st([](SyncthingManager& st, const Args& a) -> Task<Result<json>> {
    auto name = a.text("name");
    if (!name) co_return name.take_err();
    co_return to_json(co_await monitor::set_my_name(st, *name));
  }));
  // Arguments are read in turn, and the first bad one ends the command before the engine is asked
  // for anything. addresses must be present, though the list may be empty, and one element that is
  // not a string rejects it whole.
  t.task("st_add_server_device", with_st([](SyncthingManager& st, const Args& a) -> Task<Result<json>> {
    auto id = a.text("deviceId");
    if (!id) co_return id.take_err();
    auto name = a.text("name");
    if (!name) co_return name.take_err();
    auto addresses = a.texts("addresses");
    if (!addresses) co_return addresses.take_err();
    co_return to_json(co_await monitor::add_server_device(st, *id, *name, *addresses));
  }));
  t.task("st_upsert_folder", with_st([](SyncthingManager& st, const Args& a) -> Task<Result<json>> {
    auto id = a.text("folderId");
    if (!id) co_return id.take_err();
    auto label = a.text("label");
    if (!label) co_return label.take_err();
    auto path = a.text("path");
    if (!path) co_return path.take_err();
    auto server = a.text("serverDeviceId");
    if (!server) co_return server.take_err();
    co_return to_json(co_await monitor::upsert_folder(st, *id, *label, *path, *server));
  }));
  t.task("st_remove_folder", with_st([](SyncthingManager& st, const Args& a) -> Task<Result<json>> {
    auto id = a.text("folderId");
    if (!id) co_return id.take_err();
    co_return to_json(co_await monitor::remove_folder(st, *id));
  }));
  t.task("st_set_folder_paused", with_st([](SyncthingManager& st, const Args& a) -> Task<Result<json>> {
    auto id = a.text("folderId");
    if (!id) co_return id.take_err();
    auto paused = a.flag("paused");
    if (!paused) co_return paused.take_err();
    co_return to_json(co_await monitor::set_folder_paused(st, *id, *paused));
  }));
  t.task("st_set_folder_path", with_st([](SyncthingManager& st, const Args& a) -> Task<Result<json>> {
    auto id = a.text("folderId");
    if (!id) co_return id.take_err();
    auto path = a.text("path");
    if (!path) co_return path.take_err();
    co_return to_json(co_await monitor::set_folder_path(st, *id, *path));
  }));
  // opt_text lets either id be absent or null, but an id of another type still rejects the call
  // before st_disconnect has removed or stopped anything.
  t.task("st_disconnect", with_st([](SyncthingManager& st, const Args& a) -> Task<Result<json>> {
    auto folder = a.opt_text("folderId");
    if (!folder) co_return folder.take_err();
    auto server = a.opt_text("serverDeviceId");
    if (!server) co_return server.take_err();
    co_return co_await st_disconnect(st, *folder, *server);
  }));

  t.task("st_folder_status", with_st([](SyncthingManager& st, const Args& a) -> Task<Result<json>> {
    auto id = a.text("folderId");
    if (!id) co_return id.take_err();
    co_return to_json(co_await monitor::folder_status(st, *id));
  }));
  t.task("st_is_connected_to", with_st([](SyncthingManager& st, const Args& a) -> Task<Result<json>> {
    auto id = a.text("deviceId");
    if (!id) co_return id.take_err();
    co_return to_json(co_await monitor::is_connected_to(st, *id));
  }));
  // with_st makes task bodies, so this main-thread command fetches the manager itself.
  t.main("st_open_gui", [](App& app, const Args& a) -> Result<json> {
    auto st = a.state<SyncthingManager>(app, "st");
    if (!st) return st.take_err();
    auto url = (*st)->gui_url();
    if (!url) return url.take_err();
    // A failure to get the address goes back with its own text; a failure to open it gets a
    // prefix, which tells the two apart.
    if (auto opened = app.platform().opener().open_url(*url); !opened)
      return err("obre el panell de Syncthing: " + opened.error());
    return json(nullptr);
  });
}

}  // namespace cav::commands
