// Commands of the folder browser: listing, problems, file commands, moves, import, disk space.
#include "archive/archived.hpp"
#include "archive/space.hpp"
#include "browse/files.hpp"
#include "browse/import.hpp"
#include "browse/listing.hpp"
#include "browse/moves.hpp"
#include "browse/paths.hpp"
#include "browse/problems.hpp"
#include "commands/dispatch.hpp"
#include "monitor/monitor.hpp"
#include "syncthing/manager.hpp"

namespace cav::commands {

namespace {

// One bad element refuses the whole plan, so execute_moves never starts on a partly read one. An
// empty array is accepted and gives an empty plan.
Result<std::vector<browse::MovePlan>> read_plan(const Args& a) {
  auto v = a.value("plan");
  if (!v) return v.take_err();
  if (!v->is_array()) return a.invalid("plan", "invalid type: expected a sequence");
  std::vector<browse::MovePlan> plan;
  plan.reserve(v->size());
  for (const auto& item : *v) {
    auto m = browse::move_plan_from_json(item);
    if (!m) return a.invalid("plan", m.error());
    plan.push_back(std::move(*m));
  }
  return plan;
}

}  // namespace

// Handlers registered with `task` are coroutines and take Args by value, so the arguments outlive
// a suspension. Those registered with `main` take a reference and return their result directly, so
// they cannot wait for the engine. Each one returns the first lookup or argument error before
// doing its work.
void register_browse(Table& t) {
  t.task("list_folder", [](App& app, Args a) -> Task<Result<json>> {
    auto path = a.text("path");
    if (!path) co_return path.take_err();
    auto r = co_await browse::list_folder(app, std::move(*path));
    if (!r) co_return r.take_err();
    co_return json(browse::to_json(*r));
  });

  t.task("list_problems", [](App& app, Args) -> Task<Result<json>> {
    auto r = co_await browse::list_problems(app);
    if (!r) co_return r.take_err();
    co_return json(browse::to_json(*r));
  });

  t.task("import_files", [](App& app, Args a) -> Task<Result<json>> {
    auto into = a.text("into");
    if (!into) co_return into.take_err();
    auto sources = a.texts("sources");
    if (!sources) co_return sources.take_err();
    // The lock is only looked up here; import_files receives the lock object itself.
    auto lock = a.state<archive::ArchiveLock>(app, "lock");
    if (!lock) co_return lock.take_err();
    co_return to_json(co_await browse::import_files(app, **lock, std::move(*into), std::move(*sources)));
  });

  t.task("archive_disk_space", [](App& app, Args a) -> Task<Result<json>> {
    auto st = a.state<syncthing::SyncthingManager>(app, "st");
    if (!st) co_return st.take_err();
    // The folder comes from an awaited query through the engine manager, so unlike the move
    // commands this one needs no SyncMonitor.
    auto folder = co_await monitor::configured_folder(**st);
    if (!folder) co_return folder.take_err();
    auto space = archive::disk::space(folder->path);
    if (!space) co_return space.take_err();
    co_return json(archive::to_json(*space));
  });

  // Both ask the engine which folders are archived, so both run as tasks. Planning reads the
  // block without waiting for an archive run (it only refuses early); execution holds the
  // archive's lock from that reading to its last rename, so no run can archive the target in
  // between.
  t.task("plan_moves", [](App& app, Args a) -> Task<Result<json>> {
    auto m = a.state<monitor::SyncMonitor>(app, "monitor");
    if (!m) co_return m.take_err();
    auto paths = a.texts("paths");
    if (!paths) co_return paths.take_err();
    auto into = a.text("into");
    if (!into) co_return into.take_err();
    // The monitor supplies the folder without a wait. Its id selects the archived list to read and
    // its path is the root that the plan is resolved against.
    auto folder = monitor::reported_folder(**m);
    if (!folder) co_return folder.take_err();
    auto st = app.get<syncthing::SyncthingManager>();
    if (!st) co_return err(syncthing::kUnavailable);
    auto archived = co_await archive::read_archived(std::move(st), nullptr, folder->id);
    if (!archived) co_return archived.take_err();
    // An archived target is already refused here, so the user learns of it before confirming
    // anything. The plan reserves no names: execute_moves checks them again.
    auto plan = browse::plan_moves(folder->path, *paths, *into, archived->folders);
    if (!plan) co_return plan.take_err();
    co_return json(browse::to_json(*plan));
  });

  t.task("execute_moves", [](App& app, Args a) -> Task<Result<json>> {
    auto m = a.state<monitor::SyncMonitor>(app, "monitor");
    if (!m) co_return m.take_err();
    auto plan = read_plan(a);
    // The plan is read in full before the folder, the lock and the engine are looked up, so a
    // malformed one costs no engine query.
    if (!plan) co_return plan.take_err();
    auto folder = monitor::reported_folder(**m);
    if (!folder) co_return folder.take_err();
    auto lock = a.state<archive::ArchiveLock>(app, "lock");
    if (!lock) co_return lock.take_err();
    auto st = app.get<syncthing::SyncthingManager>();
    if (!st) co_return err(syncthing::kUnavailable);
    // The archived list is read anew, not carried over from planning, so a folder archived between
    // the two commands is still refused. `lock` and `archived` both live in this coroutine until
    // the renames are over.
    auto archived = co_await archive::read_archived(std::move(st), lock->get(), folder->id);
    if (!archived) co_return archived.take_err();
    // execute_moves is an ordinary call with no suspension inside, so the renames follow one
    // another without returning to the scheduler.
    co_return to_json(browse::execute_moves(folder->path, *plan, archived->folders));
  });

  // The file commands get the platform's opener and the monitor as arguments, and the paths just
  // as the interface sent them; nothing is resolved or checked against the root at this level.
  t.main("delete_synced_files", [](App& app, const Args& a) -> Result<json> {
    auto m = a.state<monitor::SyncMonitor>(app, "monitor");
    if (!m) return m.take_err();
    auto paths = a.texts("paths");
    if (!paths) return paths.take_err();
    return to_json(browse::delete_synced_files(app.platform().opener(), **m, *paths));
  });

  t.main("open_synced_file", [](App& app, const Args& a) -> Result<json> {
    auto m = a.state<monitor::SyncMonitor>(app, "monitor");
    if (!m) return m.take_err();
    auto path = a.text("path");
    if (!path) return path.take_err();
    return to_json(browse::open_synced_file(app.platform().opener(), **m, *path));
  });

  t.main("reveal_synced_file", [](App& app, const Args& a) -> Result<json> {
    auto m = a.state<monitor::SyncMonitor>(app, "monitor");
    if (!m) return m.take_err();
    auto path = a.text("path");
    if (!path) return path.take_err();
    return to_json(browse::reveal_synced_file(app.platform().opener(), **m, *path));
  });

  t.main("open_sync_folder", [](App& app, const Args& a) -> Result<json> {
    auto m = a.state<monitor::SyncMonitor>(app, "monitor");
    if (!m) return m.take_err();
    // Read with opt_text where the two commands above use text; the value is passed on as read,
    // and open_sync_folder decides what to open.
    auto path = a.opt_text("path");
    if (!path) return path.take_err();
    return to_json(browse::open_sync_folder(app.platform().opener(), **m, *path));
  });
}

}  // namespace cav::commands
