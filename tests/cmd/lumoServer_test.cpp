// Runs the built program with command lines that end before the server
// starts, and checks its exact output, exit status and that no log file is
// made.
#include "cmd/lumoServer/flags.hpp"
#include "cmd/expectedTexts.hpp"
#include "common/tempDir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace lumo::cmd {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
};


// Starts LUMO_BINARY with argv (argv[0] as given) in dir, collects both
// outputs and waits for it; a run that outlives the deadline is killed.
RunResult runProgram(const std::vector<std::string>& argv, const fs::path& dir) {
  // Returned as it is when the set-up fails: status -1 matches no expected status, so the caller's
  // check fails.
  RunResult r;
  int outPipe[2], errPipe[2];
  // Close-on-exec drops the original pipe ends when the program starts; the dup2 copies on 1 and 2
  // do not carry the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return r;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Made before the fork, so that the child has only system calls left to do.
  const std::string dirText = dir.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    // Statuses 126 (set-up failed) and 127 (exec failed) lie outside the expected 0 and 2, so
    // neither passes for the program's own result.
    if (::chdir(dirText.c_str()) != 0 || devNull < 0 || ::dup2(devNull, 0) < 0 ||
        ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0) {
      ::_exit(126);
    }
    ::execv(LUMO_BINARY, args.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent had to close its write ends first: a pipe reports its end only once no write end is
  // open.
  if (pid < 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return r;
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::array<pollfd, 2> fds{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&r.out, &r.err};
  int open = 2;
  bool killed = false;
  // Both pipes are watched at once. Reading one to its end first could hang: the program would
  // block on the other once that was full.
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // An interrupted poll goes round again with the time left worked out anew; a timeout leaves
    // both revents at 0, and the next round kills the program.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll() skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A run past the deadline keeps -1 even if it managed to exit by itself just before the kill; so
  // does one ended by a signal.
  if (!killed && WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

using expected::kHelp;
using expected::kList;
using expected::kVersion;

TEST(Program, EndsEarlyWithExactTextsAndNoLogFile) {
  // argv[0] is free text, since execv is given LUMO_BINARY itself: "./lumoServer" need not exist
  // in the directory, and the usage line must repeat whichever name was passed.
  const std::string bin = LUMO_BINARY;
  const struct {
    const char* what;
    std::vector<std::string> argv;
    std::string out, err;
    int status;
  } cases[] = {
      {"-h", {"lumoServer", "-h"}, kHelp, kList, 0},
      {"-v", {"lumoServer", "-v"}, kVersion, "", 0},
      {"-h before -v", {"lumoServer", "-v", "-h"}, kHelp, kList, 0},
      {"--h=true with a root", {"lumoServer", "--h=true", "site"}, kHelp, kList, 0},
      {"undefined option",
       {bin, "-x"},
       "",
       "flag provided but not defined: -x\nUsage of " + bin + ":\n" + kList,
       2},
      {"-help", {"./lumoServer", "-help"}, "", "Usage of ./lumoServer:\n" + kList, 2},
      {"-d=maybe",
       {"lumoServer", "-d=maybe"},
       "",
       "invalid boolean value \"maybe\" for -d: parse error\nUsage of lumoServer:\n" + kList,
       2},
      {"bad syntax",
       {"lumoServer", "---x"},
       "",
       "bad flag syntax: ---x\nUsage of lumoServer:\n" + kList,
       2},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so a file left by one cannot fail the next.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const RunResult r = runProgram(c.argv, dir.path());
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.what << ": the working directory was written to";
  }
}

}  // namespace
}  // namespace lumo::cmd
