#include <gtest/gtest.h>

#include "browse/paths.hpp"
#include "helpers/helpers.hpp"
#include "browse_rig.hpp"

using namespace cav;
using namespace cav::test;

namespace {

// "é" composed and decomposed.
const std::string kE_nfc = "\xC3\xA9";
const std::string kE_nfd = "e\xCC\x81";

struct PathTree {
  TempDir tmp;
  fs::path root;
  fs::path real_root;
  PathTree() {
    root = tmp / "root";
    fs::create_directories(root / "a" / "b");
    write_file(root / "a" / "b" / "f.txt");
    write_file(root / "a\\b");  // one file whose name holds a backslash
    write_file(tmp / "outside.txt");
    fs::create_directory_symlink(tmp.path(), root / "escape");
    fs::create_symlink(root / "a" / "b" / "f.txt", root / "link-in");
    fs::create_symlink("../outside.txt", root / "link-out");
    write_file(root / ("Caf" + kE_nfd + ".pdf"));
    real_root = fs::canonical(root);
  }
};

}  // namespace

TEST(BrowseResolve, ConfinementTable) {
  PathTree t;
  const fs::path r = t.real_root;
  struct Case {
    std::string rel;
    std::string want;  // a path relative to the root ("" = the root), or an error text
    bool ok;
  } cases[] = {
      {"", "", true},
      {"/", "", true},
      {"//", "", true},
      {"/a/b/f.txt", "a/b/f.txt", true},
      {"a//b/", "a/b", true},
      // "\" is an ordinary character of a name on this system, never a separator.
      {"/a\\b", "a\\b", true},
      {"/a\\b\\f.txt", browse::kGone, false},
      {"./a", browse::kInvalidPath, false},
      {"a/./b", browse::kInvalidPath, false},
      {"a/../a/b", browse::kInvalidPath, false},
      {"..", browse::kInvalidPath, false},
      {"/nothing/../..", browse::kInvalidPath, false},
      {"/missing.txt", browse::kGone, false},
      {"/a/b/f.txt/below", browse::kGone, false},
      {"/escape", browse::kInvalidPath, false},
      {"/escape/outside.txt", browse::kInvalidPath, false},
      {"/link-out", browse::kInvalidPath, false},
      {"/link-in", "a/b/f.txt", true},  // the target inside the folder, not the link
      {"/..." , browse::kGone, false},    // an ordinary (missing) name
      {std::string("/a\0b", 4), browse::kInvalidPath, false},
  };
  for (const auto& c : cases) {
    auto got = browse::resolve(t.root, c.rel);
    SCOPED_TRACE("rel=" + c.rel);
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? got->string() : got.error());
    if (c.ok) {
      EXPECT_EQ(*got, c.want.empty() ? r : r / c.want);
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(BrowseResolve, AbsolutePathsStayInsideTheRoot) {
  PathTree t;
  // A leading "/" is customary and means the folder root, never the file system's root.
  auto got = browse::resolve(t.root, t.tmp.path().string() + "/outside.txt");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), browse::kGone);
  auto etc = browse::resolve(t.root, "/etc/passwd");
  ASSERT_FALSE(etc.ok());
  EXPECT_EQ(etc.error(), browse::kGone);
}

TEST(BrowseResolve, RootThroughLinkAndMissingRoot) {
  PathTree t;
  fs::create_directory_symlink(t.root, t.tmp / "root-link");
  auto got = browse::resolve(t.tmp / "root-link", "/a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, t.real_root / "a");

  for (std::string rel : {"", "/a", "..", "/missing"}) {
    auto g = browse::resolve(t.tmp / "gone", rel);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error(), browse::kRootMissing) << rel;
  }
}

TEST(BrowseResolve, DecomposedNameOnDiskIsFoundByItsComposedForm) {
  PathTree t;
  auto got = browse::resolve(t.root, "/Caf" + kE_nfc + ".pdf");
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->filename().string(), "Caf" + kE_nfd + ".pdf");

  // Also inside a decomposed directory name.
  fs::create_directory(t.root / ("D" + kE_nfd));
  write_file(t.root / ("D" + kE_nfd) / ("n" + kE_nfd));
  auto inner = browse::resolve(t.root, "/D" + kE_nfc + "/n" + kE_nfc);
  ASSERT_TRUE(inner.ok()) << inner.error();

  // The exact name wins when both forms exist.
  write_file(t.root / ("Caf" + kE_nfc + ".pdf"), "composed");
  auto exact = browse::resolve(t.root, "/Caf" + kE_nfc + ".pdf");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->filename().string(), "Caf" + kE_nfc + ".pdf");
}

TEST(BrowseResolve, TwoEntriesWithTheSameComposedFormAreNotGuessed) {
  PathTree t;
  // "A" + combining ring and the Angstrom sign both compose to U+00C5.
  write_file(t.root / "A\xCC\x8A");
  write_file(t.root / "\xE2\x84\xAB");
  auto got = browse::resolve(t.root, "/\xC3\x85");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), browse::kGone);
}

TEST(BrowseResolve, LongestNames) {
  PathTree t;
  const std::string n255(255, 'n');
  write_file(t.root / n255);
  auto got = browse::resolve(t.root, "/" + n255);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->filename().string(), n255);
  // 255 bytes of two-byte letters, stored decomposed (longer) would not fit: composed fits.
  std::string accents;
  for (int i = 0; i < 127; ++i) accents += kE_nfc;
  write_file(t.root / accents);
  EXPECT_TRUE(browse::resolve(t.root, "/" + accents).ok());
  auto too_long = browse::resolve(t.root, "/" + std::string(256, 'n'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), browse::kGone);
}

TEST(BrowseServerPath, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"///a", "/a"},
      {"a/", "/a/"},
      {"A/b.pdf", "/A/b.pdf"},
      {"a//b", "/a//b"},
      {"a\\b", "/a\\b"},  // the backslash stays: it is part of the name here
      {"/Caf" + kE_nfd, "/Caf" + kE_nfc},
      {"./..", "/./.."},
  };
  for (const auto& c : cases) EXPECT_EQ(browse::server_path(c.in), c.want) << c.in;
}

TEST(BrowseUrlencode, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"~a-b_c.d/e", "~a-b_c.d/e"}, {"a b", "a%20b"}, {"100%", "100%25"},
      {"a+b", "a%2Bb"},             {"\xC3\xA0", "%C3%A0"}, {"a&b=c?d#e", "a%26b%3Dc%3Fd%23e"},
      {"a\\b", "a%5Cb"},
  };
  for (const auto& c : cases) EXPECT_EQ(browse::urlencode(c.in), c.want) << c.in;
}

TEST(BrowseText, LowerAndWithin) {
  EXPECT_EQ(helpers::lower_unicode("ÀB\xC3\x89"), "àb\xC3\xA9");
  EXPECT_EQ(helpers::lower_unicode("STRASSE"), "strasse");
  EXPECT_EQ(helpers::lower_unicode("\xC4\xB0"), "i\xCC\x87");  // full mapping: İ -> i + combining dot
  EXPECT_EQ(browse::nfc("ok\xFF"), "ok\xEF\xBF\xBD");    // invalid byte -> U+FFFD
  EXPECT_TRUE(browse::within("/x/a", "/x/a"));
  EXPECT_TRUE(browse::within("/x/a/b", "/x/a"));
  EXPECT_FALSE(browse::within("/x/ab", "/x/a"));
  EXPECT_FALSE(browse::within("/x", "/x/a"));
}
