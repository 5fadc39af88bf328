/*
 * Checks the link files that mark an archived folder: their names, their lines for the ignore
 * list, and how they are written and removed. One fixed name is used for writing, while
 * recognition and removal cover six, three languages with two extensions each. Writing and
 * removing are judged by what is on disk afterwards and by the captured log, where a failure shows
 * up as a warning.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "archive/shortcut.hpp"
#include "browse_rig.hpp"
#include "host/log.hpp"

using namespace cav;
using namespace cav::test;

namespace {

const std::string kCa = "Carpeta arxivada - obre-la amb Cavendrel Sync";
// The literal is split after \xA1 because a hex escape swallows every hex digit that follows, and
// the "b" of "brela" is one.
const std::string kEs = "Carpeta archivada - \xC3\xA1" "brela con Cavendrel Sync";
const std::string kEn = "Archived folder - open it with Cavendrel Sync";

}  // namespace

TEST(ArchiveShortcut, NamesAndLinesInOrder) {
  // Sizes are in bytes: the Spanish name has 45 characters too, but its "á" takes two bytes in
  // UTF-8.
  EXPECT_EQ(kCa.size(), 45u);
  EXPECT_EQ(kEs.size(), 46u);
  EXPECT_EQ(kEn.size(), 45u);
  const std::array<std::string, 6> want = {kCa + ".url", kCa + ".webloc", kEs + ".url",
                                           kEs + ".webloc", kEn + ".url", kEn + ".webloc"};
  EXPECT_EQ(archive::shortcut_file_names(), want);
  // In a Syncthing ignore list the (?d) prefix lets the engine delete an ignored file that would
  // otherwise keep its folder from being removed.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(archive::shortcut_lines()[i], "(?d)" + want[i]);
  // The name used for writing is the second in the list, the Catalan .webloc.
  EXPECT_EQ(std::string(archive::kShortcutFileName), want[1]);
}

// Names are compared byte for byte: another letter case, a missing extension, a folder in front or
// a decomposed "á" all fail to match.
TEST(ArchiveShortcut, NameTests) {
  struct Case {
    std::string name;
    // The second flag is the wider one: it covers the shortcut names and also three files that
    // desktop systems leave behind.
    bool shortcut, ours;
  } cases[] = {
      {".DS_Store", false, true},
      {"Thumbs.db", false, true},
      {"desktop.ini", false, true},
      {kEn + ".url", true, true},
      {kCa + ".webloc", true, true},
      {kEs + ".webloc", true, true},
      {".ds_store", false, false},
      {"thumbs.db", false, false},
      {"Desktop.ini", false, false},
      {"Clients/" + kCa + ".webloc", false, false},
      {kCa + ".WEBLOC", false, false},
      {kCa, false, false},
      {"Carpeta archivada - a\xCC\x81" "brela con Cavendrel Sync.url", false, false},  // decomposed á
  };
  for (const auto& c : cases) {
    EXPECT_EQ(archive::is_shortcut(c.name), c.shortcut) << c.name;
    EXPECT_EQ(archive::is_ours_or_clutter(c.name), c.ours) << c.name;
  }
  // This one accepts a whole path, which is_shortcut refuses.
  EXPECT_TRUE(archive::ends_with_shortcut("Clients/Acme/" + kEn + ".url"));
  EXPECT_TRUE(archive::ends_with_shortcut("x" + kEn + ".url"));  // no "/" required before it
  EXPECT_FALSE(archive::ends_with_shortcut("Clients/Acme/doc.pdf"));
}

TEST(ArchiveShortcut, WriteCreatesOneFileAndRewritesIt) {
  TempDir d;
  archive::write_shortcut(d.path(), "abcd-1234");
  std::vector<std::string> names;
  // Listing the whole folder also shows that no temporary file is left beside the shortcut.
  for (auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename().string());
  ASSERT_EQ(names, std::vector<std::string>{kCa + ".webloc"});
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>URL</key>\n"
      "\t<string>cavendrel-sync://folder/abcd-1234</string>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(read_file(d / (kCa + ".webloc")), want);

  // The second id is shorter, so leftovers of the first text would show if the file were
  // overwritten in place without being cut.
  archive::write_shortcut(d.path(), "z");
  auto again = read_file(d / (kCa + ".webloc"));
  EXPECT_NE(again.find("<string>cavendrel-sync://folder/z</string>\n</dict>"), std::string::npos);
  EXPECT_EQ(again.find("abcd-1234"), std::string::npos);
}

TEST(ArchiveShortcut, WriteNeverFollowsALinkOfThatName) {
  TempDir d;
  fs::create_directory(d / "folder");
  write_file(d / "victim.txt", "precious");
  // Opening this name for writing in the ordinary way would follow the link and overwrite
  // victim.txt. The link itself has to be replaced by a regular file.
  fs::create_symlink(d / "victim.txt", d / "folder" / (kCa + ".webloc"));
  log::Capture cap;
  archive::write_shortcut(d / "folder", "id-1");
  EXPECT_EQ(read_file(d / "victim.txt"), "precious");
  EXPECT_FALSE(fs::is_symlink(d / "folder" / (kCa + ".webloc")));
  EXPECT_NE(read_file(d / "folder" / (kCa + ".webloc")).find("cavendrel-sync://folder/id-1"), std::string::npos);
  // Finding a link in the way is handled as a normal write and causes no warning.
  EXPECT_TRUE(cap.matching("archive: cannot write").empty());
}

TEST(ArchiveShortcut, WriteFailuresAreOneWarning) {
  TempDir d;
  {
    log::Capture cap;
    // The missing folder is not created on the way; the call returns normally and leaves a
    // warning.
    archive::write_shortcut(d / "missing", "id");
    EXPECT_FALSE(fs::exists(d / "missing"));
    auto recs = cap.matching("archive: cannot write the shortcut: ");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::warn);
    EXPECT_EQ(recs[0].target, "cavendrel_sync_lib::archive");
    EXPECT_EQ(recs[0].message, "archive: cannot write the shortcut: No such file or directory");
  }
  {
    // A directory that has the shortcut's name cannot be replaced by a file, so it stays and the
    // write ends in a warning.
    fs::create_directories(d / "taken" / (kCa + ".webloc"));
    log::Capture cap;
    archive::write_shortcut(d / "taken", "id");
    EXPECT_EQ(cap.matching("archive: cannot write the shortcut: ").size(), 1u);
    EXPECT_TRUE(fs::is_directory(d / "taken" / (kCa + ".webloc")));
  }
}

TEST(ArchiveShortcut, RemoveTakesOnlyShortcutFiles) {
  TempDir d;
  write_file(d / (kEs + ".url"));
  write_file(d / (kCa + ".webloc"));
  write_file(d / "keep.pdf");
  // A shortcut one level down, which must survive: removal looks at the given folder's own entries
  // and does not descend.
  write_file(d / "sub" / (kEn + ".url"));
  log::Capture cap;
  archive::remove_shortcuts(d.path());
  EXPECT_FALSE(fs::exists(d / (kEs + ".url")));
  EXPECT_FALSE(fs::exists(d / (kCa + ".webloc")));
  EXPECT_TRUE(fs::exists(d / "keep.pdf"));
  EXPECT_TRUE(fs::exists(d / "sub" / (kEn + ".url")));
  EXPECT_TRUE(cap.records().empty());

  archive::remove_shortcuts(d.path());  // nothing left: nothing logged
  // A missing folder passes silently here, whereas write_shortcut warns about one.
  archive::remove_shortcuts(d / "missing");
  EXPECT_TRUE(cap.records().empty());

  // A matching name is not enough: this directory must stay in place, and the attempt is reported
  // once. The log was still empty before this call, so the record belongs to it.
  fs::create_directory(d / (kEn + ".webloc"));
  archive::remove_shortcuts(d.path());
  EXPECT_TRUE(fs::is_directory(d / (kEn + ".webloc")));
  auto recs = cap.matching("archive: cannot remove the shortcut: ");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::warn);
}
