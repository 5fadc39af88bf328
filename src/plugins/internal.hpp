#pragma once
// What the plug-in files share: the operation signature and the operations the access table names.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatch.hpp"
#include "config/capabilities.hpp"
#include "host/app.hpp"
#include "host/result.hpp"
#include "plugins/plugins.hpp"

namespace cav::plugins::detail {

using commands::Args;
using commands::Reply;
using Body = std::function<void(App&, const Args&, const config::Grant&, const Reply&)>;

inline void answer(const Reply& r, Result<json> v) { r.answer(std::move(v)); }

std::string env(const char* name);
Result<std::filesystem::path> home_dir();
std::filesystem::path config_home();
// A number argument (request ids, exit codes).
Result<std::int64_t> number_arg(const commands::Args& a, std::string_view key);

// A fresh id for an event listener of the page.
std::uint64_t next_listener_id(App& app);

// Operations defined beside what they work on.
void path_resolve_directory(App&, const Args& a, const config::Grant&, const Reply& r);
void path_join(App&, const Args& a, const config::Grant&, const Reply& r);
void os_hostname(App&, const Args&, const config::Grant&, const Reply& r);
void autostart_enable_op(App& app, const Args&, const config::Grant&, const Reply& r);
void autostart_disable_op(App& app, const Args&, const config::Grant&, const Reply& r);
void autostart_is_enabled_op(App& app, const Args&, const config::Grant&, const Reply& r);
void http_fetch(App& app, const Args& a, const config::Grant& grant, const Reply& r);
void http_fetch_send(App& app, const Args& a, const config::Grant&, const Reply& r);
void http_fetch_read_body(App& app, const Args& a, const config::Grant&, const Reply& r);
void http_fetch_cancel(App& app, const Args& a, const config::Grant&, const Reply& r);
void http_fetch_cancel_body(App& app, const Args& a, const config::Grant&, const Reply& r);

}  // namespace cav::plugins::detail
