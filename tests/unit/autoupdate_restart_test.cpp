#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "autoupdate/package.hpp"
#include "autoupdate/restart.hpp"
#include "autoupdate_rig.hpp"

namespace cav::test::update {
namespace {

// Installs the fixture package and execs into the new `current` program for real, in a child
// process. The package's program is a small script that records its name and arguments.
TEST(AutoupdateRestart, ExecsTheNewCurrentProgramWithTheOriginalArguments) {
  TempDir tmp;
  auto root = tmp / "install";
  make_layout(root, "1.2.0");
  auto out = tmp / "stub-args.txt";
  const auto package = bytes_of(fixture("pkg-1.3.0.tar.gz"));
  const auto exe = autoupdate::current_executable(root);
  const auto args = autoupdate::restart_args(
      exe, {"/old/versions/1.2.0/cavendrel-sync", "--minimized", "cavendrel-sync://folder/abc"});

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
  EXPECT_EQ(read_file(out), exe.string() + "\n--minimized\ncavendrel-sync://folder/abc\n");
  EXPECT_EQ(current_target_of(root), "versions/1.3.0");
}

TEST(AutoupdateRestart, AFailedExecReportsWhy) {
  TempDir tmp;
  auto r = autoupdate::exec_into(tmp / "missing", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "execv " + (tmp / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace cav::test::update
