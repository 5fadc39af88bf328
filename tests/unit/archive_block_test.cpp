// The managed block of the ignore list: splitting, composing, clean paths and pattern lines.
#include <gtest/gtest.h>

#include "archive/block/block.hpp"
#include "archive/records.hpp"
#include "archive/shortcut.hpp"

using namespace cav;
using namespace cav::archive;
using Lines = std::vector<std::string>;

namespace {

// Owned strings, so that the tables below can glue spaces, tabs and letters to the markers with +.
const std::string B(block::kBegin);
const std::string E(block::kEnd);
const std::string e_acute_nfd = "e\xCC\x81";  // e + combining acute accent
const std::string e_acute_nfc = "\xC3\xA9";   // é

}  // namespace

// Splits a list into the lines between the markers and the rest. Managed lines come back trimmed
// and without blanks ("  x  " gives "x", " \t " gives nothing), while user lines keep their
// spaces, blanks and order, those above the block first. Exactly one begin followed by one end is
// a block, and no marker at all is a list of user lines only. Any other count is an error that
// names both counts.
TEST(ArchiveBlock, SplitTable) {
  struct Case {
    const char* name;
    Lines in;
    Lines managed, user;
    // Null means the split must succeed and both lists are compared; otherwise the lists in the
    // row are not looked at.
    const char* error = nullptr;
  } cases[] = {
      {"empty", {}, {}, {}},
      {"no markers", {"a", "", "  b "}, {}, {"a", "", "  b "}},
      {"block at the top", {B, "x", E, "u"}, {"x"}, {"u"}},
      {"block in the middle, user lines above and below in order",
       {"u1", "u2", B, "  x  ", "", " \t ", "y", E, "", " u3"}, {"x", "y"}, {"u1", "u2", "", " u3"}},
      {"markers with spaces, tabs and a non-breaking space around them count",
       {" \t" + B + " ", "x", "\xC2\xA0" + E + "\t"}, {"x"}, {}},
      {"an end marker with another letter case is an ordinary line",
       {B, "x", "// Cavendrel-sync: end"}, {}, {}, "managed block is broken (1 begin, 0 end)"},
      {"begin without end", {"a", B}, {}, {}, "managed block is broken (1 begin, 0 end)"},
      {"end without begin", {E}, {}, {}, "managed block is broken (0 begin, 1 end)"},
      {"two complete blocks", {B, E, B, E}, {}, {}, "managed block is broken (2 begin, 2 end)"},
      {"end above begin", {E, "x", B}, {}, {}, "managed block ends before it begins"},
      {"an inner space makes no marker", {"//  cavendrel-sync: end"}, {}, {"//  cavendrel-sync: end"}},
  };
  for (const auto& c : cases) {
    auto r = block::split(c.in);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      // A failed result holds no lists, so the comparisons below must not be reached.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->managed, c.managed) << c.name;
    EXPECT_EQ(r->user, c.user) << c.name;
  }
}

// Covers two layers: block::compose puts the markers round whatever lines it gets, while
// compose_with also puts the shortcut lines ahead of the patterns. With nothing to manage, both
// write no markers, so a list without archived folders is just the user's own lines.
TEST(ArchiveBlock, ComposeOrderAndRoundTrip) {
  EXPECT_EQ(block::compose({}, {}), Lines{});
  EXPECT_EQ(block::compose({}, {"a", "", " b"}), (Lines{"a", "", " b"}));
  EXPECT_EQ(block::compose({"x"}, {"u"}), (Lines{B, "x", E, "u"}));

  // Three patterns and four user lines: begin, six shortcut lines, three patterns, end, users.
  Lines pats{"/A/**", "/B/**", "/C/**"};
  Lines user{"u1", "", "#x", "u4"};
  auto all = compose_with(pats, user);
  // 1 begin, 6 shortcut lines, 3 patterns, 1 end and 4 user lines make 15, which puts the patterns
  // at 7 to 9, the end marker at 10 and the user lines from 11 on.
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all[0], B);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(all[1 + i], shortcut_lines()[i]);
  EXPECT_EQ(all[7], "/A/**");
  EXPECT_EQ(all[9], "/C/**");
  EXPECT_EQ(all[10], E);
  EXPECT_EQ(Lines(all.begin() + 11, all.end()), user);

  // Split gives back what compose put in; path_lines keeps only the archive patterns.
  auto back = block::split(all);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->user, user);
  EXPECT_EQ(path_lines(back->managed), pats);

  // No patterns: the user lines alone, no markers, no shortcut lines.
  EXPECT_EQ(compose_with({}, user), user);
}

// clean drops the slashes at both ends and then refuses a path with nothing left or with an empty,
// "." or ".." part: "///a///" gives "a", but "a//b" has an empty middle part and gives nothing.
// Spaces and backslashes stay, and accents are composed. The NUL case passes its length, 14,
// because a plain literal would end at the NUL.
TEST(ArchiveBlock, CleanTable) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"/Clients/Acme/", "Clients/Acme"},
      {"Clients/Acme", "Clients/Acme"},
      {"///a///", "a"},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"//", std::nullopt},
      {"a//b", std::nullopt},
      {"/a/./b", std::nullopt},
      {"/a/../b", std::nullopt},
      {"..", std::nullopt},
      {"a/ b", "a/ b"},
      {"a\\b", "a\\b"},
      {"/Caf" + e_acute_nfd, "Caf" + e_acute_nfc},
      // A line break or NUL would split the pattern into further lines of the list.
      {"/Clients/Acme\n// cavendrel-sync: end", std::nullopt},
      {"/Clients/Ac\rme", std::nullopt},
      {std::string("/Clients/A\0cme", 14), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(block::clean(c.in), c.out) << c.in;
}

TEST(ArchiveBlock, PatternAndPathOfRoundTrip) {
  // Pattern lines carry no "(?d)": files left in place must survive the server removing the folder.
  EXPECT_EQ(block::pattern("/Clients/Acme [2024]/"), "/Clients/Acme \\[2024\\]/**");
  // Covers the star, question mark, braces and the backslash itself, on a path given without its
  // leading slash.
  EXPECT_EQ(block::pattern("a*b?c{d}e\\f"), "/a\\*b\\?c\\{d\\}e\\\\f/**");
  EXPECT_EQ(block::pattern("/"), std::nullopt);
  EXPECT_EQ(block::pattern("/a/../b"), std::nullopt);
  // Both spellings of the accent must give the same line, or one folder could end up in the list
  // twice.
  EXPECT_EQ(block::pattern("/Caf" + e_acute_nfd), block::pattern("/Caf" + e_acute_nfc));
  EXPECT_FALSE(block::pattern("/Clients/Acme")->starts_with("(?d)"));

  for (const std::string& p : Lines{"/Clients/Acme [2024]/", "x", "/a b/c*d/{e}", "/Caf" + e_acute_nfd, "/a\\b/c?"}) {
    auto line = block::pattern(p);
    ASSERT_TRUE(line) << p;
    // The way back gives the cleaned path and not the text put in: "/Clients/Acme [2024]/" returns
    // without its last slash, and a decomposed accent returns composed.
    EXPECT_EQ(block::path_of(*line), "/" + *block::clean(p)) << p;
  }
}

TEST(ArchiveBlock, PathOfTable) {
  struct Case {
    std::string line;
    std::optional<std::string> out;
  } cases[] = {
      {"/Clients/Acme/**", "/Clients/Acme"},
      // Blocks written by older releases.
      {"(?d)/Clients/Acme/**", "/Clients/Acme"},
      {"(?d)/Clients/Acme \\[2024\\]/**", "/Clients/Acme [2024]"},
      {"(?d)//**", std::nullopt},
      {"//**", std::nullopt},
      {"/**", std::nullopt},
      {"(?d)Carpeta arxivada - obre-la amb Cavendrel Sync.webloc", std::nullopt},
      {"(?i)/Clients/Acme/**", std::nullopt},
      {" /Clients/Acme/**", std::nullopt},
      {"/Clients/Acme/*", std::nullopt},
      {"/Clients/Acme\\/**", std::nullopt},        // the middle ends in a lone backslash
      {"/Cl\\ients/**", "/Clients"},               // an escape pattern never writes
      {"/a/../b/**", std::nullopt},
      {"/Caf" + e_acute_nfd + "/**", "/Caf" + e_acute_nfc},
  };
  for (const auto& c : cases) EXPECT_EQ(block::path_of(c.line), c.out) << c.line;

  // Shortcut lines and strays inside the block are not archive patterns.
  Lines managed;
  for (const auto& l : shortcut_lines()) managed.push_back(l);
  managed.push_back("/A/**");
  managed.push_back("stray");
  managed.push_back("(?d)/B/**");
  // path_lines hands the lines on unchanged, so the older "(?d)" prefix is still there afterwards.
  EXPECT_EQ(path_lines(managed), (Lines{"/A/**", "(?d)/B/**"}));
}

// A marker may have white space around it, but its text must match in full, letter case included.
TEST(ArchiveBlock, MarkerTest) {
  EXPECT_TRUE(block::is_marker(B));
  EXPECT_TRUE(block::is_marker("  " + E + "\t"));
  EXPECT_FALSE(block::is_marker("// cavendrel-sync: END"));
  EXPECT_FALSE(block::is_marker("x" + E));
  // The lengths catch an accidental edit of the marker texts. A block already written with the old
  // text would no longer be recognised.
  EXPECT_EQ(block::kBegin.size(), 47u);
  EXPECT_EQ(block::kEnd.size(), 22u);
}

TEST(ArchiveRecords, TargetsAndOutcomes) {
  using json = cav::Json;
  // A target is accepted as an object or as a two-element list in the order path, folder id. An
  // unknown key such as "x" is ignored.
  auto a = targets_from_json(json::parse(R"([{"path":"/A","folderId":"f1","x":1},["/B","f2"]])"));
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ((*a)[0].path, "/A");
  EXPECT_EQ((*a)[0].folder_id, "f1");
  EXPECT_EQ((*a)[1].path, "/B");
  EXPECT_EQ((*a)[1].folder_id, "f2");

  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {R"([{"path":"/A"}])", "missing field `folderId`"},
      {R"([{"path":3,"folderId":"f"}])", "invalid type: integer `3`, expected a string"},
      {R"([["/A"]])", "invalid length 1, expected struct Target with 2 elements"},
      {R"({"path":"/A"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& b : bad) {
    auto r = targets_from_json(json::parse(b.in));
    ASSERT_FALSE(r.ok()) << b.in;
    EXPECT_EQ(r.error(), b.want);
  }

  // Compared as text, so the order of the keys counts too. Without a reason the "waiting" key is
  // left out, not written as null.
  EXPECT_EQ(to_json(PathOutcome{"/A", true, std::nullopt}).dump(), R"({"path":"/A","freed":true})");
  EXPECT_EQ(to_json(PathOutcome{"/A", false, "server not connected"}).dump(),
            R"({"path":"/A","freed":false,"waiting":"server not connected"})");
}
