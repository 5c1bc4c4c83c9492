/*
 * Tests the log as its callers use it: Debug, Info, Warn and Error filter a message by two
 * thresholds and send it to an optional file and to the console. File opens, switches or closes
 * the log file, and Levels sets the thresholds. All of this is process-wide state, so the fixture
 * resets it around each test, points the console at a temporary file and fixes the clock. The
 * tests then compare the bytes in both files, the thresholds and the open descriptors, also after
 * failed opens and while several threads log.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tempDir.hpp"
#include "log/logTestUtil.hpp"
#include "log/logTesting.hpp"

namespace lumo::log {
namespace {

using test::TempDir;
using testutil::fixedClock;
using testutil::readFile;

// Blank lines inside the text are kept, but a final line feed adds no empty entry, so the size is
// the number of lines written.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// True when /proc/self/fd holds a descriptor open on path.
bool isOpen(const std::string& path) {
  // Each entry is a symbolic link to the open file. Linux adds " (deleted)" to the target once the
  // file is unlinked, so both forms count. The error code keeps an unreadable link from throwing.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && (target == path || target == path + " (deleted)")) return true;
  }
  return false;
}

// Every test starts from the module's start state, with console lines going
// to a temp file, a fixed clock and a temp working directory.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    consolePath_ = dir_ / "console.txt";
    consoleFd_ = ::open(consolePath_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(consoleFd_, 0);
    setConsoleForTest(consoleFd_);
    setClockForTest(fixedClock);
    resetLog();
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // Read back after the change of directory, because getcwd resolves symbolic links and the temp
    // path may contain some. The absolute names the log builds must compare equal to this one.
    cwd_ = std::filesystem::current_path().string();
  }
  void TearDown() override {
    resetLog();
    setConsoleForTest(-1);
    setClockForTest(nullptr);
    // Leaves the temp directory before the fixture's dir_ is destroyed.
    std::filesystem::current_path(oldCwd_);
    ::close(consoleFd_);
  }
  // Both calls are needed: File("") closes the file and sets its threshold to none but leaves the
  // console threshold alone, while Levels closes nothing.
  static void resetLog() {
    (void)File("");
    Levels(kNone, kWarn);
  }
  std::string console() const { return readFile(consolePath_); }
  // Since the descriptor is in append mode, the next write after the cut starts at offset 0 and
  // leaves no gap.
  void clearConsole() const { ASSERT_EQ(::ftruncate(consoleFd_, 0), 0); }

  TempDir dir_;
  std::string consolePath_;
  int consoleFd_ = -1;
  std::filesystem::path oldCwd_;
  std::string cwd_;  // the temp working directory, as getcwd reports it
};

TEST_F(LogTest, FileAndConsoleLineLayouts) {
  ASSERT_FALSE(File("lumoServer.log"));
  Levels(kDebug, kDebug);
  const auto l1 = __LINE__ + 1;
  // The front end adds a line feed of its own even if the message ends in one, so this line is
  // followed by an empty one in both outputs.
  Info("Done.\n");
  const auto l2 = __LINE__ + 1;
  Debug("Stopping site server");
  const auto l3 = __LINE__ + 1;
  Warn(std::string("Refresh on mod to %v (%v)."), std::string("a/b.html"), 7);
  const auto l4 = __LINE__ + 1;
  Error("Log file open failed for %v (%v).\n", "x", std::make_error_code(std::errc::io_error));

  EXPECT_EQ(readFile(cwd_ + "/lumoServer.log"),
            "2016/03/09 09:05:07 Done.\n\n"
            "2016/03/09 09:05:07 Stopping site server\n"
            "2016/03/09 09:05:07 Refresh on mod to a/b.html (7).\n"
            "2016/03/09 09:05:07 Log file open failed for x (Input/output error).\n\n");
  const auto pos = [](int line) { return "09:05:07 log_test.cpp:" + std::to_string(line) + ": "; };
  EXPECT_EQ(console(), pos(l1) + "Done.\n\n" + pos(l2) + "Stopping site server\n" + pos(l3) +
                           "Refresh on mod to a/b.html (7).\n" + pos(l4) +
                           "Log file open failed for x (Input/output error).\n\n");
}

TEST_F(LogTest, MultiLineMessageGetsOneHeader) {
  ASSERT_FALSE(File("m.log"));
  Warn("first\nsecond\n\nfourth");
  EXPECT_EQ(readFile(cwd_ + "/m.log"), "2016/03/09 09:05:07 first\nsecond\n\nfourth\n");
}

// Logs one line per front-end level, each naming its own source line, and
// gives back which levels reached the file and the console ("d", "i", ...).
struct Reached {
  std::string file;
  std::string console;
};
// Each message carries its own source line as its argument. In the console file that number can be
// compared with the position in the header, which shows that the header names the caller and not a
// place inside the log.
Reached logAllLevels(const std::string& filePath, const std::string& consolePath) {
  Debug("d %v", __LINE__);
  Info("i %v", __LINE__);
  Warn("w %v", __LINE__);
  Error("e %v", __LINE__);
  Reached r;
  static const std::regex fileLine(R"(2016/03/09 09:05:07 ([diwe]) \d+)");
  static const std::regex consoleLine(R"(09:05:07 log_test\.cpp:(\d+): ([diwe]) (\d+))");
  for (const auto& l : splitLines(readFile(filePath))) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, fileLine)) << l;
    // A failed match leaves m empty, so a malformed line is reported above and then skipped.
    if (!m.empty()) r.file += m[1].str();
  }
  for (const auto& l : splitLines(readFile(consolePath))) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(l, m, consoleLine)) << l;
    if (m.empty()) continue;
    EXPECT_EQ(m[1].str(), m[3].str()) << "source position of the caller: " << l;
    r.console += m[2].str();
  }
  return r;
}

TEST_F(LogTest, Thresholds) {
  // Each row opens a file, makes the listed Levels calls in order and gives the thresholds and
  // letters expected. The two arguments are judged separately: after {2, 4}, the call {9, 2}
  // leaves the file at 2 because 9 is out of range, yet moves the console to 2. With {5, 7}
  // nothing arrives, as the four front-end levels are 1 to 4.
  const struct {
    std::vector<std::pair<Level, Level>> calls;
    Level file, out;
    std::string toFile, toConsole;
  } cases[] = {
      {{}, kWarn, kWarn, "we", "we"},  // File opened at file threshold 8 gives 3
      {{{8, 8}}, kNone, kNone, "", ""},
      {{{0, 0}}, kTrace, kTrace, "diwe", "diwe"},
      {{{1, 4}}, kDebug, kError, "diwe", "e"},
      {{{4, 2}}, kError, kInfo, "e", "iwe"},
      {{{5, 7}}, kFatal, kPrint, "", ""},
      {{{2, 4}, {9, 2}}, kInfo, kInfo, "iwe", "iwe"},
      {{{2, 4}, {-1, 2}}, kInfo, kInfo, "iwe", "iwe"},
      {{{1, 1}, {100, -5}}, kDebug, kDebug, "diwe", "diwe"},
      {{{1, 1}, {INT64_MIN, INT64_MAX}}, kDebug, kDebug, "diwe", "diwe"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    resetLog();
    clearConsole();
    const std::string name = cwd_ + "/t" + std::to_string(n++) + ".log";
    // Opened before the Levels calls, since opening raises a file threshold of none to warn; the
    // {8, 8} row can switch the file off only afterwards.
    ASSERT_FALSE(File(name));
    for (const auto& [log, out] : c.calls) Levels(log, out);
    EXPECT_EQ(fileLevel(), c.file);
    EXPECT_EQ(consoleLevel(), c.out);
    const auto r = logAllLevels(name, consolePath_);
    EXPECT_EQ(r.file, c.toFile);
    EXPECT_EQ(r.console, c.toConsole);
  }
}

TEST_F(LogTest, OutputReachesOnlyLevelsWithARecord) {
  ASSERT_FALSE(File("o.log"));
  Levels(kTrace, kNone);
  // An array cannot be empty, so it holds one unused Arg and the span over it has length 0.
  const Arg none[] = {Arg("")};
  const std::span<const Arg> noArgs(none, 0);
  output(kFatal, Format("fatal"), noArgs);
  output(kPrint, Format("print"), noArgs);
  // The file threshold is at its lowest here, so these three are dropped for having no record of
  // their own, not for being below the threshold.
  output(kNone, Format("none"), noArgs);
  output(kUnknown, Format("unknown"), noArgs);
  output(-1, Format("negative"), noArgs);
  EXPECT_EQ(readFile(cwd_ + "/o.log"), "2016/03/09 09:05:07 fatal\n2016/03/09 09:05:07 print\n");
}

TEST_F(LogTest, FileInMissingDirectory) {
  // The position is in log.cpp because File reports the failure itself. The message ends in a line
  // feed and the log adds another, hence two.
  const std::regex failLine(
      R"(09:05:07 log\.cpp:[1-9]\d*: Log file open failed for (\S+) \((.*)\)\.\n\n)");
  for (const Level out : {kTrace, kError, kFatal}) {
    SCOPED_TRACE(out);
    resetLog();
    clearConsole();
    ASSERT_FALSE(File("prev.log"));
    Levels(kDebug, out);
    // Backslashes count as separators and the path is cleaned as text:
    // missing/sub/../lumoServer.log becomes missing/lumoServer.log under the working directory,
    // although neither directory exists.
    const auto err = File("missing\\sub/../lumoServer.log");
    const std::string abs = cwd_ + "/missing/lumoServer.log";
    EXPECT_EQ(err, std::errc::no_such_file_or_directory);
    EXPECT_EQ(err.message(), "open " + abs + ": No such file or directory");
    // A failed open does not fall back to the previous file: that one is closed and the file
    // threshold goes to none, while the console threshold stays.
    EXPECT_EQ(fileLevel(), kNone);
    EXPECT_EQ(consoleLevel(), out);
    const std::string text = console();
    if (out <= kError) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(text, m, failLine)) << text;
      EXPECT_EQ(m[1].str(), abs);
      EXPECT_EQ(m[2].str(), err.message());
    } else {
      EXPECT_EQ(text, "");
    }
    // The failure line never reaches the file that was open before.
    EXPECT_EQ(readFile(cwd_ + "/prev.log"), "");
    EXPECT_FALSE(isOpen(cwd_ + "/prev.log"));
    // Opening a log file does not create its parent directories.
    EXPECT_FALSE(std::filesystem::exists(cwd_ + "/missing"));
  }
}

TEST_F(LogTest, FileWhenWorkingDirectoryIsGone) {
  ASSERT_FALSE(File("prev.log"));
  Levels(kDebug, kError);
  const std::string gone = cwd_ + "/gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  std::filesystem::current_path(gone);
  // With its working directory removed the process can get no current path, so a relative name
  // cannot be made absolute. An absolute name would not take this route.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);

  EXPECT_EQ(File("x.log"), errInValidPathname());
  EXPECT_EQ(fileLevel(), kNone);
  const std::regex failLine(
      R"(09:05:07 log\.cpp:[1-9]\d*: Could not make 'x\.log' an absolute pathname \(No such file or directory\)\.\n\n)");
  EXPECT_TRUE(std::regex_match(console(), failLine)) << console();
  EXPECT_EQ(readFile(cwd_ + "/prev.log"), "");
  EXPECT_FALSE(isOpen(cwd_ + "/prev.log"));
}

TEST_F(LogTest, SameFileAgainChangesNothing) {
  ASSERT_FALSE(File("lumoServer.log"));
  const std::string abs = cwd_ + "/lumoServer.log";
  ASSERT_TRUE(std::filesystem::exists(abs));
  Levels(kDebug, kError);
  // Once unlinked, a re-open would create the file anew.
  ASSERT_EQ(::unlink(abs.c_str()), 0);
  // All four spellings clean to the same absolute path, so File must see that this file is already
  // open and leave descriptor and thresholds as they are.
  for (const std::string& same : {abs, std::string("./lumoServer.log"),
                                  cwd_ + "//x/../lumoServer.log", std::string("lumoServer.log")}) {
    EXPECT_FALSE(File(same)) << same;
    EXPECT_FALSE(std::filesystem::exists(abs)) << same;
    EXPECT_TRUE(isOpen(abs)) << same;
    EXPECT_EQ(fileLevel(), kDebug);
    EXPECT_EQ(consoleLevel(), kError);
  }
  EXPECT_EQ(console(), "");
}

TEST_F(LogTest, FilePathnameNamesTheOpenFileOnly) {
  EXPECT_EQ(filePathname(), "");
  ASSERT_FALSE(File("./sub/../p.log"));
  EXPECT_EQ(filePathname(), cwd_ + "/p.log");
  // A failed open clears the name as well, so the earlier p.log is not reported as open any
  // longer.
  EXPECT_TRUE(File("missing/q.log"));
  EXPECT_EQ(filePathname(), "");
  ASSERT_FALSE(File("p.log"));
  EXPECT_EQ(File(""), errInValidPathname());
  EXPECT_EQ(filePathname(), "");
}

TEST_F(LogTest, EmptyPathnameClosesTheFileSilently) {
  ASSERT_FALSE(File("e.log"));
  Levels(kTrace, kTrace);
  Info("before");
  const auto err = File("");
  EXPECT_EQ(err, errInValidPathname());
  EXPECT_EQ(err.message(), "Invalid pathname");
  EXPECT_EQ(fileLevel(), kNone);
  EXPECT_EQ(consoleLevel(), kTrace);
  EXPECT_FALSE(isOpen(cwd_ + "/e.log"));
  // The console is still at trace here, so a message from File("") itself would show up as a
  // second line.
  const auto consoleAfterClose = console();
  EXPECT_EQ(splitLines(consoleAfterClose).size(), 1u) << "File(\"\") logs nothing";
  Info("after");
  EXPECT_EQ(readFile(cwd_ + "/e.log"), "2016/03/09 09:05:07 before\n");
  // Without a file, File("") again is the same answer.
  EXPECT_EQ(File(""), errInValidPathname());
}

TEST_F(LogTest, OpeningSetsFileThresholdOnlyFromNone) {
  const struct {
    Level before;
    Level after;
  } cases[] = {{kNone, kWarn}, {kDebug, kDebug}, {kTrace, kTrace}, {kError, kError}};
  for (const auto& c : cases) {
    resetLog();
    // The threshold can be set without an open file and is kept until one is opened; only none is
    // then replaced, by warn.
    Levels(c.before, kWarn);
    EXPECT_EQ(fileLevel(), c.before);
    // Lines meant for the file go nowhere while none is open.
    Error("nowhere");
    clearConsole();
    ASSERT_FALSE(File("level" + std::to_string(c.before) + ".log"));
    EXPECT_EQ(fileLevel(), c.after) << c.before;
    EXPECT_EQ(consoleLevel(), kWarn);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cwd_), {}), 5)
      << "console.txt and the four log files, nothing else";
}

TEST_F(LogTest, ReopeningAppends) {
  const std::string a = cwd_ + "/a.log", b = cwd_ + "/b.log";
  { std::ofstream(a) << "old content\n"; }
  ASSERT_FALSE(File(a));
  Warn("one");
  // Switching to the second file and back shows that a.log is neither truncated nor overwritten,
  // and that each line goes to the file open at that moment.
  ASSERT_FALSE(File("b.log"));
  Warn("two");
  ASSERT_FALSE(File("a.log"));
  Warn("three");
  EXPECT_EQ(readFile(a), "old content\n2016/03/09 09:05:07 one\n2016/03/09 09:05:07 three\n");
  EXPECT_EQ(readFile(b), "2016/03/09 09:05:07 two\n");
}

TEST_F(LogTest, NewFileModeIs0666LessUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    // The umask belongs to the whole process, so it is put back before the assertion below, which
    // may leave the test early. The mode applies only when a file is created, so each mask gets a
    // new name. Mask 022 gives 0666 & ~022 = 0644.
    const mode_t old = ::umask(mask);
    const std::string name = "mode" + std::to_string(mask) + ".log";
    const auto err = File(name);
    ::umask(old);
    ASSERT_FALSE(err);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask) << mask;
  }
}

TEST_F(LogTest, OpenFailureOnADirectory) {
  ASSERT_EQ(::mkdir("adir", 0700), 0);
  Levels(kNone, kError);
  const auto err = File("adir");
  // A directory cannot be opened for writing, so the failure comes from the open call itself and
  // not from the path handling.
  EXPECT_EQ(err, std::errc::is_a_directory);
  EXPECT_EQ(err.message(), "open " + cwd_ + "/adir: Is a directory");
  EXPECT_EQ(fileLevel(), kNone);
}

// Threads log while another reconfigures: every line must arrive whole, in
// files that were open at the time, and the run must be clean under TSan.
TEST_F(LogTest, ReconfigureWhileLogging) {
  const std::string a = cwd_ + "/a.log", b = cwd_ + "/b.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. The counter is captured by reference and
    // outlives the threads, which are joined before the test ends.
    loggers.emplace_back([t, &running] {
      for (int i = 0; i < kLines; ++i) {
        switch (i % 4) {
          case 0:
            Debug("t%v i%v", t, i);
            break;
          case 1:
            Info("t%v i%v", t, i);
            break;
          case 2:
            Warn("t%v i%v", t, i);
            break;
          default:
            Error("t%v i%v", t, i);
        }
      }
      running.fetch_sub(1);
    });
  }
  int rounds = 0;
  // Goes on while any logger is still running, and for at least 10 rounds in case they finish
  // early.
  while (running.load() > 0 || rounds < 10) {
    EXPECT_FALSE(File(rounds % 2 == 0 ? a : b));
    // The file threshold cycles through 0 to 2 and the console threshold through 0 to 4, so the
    // set of accepted levels keeps changing under the loggers.
    Levels(rounds % 3, rounds % 5);
    (void)fileLevel();
    // Every seventh round also closes the file, so for a moment lines meant for it are dropped.
    if (rounds % 7 == 0) {
      EXPECT_EQ(File(""), errInValidPathname());
    }
    ++rounds;
  }
  // The files are read only after the join, when no thread can still be writing.
  for (auto& th : loggers) th.join();

  const std::regex fileLine(R"(2016/03/09 09:05:07 t\d i\d+)");
  const std::regex consoleLine(R"(09:05:07 log_test\.cpp:\d+: t\d i\d+)");
  std::size_t total = 0;
  for (const auto& path : {a, b}) {
    for (const auto& l : splitLines(readFile(path))) {
      // Matching the whole line reveals torn or mixed writes. How many of the 4 * 400 messages
      // arrive in each output depends on timing, so the final check asks only for more than none.
      EXPECT_TRUE(std::regex_match(l, fileLine)) << l;
      ++total;
    }
  }
  for (const auto& l : splitLines(console())) {
    EXPECT_TRUE(std::regex_match(l, consoleLine)) << l;
    ++total;
  }
  EXPECT_GT(total, 0u);
}

}  // namespace
}  // namespace lumo::log
