/*
 * Turns the engine's REST answers into one status record and publishes it. `refresh` drives the
 * path: `compute` finds the folder through `folder_info`, asks for the database, connection,
 * completion and error figures in turn, and picks one state. The result is stored in the
 * SyncMonitor, offered to `take_emit` for the interface and, when the visible figures changed,
 * passed to the tray updater. The monitor's current record and its last sent copy share one mutex
 * and the updater slot has its own; neither is held during an engine request or a callback.
 */
#include "monitor/monitor.hpp"

#include <algorithm>

#include "helpers/json.hpp"
#include "syncthing/answers.hpp"

namespace cav::monitor {

namespace read = helpers::read;

using json = cav::Json;
using syncthing::enc;

// The rank is the index in kStates, so reordering that array changes the numbers callers get:
// "paused" gives 2, "upToDate" gives 7. The match is exact, including case.
int state_rank(std::string_view state) {
  for (std::size_t i = 0; i < std::size(kStates); ++i)
    if (kStates[i] == state) return static_cast<int>(i);
  return -1;
}

// One pass is enough because a device nobody introduced ends it at once, while an introduced one
// is only remembered. With our id A and the list A, B (introduced by C), C, the answer is C;
// without C it is B.
std::optional<std::string> server_device(const json& devices, std::string_view my_id) {
  if (!devices.is_array()) return std::nullopt;
  std::optional<std::string> first_introduced;
  for (const auto& d : devices) {
    auto id = read::text(d, "deviceID");
    if (!id || *id == my_id) continue;
    auto by = read::text(d, "introducedBy");
    // An empty "introducedBy" counts the same as a missing one.
    const bool introduced = by && !by->empty();
    if (!introduced) return id;
    if (!first_introduced) first_introduced = std::move(id);
  }
  return first_introduced;
}

Task<Result<std::optional<FolderInfo>>> folder_info(syncthing::SyncthingManager& st) {
  auto folders = co_await st.peek("/rest/config/folders");
  if (!folders) co_return folders.take_err();
  // An answer that is not an array is treated like an empty list: success without a folder, not an
  // error.
  if (!folders->is_array() || folders->empty()) co_return std::optional<FolderInfo>{};
  auto status = co_await st.peek("/rest/system/status");
  if (!status) co_return status.take_err();
  const std::string my_id = read::text(*status, "myID").value_or("");

  const json& f = (*folders)[0];
  FolderInfo info;
  info.id = read::text(f, "id").value_or("");
  info.path = read::text(f, "path").value_or("");
  if (f.is_object()) {
    auto devices = f.find("devices");
    if (devices != f.end() && devices->is_array()) info.server_device = server_device(*devices, my_id);
  }
  info.paused = read::is_true(f, "paused");
  info.mod_time_window_s = read::count(f, "modTimeWindowS").value_or(0);
  co_return std::optional<FolderInfo>{std::move(info)};
}

Task<Result<std::optional<FolderInfo>>> folder_info_ready(syncthing::SyncthingManager& st,
                                                          std::chrono::milliseconds limit,
                                                          std::chrono::milliseconds interval) {
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = co_await folder_info(st);
    // The lookup comes before this test, so even a zero limit asks the engine once. With 15 s and
    // 250 ms there are at most about 60 lookups.
    if (r.ok() || r.code() != ErrCode::unreachable || std::chrono::steady_clock::now() >= deadline)
      co_return r;
    co_await sleep_for(interval);
    // No new lookup starts once the deadline has passed: the last answer stands.
    if (std::chrono::steady_clock::now() >= deadline) co_return r;
  }
}

Task<Result<std::optional<FolderInfo>>> folder_info_ready(syncthing::SyncthingManager& st) {
  co_return co_await folder_info_ready(st, std::chrono::seconds(15), std::chrono::milliseconds(250));
}

cav::Json to_ordered_json(const Overview& o) {
  // Absent texts become null instead of being left out, so the record has all its keys every time.
  auto opt = [](const std::optional<std::string>& s) -> cav::Json {
    if (s) return *s;
    return nullptr;
  };
  cav::Json j = cav::Json::object();
  j["state"] = o.state;
  j["toDownload"] = o.to_download;
  j["toUpload"] = o.to_upload;
  j["problems"] = o.problems;
  j["currentFile"] = opt(o.current_file);
  j["folderPath"] = opt(o.folder_path);
  j["folderId"] = opt(o.folder_id);
  // Clamped before the cast: -1 would otherwise become 18446744073709551615.
  j["checkedAt"] = static_cast<std::uint64_t>(std::max<std::int64_t>(o.checked_at, 0));
  return j;
}

void to_json(json& j, const Overview& o) { j = to_ordered_json(o); }

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

namespace {

Overview starting_now() {
  Overview o;
  o.state = "starting";
  o.checked_at = now_ms();
  return o;
}

}  // namespace

// A failed folder lookup, database status or connections request ends the computation with that
// error. Completion and folder errors are secondary: when they fail, their counts stay 0 and the
// record is still built.
Task<Result<Overview>> compute(syncthing::SyncthingManager& st,
                               std::chrono::steady_clock::time_point started,
                               std::optional<std::string> current_file) {
  auto info = co_await folder_info(st);
  if (!info) co_return info.take_err();
  if (!info->has_value()) {
    Overview o;
    o.state = "notSetUp";
    o.checked_at = now_ms();
    co_return o;
  }
  const FolderInfo& f = **info;
  const std::string folder = enc(f.id);

  auto db = co_await st.peek("/rest/db/status?folder=" + folder);
  if (!db) co_return db.take_err();
  std::uint64_t to_download = 0;
  // "needFiles" is consulted only when "needTotalItems" is absent; a "needTotalItems" that gives
  // no count yields 0.
  if (db->is_object() && db->contains("needTotalItems"))
    to_download = read::count(*db, "needTotalItems").value_or(0);
  else
    to_download = read::count(*db, "needFiles").value_or(0);

  bool connected = false;
  std::uint64_t to_upload = 0;
  // Without a server device `connected` stays false, so the state can only be "paused",
  // "connecting" or "offline".
  if (f.server_device) {
    const std::string& server = *f.server_device;
    auto conns = co_await st.peek("/rest/system/connections");
    if (!conns) co_return conns.take_err();
    auto listed = syncthing::read_connected(*conns, server);
    // A connections answer that cannot be read for this server counts as not connected.
    connected = listed.ok() && *listed;
    auto completion = co_await st.peek("/rest/db/completion?folder=" + folder + "&device=" + enc(server));
    if (completion) to_upload = read::count(*completion, "needItems").value_or(0);
  }

  std::uint64_t problems = 0;
  auto errors = co_await st.peek("/rest/folder/errors?folder=" + folder);
  if (errors && errors->is_object()) {
    auto e = errors->find("errors");
    if (e != errors->end() && e->is_array()) problems = e->size();
  }

  Overview o;
  // The order sets the priority: paused hides everything else, and problems hide pending
  // transfers. Connected with 2 problems and 5 items to download gives "problems", though both
  // counts are still reported.
  if (f.paused) {
    o.state = "paused";
  } else if (connected) {
    if (problems > 0)
      o.state = "problems";
    else if (to_download != 0 || to_upload != 0)
      o.state = "syncing";
    else
      o.state = "upToDate";
  } else {
    // At 9 s after `started` this gives "connecting", from 10 s on "offline".
    o.state = std::chrono::steady_clock::now() - started < std::chrono::seconds(10) ? "connecting" : "offline";
  }
  o.to_download = to_download;
  o.to_upload = to_upload;
  o.problems = problems;
  o.current_file = std::move(current_file);
  o.folder_path = f.path;
  o.folder_id = f.id;
  o.checked_at = now_ms();
  co_return o;
}

SyncMonitor::SyncMonitor() : SyncMonitor(std::chrono::steady_clock::now()) {}
SyncMonitor::SyncMonitor(std::chrono::steady_clock::time_point started) : started_(started) {}

Overview SyncMonitor::snapshot() const {
  std::lock_guard lk(mu_);
  return overview_;
}

bool SyncMonitor::replace(const Overview& next) {
  std::lock_guard lk(mu_);
  // Compared before the old record is overwritten. An upload count going from 3 to 2 in the same
  // state is stored but returns false.
  const bool changed = next.state != overview_.state || next.to_download != overview_.to_download ||
                       next.problems != overview_.problems;
  overview_ = next;
  return changed;
}

bool SyncMonitor::take_emit(const Overview& next, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(mu_);
  if (emitted_) {
    Overview same_time = next;
    // Evening out `checked_at` lets the defaulted equality compare the other fields, including
    // ones added later. An identical record 15 s after the last one sent is held back; at 30 s it
    // goes.
    same_time.checked_at = emitted_->checked_at;
    if (same_time == *emitted_ && now - emitted_at_ < kOverviewResend) return false;
  }
  emitted_ = next;
  emitted_at_ = now;
  return true;
}

namespace {

// A function-local static is built on first use, so the updater can be set whatever the order of
// static initialisation.
std::mutex& updater_mu() {
  static std::mutex mu;
  return mu;
}
// Read or write the slot only while holding `updater_mu`.
std::function<void(App&, const Overview&)>& updater_slot() {
  static std::function<void(App&, const Overview&)> f;
  return f;
}

}  // namespace

void set_tray_updater(std::function<void(App&, const Overview&)> updater) {
  // The new updater replaces the earlier one; an empty function switches the calls off.
  std::lock_guard lk(updater_mu());
  updater_slot() = std::move(updater);
}

Task<void> refresh(App& app, std::optional<std::string> current_file) {
  // Managed state lives as long as the application; plain references keep this task from owning
  // it across its engine requests.
  syncthing::SyncthingManager* st = app.get<syncthing::SyncthingManager>().get();
  SyncMonitor* mon = app.get<SyncMonitor>().get();
  if (!st || !mon) co_return;

  auto computed = co_await compute(*st, mon->started(), std::move(current_file));
  // A failed computation is shown as "starting"; its text helps nobody on the status line.
  Overview next = computed ? std::move(*computed) : starting_now();

  // The comparison result is kept because `replace` has already overwritten the old record by the
  // time the updater is considered.
  const bool changed = mon->replace(next);
  if (mon->take_emit(next, std::chrono::steady_clock::now())) {
    try {
      app.emit("sync:overview", json(next));
    } catch (...) {
      // The interface may be gone; the overview stays stored for the next "sync_overview".
    }
  }
  if (changed) {
    std::function<void(App&, const Overview&)> update;
    {
      // Copied under the lock and called outside it, so an updater that calls `set_tray_updater`
      // does not deadlock.
      std::lock_guard lk(updater_mu());
      update = updater_slot();
    }
    if (update) update(app, next);
  }
}

}  // namespace cav::monitor
