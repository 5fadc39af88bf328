/*
 * Tests how version texts are parsed and ordered, and how the update feed is read. The version
 * tests compare pairs through cmp, which parses both texts first, while the feed tests pass whole
 * JSON documents to parse_feed and check either the fields or the exact error text. The two meet
 * in the feed's version field, which has to be a well-formed version.
 */
#include <gtest/gtest.h>

#include "autoupdate/feed.hpp"
#include "autoupdate/version.hpp"

namespace cav::autoupdate {
namespace {

// Both texts must parse: the expectation records a failure but does not stop, and the results are
// dereferenced right after it. A negative result means a comes before b, zero means equal
// precedence.
int cmp(const char* a, const char* b) {
  auto va = Version::parse(a);
  auto vb = Version::parse(b);
  EXPECT_TRUE(va && vb) << a << " / " << b;
  return compare(*va, *vb);
}

TEST(AutoupdateVersion, PrecedenceTable) {
  struct Case {
    const char* lower;
    const char* higher;
  };
  // Each pair strictly ordered; semver.org's own example chain is included.
  const Case cases[] = {
      {"1.2.0", "1.3.0"},          {"1.2.0", "1.2.1"},        {"1.9.0", "1.10.0"},
      {"1.2.9", "2.0.0"},          {"1.0.0-alpha", "1.0.0"},  {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"}, {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},     {"1.3.0-rc.1", "1.3.0"},   {"1.2.0", "1.3.0-rc.1"},
  };
  for (const auto& c : cases) {
    // Each pair is compared both ways round, so a comparison that favours one side is caught too.
    EXPECT_LT(cmp(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(cmp(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
  }
}

TEST(AutoupdateVersion, EqualPrecedenceIgnoresBuildMetadataAndPrefix) {
  EXPECT_EQ(cmp("1.2.0", "1.2.0"), 0);
  EXPECT_EQ(cmp("1.2.0+build.7", "1.2.0"), 0);
  EXPECT_EQ(cmp("v1.2.0", "1.2.0"), 0);
  // Printing drops the leading v but keeps the build metadata, although comparing ignores it.
  EXPECT_EQ(Version::parse("v1.2.0-rc.1+abc")->str(), "1.2.0-rc.1+abc");
}

TEST(AutoupdateVersion, RejectsMalformedTexts) {
  // Covers a wrong number of parts, leading zeros (also in a numeric pre-release part), empty
  // identifiers, signs, non-ASCII letters and surrounding spaces, which are not trimmed.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.x", "1.2.3-", "1.2.3-01",
                          "1.2.3-a..b", "1.2.3+", " 1.2.3", "1.2.3 ", "-1.2.3", "1.2.3-ü"})
    EXPECT_FALSE(Version::parse(bad)) << "'" << bad << "'";
}

TEST(AutoupdateFeed, ReadsVersionPlatformsAndOptionalTexts) {
  auto f = parse_feed(R"({"version":"v1.3.0","notes":"n","pub_date":"2024-05-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://h/p.tar.gz","signature":"c2ln"},
                 "linux-aarch64":{"url":"https://h/a.tar.gz"}}})");
  ASSERT_TRUE(f) << f.error();
  // The version is stored in its normal form, without the v that the feed carried.
  EXPECT_EQ(f->version, "1.3.0");
  EXPECT_EQ(f->notes, "n");
  EXPECT_EQ(f->pub_date, "2024-05-01T10:00:00Z");
  ASSERT_EQ(f->platforms.size(), 1u);  // an entry without a signature is no entry
  EXPECT_EQ(f->platforms.at("linux-x86_64").url, "https://h/p.tar.gz");
  EXPECT_EQ(f->platforms.at("linux-x86_64").signature, "c2ln");

  // An empty platforms object is accepted, whereas leaving the key out is an error in the next
  // test.
  auto minimal = parse_feed(R"({"version":"1.3.0","platforms":{}})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_TRUE(minimal->notes.empty());
}

TEST(AutoupdateFeed, RefusesBrokenDocuments) {
  struct Case {
    const char* body;
    const char* error;
  };
  // A version of the wrong JSON type counts as missing. Only a string that fails to parse is
  // quoted back as bad.
  const Case cases[] = {
      {"not json", "invalid update feed: not a JSON object"},
      {"[1]", "invalid update feed: not a JSON object"},
      {R"({"platforms":{}})", "invalid update feed: missing version"},
      {R"({"version":3,"platforms":{}})", "invalid update feed: missing version"},
      {R"({"version":"1.3","platforms":{}})", "invalid update feed: bad version \"1.3\""},
      {R"({"version":"1.3.0"})", "invalid update feed: missing platforms"},
  };
  for (const auto& c : cases) {
    auto f = parse_feed(c.body);
    ASSERT_FALSE(f) << c.body;
    EXPECT_EQ(f.error(), c.error);
  }
}

TEST(AutoupdateFeed, TargetNamesThisMachine) {
  auto t = current_target();
  EXPECT_TRUE(t.starts_with("linux-")) << t;
  // "linux-" alone is 6 characters, so an architecture has to follow it.
  EXPECT_GT(t.size(), 6u);
}

}  // namespace
}  // namespace cav::autoupdate
