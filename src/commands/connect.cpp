// The interface pulls pending deep links.
#include "commands/dispatch.hpp"
#include "connect/connect.hpp"

namespace cav::commands {

namespace {

// An empty optional becomes JSON null, which the page can tell from an empty string.
json or_null(std::optional<std::string> v) { return v ? json(std::move(*v)) : json(nullptr); }

}  // namespace

// Null from either command is a normal answer; a body returns an error just when the pending state
// it reads is not managed.
void register_connect(Table& t) {
  t.main("take_connect_link", [](App& app, const Args& a) -> Result<json> {
    auto pending = a.state<connect::PendingLink>(app, "pending");
    if (!pending) return pending.take_err();
    return or_null(connect::take_connect_link(**pending));
  });
  t.main("take_folder_link", [](App& app, const Args& a) -> Result<json> {
    auto pending = a.state<connect::PendingFolder>(app, "pending");
    if (!pending) return pending.take_err();
    return or_null(connect::take_folder_link(**pending));
  });
}

}  // namespace cav::commands
