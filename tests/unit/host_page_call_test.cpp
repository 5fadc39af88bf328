// The page's IPC message as the adapter reads it: anything but {"cmd": text, ...} is refused with
// one text, and what is read keeps the arguments as the page sent them.
#include <gtest/gtest.h>

#include "host/page_call.hpp"

using namespace cav;

namespace {

constexpr const char* kRefused = "invalid IPC message: expected {\"cmd\": text, \"args\": object}";

struct Case {
  const char* text;
  const char* cmd;   // nullptr: refused
  const char* args;  // the arguments read, as JSON
};

}  // namespace

TEST(HostPageCall, Table) {
  const Case cases[] = {
      {R"({"cmd":"fs_exists","args":{"path":"/a"}})", "fs_exists", R"({"path":"/a"})"},
      {R"({"args":{"b":1,"a":2},"cmd":"x"})", "x", R"({"b":1,"a":2})"},  // key order kept
      {R"({"cmd":"ui_ready"})", "ui_ready", "{}"},                        // no arguments
      {R"({"cmd":"x","args":[1]})", "x", "[1]"},  // the command's reader refuses what is not a map
      {R"({"cmd":"plugin:http|fetch","args":null})", "plugin:http|fetch", "null"},
      {R"({"cmd":7})", nullptr, nullptr},
      {R"({"args":{}})", nullptr, nullptr},
      {R"(["cmd","x"])", nullptr, nullptr},
      {R"("cmd")", nullptr, nullptr},
      {R"({"cmd":"x")", nullptr, nullptr},  // cut short
      {"", nullptr, nullptr},
      {"{\"cmd\":\"x\"}\x01", nullptr, nullptr},  // trailing bytes after the message
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto call = host::read_page_call(c.text);
    if (!c.cmd) {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error(), kRefused);
      continue;
    }
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->cmd, c.cmd);
    EXPECT_EQ(call->args.dump(), c.args);
  }
}
