/*
 * Runs the browse commands that open, reveal and delete synced files, and checks both the reply
 * and the calls that reach the fake platform's opener. Requests name files by a path that starts
 * at the synced folder, while the opener receives real paths, so expected calls are built from the
 * folder's canonical path. The opener's list grows over a test, which lets one comparison prove
 * the order and number of calls, and an empty list prove that a refusal came first. Error texts
 * are compared in full because the user sees them.
 */
#include <gtest/gtest.h>

#include "browse_rig.hpp"
#include "host/log.hpp"

using namespace cav;
using namespace cav::test;

namespace {

// Copies the recorded calls under the opener's mutex. Each entry is the action, a colon and the
// real path; a trash entry joins several paths with "|".
std::vector<std::string> opener_calls(BrowseRig& rig) {
  std::lock_guard lk(rig.fa.platform.open.mu);
  return rig.fa.platform.open.calls;
}

}  // namespace

TEST(BrowseFileCommands, OpenAndRevealInsideTheFolder) {
  BrowseRig rig;
  write_file(rig.root() / "A" / "f.pdf");
  // The temporary directory may itself be reached through a link, so the expected paths have to be
  // resolved as well.
  const std::string real = fs::canonical(rig.root()).string();
  // A null, empty or "/" path, and below also a missing one, all mean the synced folder itself.
  // They account for the first four "open:" entries in the expected list.
  for (json path : {json(nullptr), json(""), json("/")}) {
    auto r = rig.call("open_sync_folder", {{"path", path}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
  }
  ASSERT_TRUE(rig.call("open_sync_folder", json::object()).ok());
  ASSERT_TRUE(rig.call("open_sync_folder", {{"path", "/A"}}).ok());
  ASSERT_TRUE(rig.call("open_synced_file", {{"path", "/A/f.pdf"}}).ok());
  ASSERT_TRUE(rig.call("reveal_synced_file", {{"path", "/A"}}).ok());
  EXPECT_EQ(opener_calls(rig), (std::vector<std::string>{"open:" + real, "open:" + real, "open:" + real,
                                                          "open:" + real, "open:" + real + "/A",
                                                          "open:" + real + "/A/f.pdf", "reveal:" + real + "/A"}));
}

TEST(BrowseFileCommands, RefusalsTouchNothing) {
  BrowseRig rig;
  write_file(rig.root() / "A" / "f.pdf");
  write_file(rig.sync / "outside.txt");
  // This link sits inside the synced folder but leads out of it, so paths that go through it have
  // to be refused.
  fs::create_directory_symlink(rig.sync.path(), rig.root() / "out");
  // A path with ".." is refused even where it would end inside the folder, as in "/A/../A/f.pdf".
  // The delete rows put a valid file beside a bad one to show that one bad entry refuses the whole
  // request.
  struct Case {
    std::string cmd;
    json args;
    std::string want;
  } cases[] = {
      {"open_sync_folder", {{"path", "/.."}}, "Camí no vàlid"},
      {"open_synced_file", {{"path", "/out"}}, "Camí no vàlid"},
      {"reveal_synced_file", {{"path", "/A/../A/f.pdf"}}, "Camí no vàlid"},
      {"open_synced_file", {{"path", "/A/none.pdf"}}, "Aquest element ja no és en aquest ordinador"},
      {"delete_synced_files", {{"paths", {"/A/f.pdf", "/A"}}}, "Només es poden eliminar fitxers"},
      {"delete_synced_files", {{"paths", {"/A/f.pdf", "/gone.pdf"}}}, "Aquest element ja no és en aquest ordinador"},
      {"delete_synced_files", {{"paths", {"/out/outside.txt"}}}, "Camí no vàlid"},
  };
  for (const auto& c : cases) {
    auto r = rig.call(c.cmd, c.args);
    ASSERT_FALSE(r.ok()) << c.cmd;
    EXPECT_EQ(r.error(), c.want) << c.cmd << " " << c.args.dump();
  }
  // Holds for the mixed delete requests too: /A/f.pdf was valid and came first, yet it was not
  // trashed, so the whole list is checked before anything is handed over.
  EXPECT_TRUE(opener_calls(rig).empty());
}

TEST(BrowseFileCommands, DeleteHandsAllFilesToTheTrashInOneCall) {
  BrowseRig rig;
  write_file(rig.root() / "a.txt");
  write_file(rig.root() / "B" / "b.txt");
  const std::string real = fs::canonical(rig.root()).string();
  auto r = rig.call("delete_synced_files", {{"paths", {"/a.txt", "/B/b.txt"}}});
  ASSERT_TRUE(r.ok()) << r.error();
  // The reply is the number of files handed to the trash.
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(opener_calls(rig), std::vector<std::string>{"trash:" + real + "/a.txt|" + real + "/B/b.txt"});

  auto empty = rig.call("delete_synced_files", {{"paths", json::array()}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 0);
  // Still the one call from before: an empty list succeeds without reaching the opener.
  EXPECT_EQ(opener_calls(rig).size(), 1u);

  // Without a folder even an empty request is refused, like every other browse command.
  rig.set_overview("starting", std::nullopt);
  auto none = rig.call("delete_synced_files", {{"paths", json::array()}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No hi ha cap carpeta configurada");
}

TEST(BrowseFileCommands, DeletingALinkTrashesTheLinkNotItsTarget) {
  BrowseRig rig;
  TempDir other;
  write_file(rig.root() / "Client B" / "secret.pdf", "b");
  write_file(other / "elsewhere.pdf", "e");
  fs::create_directories(rig.root() / "Client A");
  // Three kinds of link: to a file elsewhere in the synced folder, to a file outside it, and to a
  // directory. All three can be deleted because the last component is not followed. So out.pdf
  // does not count as leaving the folder, and dir-link does not count as a directory, which would
  // be refused.
  fs::create_symlink(rig.root() / "Client B" / "secret.pdf", rig.root() / "Client A" / "to-b.pdf");
  fs::create_symlink(other / "elsewhere.pdf", rig.root() / "Client A" / "out.pdf");
  fs::create_directory_symlink(rig.root() / "Client B", rig.root() / "Client A" / "dir-link");
  const std::string real = fs::canonical(rig.root()).string();
  auto r = rig.call("delete_synced_files", {{"paths", {"/Client A/to-b.pdf", "/Client A/out.pdf", "/Client A/dir-link"}}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(opener_calls(rig), std::vector<std::string>{"trash:" + real + "/Client A/to-b.pdf|" + real +
                                                        "/Client A/out.pdf|" + real + "/Client A/dir-link"});
  // A path through a link still leads where the link points, and is confined as before.
  auto through = rig.call("delete_synced_files", {{"paths", {"/Client A/dir-link/secret.pdf"}}});
  ASSERT_TRUE(through.ok()) << through.error();
  // Only the directories on the way are resolved: /Client A/dir-link becomes /Client B, and the
  // file is trashed under that real path.
  EXPECT_EQ(opener_calls(rig).back(), "trash:" + real + "/Client B/secret.pdf");
}

TEST(BrowseFileCommands, PlatformFailures) {
  BrowseRig rig;
  // The files have to exist, since a missing one would be refused before the platform is asked.
  for (int i = 0; i < 5; ++i) write_file(rig.root() / ("f" + std::to_string(i)));
  {
    std::lock_guard lk(rig.fa.platform.open.mu);
    rig.fa.platform.open.fail = "Operation not supported";
  }
  // Has to be in place before the commands run, or the record checked below would be missed.
  log::Capture cap;
  struct Case {
    std::string cmd;
    json args;
    std::string want;
  } cases[] = {
      {"open_sync_folder", {{"path", "/"}}, "No s'ha pogut obrir la carpeta"},
      {"open_synced_file", {{"path", "/f0"}}, "No s'ha pogut obrir el fitxer"},
      {"reveal_synced_file", {{"path", "/f0"}}, "No s'ha pogut mostrar el fitxer"},
      {"delete_synced_files", {{"paths", {"/f0", "/f1", "/f2", "/f3", "/f4"}}}, "No s'han pogut eliminar els fitxers"},
  };
  // The user gets a general text for each action. The platform's own reason does not appear in the
  // reply.
  for (const auto& c : cases) {
    auto r = rig.call(c.cmd, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
  auto recs = cap.matching("file(s)");
  ASSERT_EQ(recs.size(), 1u);  // only the Trash failure is logged
  // The record carries what the reply leaves out: how many files were requested and the platform's
  // reason.
  EXPECT_EQ(recs[0].message, "delete 5 file(s): Operation not supported");
  EXPECT_EQ(recs[0].target, "cavendrel_sync_lib::commands");
  EXPECT_EQ(recs[0].level, log::Level::warn);
}

TEST(BrowseFileCommands, NoFolderPathInTheOverview) {
  BrowseRig rig;
  write_file(rig.root() / "a.txt");
  // The file is still on disk, so the refusals below come from the missing folder path and not
  // from a missing file.
  rig.set_overview("starting", std::nullopt);
  for (auto [cmd, args] : {std::pair<std::string, json>{"open_sync_folder", {{"path", nullptr}}},
                           {"open_synced_file", {{"path", "/a.txt"}}},
                           {"reveal_synced_file", {{"path", "/a.txt"}}},
                           {"delete_synced_files", {{"paths", {"/a.txt"}}}}}) {
    auto r = rig.call(cmd, args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No hi ha cap carpeta configurada") << cmd;
  }
  EXPECT_TRUE(opener_calls(rig).empty());

  FakeApp bare;  // no SyncMonitor at all: the host's missing-state error naming `monitor`
  // The reply sets the promise by reference. Waiting on the future below keeps the promise alive
  // until the reply has arrived, even if it comes from another thread.
  std::promise<Result<json>> p;
  auto fut = p.get_future();
  commands::dispatch(*bare.app, commands::table(), "open_synced_file", {{"path", "/a.txt"}},
                     commands::Reply("open_synced_file", [&p](Result<json> r) { p.set_value(std::move(r)); }));
  auto r = fut.get();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("`monitor`"), std::string::npos) << r.error();
}
