#include "autoupdate/autoupdate.hpp"
#include "autoupdate/download.hpp"

#include <fmt/format.h>

#include "helpers/helpers.hpp"
#include "autoupdate/feed.hpp"
#include "autoupdate/minisign.hpp"
#include "autoupdate/package.hpp"
#include "autoupdate/version.hpp"
#include "config/context.hpp"
#include "host/log.hpp"
#include "http/client.hpp"
#include "syncthing/manager.hpp"
#include "window/window.hpp"

namespace cav::autoupdate {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAlreadyInstalling = "an update is already being installed";

// Held while one install sequence runs; a second one is refused instead of overlapping it.
class InstallGate {
 public:
  static std::optional<InstallGate> try_enter(App& app) {
    auto pending = app.get<PendingUpdate>();
    std::atomic<bool>* flag = pending ? &pending->installing : &fallback_flag();
    if (flag->exchange(true)) return std::nullopt;
    return InstallGate(std::move(pending), flag);
  }
  InstallGate(InstallGate&& o) noexcept : keep_(std::move(o.keep_)), flag_(std::exchange(o.flag_, nullptr)) {}
  InstallGate& operator=(InstallGate&&) = delete;
  ~InstallGate() {
    if (flag_) flag_->store(false);
  }

 private:
  InstallGate(std::shared_ptr<PendingUpdate> keep, std::atomic<bool>* flag) : keep_(std::move(keep)), flag_(flag) {}
  static std::atomic<bool>& fallback_flag() {
    static std::atomic<bool> f{false};
    return f;
  }
  std::shared_ptr<PendingUpdate> keep_;  // the flag lives inside it
  std::atomic<bool>* flag_;
};

Task<Result<std::optional<Update>>> check(App& app, const Settings& s) {
  auto get = http_get(*http::client(app), s.endpoint, s.feed_limits);
  auto body = co_await std::move(get);
  if (!body) co_return body.take_err();
  auto feed = parse_feed(*body);
  if (!feed) co_return feed.take_err();
  auto running = Version::parse(s.current_version);
  if (!running) co_return err(fmt::format("invalid running version {}", s.current_version));
  auto offered = Version::parse(feed->version);
  if (!offered || compare(*offered, *running) <= 0) co_return std::optional<Update>{};
  auto entry = feed->platforms.find(s.target);
  if (entry == feed->platforms.end())
    co_return err(fmt::format("the update feed has no package for {}", s.target));
  Update u;
  u.current_version = running->str();
  u.version = feed->version;
  u.notes = feed->notes;
  u.pub_date = feed->pub_date;
  u.target = s.target;
  u.url = entry->second.url;
  u.signature = entry->second.signature;
  co_return std::optional<Update>{std::move(u)};
}

Task<Result<Bytes>> download(App& app, const Settings& s, const Update& u) {
  auto get = http_get(*http::client(app), u.url, s.package_limits);
  auto body = co_await std::move(get);
  if (!body) co_return body.take_err();
  // Checking the signature of a large package is work for the blocking pool, not the transfer.
  co_return co_await app.runtime().blocking([&s, &u, &body]() -> Result<Bytes> {
    Bytes bytes(body->begin(), body->end());
    std::string().swap(*body);  // one copy of the package in memory, not two
    if (auto ok = verify(bytes, u.signature, s.pubkey); !ok)
      return err(fmt::format("package {} rejected: {}", u.version, ok.error()));
    return bytes;
  });
}

// The install sequence proper; the caller holds the install gate (passed in so that it stays
// held for as long as this frame lives, the wait for the restart included).
Task<Status> install_locked(App& app, InstallGate gate, Update update, Bytes bytes) {
  (void)gate;
  auto settings = settings_for(app);
  if (!settings) {
    log::warn(log::kAutoupdate, "update: install failed: {}", settings.error());
    co_return settings.take_err();
  }
  window::write_relaunch_marker(app);
  auto st = app.get<syncthing::SyncthingManager>();
  if (st) co_await shutdown_for_update(*st, *settings);

  log::info(log::kAutoupdate, "update: installing");
  const fs::path root = settings->install_root;
  auto done = co_await app.runtime().blocking(
      [&root, &bytes, &update] { return install_package(root, bytes, update.version); });
  if (done) {
    app.platform().restart(current_executable(root));
    // The host is leaving its loop and replaces the process; nothing after this may run, and the
    // gate stays shut so no second install starts meanwhile.
    for (;;) co_await sleep_for(std::chrono::hours(24));
  }
  log::warn(log::kAutoupdate, "update: install failed: {}", done.error());
  window::clear_relaunch_marker(app);
  if (st) {
    // An engine that was asked to shut down may still be finishing (its database lock, its
    // port) for a moment after its REST interface went away; a start in that moment fails.
    for (int attempt = 1;; ++attempt) {
      auto running = co_await st->ensure_running(app);
      if (running) break;
      if (attempt >= settings->restart_attempts) {
        log::warn(log::kAutoupdate, "update: could not start syncthing again: {}", running.error());
        break;
      }
      co_await sleep_for(settings->restart_interval);
    }
  }
  co_return done;
}

Task<void> check_once(App& app) {
  auto fetched = co_await fetch(app);
  if (!fetched) {
    log::warn(log::kAutoupdate, "update check failed: {}", fetched.error());
    co_return;
  }
  if (!*fetched) {
    log::info(log::kAutoupdate, "update: up to date");
    co_return;
  }
  auto [update, bytes] = std::move(**fetched);
  if (window::ui_busy(app)) {
    log::info(log::kAutoupdate, "update: {} downloaded, waiting for the window to be free", update.version);
    store_pending(app, std::move(update), std::move(bytes));
    co_return;
  }
  auto done = co_await install(app, std::move(update), std::move(bytes));
  if (!done) log::warn(log::kAutoupdate, "update: install failed: {}", done.error());
}

Task<void> run_task(App& app, LoopTiming timing) {
  co_await sleep_for(timing.first_wait);
  TickState state{Clock::now(), false};
  for (;;) {
    TickInput in;
    in.now = Clock::now();
    in.pending = has_pending(app);
    if (in.pending) {
      in.busy = window::ui_busy(app);
      in.age = pending_age(app);
    }
    switch (decide_tick(state, in, timing)) {
      case TickAction::Announce:
        app.emit("update:ready", nullptr);
        break;
      case TickAction::InstallPending:
        co_await install_pending(app);
        break;
      case TickAction::Check:
        co_await check_once(app);
        break;
      case TickAction::Idle:
        break;
    }
    co_await sleep_for(timing.tick);
  }
}

Task<void> install_after_hide(App& app) {
  // An explicit busy declaration (setup run, folder move, client notice) must not be cut short by
  // a restart; the update task installs once the interface is free again.
  if (auto ws = app.get<window::WindowState>(); ws && ws->busy.load()) {
    if (has_pending(app))
      log::info(log::kAutoupdate, "update: window hidden while the interface is busy; installing later");
    co_return;
  }
  co_await install_pending(app);
}

}  // namespace

Result<Settings> settings_for(App& app) {
  if (auto configured = app.get<Settings>()) return *configured;
  Settings s;
  auto exe = helpers::current_executable();
  if (!exe) return err(fmt::format("cannot update this installation: locate the running program: {}", exe.error()));
  auto root = detect_install_root(*exe);
  if (!root) return root.take_err();
  s.install_root = *root;
  const auto& ctx = app.context();
  if (ctx.updater.endpoints.empty() || ctx.updater.endpoints.front().empty())
    return err("no update endpoint is configured");
  s.endpoint = ctx.updater.endpoints.front();
  // A feed on this very machine is a choice made when the program was built (a local feed to try
  // a release before publishing it); only then may its feed and packages come over plain HTTP.
  if (is_loopback_http(s.endpoint)) s.feed_limits.allow_loopback_http = s.package_limits.allow_loopback_http = true;
  if (auto ok = check_url(s.endpoint, s.feed_limits); !ok) return ok.take_err();
  s.pubkey = ctx.updater.pubkey;
  if (auto pk = parse_public_key(s.pubkey); !pk) return pk.take_err();
  s.current_version = ctx.version;
  s.target = current_target();
  return s;
}

bool has_pending(App& app) {
  auto p = app.get<PendingUpdate>();
  if (!p) return false;
  std::lock_guard lk(p->mu);
  return p->entry.has_value();
}

std::optional<Clock::duration> pending_age(App& app) {
  auto p = app.get<PendingUpdate>();
  if (!p) return std::nullopt;
  std::optional<Clock::time_point> at;
  {
    std::lock_guard lk(p->mu);
    if (p->entry) at = p->entry->stored_at;
  }
  if (!at) return std::nullopt;
  return p->now() - *at;
}

std::optional<std::pair<Update, Bytes>> take_pending(App& app) {
  auto p = app.get<PendingUpdate>();
  if (!p) return std::nullopt;
  std::optional<PendingEntry> e;
  {
    std::lock_guard lk(p->mu);
    e.swap(p->entry);
  }
  if (!e) return std::nullopt;
  return std::make_pair(std::move(e->update), std::move(e->bytes));
}

void store_pending(App& app, Update update, Bytes bytes) {
  auto p = app.get<PendingUpdate>();
  if (!p) return;
  auto at = p->now();
  std::optional<PendingEntry> old;
  {
    std::lock_guard lk(p->mu);
    old.swap(p->entry);
    p->entry = PendingEntry{std::move(update), std::move(bytes), at};
  }
  // `old` (possibly a large buffer) is freed here, outside the lock.
}

TickAction decide_tick(TickState& state, const TickInput& in, const LoopTiming& timing) {
  if (in.pending) {
    if (!in.busy) return TickAction::InstallPending;
    if (!state.announced && in.age && *in.age > timing.announce_after) {
      state.announced = true;
      return TickAction::Announce;
    }
    return TickAction::Idle;
  }
  if (in.now < state.next_check) return TickAction::Idle;
  // Counted from the check's start, so a failed or slow check still waits the whole interval.
  state.next_check = in.now + timing.check_interval;
  return TickAction::Check;
}

void spawn(App& app, LoopTiming timing) {
  // A build made without the release key cannot verify any package: say so once instead of
  // failing a check every six hours.
  if (!app.get<Settings>() && app.context().updater.pubkey.empty()) {
    log::info(log::kAutoupdate, "update: this build has no update key; updates are disabled");
    return;
  }
  app.runtime().spawn(run_task(app, timing), "update task");
}

// GCC 12 at -O2 takes the coroutine frame's own sized operator delete for a mismatch here
// (-Wmismatched-new-delete); the frame is allocated and freed by the same asio frame class.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<std::optional<std::pair<Update, Bytes>>>> fetch(App& app) {
  using Out = std::optional<std::pair<Update, Bytes>>;
  auto settings = settings_for(app);
  if (!settings) co_return settings.take_err();
  auto found = co_await check(app, *settings);
  if (!found) co_return found.take_err();
  if (!*found) co_return Out{};
  Update update = std::move(**found);
  log::info(log::kAutoupdate, "update: {} -> {}", update.current_version, update.version);
  auto bytes = co_await download(app, *settings, update);
  if (!bytes) co_return bytes.take_err();
  log::info(log::kAutoupdate, "update: downloaded {} bytes", bytes->size());
  co_return Out{std::make_pair(std::move(update), std::move(*bytes))};
}
#pragma GCC diagnostic pop

Task<Status> install(App& app, Update update, Bytes bytes) {
  auto gate = InstallGate::try_enter(app);
  if (!gate) co_return err(kAlreadyInstalling);
  co_return co_await install_locked(app, std::move(*gate), std::move(update), std::move(bytes));
}

Task<void> install_pending(App& app) {
  auto gate = InstallGate::try_enter(app);
  if (!gate) {
    // The running sequence either restarts the application or fails; in both cases the waiting
    // update is not lost: it stays in the slot for the next tick.
    if (has_pending(app)) log::info(log::kAutoupdate, "update: another install is running; the waiting update stays");
    co_return;
  }
  auto entry = take_pending(app);
  if (!entry) co_return;
  auto done = co_await install_locked(app, std::move(*gate), std::move(entry->first), std::move(entry->second));
  if (!done) log::warn(log::kAutoupdate, "update: install failed: {}", done.error());
}

Task<Status> install_if_available(App& app) {
  {
    auto gate = InstallGate::try_enter(app);
    if (!gate) co_return err(kAlreadyInstalling);
    if (auto entry = take_pending(app))
      co_return co_await install_locked(app, std::move(*gate), std::move(entry->first), std::move(entry->second));
  }
  // The feed check and the download run without the gate: meanwhile the update task may install
  // what it downloaded itself. The gate is taken once a package is ready.
  auto fetched = co_await fetch(app);
  if (!fetched) co_return fetched.take_err();
  if (!*fetched) co_return ok();
  auto [update, bytes] = std::move(**fetched);
  co_return co_await install(app, std::move(update), std::move(bytes));
}

Task<void> shutdown_for_update(syncthing::SyncthingManager& st, const Settings& settings) {
  // The event loop's next failed poll must not bring the engine back during the install.
  st.hold_stopped();
  if (auto creds = st.load_or_init_creds(); !creds)
    log::warn(log::kSyncthing, "update: cannot read syncthing credentials: {}", creds.error());
  const std::uint16_t port = st.gui_port();
  bool answering = false;
  std::string status = "no port recorded";
  if (port != 0) {
    auto ping = co_await st.ping();
    answering = ping.ok();
    status = answering ? "running" : ping.error();
  }
  log::info(log::kSyncthing, "update: syncthing at port {}: {}", port, status);
  if (answering) {
    auto asked = co_await st.send_once("POST", "/rest/system/shutdown");
    log::info(log::kSyncthing, "update: asked syncthing to shut down: {}",
              asked ? fmt::format("Ok({})", asked->dump()) : fmt::format("Err({})", asked.error()));
    std::string result = "still answering after 10 s";
    for (int i = 0; i < settings.stop_attempts; ++i) {
      if (!(co_await st.ping())) {
        result = "stopped";
        break;
      }
      co_await sleep_for(settings.stop_interval);
    }
    log::info(log::kSyncthing, "update: syncthing {}", result);
  }
  co_await st.stop();
  co_await sleep_for(settings.stop_settle);
}

void after_hide(App& app) { app.runtime().spawn(install_after_hide(app), "update after hide"); }

}  // namespace cav::autoupdate
