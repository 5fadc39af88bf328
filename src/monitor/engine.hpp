#pragma once
// The engine's configuration as the interface changes it (own device, server device, the one
// folder) and the direct status questions it asks. Every request goes through the reviving
// `SyncthingManager::send`; ids are percent-encoded in paths and queries.
#include "host/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.hpp"
#include "host/runtime.hpp"
#include "syncthing/manager.hpp"

namespace cav::monitor {

inline constexpr std::string_view kNoMyId = "myID missing from system status";

// ---- configuration

// This engine's own device id ("myID" of the system status).
Task<Result<std::string>> my_id(syncthing::SyncthingManager& st);
// Renames this engine's own device.
Task<Status> set_my_name(syncthing::SyncthingManager& st, std::string name);
// Creates or replaces the server device (never an introducer; no addresses means "dynamic").
Task<Status> add_server_device(syncthing::SyncthingManager& st, std::string device_id, std::string name,
                               std::vector<std::string> addresses);
// Creates or replaces the folder, shared between this device and the server device.
Task<Status> upsert_folder(syncthing::SyncthingManager& st, std::string folder_id, std::string label,
                           std::string path, std::string server_device_id);
Task<Status> remove_folder(syncthing::SyncthingManager& st, std::string folder_id);
Task<Status> remove_device(syncthing::SyncthingManager& st, std::string device_id);
Task<Status> set_folder_paused(syncthing::SyncthingManager& st, std::string folder_id, bool paused);
// Changes only where the engine looks for the folder; no file moves.
Task<Status> set_folder_path(syncthing::SyncthingManager& st, std::string folder_id, std::string path);

// The request bodies, exactly as sent.
cav::Json server_device_body(const std::string& device_id, const std::string& name,
                                  std::vector<std::string> addresses);
cav::Json folder_body(const std::string& folder_id, const std::string& label, const std::string& path,
                           const std::string& my_id, const std::string& server_device_id);

// ---- status queries

struct FolderStatus {
  std::string state;  // "paused", "idle", "scanning", "syncing", "error" or "unknown"
  double completion = 100.0;
  std::uint64_t need_bytes = 0;
  std::uint64_t global_bytes = 0;
  bool paused = false;
};
// The five keys in order: state, completion, needBytes, globalBytes, paused.
cav::Json to_ordered_json(const FolderStatus& s);
void to_json(cav::Json& j, const FolderStatus& s);

// Share of `global_bytes` present locally, in percent rounded to one decimal (half away from 0).
double completion_percent(std::uint64_t global_bytes, std::uint64_t need_bytes);
// The engine's folder state word mapped to ours.
std::string map_folder_state(std::string_view engine_state);

Task<Result<FolderStatus>> folder_status(syncthing::SyncthingManager& st, std::string folder_id);
Task<Result<bool>> is_connected_to(syncthing::SyncthingManager& st, std::string device_id);

}  // namespace cav::monitor
