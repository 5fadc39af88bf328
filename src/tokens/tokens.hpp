#pragma once
// The interface's session tokens, kept as one password item of the system keychain (service: the
// application identifier, account "session-tokens") with an in-memory copy so that repeated loads
// do not go to the keychain. The text is opaque: stored and answered byte for byte, never parsed,
// never logged.
#include <mutex>
#include <optional>
#include <string>

#include "host/platform.hpp"
#include "host/result.hpp"

namespace cav::tokens {

inline constexpr const char* kAccount = "session-tokens";

// Records the keychain service name (the application identifier). The first call wins.
void init(const std::string& identifier);
// The recorded service name, or the built-in application identifier when `init` has not run.
std::string service();

// One keychain item addressed by service and account.
struct Entry {
  host::Keychain* keychain;
  std::string service;
  std::string account;
};

// The cache rules over one keychain. The process keeps one of these (`store`); tests make their own.
class TokenStore {
 public:
  explicit TokenStore(std::string service_override = {}) : service_override_(std::move(service_override)) {}

  // The item handle, or "open keychain entry: {error}".
  Result<Entry> entry(host::Keychain& kc) const;
  // The stored text, nothing when there is no item, or "load tokens: {error}" (then not cached).
  Result<std::optional<std::string>> load(host::Keychain& kc);
  // Writes the text, then caches it; "save tokens: {error}" leaves the cache as it was.
  Status save(host::Keychain& kc, const std::string& text);
  // Deletes the item (no item counts as success); the cache is emptied whatever the deletion gave.
  Status clear(host::Keychain& kc);

 private:
  std::string service_override_;
  std::mutex mu_;  // held across the keychain read of `load`
  bool loaded_ = false;
  std::optional<std::string> value_;
};

// The process-wide store behind the IPC commands.
TokenStore& store();

inline Result<std::optional<std::string>> load(host::Keychain& kc) { return store().load(kc); }
inline Status save(host::Keychain& kc, const std::string& text) { return store().save(kc, text); }
inline Status clear(host::Keychain& kc) { return store().clear(kc); }

}  // namespace cav::tokens
