// The interface's session tokens in the system keychain. Failures go back as the rejection text
// only: nothing here is logged.
#include "commands/dispatch.hpp"
#include "tokens/tokens.hpp"

namespace cav::commands {

void register_tokens(Table& t) {
  t.main("tokens_save", [](App& app, const Args& a) -> Result<json> {
    auto text = a.text("json");
    if (!text) return text.take_err();
    return to_json(tokens::save(app.platform().keychain(), *text));
  });
  t.main("tokens_load", [](App& app, const Args&) -> Result<json> {
    auto v = tokens::load(app.platform().keychain());
    if (!v) return v.take_err();
    return *v ? json(std::move(**v)) : json(nullptr);
  });
  t.main("tokens_clear", [](App& app, const Args&) -> Result<json> {
    return to_json(tokens::clear(app.platform().keychain()));
  });
}

}  // namespace cav::commands
