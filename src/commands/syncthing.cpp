// The engine's start command: adopt or start the sidecar, configure it, start the event loop.
#include "commands/dispatch.hpp"
#include "syncthing/manager.hpp"

namespace cav::commands {

void register_syncthing(Table& t) {
  t.task("st_ensure_running", [](App& app, Args a) -> Task<Result<json>> {
    auto st = a.state<syncthing::SyncthingManager>(app, "st");
    if (!st) co_return st.take_err();
    co_return to_json(co_await (*st)->ensure_running(app));
  });
}

}  // namespace cav::commands
