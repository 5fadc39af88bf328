// The archive's engine calls against a scripted engine: answers of the wrong shape end the step
// with an error instead of reading as "nothing to wait for".
#include <gtest/gtest.h>

#include "archive/ctx.hpp"
#include "browse_rig.hpp"

using namespace cav;
using namespace cav::test;

// The server still needs something when a listed name is the folder itself or lies below it. The
// test has to respect the slash: "Clients/Acme Corp/x.pdf" begins with "Clients/Acme" but belongs
// to another folder. A null list counts as empty, whereas an object in its place, or a bare list
// as the whole answer, is an error.
TEST(ArchiveContext, ServerNeedsFromTheRemoteNeedAnswer) {
  struct Case {
    const char* what;
    const char* answer;
    std::optional<bool> needs;  // none: an error with the malformed-answer code
  } cases[] = {
      {"a file below the folder", R"({"files": [{"name": "Clients/Acme/x.pdf", "type": "FILE_INFO_TYPE_FILE"}]})", true},
      {"the folder itself", R"({"files": [{"name": "Clients/Acme"}]})", true},
      {"a neighbour that shares the prefix", R"({"files": [{"name": "Clients/Acme Corp/x.pdf"}]})", false},
      {"nothing needed", R"({"files": []})", false},
      {"files null", R"({"files": null})", false},
      {"files as an object", R"({"files": {"name": "Clients/Acme/x.pdf"}})", std::nullopt},
      {"the answer as a list", R"([{"name": "Clients/Acme/x.pdf"}])", std::nullopt},
  };
  for (const auto& c : cases) {
    BrowseRig rig;
    rig.server.route("GET", "/rest/db/remoteneed?folder=docs*", ScriptedResponse::json(c.answer));
    auto ctx = rig.archive_context();
    auto r = rig.run(ctx.server_needs_under("Clients/Acme"));
    if (c.needs) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, *c.needs) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      // The code is compared and not the text, so the wording of the message stays free to change.
      EXPECT_EQ(r.code(), ErrCode::malformed_answer) << c.what;
    }
  }
}

// Two failures that callers can tell apart by code: an answer that is no object at all, and a
// well-formed one in which the engine reports an error.
TEST(ArchiveContext, IgnoreAnswersOfTheWrongShapeAreErrors) {
  BrowseRig rig;
  rig.server.route("GET", "/rest/db/ignores?folder=docs", ScriptedResponse::json(R"(["a", "b"])"));
  auto ctx = rig.archive_context();
  auto r = rig.run(ctx.read_ignores());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.code(), ErrCode::malformed_answer);

  // Answers the same request anew for the second read. The "ignore" list here is well formed, yet
  // the error beside it wins, so patterns from a list the engine rejects are not used.
  rig.server.route("GET", "/rest/db/ignores?folder=docs",
                   ScriptedResponse::json(R"({"error": "line 3: bad pattern", "ignore": ["a"]})"));
  auto bad = rig.run(ctx.read_ignores());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "ignores have an error: line 3: bad pattern");
  EXPECT_EQ(bad.code(), ErrCode::invalid_ignores);
}

// The answer is yes only when "deleted" is a real boolean true, the type is a directory and
// "modifiedBy" is the engine's own id. A malformed record reads as no instead of ending in an
// error, so doubt never counts as our own deletion.
TEST(ArchiveContext, DeletedHereNeedsAWellFormedRecordOfOurOwn) {
  struct Case {
    const char* what;
    const char* record;
    bool deleted_here;
  } cases[] = {
      {"our deletion of the directory",
       R"({"global": {"deleted": true, "type": "FILE_INFO_TYPE_DIRECTORY", "modifiedBy": "ME"}})", true},
      {"another computer's deletion", R"({"global": {"deleted": true, "type": "FILE_INFO_TYPE_DIRECTORY", "modifiedBy": "OTHER"}})",
       false},
      {"a file, not a directory", R"({"global": {"deleted": true, "type": "FILE_INFO_TYPE_FILE", "modifiedBy": "ME"}})", false},
      {"deleted as a text", R"({"global": {"deleted": "true", "type": "FILE_INFO_TYPE_DIRECTORY", "modifiedBy": "ME"}})",
       false},
      {"global as a list", R"({"global": [true]})", false},
  };
  for (const auto& c : cases) {
    BrowseRig rig;  // its engine's "myID" is "ME"
    rig.server.route("GET", "/rest/db/file?folder=docs*", ScriptedResponse::json(c.record));
    auto ctx = rig.archive_context();
    EXPECT_EQ(rig.run(ctx.deleted_here("Clients/Acme")), c.deleted_here) << c.what;
  }
}
