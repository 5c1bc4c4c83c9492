#include "util/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "util/fd.hpp"

namespace lumo::util {

namespace {

// A regular file with an execute bit, as exec.LookPath accepts it.
std::error_code checkExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {errno, std::generic_category()};
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

// Finds name on PATH, or takes it as a path when it holds a "/". Relative
// PATH entries (empty, ".") are skipped: they would run a program from the
// working directory, which is the site's folder.
std::error_code lookPath(const std::string& name, std::string& found) {
  if (name.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (name.find('/') != std::string::npos) {
    found = name;
    return checkExecutable(name);
  }
  const char* env = std::getenv("PATH");
  const std::string_view path = env ? env : "";
  std::error_code last = std::make_error_code(std::errc::no_such_file_or_directory);
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view dir = path.substr(i, j - i);
    i = j + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    const auto ec = checkExecutable(candidate);
    if (!ec) {
      found = std::move(candidate);
      return {};
    }
    if (ec != std::errc::no_such_file_or_directory) last = ec;
  }
  return last;
}

// Moves fd to a number above the standard streams, so the child's dup2 onto
// 0, 1 and 2 cannot overwrite it.
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void reportAndExit(int errFd, int err) {
  const ssize_t n = ::write(errFd, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

// In the grandchild; only async-signal-safe calls from here on.
[[noreturn]] void execDetached(const char* path, char* const* argv, int nullFd, int errFd,
                               int fdLimit) {
  ::setsid();  // its own session: the terminal's Ctrl+C is not meant for it
  for (int t = 0; t <= 2; ++t) {
    if (nullFd == t ? ::fcntl(t, F_SETFD, 0) < 0 : ::dup2(nullFd, t) < 0) {
      reportAndExit(errFd, errno);
    }
  }
  // Descriptors of ours (sockets, the log file) must not outlive us in the
  // browser; close them at exec, keeping errFd open until then.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < fdLimit; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  reportAndExit(errFd, errno);
  ::_exit(127);
}

// Blocks every signal in the calling thread for its lifetime, so no handler
// of ours runs in a forked child before it has reset them.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

std::error_code lastError() {
  return {errno, std::generic_category()};
}

}  // namespace

std::error_code startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::string path;
  if (auto ec = lookPath(argv[0], path)) return ec;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  Fd nullFd(aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (nullFd.get() < 0) return lastError();
  // The grandchild reports a failed exec through this pipe; a successful exec
  // closes it (CLOEXEC), so the parent reads end-of-file.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return lastError();
  Fd readEnd(aboveStdio(p[0]));
  Fd writeEnd(aboveStdio(p[1]));
  if (readEnd.get() < 0 || writeEnd.get() < 0) return lastError();
  rlimit lim{};
  const int fdLimit = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536
                          ? static_cast<int>(lim.rlim_cur)
                          : 65536;

  pid_t child;
  {
    AllSignalsBlocked blocked;
    child = ::fork();
    if (child == 0) {
      // The intermediate child: starts the program and ends at once, so the
      // program is adopted by init and never becomes our zombie.
      // Only async-signal-safe calls are allowed in the child of a threaded
      // process; _Fork is, fork (with its atfork handlers) is not.
      const pid_t grandchild = ::_Fork();
      if (grandchild < 0) reportAndExit(writeEnd.get(), errno);
      if (grandchild == 0) {
        execDetached(path.c_str(), args.data(), nullFd.get(), writeEnd.get(), fdLimit);
      }
      ::_exit(0);
    }
  }
  if (child < 0) return lastError();
  // Only the grandchild keeps these: its exec closes the pipe's last writer.
  writeEnd = Fd();
  nullFd = Fd();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(readEnd.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return {err, std::generic_category()};
  return {};
}

}  // namespace lumo::util
