// Addresses from outside read once, the way the transfer reads them, and refused where two URL
// parsers could read different hosts in one text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "config/capabilities.hpp"
#include "helpers/url.hpp"
#include "host/json.hpp"

using namespace cav;
namespace url = cav::helpers::url;

TEST(HelpersUrl, PartsOfAcceptedAddresses) {
  struct Case {
    const char* text;
    const char* origin;
    const char* path;
    const char* query;
  } cases[] = {
      {"https://firm.example", "https://firm.example:", "/", ""},
      {"HTTPS://Firm.Example:443/API/v2?x=1#f", "https://firm.example:", "/API/v2", "x=1"},
      {"http://localhost:4000/sync/hello", "http://localhost:4000", "/sync/hello", ""},
      {"http://127.0.0.1:8384/rest/db/need?folder=a-b&page=1", "http://127.0.0.1:8384", "/rest/db/need",
       "folder=a-b&page=1"},
      {"https://[::1]:8443/x", "https://[::1]:8443", "/x", ""},
      {"https://firm.example/a%20b/@c", "https://firm.example:", "/a%20b/@c", ""},
      {"https://xn--gestora-dza.cat/", "https://xn--gestora-dza.cat:", "/", ""},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.text);
    ASSERT_TRUE(u.ok()) << c.text << ": " << u.error();
    EXPECT_EQ(u->origin(), c.origin) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->query, c.query) << c.text;
  }
}

TEST(HelpersUrl, TextsTwoParsersCouldReadApartAreRefused) {
  for (const char* text :
       {"", "not a url", "/relative", "firm.example", "https://", "https:///path", "https://firm.example:/",
        "https://a\\@b.example/", "https://firm.example/a\\b", "https://a%5C@b.example", "https://a%2eb.example",
        "https://user@firm.example", "https://u:p@firm.example", "http://localhost:80@127.0.0.1/",
        "https://firm.example./", "https://firm .example", "https://firm.example/\t", "https://fi\nrm.example",
        "https://gestor\xC3\xAD" "a.cat/", "https://0x7f.1/", "https://127.1/", "https://2130706433/",
        "https://[0:0::1]/", "https://[::ffff:127.0.0.1]/", "https://[fe80::1%25eth0]/", "https://[::1]x/",
        "https://firm.example:99999/", "https://firm.example:8a/", "https://firm.example:+1/"}) {
    auto u = url::parse(text);
    EXPECT_FALSE(u.ok()) << text << " read as " << (u ? u->origin() : "");
    if (!u.ok()) {
      EXPECT_EQ(u.error(), std::string("invalid url: ") + text);
    }
  }
}

TEST(HelpersUrl, LocalHosts) {
  for (const char* host : {"localhost", "LOCALHOST", "a.localhost", "127.0.0.1", "127.255.0.9", "0.0.0.0", "[::1]",
                           "[::]", "[::ffff:7f00:1]", "[::ffff:0:1]"})
    EXPECT_TRUE(url::is_local_host(host)) << host;
  for (const char* host : {"firm.example", "localhost.firm.example", "128.0.0.1", "10.0.0.1", "[::2]",
                           "[::ffff:a00:1]", "[2001:db8::1]", "localhostx"})
    EXPECT_FALSE(url::is_local_host(host)) << host;
}

// The shared table of tricky firm addresses: the interface's test reads the same file with the
// page's URL parser. Whatever the page keeps reaches exactly the host it shows, and a text the page
// would hand over unchanged is either refused here or read as that same host.
TEST(HelpersUrl, SharedAddressTable) {
  std::ifstream in(std::string(CAV_SOURCE_DIR) + "/tests/fixtures/server-addresses.json");
  ASSERT_TRUE(in) << "the address table is missing";
  std::stringstream ss;
  ss << in.rdbuf();
  auto table = cav::Json::parse(ss.str());
  ASSERT_FALSE(table["cases"].empty());
  auto http_grant = *config::check_access(*config::resolve_acl(), "plugin:http|fetch", {});
  auto reached = [](const url::Url& u) { return u.host + (u.port.empty() ? "" : ":" + u.port); };
  for (const auto& c : table["cases"]) {
    const std::string typed = c["typed"], page = c["page"], backend = c["backend"];
    SCOPED_TRACE(typed);
    if (!page.empty()) {
      auto kept = url::parse(page);
      ASSERT_TRUE(kept.ok()) << kept.error();
      EXPECT_EQ(reached(*kept), c["host"].get<std::string>());
    }
    const std::string raw = typed.find("://") == std::string::npos ? "https://" + typed : typed;
    auto direct = url::parse(raw);
    EXPECT_EQ(direct.ok(), backend == "accepted");
    if (direct.ok()) {
      ASSERT_TRUE(c["host"].is_string());
      EXPECT_EQ(reached(*direct), c["host"].get<std::string>());
    } else {
      // The page's fetch of a refused text never leaves the scope check.
      auto s = config::check_url_scope(http_grant, raw);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), "url not allowed on the configured scope: " + raw);
    }
  }
}
