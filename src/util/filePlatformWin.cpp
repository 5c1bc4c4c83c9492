#include "util/file.hpp"

#include <windows.h>

#include <algorithm>
#include <cerrno>

namespace lumo::util {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;  // FILETIME counts 100 ns
constexpr std::int64_t kTicksFrom1601To1970 = 116'444'736'000'000'000;

// The errno value callers already test for (ENOENT, EACCES), as the C
// library's own calls on the same files report it.
std::error_code lastError() {
  int e = EIO;
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      e = ENOENT;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      e = EACCES;
      break;
    case ERROR_INVALID_HANDLE:
      e = EBADF;
      break;
    default:
      break;
  }
  return {e, std::generic_category()};
}

FileIdentity identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  const FILETIME& t = info.ftLastWriteTime;
  const std::uint64_t since1601 =
      static_cast<std::uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
  const std::int64_t ticks = static_cast<std::int64_t>(since1601) - kTicksFrom1601To1970;
  // Rounded down, so a time before 1970 still has 0 <= nanoseconds < 1 s.
  std::int64_t sec = ticks / kTicksPerSecond;
  std::int64_t rest = ticks % kTicksPerSecond;
  if (rest < 0) {
    --sec;
    rest += kTicksPerSecond;
  }
  return {info.dwVolumeSerialNumber,
          static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow, sec,
          rest * 100};
}

std::error_code handleIdentity(HANDLE h, FileIdentity& out) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return lastError();
  out = identityOf(info);
  return {};
}

// A handle opened here, closed on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

std::int64_t mtimeNsec(const struct stat&) {
  return 0;
}

std::int64_t ctimeNsec(const struct stat&) {
  return 0;
}

std::error_code fileIdentity(const OpenedFile& file, FileIdentity& out) {
  return fileIdentity(file.fd.get(), out);
}

std::error_code fileIdentity(int fd, FileIdentity& out) {
  // Checked here: the C library's invalid-parameter handler may end the
  // program on a negative descriptor.
  if (fd < 0) return {EBADF, std::generic_category()};
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return {EBADF, std::generic_category()};
  return handleIdentity(h, out);
}

std::error_code pathIdentity(const std::string& pathname, FileIdentity& out) {
  // Attributes only, shared with every writer and deleter: the file is not
  // read and nobody is kept from it. Backup semantics let a directory open.
  // The narrow name is taken as the C library's open and stat take it.
  const Handle h(CreateFileA(pathname.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return lastError();
  return handleIdentity(h.get(), out);
}

bool isPathSeparator(char c) {
  return c == '/' || c == '\\';
}

std::string toSlash(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

}  // namespace lumo::util
