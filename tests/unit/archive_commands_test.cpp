// The archive's commands refuse what they cannot run before touching anything.
#include <gtest/gtest.h>

#include <future>

#include "archive/lock.hpp"
#include "commands/dispatch.hpp"
#include "support/fake_host.hpp"

using namespace cav;
using json = cav::Json;

namespace {

// Runs one command through the real table and waits for its reply. The reply writes to the local
// promise by reference, so this function must not return before f.get() has the answer.
Result<json> call(test::FakeApp& fa, const std::string& name, json args) {
  std::promise<Result<json>> p;
  auto f = p.get_future();
  EXPECT_TRUE(commands::dispatch(*fa.app, commands::table(), name, std::move(args),
                                 commands::Reply(name, [&p](Result<json> r) { p.set_value(std::move(r)); })));
  return f.get();
}

}  // namespace

// The first row has well-formed arguments, so it gets past the argument reading and is refused for
// want of an engine. The other archive_apply rows fail earlier, while `targets` is read. The st_
// rows have valid arguments too, and fail because no `st` state is managed here.
TEST(ArchiveCommands, RefusalsBeforeAnyWork) {
  test::FakeApp fa;
  // Only the lock is managed. Managing an engine state as well would change what the st_ rows
  // answer.
  fa.app->manage(std::make_shared<ArchiveLock>());
  struct Case {
    const char* command;
    json args;
    std::string want;
  } cases[] = {
      {"archive_apply", {{"targets", json::array({{{"path", "/A"}, {"folderId", "a"}}})}}, "Syncthing no disponible"},
      {"archive_apply", json::object(),
       "invalid args `targets` for command `archive_apply`: command archive_apply missing required key targets"},
      {"archive_apply", {{"targets", json::array({{{"path", "/A"}}})}},
       "invalid args `targets` for command `archive_apply`: missing field `folderId`"},
      {"archive_apply", {{"targets", json::array({{{"path", 1}, {"folderId", "a"}}})}},
       "invalid args `targets` for command `archive_apply`: invalid type: integer `1`, expected a string"},
      {"st_get_ignores", {{"folderId", "f"}},
       "state not managed for field `st` on command `st_get_ignores`. You must call `.manage()` before using this command"},
      {"st_set_ignores", {{"folderId", "f"}, {"patterns", json::array()}},
       "state not managed for field `st` on command `st_set_ignores`. You must call `.manage()` before using this command"},
  };
  for (const auto& c : cases) {
    auto r = call(fa, c.command, c.args);
    ASSERT_FALSE(r.ok()) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.want);
  }
}
