#pragma once
// Root reads every file whatever its mode, so a test of what happens for want
// of permission runs again without root's privileges: this test binary, in a
// child, as the user nobody, filtered to that one test.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace lumo::test {

struct ChildRun {
  bool ok = false;  // it ran exactly that test, and it passed
  std::string output;
};

inline ChildRun rerunAsNobody(const std::string& test) {
  constexpr uid_t kNobody = 65534;
  ChildRun run;
  // Everything the child needs is made before the fork: a threaded parent's
  // child may only make async-signal-safe calls until it execs.
  const int exe = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  std::string filter = "--gtest_filter=" + test;
  std::string name = "unprivileged";
  char* argv[] = {name.data(), filter.data(), nullptr};
  int out[2];
  if (exe < 0 || ::pipe2(out, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(120);
    ::fexecve(exe, argv, environ);
    ::_exit(121);
  }
  ::close(out[1]);
  ::close(exe);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.output.append(buf, n);
  ::close(out[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return run;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           run.output.find("[  PASSED  ] 1 test.") != std::string::npos;
  return run;
}

}  // namespace lumo::test
