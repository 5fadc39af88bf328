// Freeing one folder against a scripted engine: what happens before any file is looked at.
#include <gtest/gtest.h>

#include "archive/free.hpp"
#include "browse_rig.hpp"

using namespace cav;
using namespace cav::test;

namespace {

std::size_t ignore_writes(const BrowseRig& rig) { return rig.requests_starting("POST /rest/db/ignores"); }

}  // namespace

// Only a folder that is not there counts as archived already. One that is there but cannot be
// read would otherwise get its pattern and stop syncing with every file still on this computer.
TEST(ArchiveFree, AnUnreadableFolderIsReportedAndNothingIsWritten) {
  BrowseRig rig;
  rig.server.route("POST", "/rest/db/ignores?folder=docs", ScriptedResponse::json("{}"));
  rig.server.route("GET", "/rest/db/file?folder=docs*", ScriptedResponse::json("{}", 404));
  fs::create_directories(rig.root() / "Clients");
  // A link loop: the folder's metadata cannot be read, and not because it is missing.
  fs::create_symlink("Loop", rig.root() / "Clients" / "Loop");
  auto ctx = rig.archive_context();

  std::vector<std::string> patterns;
  auto out = rig.run(archive::free_one(ctx, patterns, {}, {"/Clients/Loop", "loop-id"}));
  EXPECT_FALSE(out.freed);
  ASSERT_TRUE(out.waiting.has_value());
  EXPECT_NE(out.waiting->find("Too many levels of symbolic links"), std::string::npos) << *out.waiting;
  EXPECT_TRUE(patterns.empty());
  EXPECT_EQ(ignore_writes(rig), 0u);

  // A folder that is really missing is the archived case: its pattern goes in.
  rig.archive_block({"/Clients/Gone"});  // what the engine reads back after the write
  auto gone = rig.run(archive::free_one(ctx, patterns, {}, {"/Clients/Gone", "gone-id"}));
  EXPECT_TRUE(gone.freed);
  EXPECT_EQ(patterns, std::vector<std::string>{*archive::block::pattern("/Clients/Gone")});
  EXPECT_EQ(ignore_writes(rig), 1u);
}
