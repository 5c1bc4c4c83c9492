#include "util/process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/tempDir.hpp"
#include "util/startRecorder.hpp"

namespace lumo::util {
namespace {

namespace fs = std::filesystem;
using test::awaitFile;
using test::EnvGuard;
using test::expectedEnv;
using test::LeakyParent;
using test::noChildLeft;
using test::recorderOnPath;
using test::TempDir;
using test::writeRecorder;

TEST(StartDetached, TheProgramGetsItsArgumentsAndNothingOfOurs) {
  ASSERT_TRUE(noChildLeft());
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  EnvGuard path("PATH", recorderOnPath(tmp.path(), "recorder"));
  EnvGuard mark("LUMO_BROWSER_MARK", "inherited");

  std::error_code ec;
  {
    LeakyParent leaky;
    ec = startDetached({"recorder", "two words", ""});
  }
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(noChildLeft());
  EXPECT_EQ(awaitFile(tmp.path() / "args"), "two words\n\n");
  EXPECT_EQ(awaitFile(tmp.path() / "env"), expectedEnv("inherited"));
}

TEST(StartDetached, NothingToStart) {
  EXPECT_EQ(startDetached({}), std::errc::invalid_argument);
}

TEST(StartDetached, RelativePathEntriesAreNotSearched) {
  // A program in the working directory (the site's folder) must not be found
  // through an empty or "." entry of PATH. Checked in a child so the test's
  // own working directory stays as it is.
  TempDir tmp;
  ASSERT_FALSE(tmp.path().empty());
  writeRecorder(tmp.path() / "xdg-open", tmp.path());
  const std::string dir = tmp.path().string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0 || ::setenv("PATH", ".::bin", 1) != 0) ::_exit(3);
    const auto ec = startDetached({"xdg-open", "http://127.0.0.1:7010"});
    ::_exit(ec == std::errc::no_such_file_or_directory ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(tmp.path() / "args"));
}

}  // namespace
}  // namespace lumo::util
