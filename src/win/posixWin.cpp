/*
 * Reads from a descriptor at a given offset through its Windows handle, reporting failures as -1
 * with errno set.
 */
#include "posixWin.hpp"

#include <windows.h>

#include <cerrno>

long long pread(int fd, void* buf, std::size_t len, off_t off) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<unsigned long long>(off) & 0xffffffffu);
  at.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(off) >> 32);
  // One call asks for at most 1 GiB; callers must accept a short count.
  const DWORD want = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
  DWORD got = 0;
  if (!ReadFile(h, buf, want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return got;
}
