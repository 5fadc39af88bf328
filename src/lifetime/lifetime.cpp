#include "lifetime/lifetime.hpp"

#include "http/client.hpp"
#include "monitor/monitor.hpp"
#include "syncthing/manager.hpp"

namespace cav::lifetime {

namespace {

// The engine is stopped off the main thread; the application leaves only once it is gone.
Task<void> stop_then_exit(App& app, std::shared_ptr<syncthing::SyncthingManager> st) {
  co_await st->stop();
  app.platform().exit(0);
}

}  // namespace

void quit(App& app) {
  monitor::cancel_event_loop(app);
  auto st = app.get<syncthing::SyncthingManager>();
  if (!st) {
    app.platform().exit(0);
    return;
  }
  st->hold_stopped();
  app.runtime().spawn(stop_then_exit(app, std::move(st)), "quit");
}

void wind_down(App& app) {
  monitor::cancel_event_loop(app);
  if (auto st = app.get<syncthing::SyncthingManager>()) st->stop_blocking();
  // Nothing more is sent: what is still under way ends now, while the runtime can take the answers.
  if (auto http = app.get<http::Client>()) http->stop();
}

}  // namespace cav::lifetime
