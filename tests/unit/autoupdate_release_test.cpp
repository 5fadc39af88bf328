// What a build's own update settings allow: plain HTTP only to this machine, and no update task at
// all in a build made without the release key.
#include <gtest/gtest.h>

#include <thread>

#include "autoupdate/autoupdate.hpp"
#include "autoupdate/download.hpp"
#include "host/log.hpp"
#include "support/fake_host.hpp"

namespace cav {

TEST(AutoupdateRelease, LoopbackHttpTable) {
  struct Case {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:8080/latest.json", true},
      {"http://localhost/latest.json", true},
      {"http://localhost:1/pkg.tar.gz", true},
      {"http://[::1]:9/latest.json", true},
      {"http://localhost:80@elsewhere.example/pkg.tar.gz", false},  // the host is elsewhere.example
      {"http://user@localhost/latest.json", false},
      {"http://localhost.elsewhere.example/latest.json", false},
      {"http://127.0.0.2/latest.json", false},
      {"https://127.0.0.1/latest.json", false},
      {"ftp://localhost/latest.json", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(autoupdate::is_loopback_http(c.url), c.loopback) << c.url;
}

TEST(AutoupdateRelease, ABuildWithoutTheReleaseKeySaysOnceThatUpdatesAreOff) {
  test::FakeApp fa;
  ASSERT_TRUE(fa.app->context().updater.pubkey.empty());
  log::Capture cap;
  autoupdate::spawn(*fa.app, {.first_wait = std::chrono::milliseconds(0), .tick = std::chrono::milliseconds(5)});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(cap.matching("update: this build has no update key; updates are disabled").size(), 1u);
  // No task runs: nothing ever tries the feed.
  EXPECT_TRUE(cap.matching("update check failed").empty());
}

}  // namespace cav
