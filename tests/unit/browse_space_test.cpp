/*
 * Checks the free and total byte counts of a volume at three levels: the arithmetic on a
 * hand-filled statvfs record, a query of a real directory, and the archive_disk_space command on a
 * rig whose folder is changed between calls. Error strings are compared whole, so a change in
 * their wording fails here.
 */
#include <gtest/gtest.h>

#include "archive/space.hpp"
#include "browse_rig.hpp"

using namespace cav;
using namespace cav::test;

TEST(ArchiveSpace, FromStatvfsUsesAvailableBlocksAndFragmentSize) {
  struct statvfs v {};
  // Free space is taken from f_bavail, not from the larger f_bfree: 250000 * 4096 = 1024000000,
  // where f_bfree would give 1064960000.
  v.f_blocks = 1000000;
  v.f_bavail = 250000;
  v.f_bfree = 260000;
  v.f_frsize = 4096;
  v.f_bsize = 1 << 20;  // not used
  auto s = archive::disk::from_statvfs(v);
  EXPECT_EQ(s.free, 1024000000u);
  EXPECT_EQ(s.total, 4096000000u);
  // Products beyond 32 bits.
  v.f_blocks = 0xFFFFFFFFu;
  v.f_frsize = 65536;
  EXPECT_EQ(archive::disk::from_statvfs(v).total, 0xFFFFFFFFull * 65536ull);
  EXPECT_EQ(archive::to_json(s).dump(), R"({"free":1024000000,"total":4096000000})");
}

TEST(ArchiveSpace, RealVolumeAndErrors) {
  TempDir d;
  auto s = archive::disk::space(d.path());
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_GT(s->total, 0u);
  EXPECT_LE(s->free, s->total);

  auto missing = archive::disk::space(d / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "statvfs: No such file or directory (os error 2)");

  // The explicit length 5 keeps the NUL inside the string. It sits at index 3, after '/', 't' and
  // 'm', which is the position the error reports.
  auto nul = archive::disk::space(std::string("/tm\0p", 5));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "nul byte found in provided data at position: 3");
}

TEST(ArchiveSpace, Command) {
  BrowseRig rig;
  auto r = rig.call("archive_disk_space", json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->is_object());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)["free"].is_number_unsigned());
  EXPECT_TRUE((*r)["total"].is_number_unsigned());

  rig.configure(false, true, rig.sync / "deleted-root");
  auto gone = rig.call("archive_disk_space", json::object());
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "statvfs: No such file or directory (os error 2)");

  rig.no_folder();
  auto none = rig.call("archive_disk_space", json::object());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "No hi ha cap carpeta configurada");
}
