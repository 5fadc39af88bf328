// The pause toggle shared by the tray and the interface.
#include "app/tray.hpp"
#include "commands/dispatch.hpp"

namespace cav::commands {

void register_tray(Table& t) {
  t.task("sync_toggle_pause", [](App& app, Args) -> Task<Result<json>> {
    co_return to_json(co_await app::toggle_pause(app));
  });
}

}  // namespace cav::commands
