// The self-update command of the interface.
#include "autoupdate/autoupdate.hpp"
#include "commands/dispatch.hpp"

namespace cav::commands {

void register_autoupdate(Table& t) {
  // Installs the waiting update, or one found and downloaded now; after a successful install the
  // application restarts and this call never answers.
  t.task("update_now", [](App& app, Args) -> Task<Result<json>> {
    co_return to_json(co_await autoupdate::install_if_available(app));
  });
}

}  // namespace cav::commands
