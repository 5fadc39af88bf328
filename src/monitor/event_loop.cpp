// The engine event loop: one long poll after another, current-item tracking, "sync:changed" once
// per batch that touched files, and a refresh of the overview after every poll.
#include <fmt/format.h>

#include <limits>

#include "host/log.hpp"
#include "monitor/monitor.hpp"
#include "helpers/json.hpp"

namespace cav::monitor {

namespace read = helpers::read;

using json = cav::Json;

std::optional<std::string> latest_download(const json& data) {
  // The engine's maps carry no order of their own: take the smallest folder, then its smallest
  // file name (byte order).
  auto smallest = [](const json& object) -> const json::object_t::value_type* {
    const json::object_t::value_type* best = nullptr;
    for (const auto& member : object.get_ref<const json::object_t&>())
      if (!best || member.first < best->first) best = &member;
    return best;
  };
  if (!data.is_object() || data.empty()) return std::nullopt;
  const json& files = smallest(data)->second;
  if (!files.is_object() || files.empty()) return std::nullopt;
  return smallest(files)->first;
}

std::string events_path(std::int64_t since) {
  return fmt::format("/rest/events?since={}&timeout=15&events={}", since, kEventTypes);
}

namespace {

// A new engine process numbers its events from 1 again: a cursor kept from the old one would hide
// everything it reports.
void follow_engine(const syncthing::SyncthingManager& st, LoopState& s) {
  const auto generation = st.generation();
  if (generation != s.generation) {
    s.generation = generation;
    s.cursor = 0;
  }
}

std::vector<json> as_events(json answer) {
  std::vector<json> events;
  if (answer.is_array()) {
    events.reserve(answer.size());
    for (auto& e : answer) events.push_back(std::move(e));
  }
  return events;
}

}  // namespace

Task<Result<std::vector<json>>> poll_events(syncthing::SyncthingManager& st, LoopState& s) {
  follow_engine(st, s);
  auto first = co_await st.send_once("GET", events_path(s.cursor));
  if (first) co_return as_events(std::move(*first));
  if (first.code() != ErrCode::unreachable) co_return first.take_err();
  auto revived = co_await st.revive();
  if (!revived) co_return revived.take_err();
  follow_engine(st, s);
  auto retry = co_await st.send_once("GET", events_path(s.cursor));
  if (!retry) co_return retry.take_err();
  co_return as_events(std::move(*retry));
}

namespace {

// The event id when it is an integer that fits a signed 64-bit value.
std::optional<std::int64_t> event_id(const json& e) {
  const auto* id = read::member(e, "id");
  if (!id) return std::nullopt;
  if (id->is_number_unsigned()) {
    const auto v = id->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (id->is_number_integer()) return id->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

bool apply_batch(LoopState& s, const std::vector<json>& events) {
  bool changed = false;
  for (const auto& e : events) {
    if (auto id = event_id(e); id && *id > s.cursor) s.cursor = *id;
    const std::string type = read::text(e, "type").value_or("");
    static const json null_data;
    const json* data_ptr = read::member(e, "data");
    const json& data = data_ptr ? *data_ptr : null_data;

    if (type == "ItemStarted") {
      if (auto item = read::text(data, "item")) s.current_item = std::move(item);
    } else if (type == "ItemFinished") {
      changed = true;
      auto item = read::text(data, "item");
      if (item && s.current_item && *item == *s.current_item) s.current_item.reset();
    } else if (type == "FolderErrors" || type == "LocalIndexUpdated" || type == "RemoteIndexUpdated") {
      changed = true;
    } else if (type == "DownloadProgress") {
      if (auto name = latest_download(data)) s.current_item = std::move(name);
    }
  }
  return changed;
}

std::string last_segment(std::string_view item) {
  const auto slash = item.rfind('/');
  if (slash == std::string_view::npos) return std::string(item);
  return std::string(item.substr(slash + 1));
}

void spawn_event_loop(App& app) {
  auto mon = app.get<SyncMonitor>();
  if (!mon) {
    log::warn(log::kMonitor, "monitor: event loop not started: no status monitor");
    return;
  }
  if (!mon->claim_event_loop()) return;
  app.runtime().spawn(event_loop(app), "event loop");
}

void cancel_event_loop(App& app) {
  if (auto mon = app.get<SyncMonitor>()) mon->cancel_event_loop();
}

namespace {

// The pause after a failed poll, cut short when the loop is cancelled.
Task<void> pause_unless_cancelled(const SyncMonitor& mon, std::chrono::milliseconds total) {
  constexpr std::chrono::milliseconds slice{100};
  for (auto waited = std::chrono::milliseconds{0}; waited < total && !mon.event_loop_cancelled(); waited += slice)
    co_await sleep_for(slice);
}

}  // namespace

Task<void> event_loop(App& app) {
  LoopState s;
  // Plain pointers: the managed state outlives this task, which must not own it.
  SyncMonitor* mon = app.get<SyncMonitor>().get();
  if (!mon) co_return;
  for (;;) {
    if (mon->event_loop_cancelled()) co_return;
    // A plain pointer: the managed engine handle outlives this task, which must not own it.
    syncthing::SyncthingManager* st = app.get<syncthing::SyncthingManager>().get();
    if (!st) {
      co_await refresh(app, std::nullopt);
      co_await pause_unless_cancelled(*mon, std::chrono::seconds(2));
      continue;
    }
    auto batch = co_await poll_events(*st, s);
    if (mon->event_loop_cancelled()) co_return;
    if (!batch) {
      co_await refresh(app, std::nullopt);
      co_await pause_unless_cancelled(*mon, std::chrono::seconds(2));
      continue;
    }
    if (apply_batch(s, *batch)) {
      try {
        app.emit("sync:changed", nullptr);
      } catch (...) {
        // Nobody listening is no reason to stop following the engine.
      }
    }
    std::optional<std::string> current;
    if (s.current_item) current = last_segment(*s.current_item);
    co_await refresh(app, std::move(current));
  }
}

}  // namespace cav::monitor
