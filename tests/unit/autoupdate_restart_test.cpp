#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/app.hpp"
#include "autoupdate/package.hpp"
#include "autoupdate/restart.hpp"
#include "autoupdate_rig.hpp"
#include "connect/connect.hpp"
#include "window/window.hpp"

namespace cav::test::update {
namespace {

// Installs the fixture package and execs into the new `current` program for real, in a child
// process. The package's program is a small script that records its name and arguments.
TEST(AutoupdateRestart, ExecsTheNewCurrentProgramWithItsOptionsButNoLink) {
  TempDir tmp;
  auto root = tmp / "install";
  make_layout(root, "1.2.0");
  auto out = tmp / "stub-args.txt";
  const auto package = bytes_of(fixture("pkg-1.3.0.tar.gz"));
  const auto exe = autoupdate::current_executable(root);
  const auto args = autoupdate::restart_args(
      exe, {"/old/versions/1.2.0/cavendrel-sync", "--minimized", "cavendrel-sync://folder/abc", "--automation"});

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("CAV_STUB_OUT", out.c_str(), 1);
    if (!autoupdate::install_package(root, package, "1.3.0")) ::_exit(90);
    (void)autoupdate::exec_into(exe, args);
    ::_exit(91);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "90: install failed, 91: execv failed";
  EXPECT_EQ(read_file(out), exe.string() + "\n--minimized\n--automation\n");
  EXPECT_EQ(current_target_of(root), "versions/1.3.0");
}

// The process that starts after a silent update, as the first launch's arguments make it: a
// link handed to the first launch must not reach it, and the marker keeps it hidden.
TEST(AutoupdateRestart, TheNewProcessGetsNoLinkStaysHiddenAndEmitsNoConnectLink) {
  const std::vector<std::vector<std::string>> first_launches = {
      {"/opt/cavendrel/versions/1.2.0/cavendrel-sync", "cavendrel-sync://connect?code=ABCD-1234"},
      {"/opt/cavendrel/versions/1.2.0/cavendrel-sync", "--minimized", "cavendrel-sync://connect?code=ABCD-1234"},
      {"/opt/cavendrel/versions/1.2.0/cavendrel-sync", "cavendrel-sync://folder/abc"},
  };
  for (const auto& first : first_launches) {
    SCOPED_TRACE(first.back());
    TempDir data;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    write_file(data / "relaunch.json", fmt::format("{{\"visible\":false,\"at\":{}}}", now));
    FakeApp fa(data.path());
    fa.platform.argv = autoupdate::restart_args("/opt/cavendrel/current/cavendrel-sync", first);
    ASSERT_TRUE(app::setup(*fa.app).ok());
    auto ws = fa.app->get<window::WindowState>();
    ASSERT_TRUE(ws);
    EXPECT_EQ(ws->launch.kind, window::LaunchMode::Kind::AfterUpdate);
    window::ui_ready(*fa.app);
    EXPECT_EQ(fa.platform.window.shows, 0);
    EXPECT_TRUE(fa.platform.events_named("connect:link").empty());
    EXPECT_TRUE(fa.platform.events_named("open:folder").empty());
    EXPECT_FALSE(connect::take_connect_link(*fa.app->get<connect::PendingLink>()));
  }
}

TEST(AutoupdateRestart, AFailedExecReportsWhy) {
  TempDir tmp;
  auto r = autoupdate::exec_into(tmp / "missing", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "execv " + (tmp / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace cav::test::update
