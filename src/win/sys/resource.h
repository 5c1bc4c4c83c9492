#pragma once
// Windows has no per-process descriptor limit to raise: getrlimit fails and
// callers keep what they have.
#include <cerrno>

#define RLIMIT_NOFILE 7

using rlim_t = unsigned long long;
struct rlimit {
  rlim_t rlim_cur;
  rlim_t rlim_max;
};

inline int getrlimit(int, rlimit*) {
  errno = ENOSYS;
  return -1;
}
inline int setrlimit(int, const rlimit*) {
  errno = ENOSYS;
  return -1;
}
