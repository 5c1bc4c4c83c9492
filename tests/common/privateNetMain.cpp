// The entry of every test that starts the program, which always listens on
// 127.0.0.1:7010: the tests run in a private network namespace of their own
// (an unprivileged user namespace holds it, as `unshare -rn` makes them), with
// only loopback up. A server left running on the machine, another test run,
// or any program on that port then neither disturbs them nor gets talked to.
// Where namespaces are not available the tests run in the shared namespace,
// and say so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool writeProc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Brings the namespace's loopback interface up (`ip link set lo up`).
bool loopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

// Moves this process (still single-threaded) into a new user and network
// namespace; the user keeps its own ids inside. Empty on success, else why not.
std::string privateNetwork() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return std::string("unshare: ") + std::strerror(errno);
  }
  // setgroups must be denied before an unprivileged gid_map is written.
  writeProc("/proc/self/setgroups", "deny");
  if (!writeProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
      !writeProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n")) {
    return std::string("id maps: ") + std::strerror(errno);
  }
  if (!loopbackUp()) return std::string("loopback: ") + std::strerror(errno);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string why = privateNetwork(); !why.empty()) {
    std::fprintf(stderr,
                 "NOTE: no private network namespace (%s); these tests run in the shared one, "
                 "where 127.0.0.1:7010 must be free.\n",
                 why.c_str());
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
