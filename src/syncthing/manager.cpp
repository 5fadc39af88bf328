// The manager's construction, accessors and settings. The REST client, the credentials, the
// sidecar's life and the engine options live in rest.cpp, credentials.cpp, sidecar.cpp and
// options.cpp.
#include "syncthing/manager.hpp"

#include <fmt/format.h>

#include "syncthing/child.hpp"

namespace cav::syncthing {

namespace fs = std::filesystem;
using json = cav::Json;
using namespace std::chrono_literals;

// ---- construction and accessors

SyncthingManager::SyncthingManager(fs::path home, std::shared_ptr<http::Client> client)
    : home_(std::move(home)), http_(client ? std::move(client) : std::make_shared<http::Client>()) {}

// Uses `new` because the constructor is private and make_shared could not reach it.
std::shared_ptr<SyncthingManager> SyncthingManager::create(fs::path home, std::shared_ptr<http::Client> client) {
  return std::shared_ptr<SyncthingManager>(new SyncthingManager(std::move(home), std::move(client)));
}

// Sends the sidecar no signal. If this drops the last reference to the Child, that object's
// destructor closes the sidecar's standard input.
SyncthingManager::~SyncthingManager() = default;

std::string SyncthingManager::api_key() const {
  // The copy is made under the lock, so the caller's text stays valid if the key is set meanwhile.
  std::lock_guard lk(key_mu_);
  return api_key_;
}

std::uint16_t SyncthingManager::gui_port() const {
  std::lock_guard lk(port_mu_);
  return gui_port_;
}

std::string SyncthingManager::base_url() const { return fmt::format("http://127.0.0.1:{}", gui_port()); }

Result<std::string> SyncthingManager::gui_url() const {
  // Read once, so that the test and the address use the same port even if it changes in between.
  auto p = gui_port();
  if (p == 0) return err(std::string(kNotRunning));
  return fmt::format("http://127.0.0.1:{}", p);
}

bool SyncthingManager::has_child() const {
  std::lock_guard lk(child_mu_);
  return child_ != nullptr;
}

void SyncthingManager::set_event_loop_starter(std::function<void(App&)> starter) {
  // cfg_mu_ guards the starter, the sidecar path and the timing alike.
  std::lock_guard lk(cfg_mu_);
  event_loop_starter_ = std::move(starter);
}

void SyncthingManager::set_sidecar(fs::path executable) {
  std::lock_guard lk(cfg_mu_);
  sidecar_ = std::move(executable);
}

void SyncthingManager::set_timing(const Timing& t) {
  std::lock_guard lk(cfg_mu_);
  timing_ = t;
}

Timing SyncthingManager::timing() const {
  // Returns a whole copy, so its fields never mix two set_timing calls; a later change does not
  // reach copies already taken.
  std::lock_guard lk(cfg_mu_);
  return timing_;
}

}  // namespace cav::syncthing
