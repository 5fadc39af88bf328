/*
 * Turns the interface's wishes into REST calls on the engine and boils the answers down to a
 * status, a flag or a small struct. Nothing is kept between calls: each task works from its
 * arguments and what the engine answers. Changes that involve this device ask for its id first and
 * end there if that fails, before anything is written. PUT sends a full body made by the builder
 * functions, while PATCH sends just the field to change. Tasks take their strings by value, as
 * they must survive suspension, but borrow the manager, which has to outlive them.
 */
#include "monitor/engine.hpp"

#include <cmath>

#include "helpers/json.hpp"
#include "syncthing/answers.hpp"

namespace cav::monitor {

namespace read = helpers::read;

using json = cav::Json;
using syncthing::enc;

namespace {

// Drops the answer's body and keeps only success or the error, for changes whose answer nobody
// reads.
Status done(const Result<json>& r) {
  if (!r) return r.take_err();
  return ok();
}

}  // namespace

// Fails in two ways: with the request's own error, or with kNoMyId when the engine answered but no
// text could be read at "myID".
Task<Result<std::string>> my_id(syncthing::SyncthingManager& st) {
  auto status = co_await st.send("GET", "/rest/system/status");
  if (!status) co_return status.take_err();
  auto id = read::text(*status, "myID");
  if (!id) co_return err(std::string(kNoMyId));
  co_return std::move(*id);
}

Task<Status> set_my_name(syncthing::SyncthingManager& st, std::string name) {
  auto me = co_await my_id(st);
  if (!me) co_return me.take_err();
  json body = json::object();
  body["name"] = std::move(name);
  co_return done(co_await st.send("PATCH", "/rest/config/devices/" + enc(*me), std::move(body)));
}

// `addresses` is a copy of its own because the default may be added to it.
json server_device_body(const std::string& device_id, const std::string& name,
                        std::vector<std::string> addresses) {
  // "dynamic" stands in only for an empty list; it is not added to addresses the caller gave.
  if (addresses.empty()) addresses.push_back("dynamic");
  json body = json::object();
  body["deviceID"] = device_id;
  body["name"] = name;
  body["introducer"] = false;
  body["addresses"] = std::move(addresses);
  return body;
}

// The id goes into both the body and the path, so it is passed to the builder without being moved
// from.
Task<Status> add_server_device(syncthing::SyncthingManager& st, std::string device_id, std::string name,
                               std::vector<std::string> addresses) {
  auto body = server_device_body(device_id, name, std::move(addresses));
  co_return done(co_await st.send("PUT", "/rest/config/devices/" + enc(device_id), std::move(body)));
}

json folder_body(const std::string& folder_id, const std::string& label, const std::string& path,
                 const std::string& my_id, const std::string& server_device_id) {
  json body = json::object();
  body["id"] = folder_id;
  body["label"] = label;
  body["path"] = path;
  body["type"] = "sendreceive";
  // The engine refuses 1.0 for an integer field: this must stay a JSON integer.
  body["fsWatcherDelayS"] = std::int64_t{1};
  // The double braces matter: `json{{"deviceID", my_id}}` is an object with one key, while a
  // single pair of braces would make an array of two strings.
  body["devices"] = json::array({json{{"deviceID", my_id}}, json{{"deviceID", server_device_id}}});
  return body;
}

// This device's id is asked for anew on each call, since the folder's device list has to name both
// ends.
Task<Status> upsert_folder(syncthing::SyncthingManager& st, std::string folder_id, std::string label,
                           std::string path, std::string server_device_id) {
  auto me = co_await my_id(st);
  if (!me) co_return me.take_err();
  auto body = folder_body(folder_id, label, path, *me, server_device_id);
  co_return done(co_await st.send("PUT", "/rest/config/folders/" + enc(folder_id), std::move(body)));
}

Task<Status> remove_folder(syncthing::SyncthingManager& st, std::string folder_id) {
  co_return done(co_await st.send("DELETE", "/rest/config/folders/" + enc(folder_id)));
}

Task<Status> remove_device(syncthing::SyncthingManager& st, std::string device_id) {
  co_return done(co_await st.send("DELETE", "/rest/config/devices/" + enc(device_id)));
}

// Only the flag is sent, so pausing needs neither the folder's path nor its devices.
Task<Status> set_folder_paused(syncthing::SyncthingManager& st, std::string folder_id, bool paused) {
  json body = json::object();
  body["paused"] = paused;
  co_return done(co_await st.send("PATCH", "/rest/config/folders/" + enc(folder_id), std::move(body)));
}

Task<Status> set_folder_path(syncthing::SyncthingManager& st, std::string folder_id, std::string path) {
  json body = json::object();
  body["path"] = std::move(path);
  co_return done(co_await st.send("PATCH", "/rest/config/folders/" + enc(folder_id), std::move(body)));
}

// The keys are inserted in the order the header promises; keep new ones in step with it.
cav::Json to_ordered_json(const FolderStatus& s) {
  cav::Json j = cav::Json::object();
  j["state"] = s.state;
  j["completion"] = s.completion;
  j["needBytes"] = s.need_bytes;
  j["globalBytes"] = s.global_bytes;
  j["paused"] = s.paused;
  return j;
}

// The JSON library finds this overload through FolderStatus's namespace, so a status can be
// assigned straight to a JSON value.
void to_json(json& j, const FolderStatus& s) { j = to_ordered_json(s); }

// With 3000 bytes in total and 1000 needed, 2000/3000 is scaled to 666.67, rounded to 667 and
// returned as 66.7. Rounding can reach 100 early: 4 needed of 10000 is 99.96 and gives 100.0, so
// test `need_bytes` to learn whether anything is left.
double completion_percent(std::uint64_t global_bytes, std::uint64_t need_bytes) {
  // An empty folder counts as complete, which also avoids dividing by zero.
  if (global_bytes == 0) return 100.0;
  // Needing more than the total counts as having nothing; the unsigned subtraction would otherwise
  // wrap to a huge number.
  const std::uint64_t have = need_bytes > global_bytes ? 0 : global_bytes - need_bytes;
  const double share = static_cast<double>(have) / static_cast<double>(global_bytes);
  return std::round(share * 100.0 * 10.0) / 10.0;
}

// Waiting and preparing count as the activity they lead to. Words not listed, the empty one
// included, become "unknown"; "paused" does not come from here but from folder_status.
std::string map_folder_state(std::string_view s) {
  if (s == "idle") return "idle";
  if (s == "scanning" || s == "scan-waiting") return "scanning";
  if (s == "syncing" || s == "sync-waiting" || s == "sync-preparing") return "syncing";
  if (s == "error") return "error";
  return "unknown";
}

// The database status is required and its failure ends the query. For 200 bytes in total, 50
// needed and a paused folder the result is 75.0 and "paused".
Task<Result<FolderStatus>> folder_status(syncthing::SyncthingManager& st, std::string folder_id) {
  const std::string id = enc(folder_id);
  auto status = co_await st.send("GET", "/rest/db/status?folder=" + id);
  if (!status) co_return status.take_err();
  // A failed configuration read only costs the paused flag.
  auto config = co_await st.send("GET", "/rest/config/folders/" + id);
  const json cfg = config ? *config : json(nullptr);

  FolderStatus out;
  // A count that can't be read becomes 0, so an answer without either one reports 100 percent.
  out.global_bytes = read::count(*status, "globalBytes").value_or(0);
  out.need_bytes = read::count(*status, "needBytes").value_or(0);
  out.paused = read::is_true(cfg, "paused");
  out.completion = completion_percent(out.global_bytes, out.need_bytes);
  // The pause flag wins over whatever state the engine reports; a missing state becomes "unknown".
  out.state = out.paused ? "paused" : map_folder_state(read::text(*status, "state").value_or(""));
  co_return out;
}

// A failed request stays an error, so callers can tell an engine that didn't answer from a device
// that isn't connected.
Task<Result<bool>> is_connected_to(syncthing::SyncthingManager& st, std::string device_id) {
  auto conns = co_await st.send("GET", "/rest/system/connections");
  if (!conns) co_return conns.take_err();
  // An answer of any other shape lists no device: false, not an error.
  auto connected = syncthing::read_connected(*conns, device_id);
  co_return connected.ok() && *connected;
}

}  // namespace cav::monitor
