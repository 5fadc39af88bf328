// The route of the page's calls: plug-in operations behind the access table, every other name to
// the command table, and an unknown command rejected with the host's text.
#include <gtest/gtest.h>

#include <future>

#include "app/app.hpp"
#include "support/fake_host.hpp"

namespace cav {
namespace {

using json = cav::Json;

Result<json> page_call(App& app, const std::string& cmd, json args = json::object()) {
  auto p = std::make_shared<std::promise<Result<json>>>();
  auto f = p->get_future();
  app::page_call(app, cmd, std::move(args), [p](Result<json> r) { p->set_value(std::move(r)); });
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return err("no answer");
  return f.get();
}

TEST(AppPageCall, RoutesPluginOperationsAndCommandsAndRejectsUnknownNames) {
  struct Case {
    std::string cmd;
    json args;
    std::optional<json> answer;  // none: an error with `error`
    std::string error;
  } cases[] = {
      {"plugin:app|name", json::object(), json("Cavendrel Sync"), ""},
      // Checked against the access table before any body runs.
      {"plugin:shell|execute", json::object(), std::nullopt, "Command plugin:shell|execute not allowed by ACL"},
      {"window_visible", json::object(), json(false), ""},
      // A command's own argument reading, so the call reached the table.
      {"set_window_title", json::object(), std::nullopt,
       "invalid args `title` for command `set_window_title`: command set_window_title missing required key title"},
      {"no_such_command", json::object(), std::nullopt, "Command no_such_command not found"},
      // A plug-in name is never looked up among the commands, nor a command among the operations.
      {"plugin:window_visible", json::object(), std::nullopt, "Command plugin:window_visible not allowed by ACL"},
      {"app|name", json::object(), std::nullopt, "Command app|name not found"},
  };
  for (const auto& c : cases) {
    test::FakeApp fa;
    auto r = page_call(*fa.app, c.cmd, c.args);
    if (c.answer) {
      ASSERT_TRUE(r.ok()) << c.cmd << ": " << r.error();
      EXPECT_EQ(*r, *c.answer) << c.cmd;
    } else {
      ASSERT_FALSE(r.ok()) << c.cmd;
      EXPECT_EQ(r.error(), c.error) << c.cmd;
    }
  }
}

}  // namespace
}  // namespace cav
