/*
 * Takes file identities and nanosecond times from the POSIX stat fields, with "/" as the sole
 * separator. The identity functions differ in where the status comes from and share identityOf, so
 * an unchanged file compares equal by descriptor or by path.
 */
#include "util/file.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace lumo::util {

namespace {

FileIdentity identityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_mtim.tv_sec),
          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

}  // namespace

std::int64_t mtimeNsec(const struct stat& st) {
  return st.st_mtim.tv_nsec;
}

std::int64_t ctimeNsec(const struct stat& st) {
  return st.st_ctim.tv_nsec;
}

std::error_code fileIdentity(const OpenedFile& file, FileIdentity& out) {
  // This check keeps a zeroed st from passing as a real identity.
  if (file.fd.get() < 0) return {EBADF, std::system_category()};  // st was never taken
  out = identityOf(file.st);
  return {};
}

std::error_code fileIdentity(int fd, FileIdentity& out) {
  struct stat st {};
  // On failure out keeps its previous value.
  if (::fstat(fd, &st) != 0) return {errno, std::system_category()};
  out = identityOf(st);
  return {};
}

std::error_code pathIdentity(const std::string& pathname, FileIdentity& out) {
  struct stat st {};
  if (::stat(pathname.c_str(), &st) != 0) return {errno, std::system_category()};
  out = identityOf(st);
  return {};
}

bool isPathSeparator(char c) {
  return c == '/';
}

std::string toSlash(std::string p) {
  return p;
}

}  // namespace lumo::util
