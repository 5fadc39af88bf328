// The shared helpers: one UTF-8 strictness everywhere, trimming, the private file written in one
// step, the running program's path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "helpers/helpers.hpp"
#include "support/fake_host.hpp"

using namespace cav;
namespace fs = std::filesystem;

TEST(Helpers, Utf8IsCheckedStrictly) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ASCII", "plain text", true},
      {"two, three and four bytes", "\xC3\xA0 \xE2\x80\xA6 \xF0\x9F\x93\x84", true},
      {"empty", "", true},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "ok \xE2\x80", false},
      {"stray continuation", "\x80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::valid_utf8(c.bytes), c.valid) << c.what;
    // The repairing form draws the same line: well-formed text passes unchanged, anything else is
    // repaired into text the check accepts.
    auto repaired = helpers::to_valid_utf8(c.bytes);
    EXPECT_EQ(repaired == c.bytes, c.valid) << c.what;
    EXPECT_TRUE(helpers::valid_utf8(repaired)) << c.what;
    EXPECT_EQ(helpers::nfc(c.bytes) == c.bytes, c.valid) << c.what;
  }
  EXPECT_EQ(helpers::to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Helpers, TrimAndCase) {
  EXPECT_EQ(helpers::trim(" \t key\r\n"), "key");
  EXPECT_EQ(helpers::trim(" \r\n "), "");
  EXPECT_EQ(helpers::trim("\tvalue \r", " \t"), "value \r");
  EXPECT_EQ(helpers::lower("Content-TYPE \xC3\x80"), "content-type \xC3\x80");
  EXPECT_EQ(helpers::upper("get"), "GET");
}

TEST(Helpers, PrivateFileIsReplacedInOneStepOwnerOnly) {
  test::TempDir dir;
  const fs::path f = dir / "secret";
  std::ofstream(f) << "old contents that are longer";
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(helpers::write_private_atomic(f, "new").ok());
  std::ifstream in(f);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");
  struct stat st {};
  ::stat(f.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";

  auto failed = helpers::write_private_atomic(dir / "missing" / "secret", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "write " + (dir / "missing" / "secret").string() + ": No such file or directory");
}

TEST(Helpers, CurrentExecutableIsThisProgram) {
  auto exe = helpers::current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_EQ(exe->filename(), "unit_tests");
  EXPECT_TRUE(fs::exists(*exe));
}
