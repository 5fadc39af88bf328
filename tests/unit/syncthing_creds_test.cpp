// Credential files, the free port, the API key, ids in REST paths, reason phrases, body decoding.
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "support/fake_host.hpp"
#include "syncthing/manager.hpp"

using namespace cav;
using namespace cav::syncthing;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// Binary mode keeps every byte as given, so the rows with "\r\n", broken UTF-8 or an embedded NUL
// reach the reader unchanged; trunc drops what the file held before.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The struct starts zeroed, so a file that does not exist gives mode 0 and fails a comparison with
// 0600 instead of reading garbage. The mask drops the file type bits.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

const std::string kBom = "\xEF\xBB\xBF";

}  // namespace

// Two outcomes must stay apart: nullopt means the file could not be read or is not UTF-8, while ""
// means it was read and held nothing but white space. Repeated byte order marks go first, then
// white space at both ends, Unicode spaces included; a space inside ("a b") stays.
TEST(SyncthingCreds, ReadingRuleTable) {
  test::TempDir d;
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  } cases[] = {
      {kBom + "abc123\n", "abc123"},
      {kBom + kBom + "  abc\r\n", "abc"},
      {"\t key \n\n", "key"},
      {"   \n\t", ""},
      {"", ""},
      {"a b", "a b"},
      {"\xC2\xA0key\xE2\x80\x83", "key"},  // no-break space, em space
      {"\xFF\xFEk\x00"s, std::nullopt},     // not UTF-8 (a UTF-16 file)
      {"ab\xC3", std::nullopt},            // truncated sequence
      {"\xED\xA0\x80", std::nullopt},      // an encoded surrogate
  };
  int i = 0;
  for (const auto& c : cases) {
    // The post-increment makes the number in a failure message one-based: the first row writes
    // "f0" and reports "case 1".
    auto p = d / ("f" + std::to_string(i++));
    write_file(p, c.bytes);
    EXPECT_EQ(read_credential(p), c.want) << "case " << i;
  }
  EXPECT_EQ(read_credential(d / "missing"), std::nullopt);
  EXPECT_EQ(read_credential(d.path()), std::nullopt);  // a directory cannot be read as a file
}

// An empty `{}` in the second column is nullopt (refused), which differs from 0 (a valid parse).
// One leading plus and any leading zeros are accepted, so "008384" gives 8384. 65535 is the last
// value that fits and 65536 is refused rather than wrapped to 0. Full-width digits are refused
// too.
TEST(SyncthingCreds, PortParsingTable) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"8384", 8384}, {"+8384", 8384}, {"008384", 8384}, {"65535", 65535}, {"0", 0},   {"00", 0},
      {"-1", {}},     {"65536", {}},   {"99999999999", {}}, {"abc", {}},   {"", {}},   {"+", {}},
      {"++1", {}},    {"12 3", {}},    {"0x10", {}},     {"1e3", {}},     {"８０", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.want) << "'" << c.text << "'";
}

TEST(SyncthingCreds, FirstRunCreatesHomeKeyAndReadsNoPort) {
  test::TempDir d;
  auto home = d / "a" / "b" / "syncthing";
  auto st = SyncthingManager::create(home);
  EXPECT_FALSE(fs::exists(home));  // creating the manager touches nothing
  ASSERT_TRUE(st->load_or_init_creds().ok());
  EXPECT_TRUE(fs::is_directory(home));
  auto key = read_file(home / ".apikey");
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{40}"))) << key;
  EXPECT_EQ(mode_of(home / ".apikey"), 0600u);
  EXPECT_EQ(st->api_key(), key);
  // Loading credentials makes a missing key but does not choose a port: the port stays 0 and no
  // ".gui-port" file appears.
  EXPECT_EQ(st->gui_port(), 0);
  EXPECT_FALSE(fs::exists(home / ".gui-port"));
  EXPECT_EQ(st->base_url(), "http://127.0.0.1:0");
  // With port 0, base_url() still formats an address, but gui_url() returns an error, so a caller
  // that wants to show the GUI has to check the result.
  auto url = st->gui_url();
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error(), "Syncthing no s'està executant");

  // A second manager on the same home reuses the key.
  auto again = SyncthingManager::create(home);
  ASSERT_TRUE(again->load_or_init_creds().ok());
  EXPECT_EQ(again->api_key(), key);
}

// An unusable key is replaced, an unusable port is merely ignored. The key file "  \n" trims to
// nothing and counts as no key, so a new one is made and written back; "65536" or "abc" as port
// loads without error and leaves the port at 0.
TEST(SyncthingCreds, StoredKeyAndPortTable) {
  struct Case {
    std::optional<std::string> apikey;  // nullopt: no file
    std::optional<std::string> port;
    std::string want_key;  // "new": a freshly made key that replaced the file
    std::uint16_t want_port;
  } cases[] = {
      {kBom + "0123456789abcdef0123456789abcdef01234567\n", "8384\n",
       "0123456789abcdef0123456789abcdef01234567", 8384},
      {"  \n", "+22000", "new", 22000},
      {std::nullopt, "000443", "new", 443},
      {"k", "-1", "k", 0},
      {"k", "65536", "k", 0},
      {"k", "abc", "k", 0},
      {"k", "", "k", 0},
      {"k", "0", "k", 0},
      {"k", std::nullopt, "k", 0},
      {"k", kBom + " 1234 \r\n", "k", 1234},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    if (c.apikey) write_file(d / ".apikey", *c.apikey);
    if (c.port) write_file(d / ".gui-port", *c.port);
    auto st = SyncthingManager::create(d.path());
    ASSERT_TRUE(st->load_or_init_creds().ok());
    // "new" is a marker in this table, so no row can use it as a literal stored key.
    if (c.want_key == "new") {
      EXPECT_TRUE(std::regex_match(st->api_key(), std::regex("[0-9a-f]{40}")));
      EXPECT_EQ(read_file(d / ".apikey"), st->api_key());
      EXPECT_EQ(mode_of(d / ".apikey"), 0600u);
    } else {
      EXPECT_EQ(st->api_key(), c.want_key);
    }
    EXPECT_EQ(st->gui_port(), c.want_port) << (c.port ? *c.port : "(none)");
  }
}

// Traces the caching rule. After the first load the files change to "second" and "2000", yet the
// second load keeps "first" and 1000, because a port is already recorded. Stopping resets the port
// to 0, so the third load picks up 2000, while the key in memory still wins over the file.
TEST(SyncthingCreds, KeyIsReadOnceAndPortOnlyWhileNoneIsRecorded) {
  test::TempDir d;
  write_file(d / ".apikey", "first");
  write_file(d / ".gui-port", "1000");
  auto st = SyncthingManager::create(d.path());
  ASSERT_TRUE(st->load_or_init_creds().ok());
  write_file(d / ".apikey", "second");
  write_file(d / ".gui-port", "2000");
  ASSERT_TRUE(st->load_or_init_creds().ok());
  EXPECT_EQ(st->api_key(), "first");
  EXPECT_EQ(st->gui_port(), 1000);
  st->stop_blocking();  // clears the port: the file is read again next time
  EXPECT_EQ(st->gui_port(), 0);
  ASSERT_TRUE(st->load_or_init_creds().ok());
  EXPECT_EQ(st->gui_port(), 2000);
  EXPECT_EQ(st->api_key(), "first");
}

TEST(SyncthingCreds, FailuresNameWhatFailed) {
  test::TempDir d;
  write_file(d / "file", "x");
  // The home lies below a regular file, so creating its directories has to fail, whatever rights
  // the test runs with.
  auto st = SyncthingManager::create(d / "file" / "home");
  auto r = st->load_or_init_creds();
  ASSERT_FALSE(r.ok());
  // Just the beginning is compared, because the rest is the system's own error text.
  EXPECT_EQ(r.error().rfind("create home dir: ", 0), 0u) << r.error();

  // ".apikey" that cannot be written: the new key is not kept.
  fs::create_directories(d / "home2" / ".apikey");
  // Here the home exists and ".apikey" is a directory: it cannot be read as a key, so a new key is
  // made, and writing that key is the step that fails.
  auto st2 = SyncthingManager::create(d / "home2");
  auto r2 = st2->load_or_init_creds();
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "write " + (d / "home2" / ".apikey").string() + ": Is a directory");
  EXPECT_EQ(st2->api_key(), "");
}

TEST(SyncthingCreds, WritePrivateReplacesContentsAndTightensMode) {
  test::TempDir d;
  auto p = d / "secret";
  write_file(p, "old old old");
  // Starting from 0777 shows that the mode is set on an existing file as well; a mode given when
  // opening a file counts only when the file is created.
  fs::permissions(p, fs::perms::all);
  ASSERT_TRUE(write_private(p, "new").ok());
  EXPECT_EQ(read_file(p), "new");
  EXPECT_EQ(mode_of(p), 0600u);
  auto bad = write_private(d / "no" / "such" / "dir", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "write " + (d / "no" / "such" / "dir").string() + ": No such file or directory");
}

// 50 keys of 40 digits give 2,000 draws. If the digits are drawn evenly, the chance that a given
// one never turns up is (15/16)^2000, far below anything a test run could meet, so the last check
// does not fail by bad luck.
TEST(SyncthingCreds, ApiKeysAreFortyHexDigitsAndDiffer) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 50; ++i) {
    auto k = gen_api_key();
    ASSERT_TRUE(std::regex_match(k, std::regex("[0-9a-f]{40}"))) << k;
    digits.insert(k.begin(), k.end());
    seen.insert(k);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(digits.size(), 16u);  // every digit turns up in 2,000 draws
}

TEST(SyncthingCreds, FreePortIsBindable) {
  // The engine's GUI will listen on the port: it must be one that 127.0.0.1 can take right now.
  auto p = free_port();
  ASSERT_TRUE(p.ok()) << p.error();
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4(), ec);
  ASSERT_FALSE(ec) << ec.message();
  // Binding works only if free_port() has let go of the port it found; a socket still holding it
  // would make this fail with "address in use".
  a.bind({boost::asio::ip::make_address("127.0.0.1"), *p}, ec);
  EXPECT_FALSE(ec) << "port " << *p << ": " << ec.message();
}

// Letters, digits and "-._~" pass through; every other byte becomes a percent sign and two
// upper-case hex digits. Encoding goes byte by byte, so "ç", two bytes in UTF-8, becomes "%C3%A7".
// A slash is encoded too, which keeps an id within one path segment, and a space becomes "%20",
// not "+".
TEST(SyncthingRestText, EncKeepsOrdinaryIdsAndEncodesTheRest) {
  EXPECT_EQ(enc("abcd-1234"), "abcd-1234");
  EXPECT_EQ(enc("MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD"),
            "MFZWI3D-BONSGYC-YLTMRWG-C43ENR5-QXGZDMM-FZWI3DP-BONSGYY-LTMRWAD");
  EXPECT_EQ(enc("A.b_c~9"), "A.b_c~9");
  EXPECT_EQ(enc("my folder"), "my%20folder");
  EXPECT_EQ(enc("a&b=c"), "a%26b%3Dc");
  EXPECT_EQ(enc("x/y?z#+%"), "x%2Fy%3Fz%23%2B%25");
  EXPECT_EQ(enc("carpeta-ç"), "carpeta-%C3%A7");
  EXPECT_EQ(enc(""), "");
}

// A code without a known phrase gives the placeholder text, not an empty string, even when its
// class is known, as with 299.
TEST(SyncthingRestText, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(403), "Forbidden");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(301), "Moved Permanently");
  EXPECT_EQ(reason_phrase(418), "I'm a teapot");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}


