/*
 * Tests unpacking a package and installing it into the per-user layout, where versions holds one
 * directory for each version and the current link names the live one. Archives are built in
 * memory, so a case can contain entries that ordinary tools would not readily write. The
 * extraction tests look at single entries, the install tests at the whole swap, and the last ones
 * at how a program's path is recognised as part of the layout. After a refusal the tests examine
 * the disk as well as the error, since a failed install must leave the old version working.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "autoupdate/package.hpp"
#include "autoupdate_rig.hpp"

namespace cav::test::update {
namespace {

using autoupdate::extract_package;
using autoupdate::install_package;

// One archive member. data is written only for File, and link is read only for Symlink and
// Hardlink; the defaults describe an empty regular file with mode 0644.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string name{};
  Kind kind = File;
  std::string data{};
  int mode = 0644;
  std::string link{};
};

// A tar.gz built in memory with libarchive, so each case can hold exactly the entry it is about.
std::string make_tgz(const std::vector<Entry>& entries) {
  // libarchive writes straight into this buffer, so it must not be resized before the archive is
  // closed. It is 1 MiB, which the compressed result has to fit into.
  std::string buf(1 << 20, '\0');
  std::size_t used = 0;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.mode);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        // A tar header comes before the data and states its length, so the size must be known
        // before the header is written.
        archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.link.c_str());
        break;
      case Entry::Hardlink:
        // In tar a hard link is a member that refers to an earlier name; the link target set
        // below, not the file type, is what marks it.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.link.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    archive_write_header(a, ae);
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing flushes the compressor and writes the end of the archive, so used is final only after
  // this; the resize then cuts off the unused tail.
  archive_write_close(a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

// The smallest package that installs. The failure cases rely on this order: the first entry is the
// application, the second the engine, the last the VERSION file.
std::vector<Entry> app_entries(const std::string& version) {
  return {{"cavendrel-sync", Entry::File, "#!/bin/sh\n", 0755},
          {"syncthing", Entry::File, "#!/bin/sh\n", 0755},
          {"VERSION", Entry::File, version + "\n", 0644}};
}

// Stored modes are not copied as they are: the 0600 file comes out as 0644, while the executable
// one has 0755. The leading "./" is dropped from names.
TEST(AutoupdatePackage, ExtractsFilesDirectoriesAndModes) {
  TempDir tmp;
  auto pkg = make_tgz({{"./", Entry::Dir, "", 0755},
                       {"./cavendrel-sync", Entry::File, "app", 0755},
                       {"lib/plugins/x.so", Entry::File, "so", 0644},  // parents created on the way
                       {"share", Entry::Dir, "", 0700},
                       {"share/readme", Entry::File, "hello", 0600}});
  auto dest = tmp / "out";
  auto r = extract_package(bytes_of(pkg), dest);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(dest / "cavendrel-sync"), "app");
  EXPECT_EQ(read_file(dest / "lib/plugins/x.so"), "so");
  EXPECT_EQ(read_file(dest / "share/readme"), "hello");
  EXPECT_EQ(fs::status(dest / "cavendrel-sync").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dest / "share/readme").permissions() & fs::perms::all, fs::perms(0644));
}

TEST(AutoupdatePackage, RefusesUnsafeEntriesAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string error;  // prefix
  };
  // Names are judged as paths, not only by how they begin: "a/../../escape.txt" goes into a, back
  // to the destination and then one level above it. The slash in "../escdir/" is added by the tar
  // writer for directories. The last case has an empty prefix, so there only the refusal itself is
  // checked.
  const std::vector<Case> cases = {
      {"absolute path", {{"/tmp/cav-escape-abs", Entry::File, "x"}}, "absolute entry name /tmp/cav-escape-abs"},
      {"parent segment", {{"../escape.txt", Entry::File, "x"}}, "entry name ../escape.txt leaves the package"},
      {"parent inside", {{"a/../../escape.txt", Entry::File, "x"}}, "entry name a/../../escape.txt leaves the package"},
      {"parent directory", {{"../escdir", Entry::Dir}}, "entry name ../escdir/ leaves the package"},
      {"symbolic link", {{"lnk", Entry::Symlink, "", 0777, "/etc"}}, "package entry lnk is a link"},
      {"hard link", {{"a", Entry::File, "x"}, {"b", Entry::Hardlink, "", 0644, "a"}}, "package entry b is a link"},
      {"fifo", {{"pipe", Entry::Fifo}}, "package entry pipe is not a regular file"},
      {"duplicate file", {{"a", Entry::File, "1"}, {"a", Entry::File, "2"}}, "create "},
      {"file below a file", {{"a", Entry::File, "1"}, {"a/b", Entry::File, "2"}}, ""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The destination lies two levels down, so an entry that escaped by one or two levels would
    // still land inside the temporary directory, where the checks below can see it.
    auto dest = tmp / "nest" / "out";
    fs::create_directories(tmp / "nest");
    auto r = extract_package(bytes_of(make_tgz(c.entries)), dest);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    // Several cases unpack a good entry before the bad one, so this also shows that what was
    // already written is removed.
    EXPECT_FALSE(fs::exists(dest)) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "nest" / "escape.txt")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "escape.txt")) << c.name;
    EXPECT_FALSE(fs::exists(tmp / "nest" / "escdir")) << c.name;
  }
  EXPECT_FALSE(fs::exists("/tmp/cav-escape-abs"));
}

TEST(AutoupdatePackage, RefusesSomethingThatIsNotATarGz) {
  TempDir tmp;
  auto r = extract_package(bytes_of("definitely not an archive"), tmp / "out");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("read package: ")) << r.error();
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// Starts with a live version, an older one and the remains of an interrupted install. Afterwards
// only the new version and the one it replaced are left.
TEST(AutoupdatePackage, InstallSwapsCurrentKeepsThePreviousAndPrunesTheRest) {
  TempDir tmp;
  auto root = tmp / "install";
  make_layout(root, "1.2.0");
  write_file(root / "versions/1.1.0/VERSION", "1.1.0\n");              // an older version
  write_file(root / "versions/.incoming-1.2.5-dead/VERSION", "x\n");   // an interrupted install
  auto r = install_package(root, bytes_of(make_tgz(app_entries("1.3.0"))), "1.3.0");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(current_target_of(root), "versions/1.3.0");
  EXPECT_EQ(read_file(root / "current/VERSION"), "1.3.0\n");
  EXPECT_EQ(version_dirs(root), (std::vector<std::string>{"1.2.0", "1.3.0"}));
  // Nothing but the link and the versions directory at the root (no temporary link left).
  std::vector<std::string> top;
  for (auto& e : fs::directory_iterator(root)) top.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"current", "versions"}));
  EXPECT_EQ(autoupdate::current_executable(root), root / "current" / "cavendrel-sync");
}

TEST(AutoupdatePackage, FailedInstallLeavesCurrentAndVersionsUntouched) {
  struct Case {
    const char* name;
    std::string package;
    std::string version;
    std::string error;
  };
  auto no_exe = app_entries("1.3.0");
  no_exe.erase(no_exe.begin());
  auto no_engine = app_entries("1.3.0");
  no_engine.erase(no_engine.begin() + 1);
  auto not_executable = app_entries("1.3.0");
  not_executable[0].mode = 0644;
  auto no_version = app_entries("1.3.0");
  no_version.pop_back();
  auto traversal = app_entries("1.3.0");
  // Added last, so the valid files are unpacked before the bad entry is reached and have to be
  // cleaned up again.
  traversal.push_back({"../../escape.txt", Entry::File, "x"});
  const std::vector<Case> cases = {
      {"older package replayed", make_tgz(app_entries("1.2.5")), "1.3.0", "package holds version 1.2.5, the feed offered 1.3.0"},
      {"no executable", make_tgz(no_exe), "1.3.0", "package has no cavendrel-sync executable"},
      {"executable without exec bit", make_tgz(not_executable), "1.3.0", "package has no cavendrel-sync executable"},
      {"no engine", make_tgz(no_engine), "1.3.0", "package has no syncthing executable"},
      {"no VERSION", make_tgz(no_version), "1.3.0", "package has no VERSION file"},
      {"path traversal", make_tgz(traversal), "1.3.0", "entry name ../../escape.txt leaves the package"},
      {"the running version again", make_tgz(app_entries("1.2.0")), "1.2.0", "version 1.2.0 is already the current one"},
      {"not an archive", "garbage", "1.3.0", "read package: "},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto root = tmp / "install";
    make_layout(root, "1.2.0");
    auto r = install_package(root, bytes_of(c.package), c.version);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.name << ": " << r.error();
    EXPECT_EQ(current_target_of(root), "versions/1.2.0") << c.name;
    EXPECT_EQ(version_dirs(root), std::vector<std::string>{"1.2.0"}) << c.name;
    EXPECT_EQ(read_file(root / "current/VERSION"), "1.2.0\n") << c.name;
    EXPECT_FALSE(fs::exists(tmp / "escape.txt")) << c.name;
    EXPECT_FALSE(fs::exists(root / "escape.txt")) << c.name;
  }
}

// A directory for 1.3.0 that current does not point to is left over from earlier. It is replaced
// as a whole and not merged, so the stale file must be gone.
TEST(AutoupdatePackage, ALeftoverDirectoryOfTheNewVersionIsReplaced) {
  TempDir tmp;
  auto root = tmp / "install";
  make_layout(root, "1.2.0");
  write_file(root / "versions/1.3.0/stale", "old");
  auto r = install_package(root, bytes_of(make_tgz(app_entries("1.3.0"))), "1.3.0");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(fs::exists(root / "versions/1.3.0/stale"));
  EXPECT_EQ(current_target_of(root), "versions/1.3.0");
}

// Only an executable at versions/<version>/ under a root with a current link is accepted, and the
// root is returned. Each path that follows breaks this in a different way.
TEST(AutoupdatePackage, OnlyOurOwnPerUserLayoutIsUpdatable) {
  TempDir tmp;
  auto root = tmp / "install";
  make_layout(root, "1.2.0");
  auto ours = autoupdate::detect_install_root(root / "versions/1.2.0/cavendrel-sync");
  ASSERT_TRUE(ours) << ours.error();
  EXPECT_EQ(*ours, root);

  write_file(tmp / "usr/lib/cavendrel-sync/cavendrel-sync", "", fs::perms(0755));  // distribution package
  write_file(tmp / "build/cavendrel-sync", "", fs::perms(0755));                   // development build
  write_file(tmp / "bare/versions/1.2.0/cavendrel-sync", "", fs::perms(0755));     // no current link
  for (auto exe : {tmp / "usr/lib/cavendrel-sync/cavendrel-sync", tmp / "build/cavendrel-sync",
                   tmp / "bare/versions/1.2.0/cavendrel-sync"}) {
    auto r = autoupdate::detect_install_root(exe);
    ASSERT_FALSE(r) << exe;
    EXPECT_TRUE(r.error().starts_with("cannot update this installation: ")) << r.error();
  }
  if (::geteuid() != 0) {  // root may write anywhere
    // Without write permission on the root the link could not be swapped, so detection must refuse
    // early. The check below is an EXPECT, so the permissions are restored even when it fails and
    // the temporary directory can be removed.
    fs::permissions(root, fs::perms(0555));
    auto r = autoupdate::detect_install_root(root / "versions/1.2.0/cavendrel-sync");
    EXPECT_FALSE(r);
    fs::permissions(root, fs::perms(0755));
  }
}

// A launcher that named versions/1.2.0 would break once that version is pruned, so inside the
// layout the path is rewritten to go through current. Paths outside it come back unchanged.
TEST(AutoupdatePackage, LaunchersNameTheCurrentLinkInsideOurLayout) {
  TempDir tmp;
  auto root = tmp / "install";
  make_layout(root, "1.2.0");
  EXPECT_EQ(autoupdate::launch_path(root / "versions/1.2.0/cavendrel-sync"), root / "current/cavendrel-sync");
  EXPECT_EQ(autoupdate::launch_path("/usr/lib/cavendrel-sync/cavendrel-sync"), "/usr/lib/cavendrel-sync/cavendrel-sync");
  EXPECT_EQ(autoupdate::launch_path(tmp / "build/cavendrel-sync"), tmp / "build/cavendrel-sync");
}

}  // namespace
}  // namespace cav::test::update
