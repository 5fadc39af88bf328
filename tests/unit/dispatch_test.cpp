/*
 * Checks how a command's name, arguments and answer travel through dispatch. dispatch returns
 * false for a name its table lacks; otherwise it returns true, and success or failure arrives
 * through the Reply's callback. The tests use the real table or a small local one whose bodies
 * provoke a given outcome. Most read the answer right after dispatch, but the task test waits on a
 * future.
 */
#include <gtest/gtest.h>

#include "commands/dispatch.hpp"
#include "support/fake_host.hpp"

using namespace cav;
using commands::json;

namespace {

// r stays empty until the callback runs, which tells "no answer" apart from "answered with an
// error".
struct Answer {
  std::optional<Result<json>> r;
};

// The callback refers to a, so the Answer must outlive the Reply and its copies. The label "x"
// never shows in the argument errors expected below, which carry the dispatched name.
commands::Reply reply_into(Answer& a) {
  return commands::Reply("x", [&a](Result<json> r) { a.r = std::move(r); });
}

}  // namespace

// Names match exactly: a change of case or a trailing space is enough to miss.
TEST(Dispatch, UnknownAndNearMissNamesAreNotTaken) {
  test::FakeApp fa;
  for (std::string name : {"nope", "UI_READY", "ui_ready ", "Ui_ready", "", "plugin:app|version"}) {
    Answer a;
    EXPECT_FALSE(commands::dispatch(*fa.app, commands::table(), name, json::object(), reply_into(a))) << name;
  }
  EXPECT_EQ(commands::not_found("nope"), "Command nope not found");
}

TEST(Dispatch, ArgumentErrorsNameKeyAndCommandAndTheBodyDoesNotRun) {
  commands::Table t;
  int runs = 0;
  // Arguments are read in order and the first failure returns at once. With a non-object both keys
  // are absent, yet the error names `into`, the first one read.
  t.main("import_like", [&](App&, const commands::Args& a) -> Result<json> {
    auto into = a.text("into");
    if (!into) return into.take_err();
    auto sources = a.texts("sources");
    if (!sources) return sources.take_err();
    ++runs;
    return json(nullptr);
  });
  test::FakeApp fa;
  struct Case {
    json args;
    std::string want;
  } cases[] = {
      {{{"into", "/a"}}, "invalid args `sources` for command `import_like`: command import_like missing required key sources"},
      {{{"into", 3}, {"sources", json::array()}}, "invalid args `into` for command `import_like`: invalid type: integer `3`, expected a string"},
      {{{"into", "/a"}, {"sources", {"a", 1}}}, "invalid args `sources` for command `import_like`: invalid type: integer `1`, expected a string"},
      {{{"into", "/a"}, {"sources", "a"}}, "invalid args `sources` for command `import_like`: invalid type: string \"a\", expected a sequence"},
      {json("not an object"), "invalid args `into` for command `import_like`: command import_like missing required key into"},
  };
  for (auto& c : cases) {
    Answer a;
    // A bad argument still counts as a command taken, so dispatch returns true.
    ASSERT_TRUE(commands::dispatch(*fa.app, t, "import_like", c.args, reply_into(a)));
    ASSERT_TRUE(a.r.has_value());
    ASSERT_FALSE(a.r->ok());
    EXPECT_EQ(a.r->error(), c.want);
  }
  EXPECT_EQ(runs, 0);
}

TEST(Dispatch, FlagOfWrongTypeCarriesTheReaderMessage) {
  test::FakeApp fa;
  Answer a;
  ASSERT_TRUE(commands::dispatch(*fa.app, commands::table(), "set_ui_busy", {{"busy", "yes"}}, reply_into(a)));
  ASSERT_FALSE(a.r->ok());
  EXPECT_EQ(a.r->error(), "invalid args `busy` for command `set_ui_busy`: invalid type: string \"yes\", expected a boolean");
}

// Null and an absent key both succeed with an empty optional. A value of the wrong type, such as
// 5, remains an error and is not treated as absent.
TEST(Dispatch, OptionalNullReadsAsAbsent) {
  commands::Args a("st_disconnect", {{"folderId", nullptr}});
  auto f = a.opt_text("folderId");
  auto s = a.opt_text("serverDeviceId");
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(f->has_value());
  EXPECT_FALSE(s->has_value());
  auto bad = commands::Args("st_disconnect", {{"folderId", 5}}).opt_text("folderId");
  EXPECT_FALSE(bad.ok());
}

TEST(Dispatch, TaskBodyErrorPassesUnchangedAndThrowingTaskRejects) {
  commands::Table t;
  t.task("fails", [](App&, commands::Args) -> Task<Result<json>> { co_return err("Camí no vàlid"); });
  t.task("throws", [](App&, commands::Args) -> Task<Result<json>> {
    throw std::runtime_error("boom");
    // Never reached, but co_return makes this lambda a coroutine, so the exception is raised
    // inside the task rather than as a plain function call.
    co_return json(nullptr);
  });
  test::FakeApp fa;
  for (auto [name, want] : {std::pair{"fails", "Camí no vàlid"}, std::pair{"throws", "command throws failed: boom"}}) {
    // The task may answer after dispatch returns, so get() below blocks until the callback sets
    // the promise.
    std::promise<Result<json>> p;
    auto fut = p.get_future();
    ASSERT_TRUE(commands::dispatch(*fa.app, t, name, json::object(),
                                   commands::Reply(name, [&p](Result<json> r) { p.set_value(std::move(r)); })));
    auto r = fut.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), want);
  }
}

TEST(Dispatch, MissingStateNamesParameterAndCommand) {
  // A type local to this test cannot have been managed by the app, so the lookup is bound to fail.
  struct Missing {};
  test::FakeApp fa;
  commands::Args a("st_my_id", json::object());
  auto s = a.state<Missing>(*fa.app, "st");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("`st`"), std::string::npos);
  EXPECT_NE(s.error().find("`st_my_id`"), std::string::npos);
}

TEST(Dispatch, AnInvocationNeverAnsweredIsRejected) {
  std::optional<Result<json>> got;
  {
    // The copy is destroyed first, then r. With no holder left that could answer, the callback
    // gets an error instead of leaving the caller waiting. got lives outside the block because the
    // callback writes to it at that point.
    commands::Reply r("slow", [&](Result<json> x) { got = std::move(x); });
    auto copy = r;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->ok());
  EXPECT_EQ(got->error(), "command slow was not answered");
}
