/*
 * Reads and replaces the user's part of the ignore list for the interface. Both `own_ignores` and
 * `set_own_ignores` take the lock, fetch the whole list and split it; the setter then composes a
 * new list from the old managed lines and the new user lines. A list whose markers are broken
 * fails in the split, before anything is written.
 */
#include "archive/ignores.hpp"

#include "host/json.hpp"

#include "archive/block/block.hpp"
#include "archive/ctx.hpp"
#include "host/log.hpp"
#include "syncthing/answers.hpp"
#include "syncthing/manager.hpp"

namespace cav::archive {

using json = cav::Json;

namespace {

std::string ignores_path(const std::string& folder_id) { return "/rest/db/ignores?folder=" + enc(folder_id); }

}  // namespace

Task<Result<std::vector<std::string>>> get_ignores(syncthing::SyncthingManager& st, std::string folder_id) {
  auto r = co_await st.send("GET", ignores_path(folder_id));
  if (!r) co_return r.take_err();
  auto list = syncthing::read_ignore_list(*r);
  if (!list) co_return list.take_err();
  // An error the engine reports about the list is not raised here, unlike in `Ctx::read_ignores`,
  // so a list that does not parse can still be read and replaced.
  co_return std::move(list->lines);
}

Task<Status> set_ignores(syncthing::SyncthingManager& st, std::string folder_id, std::vector<std::string> lines) {
  json body = json::object();
  body["ignore"] = std::move(lines);
  auto r = co_await st.send("POST", ignores_path(folder_id), std::move(body));
  if (!r) co_return r.take_err();
  // The answer to the POST is read like a fetched list, which shows a parse error without a second
  // request.
  auto list = syncthing::read_ignore_list(*r);
  if (!list) co_return list.take_err();
  if (!list->error.empty()) co_return err("ignores have an error: " + list->error, ErrCode::invalid_ignores);
  co_return ok();
}

Task<Result<std::vector<std::string>>> own_ignores(syncthing::SyncthingManager& st, ArchiveLock& lock,
                                                   std::string folder_id) {
  auto guard = co_await lock.mutex.lock();
  auto lines = co_await get_ignores(st, folder_id);
  if (!lines) co_return lines.take_err();
  auto parts = block::split(*lines);
  if (!parts) co_return parts.take_err();
  co_return std::move(parts->user);
}

Task<Status> set_own_ignores(syncthing::SyncthingManager& st, ArchiveLock& lock, std::string folder_id,
                             std::vector<std::string> patterns) {
  // One element is one line of the engine's list: a line break inside it would smuggle in
  // further lines (a stray marker among them breaks every later archive run).
  for (const auto& p : patterns)
    if (p.find_first_of("\r\n") != std::string::npos) co_return err("a pattern holds a line break");

  // Held across reading, writing and restoring: an archive run in between could add a pattern that
  // the older managed lines would then overwrite.
  auto guard = co_await lock.mutex.lock();
  auto lines = co_await get_ignores(st, folder_id);
  if (!lines) co_return lines.take_err();
  auto parts = block::split(*lines);
  if (!parts) co_return parts.take_err();
  std::vector<std::string> user;
  user.reserve(patterns.size());
  // A marker among the user's lines would upset the marker count in the next `split`.
  for (auto& p : patterns)
    if (!block::is_marker(p)) user.push_back(std::move(p));
  auto w = co_await set_ignores(st, folder_id, block::compose(parts->managed, user));
  if (!w) {
    // A list the engine cannot parse stops the folder; put back the one that worked.
    if (w.code() == ErrCode::invalid_ignores) {
      json previous = json::object();
      // The list goes back exactly as it was read, not composed anew.
      previous["ignore"] = *lines;
      auto back = co_await st.send("POST", ignores_path(folder_id), std::move(previous));
      if (!back) log::warn(log::kArchive, "archive: could not restore the ignore list: {}", back.error());
    }
    co_return w;
  }
  co_return ok();
}

}  // namespace cav::archive
