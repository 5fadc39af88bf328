/*
 * Tests copying files from elsewhere on the computer into the synced folder: which sources are
 * taken, what the copies are called, and what is left when a copy fails. Most tests call
 * browse::import_into directly with one temporary directory as source and another as target. The
 * last one goes through the import_files command, where a bad or archived target is refused. After
 * a failure the target is listed in full, so that a leftover temporary would show up as well as a
 * wrong copy.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "archive/shortcut.hpp"
#include "browse/import.hpp"
#include "browse/moves.hpp"
#include "browse_rig.hpp"
#include "host/log.hpp"

using namespace cav;
using namespace cav::test;

namespace {

// Lists hidden names too, which is what exposes leftover temporaries. Sorted because directory
// iteration has no fixed order.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(BrowseImport, CopiesRegularFilesUnderFreeNames) {
  TempDir src, dst;
  write_file(src / "one" / "Factura.pdf", "first");
  write_file(src / "two" / "Factura.pdf", "second");
  write_file(src / "nota.txt", "n");
  write_file(dst / "nota.txt", "already here");
  fs::create_directories(src / "folder");
  fs::create_symlink(src / "nota.txt", src / "link-to-file");
  ::mkfifo((src / "fifo").c_str(), 0600);
  // Mode 0500 is one that a newly created file would not get by default, so finding it on the copy
  // shows that it was carried over.
  fs::permissions(src / "one" / "Factura.pdf", fs::perms::owner_read | fs::perms::owner_exec);

  log::Capture cap;
  // Nine sources give four copies. The folder, the missing file, the FIFO, "/" and the empty path
  // are skipped without failing the run, and the link is followed and copied as an ordinary file.
  auto r = browse::import_into(dst.path(), {(src / "one" / "Factura.pdf").string(), (src / "folder").string(),
                                            (src / "two" / "Factura.pdf").string(), (src / "gone.pdf").string(),
                                            (src / "nota.txt").string(), (src / "fifo").string(),
                                            (src / "link-to-file").string(), "/", ""});
  ASSERT_TRUE(r.ok()) << r.error();
  // Names come back in the order of the sources. The second Factura.pdf meets the copy made just
  // before it, and nota.txt meets a file that was already there; both get " (2)" before the
  // extension, and nothing is overwritten.
  EXPECT_EQ(*r, (std::vector<std::string>{"Factura.pdf", "Factura (2).pdf", "nota (2).txt", "link-to-file"}));
  EXPECT_EQ(read_file(dst / "Factura.pdf"), "first");
  EXPECT_EQ(read_file(dst / "Factura (2).pdf"), "second");
  EXPECT_EQ(read_file(dst / "nota.txt"), "already here");
  EXPECT_EQ(read_file(dst / "nota (2).txt"), "n");
  EXPECT_FALSE(fs::is_symlink(dst / "link-to-file"));
  EXPECT_EQ(fs::status(dst / "Factura.pdf").permissions(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_EQ(entries(dst.path()), (std::vector<std::string>{"Factura (2).pdf", "Factura.pdf", "link-to-file",
                                                           "nota (2).txt", "nota.txt"}));
  auto recs = cap.matching("import: 4 file(s)");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].target, "cavendrel_sync_lib::browse");

  // A run with nothing to copy is a success with an empty list, and it is still logged.
  auto none = browse::import_into(dst.path(), {(src / "folder").string()});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(cap.matching("import: 0 file(s)").size(), 1u);
}

TEST(BrowseImport, ACopyFailingMidwayLeavesNothingUnderItsName) {
  TempDir src, dst;
  write_file(src / "small.txt", "s");
  write_file(src / "big.bin", std::string(4 << 20, 'b'));
  write_file(src / "after.txt", "a");
  // Writes beyond 1 MiB fail (EFBIG) for this process while the limit holds.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with EFBIG, the error this test needs.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  // Only the soft limit is lowered, so the old value can be put back without privileges.
  lim.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  log::Capture cap;
  auto r = browse::import_into(dst.path(), {(src / "small.txt").string(), (src / "big.bin").string(),
                                            (src / "after.txt").string()});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  // Checked only after the limit and the handler are restored: a failing ASSERT leaves the test at
  // once, and later tests would then run under the 1 MiB limit.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No s'ha pogut copiar big.bin: File too large");
  // The copy before stays; no partial file under the final name nor any temporary is left.
  EXPECT_EQ(entries(dst.path()), std::vector<std::string>{"small.txt"});
  // A run that stops early logs no summary. It also never gets to after.txt, which is missing from
  // the listing above.
  EXPECT_TRUE(cap.matching("import: ").empty());
}

TEST(BrowseImport, UnreadableSourceStopsTheRun) {
  TempDir src, dst;
  write_file(src / "a.txt", "a");
  write_file(src / "secret.txt", "s");
  write_file(src / "c.txt", "c");
  fs::permissions(src / "secret.txt", fs::perms::none);
  // Declared outside the block so that the result outlives the guard; the placeholder error is
  // overwritten by the import.
  Result<std::vector<std::string>> r = err("unset");
  {
    // A process with CAP_DAC_OVERRIDE, such as one run by root, can read a file whatever its mode,
    // so the import runs under this guard. The block ends it before the checks.
    NoDacOverride guard;
    r = browse::import_into(dst.path(), {(src / "a.txt").string(), (src / "secret.txt").string(),
                                         (src / "c.txt").string()});
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No s'ha pogut copiar secret.txt: Permission denied");
  EXPECT_EQ(entries(dst.path()), std::vector<std::string>{"a.txt"});
}

TEST(BrowseImport, TemporaryNameIsOneTheEngineSkips) {
  // A copy in progress must not be picked up as a file to upload: the engine skips names that
  // begin ".syncthing." and end ".tmp". Watch the folder while a 3 MiB copy runs.
  TempDir src, dst;
  std::vector<std::string> seen;
  write_file(src / "f.txt", std::string(3 << 20, 'x'));
  std::thread watcher([&] {
    // Stops at the first listing that shows a name, or after 2000 rounds with a 200 µs pause in
    // each, so the thread ends even if it sees nothing.
    for (int i = 0; i < 2000 && seen.empty(); ++i) {
      for (auto& e : fs::directory_iterator(dst.path())) seen.push_back(e.path().filename().string());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto r = browse::import_into(dst.path(), {(src / "f.txt").string()});
  // Only the watcher writes to seen, and it is read only after this join, so it needs no lock.
  watcher.join();
  ASSERT_TRUE(r.ok());
  for (const auto& n : seen) {
    // The watcher may look when the copy is already complete, so the final name is allowed too.
    if (n == "f.txt") continue;
    EXPECT_EQ(n.rfind(".syncthing.", 0), 0u) << n;
    EXPECT_TRUE(n.ends_with(".tmp")) << n;
  }
}

TEST(BrowseImport, Command) {
  BrowseRig rig;
  TempDir src;
  write_file(src / "Factura.pdf", "x");
  write_file(rig.root() / "In" / "Factura.pdf", "old");
  write_file(rig.root() / "file.txt");

  auto r = rig.call("import_files", {{"into", "/In"}, {"sources", {(src / "Factura.pdf").string()}}});
  ASSERT_TRUE(r.ok()) << r.error();
  // The reply holds the names the copies were given, not their paths, so the caller learns that
  // this one was renamed.
  EXPECT_EQ(*r, json::array({"Factura (2).pdf"}));

  struct Case {
    std::string into, want;
  } cases[] = {
      {"/file.txt", "No és una carpeta"},
      {"/../x", "Camí no vàlid"},
      {"/Missing", "Aquest element ja no és en aquest ordinador"},
  };
  for (const auto& c : cases) {
    auto e = rig.call("import_files", {{"into", c.into}, {"sources", {(src / "Factura.pdf").string()}}});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error(), c.want);
  }

  // An archived client folder would keep the copy on this computer only. The block decides, with
  // or without the shortcut file.
  fs::create_directories(rig.root() / "Clients" / "Acme" / "2024");
  // Blocking /Clients/Acme also covers what lies below it, so 2024 is refused as well. No shortcut
  // file is created here, so the refusals rest on the block alone.
  rig.archive_block({"/Clients/Acme"});
  for (std::string into : {"/Clients/Acme", "/Clients/Acme/2024"}) {
    auto archived = rig.call("import_files", {{"into", into}, {"sources", {(src / "Factura.pdf").string()}}});
    ASSERT_FALSE(archived.ok()) << into;
    EXPECT_EQ(archived.error(), browse::kArchivedTarget);
  }
  EXPECT_TRUE(fs::is_empty(rig.root() / "Clients" / "Acme" / "2024"));
  EXPECT_EQ(fs::directory_iterator(rig.root() / "Clients" / "Acme")->path().filename(), "2024");
  rig.archive_block({});

  auto missing = rig.call("import_files", {{"into", "/In"}});
  ASSERT_FALSE(missing.ok());
  // The error has to name both the missing argument and the command.
  EXPECT_NE(missing.error().find("sources"), std::string::npos);
  EXPECT_NE(missing.error().find("import_files"), std::string::npos);

  rig.no_folder();
  // Even with no sources the missing folder is reported, so an empty list does not turn into a
  // success.
  auto none = rig.call("import_files", {{"into", "/"}, {"sources", json::array()}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No hi ha cap carpeta configurada");
}
