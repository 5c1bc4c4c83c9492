#pragma once
// Windows has no sendfile(2); callers fall back to read-and-write copying when
// it fails with ENOSYS on its first call.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

template <class Socket>
inline long long sendfile(Socket, int, off_t*, std::size_t) {
  errno = ENOSYS;
  return -1;
}
