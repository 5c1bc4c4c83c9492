// The log's state when the program starts; a process of its own, so that no
// other test has configured the log before.
#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "common/tempDir.hpp"
#include "log/logTestUtil.hpp"
#include "log/logTesting.hpp"

namespace lumo::log {
namespace {

using test::TempDir;
using testutil::fixedClock;
using testutil::readFile;

// Another translation unit's static initializer logs before main runs.
struct Early {
  // Has to stay ahead of console, whose initializer uses it: members are initialized in order of
  // declaration.
  TempDir dir;
  std::string console = dir / "early.txt";
  // -1 is not a level, so a value that was never filled in cannot pass for a start state.
  Level fileAtStart = -1, outAtStart = -1;
  // Runs during static initialization, so it only records what it sees; the first test compares
  // the results later.
  Early() {
    fileAtStart = fileLevel();
    outAtStart = consoleLevel();
    const int fd = ::open(console.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    setConsoleForTest(fd);
    setClockForTest(fixedClock);
    Warn("early %v", 1);
    Info("not shown");
    // Takes the descriptor away from the log before it is closed, so that no later line goes to a
    // closed or reused number.
    setConsoleForTest(-1);
    ::close(fd);
  }
};
Early early;

TEST(LogStart, StartStateAndEarlyLogging) {
  EXPECT_EQ(early.fileAtStart, kNone);
  EXPECT_EQ(early.outAtStart, kWarn);
  EXPECT_TRUE(std::regex_match(readFile(early.console),
                               std::regex(R"(09:05:07 logStart_test\.cpp:\d+: early 1\n)")))
      << readFile(early.console);
}

TEST(LogStart, WarnAndErrorReachTheConsoleOnlyAndNoFileIsMade) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const auto oldCwd = std::filesystem::current_path();
  // A log file made under a relative name would land in this empty directory and be noticed by the
  // last check.
  std::filesystem::current_path(dir.path());
  // The console file needs a directory of its own, or the check for an empty working directory
  // would fail.
  TempDir consoleDir;
  const std::string consolePath = consoleDir / "console.txt";
  const int fd = ::open(consolePath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  setConsoleForTest(fd);
  setClockForTest(fixedClock);

  EXPECT_EQ(fileLevel(), kNone);
  EXPECT_EQ(consoleLevel(), kWarn);
  Debug("debug");
  Info("info");
  // The console header shows the caller's line, so this must stay directly above the call it
  // describes.
  const auto warnLine = __LINE__ + 1;
  Warn("warn");
  const auto errorLine = __LINE__ + 1;
  Error("error %v", 4);

  setConsoleForTest(-1);
  setClockForTest(nullptr);
  ::close(fd);
  std::filesystem::current_path(oldCwd);
  EXPECT_EQ(readFile(consolePath),
            "09:05:07 logStart_test.cpp:" + std::to_string(warnLine) + ": warn\n" +
                "09:05:07 logStart_test.cpp:" + std::to_string(errorLine) + ": error 4\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace lumo::log
