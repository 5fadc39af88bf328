// The verdict on one engine record, the engine's time stamps, the walk, and the deletion step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "archive/free.hpp"
#include "archive/verify.hpp"
#include "host/log.hpp"
#include "support/fake_host.hpp"

using namespace cav;
using namespace cav::archive;
using json = cav::Json;
namespace fs = std::filesystem;

namespace {

// 2024-05-01T08:20:30.5Z
constexpr timespec kWhen{1714551630, 500000000};

// A record that passes judge against a file of 1024 bytes changed at kWhen; 10:20:30.5 at +02:00
// is the same instant as 08:20:30.5 UTC. Its local size of 0 does no harm, since the size compared
// is the one found on disk.
json record() {
  return json::parse(R"({
    "local": {"ignored": true, "invalid": true, "size": 0, "version": ["ABCDEFG:7"]},
    "global": {"deleted": false, "ignored": false, "invalid": false, "size": 1024,
               "modified": "2024-05-01T10:20:30.5+02:00", "version": ["ABCDEFG:7"]}
  })");
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Sets the access and the change time, on a link itself rather than on its target. It returns void
// because ASSERT_EQ can only be used in such a function.
void set_mtime(const fs::path& p, timespec t) {
  timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Turns a walk into the list that delete_checked takes, without asking an engine: regular files
// count as proven and links do not. Size, time, device and inode are those of the moment of the
// walk, so a test has to call this before it changes the files behind its back.
std::vector<Checked> confirm_all(const fs::path& root, const fs::path& dir) {
  std::vector<Walked> w;
  EXPECT_TRUE(walk(root, dir, w).ok());
  std::vector<Checked> out;
  for (auto& x : w) {
    Checked c;
    c.path = x.path;
    c.raw = x.raw;
    // The part after the last slash. Without a slash rfind gives npos, and npos + 1 is 0, so the
    // whole name is taken.
    c.name = x.rel.substr(x.rel.rfind('/') + 1);
    c.modified = x.modified;
    c.size = x.size;
    c.dev = x.dev;
    c.ino = x.ino;
    c.link = x.kind == Kind::link;
    c.confirmed = x.kind == Kind::file;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Rows change one aspect of a passing case: the record, or the size, time or window given with it.
// Numbers must be real integers, so 1024.0 is refused although it equals 1024. Versions must be
// equal and also present: two empty lists match each other but prove nothing, and are refused.
TEST(ArchiveJudge, Table) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::uint64_t size = 1024;
    timespec when = kWhen;
    const char* reason = nullptr;  // null: passes
    // Zero asks for equal times to the nanosecond. With 2, a file exactly 2 s later passes, and so
    // does {kWhen.tv_sec - 1, 0}, which is 1.5 s earlier because kWhen has half a second; 2 s and
    // 1 ns later fails.
    std::chrono::seconds window{0};  // the folder's modTimeWindowS
  } cases[] = {
      {"a matching record", [](json&) {}},
      {"not ignored here", [](json& r) { r["local"]["ignored"] = false; }, 1024, kWhen, "not ignored"},
      {"no record of our own", [](json& r) { r.erase("local"); }, 1024, kWhen, "not ignored"},
      {"global without deleted", [](json& r) { r["global"].erase("deleted"); }, 1024, kWhen, "the server has no valid copy"},
      {"deleted on the server", [](json& r) { r["global"]["deleted"] = true; }, 1024, kWhen, "the server has no valid copy"},
      {"ignored on the server", [](json& r) { r["global"]["ignored"] = true; }, 1024, kWhen, "the server has no valid copy"},
      {"invalid on the server", [](json& r) { r["global"]["invalid"] = true; }, 1024, kWhen, "the server has no valid copy"},
      {"no global at all", [](json& r) { r.erase("global"); }, 1024, kWhen, "the server has no valid copy"},
      {"one byte more here", [](json&) {}, 1025, kWhen, "size differs from the server's"},
      {"size with a fraction", [](json& r) { r["global"]["size"] = 1024.0; }, 1024, kWhen, "size differs from the server's"},
      {"negative size", [](json& r) { r["global"]["size"] = -1; }, 1024, kWhen, "size differs from the server's"},
      {"date not a text", [](json& r) { r["global"]["modified"] = 5; }, 1024, kWhen, "unreadable date"},
      {"date without a zone", [](json& r) { r["global"]["modified"] = "2024-05-01T08:20:30"; }, 1024, kWhen, "unreadable date"},
      // Times match to the nanosecond: a same-size edit two seconds (or one nanosecond) later is
      // another file, whatever a tolerance would say.
      {"two seconds later here", [](json&) {}, 1024, {kWhen.tv_sec + 2, kWhen.tv_nsec}, "date differs from the server's"},
      {"one nanosecond later here", [](json&) {}, 1024, {kWhen.tv_sec, kWhen.tv_nsec + 1}, "date differs from the server's"},
      // A volume that keeps coarse times: the folder's own window, both ways, its edge included.
      {"window 2: two seconds later here", [](json&) {}, 1024, {kWhen.tv_sec + 2, kWhen.tv_nsec}, nullptr,
       std::chrono::seconds(2)},
      {"window 2: a second and a half earlier here", [](json&) {}, 1024, {kWhen.tv_sec - 1, 0},
       nullptr, std::chrono::seconds(2)},
      {"window 2: a nanosecond past it", [](json&) {}, 1024, {kWhen.tv_sec + 2, kWhen.tv_nsec + 1},
       "date differs from the server's", std::chrono::seconds(2)},
      {"window 1: two seconds earlier here", [](json&) {}, 1024, {kWhen.tv_sec - 2, kWhen.tv_nsec},
       "date differs from the server's", std::chrono::seconds(1)},
      {"window 2 does not excuse another size", [](json&) {}, 1023, kWhen, "size differs from the server's",
       std::chrono::seconds(2)},
      {"nanoseconds in the engine's text",
       [](json& r) { r["global"]["modified"] = "2024-05-01T08:20:30.500000001Z"; }, 1024, {kWhen.tv_sec, kWhen.tv_nsec + 1}},
      // The version the engine last scanned here must be the one the server holds.
      {"a newer version here", [](json& r) { r["local"]["version"] = json::array({"ABCDEFG:8"}); }, 1024, kWhen,
       "version differs from the server's"},
      {"another device's version on the server",
       [](json& r) { r["global"]["version"] = json::array({"ABCDEFG:7", "HIJKLMN:1"}); }, 1024, kWhen,
       "version differs from the server's"},
      {"no version here", [](json& r) { r["local"].erase("version"); }, 1024, kWhen, "version differs from the server's"},
      {"empty versions", [](json& r) { r["local"]["version"] = json::array(); r["global"]["version"] = json::array(); },
       1024, kWhen, "version differs from the server's"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that one row's edit does not reach the next. The variable
    // `record` declared below hides the function from there on, so this call has to come first.
    json r = record();
    c.edit(r);
    auto record = syncthing::read_file_info(r);
    // Even the records with a missing or mistyped field must be readable, so that the refusal
    // comes from judge with its own reason.
    ASSERT_TRUE(record.ok()) << c.name << ": " << record.error();
    auto s = judge(*record, c.size, c.when, c.window);
    if (!c.reason) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error();
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error(), c.reason) << c.name;
    }
  }
}

// A stamp needs its seconds and a zone, either Z or an offset with a colon: "+0200" is refused.
// Digits finer than the unit are cut off, so .123456789123 gives 123 ms. An offset is subtracted
// to reach UTC, and times before 1970 come out negative.
TEST(ArchiveJudge, ParseTimeStamps) {
  struct Case {
    const char* text;
    std::optional<long long> ms;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:01.5Z", 1500},
      {"1969-12-31T23:59:59Z", -1000},
      {"2024-05-01T08:20:30.5Z", 1714551630500},
      {"2024-05-01T10:20:30.5+02:00", 1714551630500},
      {"2024-05-01T06:20:30.5-02:00", 1714551630500},
      {"2024-05-01T08:20:30.123456789123Z", 1714551630123},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2024-05-01", std::nullopt},
      {"2024-05-01T08:20:30", std::nullopt},
      {"2024-05-01T08:20:30+0200", std::nullopt},
      {"2024-05-01T08:20:30.12a4Z", std::nullopt},
      {"2024-05T08:20:30Z", std::nullopt},
      {"2024-05-01T08:20Z", std::nullopt},
      {"+2024-05-01T08:20:30Z", 1714551630000},
      {"-T08:20:30Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ms = parse_ms(c.text);
    if (!c.ms) {
      EXPECT_FALSE(ms.has_value()) << c.text;
    } else {
      ASSERT_TRUE(ms.has_value()) << c.text;
      EXPECT_EQ(static_cast<long long>(*ms), *c.ms) << c.text;
    }
  }
  // The same reading at full precision: the nine digits of the fraction are kept as nanoseconds.
  EXPECT_EQ(static_cast<long long>(*parse_ns("2024-05-01T10:20:30.123456789+02:00")), 1714551630123456789LL);
  // The nanoseconds of a timespec count forward even before 1970: -1 s plus 500000000 ns is -1000
  // + 500 = -500 ms.
  EXPECT_EQ(static_cast<long long>(disk_ms({-1, 500000000})), -500);
  // Cut off and not rounded: 1999.999999 ms stays 1999.
  EXPECT_EQ(static_cast<long long>(disk_ms({1, 999999999})), 1999);
}

// walk lists files at any depth, with paths relative to the root, and leaves out directories, so
// "empty" does not appear. A link is one entry of its own kind, whether it points to a file or to
// a directory.
TEST(ArchiveWalk, ListsFilesAndLinksWithoutFollowingThem) {
  test::TempDir t;
  fs::path root = t / "root", out = t / "outside";
  write_file(root / "Clients/Acme/a.txt", "a");
  write_file(root / "Clients/Acme/deep/er/b.txt", "bb");
  fs::create_directories(root / "Clients/Acme/empty");
  write_file(root / "Clients/Acme/Caf\x65\xCC\x81.pdf", "c");
  write_file(root / "Clients/Acme/x\\y.pdf", "d");  // a backslash is part of the name
  write_file(out / "secret.txt", "s");
  // If the walk went through this link, secret.txt would turn up below link-dir and the comparison
  // would fail.
  fs::create_directory_symlink(out, root / "Clients/Acme/link-dir");
  fs::create_symlink(out / "secret.txt", root / "Clients/Acme/link-file");

  std::vector<Walked> w;
  ASSERT_TRUE(walk(root, root / "Clients/Acme", w).ok());
  // A map, so that the order in which the file system returns the entries does not matter.
  std::map<std::string, Kind> got;
  for (auto& x : w) got[x.rel] = x.kind;
  std::map<std::string, Kind> want{{"Clients/Acme/a.txt", Kind::file},
                                   {"Clients/Acme/deep/er/b.txt", Kind::file},
                                   {"Clients/Acme/Caf\xC3\xA9.pdf", Kind::file},
                                   {"Clients/Acme/x\\y.pdf", Kind::file},
                                   {"Clients/Acme/link-dir", Kind::link},
                                   {"Clients/Acme/link-file", Kind::link}};
  EXPECT_EQ(got, want);
  for (auto& x : w) {
    if (x.rel == "Clients/Acme/Caf\xC3\xA9.pdf") {
      // rel has the accent composed, while raw keeps the bytes found on disk, which are the ones
      // needed to open the file again.
      EXPECT_EQ(x.raw, "Clients/Acme/Caf\x65\xCC\x81.pdf");
    }
  }

  std::vector<Walked> none;
  // The folder to walk does not lie below the given root, so no relative path can be formed for
  // its entries.
  auto s = walk(root / "Clients", t / "elsewhere", none);
  EXPECT_EQ(s.error(), "prefix not found");
  auto missing = walk(root, root / "nope", none);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("read " + (root / "nope").string() + ": ")) << missing.error();
}

// The folder holds two proven files, a clutter file, a file that only exists here and a link. Only
// the proven ones may go, including the one in a subfolder, and the result must tell the user's
// remaining file from things that do not matter.
TEST(ArchiveDelete, DeletesOnlyTheFilesThatWereProvenAndLogsEachOne) {
  test::TempDir t;
  fs::path root = t / "root", dir = root / "Clients/Acme";
  write_file(dir / "a.txt", "a");
  write_file(dir / "sub/b.txt", "b");
  write_file(dir / ".DS_Store", "x");
  write_file(dir / "only-here.txt", "o");
  fs::create_symlink("a.txt", dir / "link");
  auto checked = confirm_all(root, dir);
  for (auto& c : checked)
    if (c.name == ".DS_Store" || c.name == "only-here.txt") c.confirmed = false;

  // Must exist before the deletion, since it collects what is logged during its lifetime.
  log::Capture cap;
  auto d = delete_checked(root, checked);
  EXPECT_EQ(d.freed, 2u);
  EXPECT_EQ(d.left, 1u);  // only-here.txt; neither .DS_Store nor the link counts
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / "sub/b.txt"));
  EXPECT_TRUE(fs::exists(dir / ".DS_Store"));
  EXPECT_TRUE(fs::exists(dir / "only-here.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  auto logged = cap.matching("archive: deleted ");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, log::Level::info);
  EXPECT_EQ(logged[0].target, log::kArchive);

  // Deleting files leaves their directories behind. "sub" held only b.txt, so pruning takes it
  // away, while the folder it is called on stays.
  prune_empty(dir);
  EXPECT_FALSE(fs::exists(dir / "sub"));
  EXPECT_TRUE(fs::exists(dir));
}

// A proof holds only for the file that was looked at. delete_checked therefore compares each file
// with the recorded values again before deleting it, and one that no longer matches is kept,
// logged and counted as left.
TEST(ArchiveDelete, KeepsAFileTouchedOrReplacedAfterTheCheck) {
  test::TempDir t;
  fs::path root = t / "root", dir = root / "Clients/Acme";
  write_file(dir / "touched.txt", "1234");
  write_file(dir / "swapped.txt", "1234");
  auto checked = confirm_all(root, dir);

  // Same size, new time.
  set_mtime(dir / "touched.txt", {kWhen.tv_sec, 0});
  // Another file with the same size and time renamed over the proven one.
  struct stat st{};
  // Reads the time of the proven file, which is given to its replacement below.
  ASSERT_EQ(::lstat((dir / "swapped.txt").c_str(), &st), 0);
  write_file(t / "new.txt", "abcd");
  // With equal size and time only the identity can tell the two apart. The new file is written
  // while the proven one still exists, so they cannot share an inode.
  set_mtime(t / "new.txt", st.st_mtim);
  fs::rename(t / "new.txt", dir / "swapped.txt");

  log::Capture cap;
  auto d = delete_checked(root, checked);
  EXPECT_EQ(d.freed, 0u);
  EXPECT_EQ(d.left, 2u);
  EXPECT_TRUE(fs::exists(dir / "touched.txt"));
  EXPECT_TRUE(fs::exists(dir / "swapped.txt"));
  EXPECT_EQ(cap.matching("archive: a file changed while the folder was checked; kept").size(), 2u);
}

// A path that was proven may lead elsewhere by the time of the deletion. Both halves swap a
// directory for a link to a copy with the same relative path, size and time; the first swaps a
// subfolder, the second the folder that was walked.
TEST(ArchiveDelete, NeverDeletesThroughADirectoryReplacedByALink) {
  test::TempDir t;
  fs::path root = t / "root", dir = root / "Clients/Acme", outside = t / "outside";
  write_file(dir / "sub/a.txt", "same");
  auto checked = confirm_all(root, dir);
  ASSERT_EQ(checked.size(), 1u);

  // A file of the same size and time outside the folder, and the proven file's directory swapped
  // for a link to it after the check.
  write_file(outside / "sub/a.txt", "same");
  // Makes the outside copy match the proven file in size and time, so that neither value alone can
  // be what stops the deletion.
  set_mtime(outside / "sub/a.txt", checked[0].modified);
  fs::rename(dir / "sub", t / "moved-away");
  fs::create_directory_symlink(outside / "sub", dir / "sub");

  auto d = delete_checked(root, checked);
  EXPECT_EQ(d.freed, 0u);
  EXPECT_EQ(d.left, 1u);
  EXPECT_TRUE(fs::exists(outside / "sub/a.txt"));
  // The proven file itself has only moved along with its directory, and must still be there too.
  EXPECT_TRUE(fs::exists(t / "moved-away/a.txt"));

  // The same with the client folder itself swapped for a link to a copy outside.
  write_file(dir.parent_path() / "B/x.txt", "x");
  // The walk has to come before the swap, so that the list describes the real directory.
  auto again = confirm_all(root, dir.parent_path() / "B");
  write_file(outside / "B/x.txt", "x");
  set_mtime(outside / "B/x.txt", again[0].modified);
  fs::rename(dir.parent_path() / "B", t / "B-away");
  fs::create_directory_symlink(outside / "B", dir.parent_path() / "B");
  EXPECT_EQ(delete_checked(root, again).freed, 0u);
  EXPECT_TRUE(fs::exists(outside / "B/x.txt"));
}

// locate and make_dirs_beneath treat links differently. locate resolves them and refuses only a
// path that ends up outside the root, so "Alias/Acme" gives the real Clients/Acme.
// make_dirs_beneath refuses a link on the way even when it points inside.
TEST(ArchiveFolders, LocateMakeAndPrune) {
  test::TempDir t;
  fs::path root = t / "root", outside = t / "outside";
  fs::create_directories(root / "Clients/Acme");
  fs::create_directories(outside / "Acme");
  fs::create_directory_symlink(outside, root / "Linked");
  fs::create_directory_symlink(root / "Clients", root / "Alias");

  auto a = locate(root, "Clients/Acme");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->folder, fs::canonical(root / "Clients/Acme"));
  // A folder that does not exist yet is no error: the answer is the resolved root with the missing
  // name added to it.
  auto missing = locate(root, "Clients/New");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->folder, fs::canonical(root) / "Clients/New");
  EXPECT_EQ(locate(root, "Linked/Acme").error(), "path leads outside the synced folder");
  EXPECT_EQ(locate(root, "Alias/Acme")->folder, fs::canonical(root / "Clients/Acme"));
  // A root that cannot be resolved has an error of its own, told apart from a missing folder below
  // it.
  EXPECT_TRUE(locate(t / "no-root", "A").error().starts_with("synced folder: "));

  // Re-creating an archived folder happens beneath the root only: never through a link in an
  // ancestor, wherever it points.
  ASSERT_TRUE(make_dirs_beneath(root, "Clients/Gone/Sub").ok());
  EXPECT_TRUE(fs::is_directory(root / "Clients/Gone/Sub"));
  EXPECT_FALSE(make_dirs_beneath(root, "Linked/Evil").ok());
  EXPECT_FALSE(fs::exists(outside / "Evil"));
  // Alias leads to Clients inside the root, and is refused all the same.
  EXPECT_FALSE(make_dirs_beneath(root, "Alias/Inner").ok());
  EXPECT_FALSE(fs::exists(root / "Clients/Inner"));

  // Pruning: empty subdirectories go, one holding clutter stays, links are not followed.
  fs::create_directories(root / "P/a/b/c");
  write_file(root / "P/keep/.DS_Store", "x");
  fs::create_directories(outside / "empty-out");
  fs::create_directory_symlink(outside, root / "P/link");
  // Works from the bottom up: c goes first, which empties b and then a. The starting folder P
  // stays.
  prune_empty(root / "P");
  EXPECT_TRUE(fs::exists(root / "P"));
  EXPECT_FALSE(fs::exists(root / "P/a"));
  EXPECT_TRUE(fs::exists(root / "P/keep/.DS_Store"));
  EXPECT_TRUE(fs::is_symlink(root / "P/link"));
  // This directory is empty, so a prune that followed P/link would have removed it.
  EXPECT_TRUE(fs::exists(outside / "empty-out"));
}
