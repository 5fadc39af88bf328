// The shared helpers: one UTF-8 strictness everywhere, trimming, the private file written in one
// step, the running program's path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "helpers/helpers.hpp"
#include "helpers/json.hpp"
#include "helpers/percent.hpp"
#include "support/fake_host.hpp"

using namespace cav;
namespace fs = std::filesystem;

// The check, the repair and the normalisation must agree on what is well formed. Overlong forms,
// surrogates and values above U+10FFFF are refused even though their bytes follow the lead and
// continuation pattern.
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
    // The valid samples are already in composed form, so nfc returns them unchanged and a
    // difference points to broken input.
    EXPECT_EQ(helpers::nfc(c.bytes) == c.bytes, c.valid) << c.what;
  }
  // One bad byte becomes U+FFFD, the bytes EF BF BD. The literal is split because a hex escape
  // would otherwise take the following "b" as another digit.
  EXPECT_EQ(helpers::to_valid_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(Helpers, TrimAndCase) {
  EXPECT_EQ(helpers::trim(" \t key\r\n"), "key");
  EXPECT_EQ(helpers::trim(" \r\n "), "");
  // With an explicit set only those characters are stripped. "\r" is not in it, so trimming stops
  // there and the space before it survives.
  EXPECT_EQ(helpers::trim("\tvalue \r", " \t"), "value \r");
  EXPECT_EQ(helpers::lower_ascii("Content-TYPE \xC3\x80"), "content-type \xC3\x80");
  EXPECT_EQ(helpers::upper("get"), "GET");
}

// lower_ascii touches A to Z alone and passes other bytes through, while lower_unicode maps whole
// characters. The length can change: İ goes in as two bytes and comes out as three.
TEST(Helpers, LowerCasingByMeaning) {
  struct Case {
    std::string in, ascii, unicode;
  } cases[] = {
      {"Content-TYPE", "content-type", "content-type"},
      {"\xC3\x80" "B\xC3\x89", "\xC3\x80" "b\xC3\x89", "\xC3\xA0" "b\xC3\xA9"},  // ÀBÉ
      {"STRASSE", "strasse", "strasse"},
      {"\xC4\xB0", "\xC4\xB0", "i\xCC\x87"},  // İ: full mapping gives i + combining dot
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::lower_ascii(c.in), c.ascii) << c.in;
    EXPECT_EQ(helpers::lower_unicode(c.in), c.unicode) << c.in;
  }
  EXPECT_TRUE(helpers::is_ascii("plain ~text~"));
  EXPECT_FALSE(helpers::is_ascii("caf\xC3\xA9"));
}

// The two sets differ here only in the slash, which path keeps and unreserved turns into %2F. The
// last case gives its length explicitly, since a plain literal would end at the zero byte.
TEST(Helpers, PercentEncodingBySet) {
  using helpers::PercentSet;
  struct Case {
    std::string in, unreserved, path;
  } cases[] = {
      {"", "", ""},
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"Clients/Acme & Co", "Clients%2FAcme%20%26%20Co", "Clients/Acme%20%26%20Co"},
      {"100%", "100%25", "100%25"},
      {"a+b=c?d#e", "a%2Bb%3Dc%3Fd%23e", "a%2Bb%3Dc%3Fd%23e"},
      {"a\\b", "a%5Cb", "a%5Cb"},
      {"\xC3\xA9\xC3\xA0", "%C3%A9%C3%A0", "%C3%A9%C3%A0"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF", "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::percent_encode(c.in, PercentSet::unreserved), c.unreserved) << c.in;
    EXPECT_EQ(helpers::percent_encode(c.in, PercentSet::path), c.path) << c.in;
    // Whatever was encoded decodes back, in either mode.
    EXPECT_EQ(helpers::percent_decode(c.unreserved, helpers::BadEscape::fail), c.in) << c.in;
    EXPECT_EQ(helpers::percent_decode(c.path, helpers::BadEscape::keep), c.in) << c.in;
  }
}

// In fail mode one bad escape rejects the whole text. In keep mode a bad "%" stays as it is and
// reading resumes at the next character: in "%%41" the first "%" is kept and "%41" then decodes to
// "A". Hex digits count in either case.
TEST(Helpers, PercentDecodingOfBadEscapes) {
  struct Case {
    std::string in;
    std::optional<std::string> strict;  // BadEscape::fail
    std::string lenient;                // BadEscape::keep
  } cases[] = {
      {"a%20b", "a b", "a b"},
      {"%2f%2F", "//", "//"},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%zz1", std::nullopt, "%zz1"},
      {"%%41", std::nullopt, "%A"},
      {"ends %4", std::nullopt, "ends %4"},
      {"%41", "A", "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::percent_decode(c.in, helpers::BadEscape::fail), c.strict) << c.in;
    EXPECT_EQ(helpers::percent_decode(c.in, helpers::BadEscape::keep), c.lenient) << c.in;
  }
}

// n separators give n + 1 pieces, so empty input yields one empty piece, not none. last_segment
// matches the final piece, which is empty after a trailing slash.
TEST(Helpers, SplitAndLastSegment) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string in;
    V pieces;
    std::string last;
  } cases[] = {
      {"a/b/c", {"a", "b", "c"}, "c"},
      {"", {""}, ""},
      {"a//b/", {"a", "", "b", ""}, ""},
      {"/a", {"", "a"}, "a"},
      {"plain", {"plain"}, "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helpers::split(c.in, '/'), c.pieces) << c.in;
    EXPECT_EQ(helpers::last_segment(c.in), c.last) << c.in;
  }
}

// The limit counts characters, not bytes. In the third case three characters take 2 + 3 + 4 = 9
// bytes and the "z" is left out.
TEST(Helpers, Utf8PrefixNeverCutsASequence) {
  struct Case {
    std::string in;
    std::size_t chars;
    std::string want;
  } cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 7, "ab"},
      {"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x93\x84z", 3, "\xC3\xA9\xE2\x80\xA6\xF0\x9F\x93\x84"},
      {"\xC3\xA9\xE2\x80\xA6", 1, "\xC3\xA9"},
      {"x\xE2\x80", 2, "x\xE2\x80"},  // a truncated sequence at the end stays whole, not overrun
      {"\x80\x80", 1, "\x80"},        // a stray byte counts as one character
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(helpers::utf8_prefix(c.in, c.chars), c.want) << c.in << " / " << c.chars;
}

// at() gives null for an absent key or a value that is no object, so lookups can be chained
// without checks. The typed readers do not convert: count refuses -1 and also 5.0, and is_true
// wants a real boolean.
TEST(Helpers, JsonMembersReadLeniently) {
  const cav::Json j = cav::Json::parse(R"({"a": {"b": {"c": true}}, "n": 5, "neg": -1, "f": 5.0, "t": "x"})");
  EXPECT_TRUE(helpers::read::is_true(helpers::read::at(helpers::read::at(j, "a"), "b"), "c"));
  EXPECT_TRUE(helpers::read::at(helpers::read::at(j, "missing"), "b").is_null());
  EXPECT_TRUE(helpers::read::at(cav::Json::array(), "a").is_null());
  // member returns a pointer, so an absent key is nullptr here, where at() would give null.
  EXPECT_EQ(helpers::read::member(j, "zz"), nullptr);
  EXPECT_EQ(helpers::read::count(j, "n"), 5u);
  EXPECT_EQ(helpers::read::count(j, "neg"), std::nullopt);
  EXPECT_EQ(helpers::read::count(j, "f"), std::nullopt);
  EXPECT_EQ(helpers::read::text(j, "t"), "x");
  EXPECT_EQ(helpers::read::text(j, "n"), std::nullopt);
  EXPECT_FALSE(helpers::read::is_true(j, "t"));
}

TEST(Helpers, PrivateFileIsReplacedInOneStepOwnerOnly) {
  test::TempDir dir;
  const fs::path f = dir / "secret";
  // The old text is longer than the new one, so writing over it without truncating would leave a
  // visible tail. The unnamed stream closes at the end of this statement, before the replacement
  // starts.
  std::ofstream(f) << "old contents that are longer";
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(helpers::write_private_atomic(f, "new").ok());
  std::ifstream in(f);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "new");
  struct stat st {};
  ::stat(f.c_str(), &st);
  // The file had mode 0644 before, so 0600 shows that the old permissions are not carried over.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  // Counts everything in the directory; the cast to void only quiets the unused variable warning.
  for (const auto& e : fs::directory_iterator(dir.path())) (void)e, ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left";

  // A parent directory that does not exist is not created. The error names the requested target,
  // not a temporary file, followed by the system's own text.
  auto failed = helpers::write_private_atomic(dir / "missing" / "secret", "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "write " + (dir / "missing" / "secret").string() + ": No such file or directory");
}

TEST(Helpers, CurrentExecutableIsThisProgram) {
  auto exe = helpers::current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  // Tied to the name of the test binary, so renaming it means changing this line.
  EXPECT_EQ(exe->filename(), "unit_tests");
  EXPECT_TRUE(fs::exists(*exe));
}
