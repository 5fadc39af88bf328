/*
 * Implements the host interfaces as test doubles: calls change plain fields under a mutex, and a
 * preset error text or flag makes certain calls fail instead. FakePlatform holds posted work and
 * timers back until run_main or advance runs them on the calling thread, with its lock released so
 * that callbacks can post more. FakeApp joins such a platform to a real runtime and application,
 * and its destructor settles the order in which they wind down. TempDir gives a test a directory
 * of its own.
 */
#include "support/fake_host.hpp"

#include "http/client.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <random>

namespace cav::test {

TempDir::TempDir() {
  // create_directory returns true only when this call made the directory, so a name already taken
  // leads to another draw and two tests never share one.
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    // Two 32-bit draws fill the 64 bits printed as 16 hex digits: a high half of 1 and a low half
    // of 2 give 0000000100000002.
    path_ = base / fmt::format("cav-test-{:016x}", (static_cast<unsigned long long>(rd()) << 32) | rd());
    std::error_code ec;
    if (std::filesystem::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first: tests may have taken permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows a symlink, which could alter a target outside this tree, so
    // links are skipped. A directory gets its bits back before the iterator steps into it.
    if (!it->is_symlink(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                          std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

Result<bool> FakeWindow::visible() {
  std::lock_guard lk(mu);
  if (fail_visible) return err("window query failed");
  return is_visible;
}
// show, hide, unminimize and focus append to the one calls list, so a test can check their order
// as well as their counts.
Status FakeWindow::show() {
  std::lock_guard lk(mu);
  is_visible = true;
  ++shows;
  calls.push_back("show");
  return {};
}
Status FakeWindow::hide() {
  std::lock_guard lk(mu);
  is_visible = false;
  ++hides;
  calls.push_back("hide");
  return {};
}
Status FakeWindow::unminimize() {
  std::lock_guard lk(mu);
  ++unminimizes;
  calls.push_back("unminimize");
  return {};
}
Status FakeWindow::focus() {
  std::lock_guard lk(mu);
  ++focuses;
  calls.push_back("focus");
  return {};
}
Status FakeWindow::set_title(const std::string& t) {
  std::lock_guard lk(mu);
  title = t;
  return {};
}

// The counter goes up before the failure check, so failed attempts count too. A missing item is a
// success holding an empty optional, not an error.
Result<std::optional<std::string>> FakeKeychain::get(const std::string& service, const std::string& account) {
  std::lock_guard lk(mu);
  ++gets;
  if (!fail_get.empty()) return err(fail_get);
  auto it = items.find({service, account});
  if (it == items.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}
// A preset failure leaves the stored secret as it was.
Status FakeKeychain::set(const std::string& service, const std::string& account, const std::string& secret) {
  std::lock_guard lk(mu);
  ++sets;
  if (!fail_set.empty()) return err(fail_set);
  items[{service, account}] = secret;
  return {};
}
Status FakeKeychain::remove(const std::string& service, const std::string& account) {
  std::lock_guard lk(mu);
  ++removes;
  if (!fail_remove.empty()) return err(fail_remove);
  items.erase({service, account});
  return {};
}

namespace {
// Logs the call before looking at fail, so a test sees what was asked even when the answer is an
// error.
Status record(FakeOpener& o, std::string call) {
  std::lock_guard lk(o.mu);
  o.calls.push_back(std::move(call));
  if (!o.fail.empty()) return err(o.fail);
  return {};
}
}  // namespace

Status FakeOpener::open_path(const std::filesystem::path& p) { return record(*this, "open:" + p.string()); }
Status FakeOpener::open_url(const std::string& url) { return record(*this, "url:" + url); }
Status FakeOpener::reveal(const std::filesystem::path& p) { return record(*this, "reveal:" + p.string()); }
// The whole batch becomes one entry; an empty list is logged as "trash:".
Status FakeOpener::trash(const std::vector<std::filesystem::path>& paths) {
  std::string joined;
  for (auto& p : paths) joined += (joined.empty() ? "" : "|") + p.string();
  return record(*this, "trash:" + joined);
}

Status FakeTray::build(const std::vector<host::MenuItem>& it, const std::string& tip,
                       std::function<void(const std::string& id)> click) {
  std::lock_guard lk(mu);
  // Returning here leaves the earlier menu, tooltip and handler in place.
  if (!fail_build.empty()) return err(fail_build);
  items = it;
  tooltip = tip;
  on_click = std::move(click);
  // A named std::function lets the lambda call itself for submenus, so nested items land in the
  // same flat maps, keyed by id.
  std::function<void(const std::vector<host::MenuItem>&)> walk = [&](const auto& list) {
    for (auto& m : list) {
      labels[m.id] = m.label;
      enabled[m.id] = m.enabled;
      walk(m.children);
    }
  };
  walk(items);
  return {};
}
void FakeTray::set_label(const std::string& id, const std::string& text) {
  std::lock_guard lk(mu);
  labels[id] = text;
  // Only set_label counts here; labels filled in by build do not.
  ++label_updates;
}
void FakeTray::set_enabled(const std::string& id, bool e) {
  std::lock_guard lk(mu);
  enabled[id] = e;
}
void FakeTray::set_tooltip(const std::string& text) {
  std::lock_guard lk(mu);
  tooltip = text;
}

void FakeDesktop::pick(const PickOptions& options, std::function<void(Result<std::vector<std::string>>)> done) {
  Result<std::vector<std::string>> answer;
  {
    std::lock_guard lk(mu);
    calls.push_back("pick");
    picks.push_back(options);
    answer = next_pick;
    // An answer serves one pick; unless a test sets another, the next pick reports a cancelled
    // dialog.
    next_pick = std::vector<std::string>{};
  }
  // Runs before pick returns but after the lock is released, so the callback may call this object
  // again without deadlock.
  done(std::move(answer));
}
Status FakeDesktop::start_dragging() {
  std::lock_guard lk(mu);
  calls.push_back("start_dragging");
  return {};
}
Status FakeDesktop::toggle_maximize() {
  std::lock_guard lk(mu);
  calls.push_back("toggle_maximize");
  maximized = !maximized;
  return {};
}

FakePlatform::FakePlatform(std::filesystem::path dir) : data_dir(std::move(dir)) {}

void FakePlatform::post_main(std::function<void()> fn) {
  std::lock_guard lk(mu);
  queue_.push_back(std::move(fn));
}

void FakePlatform::post_main_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  std::lock_guard lk(mu);
  // Keyed by absolute due time: at 100 ms, a delay of 50 gives 150. Equal keys keep their
  // insertion order, so timers due together run in the order they were posted.
  timers_.emplace(now_ + delay, std::move(fn));
}

void FakePlatform::emit(const std::string& name, const cav::Json& payload) {
  std::lock_guard lk(mu);
  events.push_back({name, payload});
}

Status FakePlatform::set_activation_policy(host::ActivationPolicy p) {
  std::lock_guard lk(mu);
  policies.push_back(p);
  return {};
}

Result<std::filesystem::path> FakePlatform::app_data_dir() {
  if (data_dir.empty()) return err("no data directory");
  return data_dir;
}

Status FakePlatform::set_app_menu(const std::vector<host::MenuItem>& menu,
                                  std::function<void(const std::string& id)> on_activate) {
  std::lock_guard lk(mu);
  if (!fail_app_menu.empty()) return err(fail_app_menu);
  app_menu = menu;
  app_menu_handler = std::move(on_activate);
  return {};
}

// Only records the code, so control returns to the caller and the test goes on.
void FakePlatform::exit(int code) {
  std::lock_guard lk(mu);
  exits.push_back(code);
}

void FakePlatform::restart(const std::filesystem::path& exe) {
  std::lock_guard lk(mu);
  restarts.push_back(exe.string());
}

void FakePlatform::run_main() {
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lk(mu);
      // Taking the whole queue lets the functions run unlocked. Work they post lands in the
      // emptied queue and runs in the next round.
      batch.swap(queue_);
    }
    if (batch.empty()) return;
    for (auto& f : batch) f();
  }
}

void FakePlatform::advance(std::chrono::milliseconds d) {
  auto until = now_ + d;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first > until) break;
      // The clock stops at each due time, so a timer set again from its callback counts from
      // there: a repeating 30 ms timer under advance(100) fires at 30, 60 and 90.
      now_ = it->first;
      fn = std::move(it->second);
      timers_.erase(it);
    }
    fn();
    // Work posted by a timer finishes before the next timer fires. If no timer is due, queued work
    // stays queued.
    run_main();
  }
  std::lock_guard lk(mu);
  now_ = until;
}

std::vector<FakePlatform::Event> FakePlatform::events_named(const std::string& name) {
  std::lock_guard lk(mu);
  std::vector<Event> out;
  for (auto& e : events)
    if (e.name == name) out.push_back(e);
  return out;
}

FakeApp::FakeApp(std::filesystem::path data_dir) : platform(std::move(data_dir)), runtime(2, 2) {
  app = std::make_unique<App>(platform, runtime, test_context());
}

FakeApp::~FakeApp() {
  // As the application winds down: the client's answers still under way reach a running runtime.
  if (auto http = app->get<http::Client>()) http->stop();
  // Runs before the members are destroyed, so the runtime has shut down by the time app goes.
  runtime.shutdown();
}

std::shared_ptr<const config::AppContext> test_context() {
  auto ctx = config::build_context();
  if (!ctx) {
    fmt::print(stderr, "test context: {}\n", ctx.error());
    std::abort();
  }
  return *ctx;
}

}  // namespace cav::test
