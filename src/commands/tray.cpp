// The pause toggle shared by the tray and the interface.
#include "commands/dispatch.hpp"
#include "monitor/monitor.hpp"

namespace cav::commands {

void register_tray(Table& t) {
  t.task("sync_toggle_pause", [](App& app, Args) -> Task<Result<json>> {
    co_return to_json(co_await monitor::toggle_pause(app));
  });
}

}  // namespace cav::commands
