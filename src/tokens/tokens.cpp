/*
 * Keeps one text in the system keychain behind a cached copy. The store's operations reach the
 * item through `entry`, which takes the service name from the store's override or else from the
 * process-wide name. The first successful `load` fills the cache and later ones answer from it, so
 * a change made to the item by other means is not seen.
 */
#include "tokens/tokens.hpp"

#include "config/build_info.hpp"

namespace cav::tokens {

namespace {

std::mutex g_service_mu;
std::optional<std::string> g_service;

}  // namespace

void init(const std::string& identifier) {
  std::lock_guard lk(g_service_mu);
  if (!g_service) g_service = identifier;
}

std::string service() {
  std::lock_guard lk(g_service_mu);
  // The fallback is not stored, so an `init` that comes later still takes effect.
  return g_service ? *g_service : std::string(config::build::kIdentifier);
}

Result<Entry> TokenStore::entry(host::Keychain& kc) const {
  std::string svc = service_override_.empty() ? service() : service_override_;
  // The secret service matches items by their attributes; an empty service would address every
  // item of the account, whoever wrote it.
  if (svc.empty()) return err("open keychain entry: the service name is empty");
  return Entry{&kc, std::move(svc), kAccount};
}

Result<std::optional<std::string>> TokenStore::load(host::Keychain& kc) {
  std::lock_guard lk(mu_);
  if (loaded_) return value_;
  auto e = entry(kc);
  if (!e) return e.take_err();
  auto got = e->keychain->get(e->service, e->account);
  // `loaded_` stays false here, so the next load asks the keychain again.
  if (!got) return err("load tokens: " + got.error());
  value_ = std::move(*got);
  loaded_ = true;
  return value_;
}

Status TokenStore::save(host::Keychain& kc, const std::string& text) {
  auto e = entry(kc);
  if (!e) return e.take_err();
  auto s = e->keychain->set(e->service, e->account, text);
  if (!s) return err("save tokens: " + s.error());
  std::lock_guard lk(mu_);
  loaded_ = true;
  value_ = text;
  return {};
}

Status TokenStore::clear(host::Keychain& kc) {
  auto e = entry(kc);
  if (!e) return e.take_err();
  auto s = e->keychain->remove(e->service, e->account);
  // The outcome is kept before the cache is emptied: a failed removal is still reported, while
  // later loads answer nothing without asking the keychain.
  Status result = s ? Status{} : Status{err("clear tokens: " + s.error())};
  std::lock_guard lk(mu_);
  loaded_ = true;
  value_.reset();
  return result;
}

TokenStore& store() {
  static TokenStore s;
  return s;
}

}  // namespace cav::tokens
