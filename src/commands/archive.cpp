// Commands of the archive: applying the set of archived client folders, and the user's own
// lines of the engine's ignore list.
#include "archive/apply.hpp"
#include "archive/ignores.hpp"
#include "archive/lock.hpp"
#include "archive/records.hpp"
#include "commands/dispatch.hpp"
#include "syncthing/manager.hpp"

namespace cav::commands {

// Each handler returns at its first failed lookup, before any archive call is made. The archive
// functions take the lock object as an argument; the handlers only look it up.
void register_archive(Table& t) {
  t.task("archive_apply", [](App& app, Args a) -> Task<Result<json>> {
    auto raw = a.value("targets");
    if (!raw) co_return raw.take_err();
    // The targets are parsed before the engine is looked up, so a malformed argument is reported
    // even when the engine is unavailable.
    auto targets = archive::targets_from_json(*raw);
    if (!targets) co_return a.invalid("targets", targets.error());
    auto st = app.get<syncthing::SyncthingManager>();
    if (!st) co_return err(syncthing::kUnavailable);
    auto lock = a.state<archive::ArchiveLock>(app, "lock");
    if (!lock) co_return lock.take_err();
    // `st` and the targets are moved into the call and must not be used after it. `lock` is only
    // dereferenced, so it stays in this coroutine until apply has finished.
    auto r = co_await archive::apply(std::move(st), **lock, std::move(*targets));
    if (!r) co_return r.take_err();
    co_return json(archive::to_json(*r));
  });

  t.task("st_get_ignores", [](App& app, Args a) -> Task<Result<json>> {
    auto st = a.state<syncthing::SyncthingManager>(app, "st");
    if (!st) co_return st.take_err();
    auto folder = a.text("folderId");
    if (!folder) co_return folder.take_err();
    auto lock = a.state<archive::ArchiveLock>(app, "lock");
    if (!lock) co_return lock.take_err();
    // The awaited answer goes to to_json as it is, without the separate error check that
    // archive_apply makes.
    co_return to_json(co_await archive::own_ignores(**st, **lock, std::move(*folder)));
  });

  t.task("st_set_ignores", [](App& app, Args a) -> Task<Result<json>> {
    auto st = a.state<syncthing::SyncthingManager>(app, "st");
    if (!st) co_return st.take_err();
    auto folder = a.text("folderId");
    if (!folder) co_return folder.take_err();
    auto patterns = a.texts("patterns");
    if (!patterns) co_return patterns.take_err();
    auto lock = a.state<archive::ArchiveLock>(app, "lock");
    if (!lock) co_return lock.take_err();
    // The patterns are handed over as one complete list, in a single call.
    co_return to_json(co_await archive::set_own_ignores(**st, **lock, std::move(*folder), std::move(*patterns)));
  });
}

}  // namespace cav::commands
