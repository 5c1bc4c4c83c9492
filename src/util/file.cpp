#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace lumo::util {

namespace {

// Drops the last element of out (a cleaned path being built), but not the
// part up to `floor`: the root "/" or the ".." elements that cannot go.
void dropLast(std::string& out, std::size_t floor) {
  std::size_t w = out.size();
  while (w > floor && out[w - 1] != '/') --w;
  if (w > floor) --w;  // the "/" before the dropped element
  out.resize(w);
}

}  // namespace

bool isClean(std::string_view p) {
  if (p == "/") return true;
  if (p.empty() || p.back() == '/') return false;
  std::size_t i = p.front() == '/' ? 1 : 0;
  while (i <= p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view e = p.substr(i, end - i);
    if (e.empty() || e == "." || e == "..") return false;
    i = end + 1;
  }
  return true;
}

// The rules of Go's path.Clean, in one pass over p.
std::string cleanSlash(std::string_view p) {
  if (isClean(p)) return std::string(p);  // most paths: one copy
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::string out;
  out.reserve(p.size());
  std::size_t floor = 0;  // out[0, floor) is never removed by ".."
  if (rooted) {
    out.push_back('/');
    floor = 1;
  }
  std::size_t r = 0;
  const std::size_t n = p.size();
  while (r < n) {
    const auto elemEnd = [&](std::size_t i) { return i == n || p[i] == '/'; };
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && elemEnd(r + 1)) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && elemEnd(r + 2)) {
      r += 2;
      if (out.size() > floor) {
        dropLast(out, floor);
      } else if (!rooted) {
        // Nothing left to go back over: keep the "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1u : 0u)) out.push_back('/');
      while (r < n && p[r] != '/') out.push_back(p[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Clean(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return cleanSlash(s);
}

std::string joinSlash(std::string_view a, std::string_view b) {
  std::string s(a);
  if (!a.empty() && !b.empty()) s.push_back('/');
  s.append(b);
  return cleanSlash(s);
}

bool IsFile(const std::string& pathname) {
  struct stat st {};
  if (::stat(pathname.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::error_code OpenFile(const std::string& pathname, OpenedFile& out) {
  out.fd = Fd(::open(pathname.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (out.fd.get() < 0 || ::fstat(out.fd.get(), &out.st) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

bool OpenIfFile(const std::string& pathname, OpenedFile& out) {
  if (auto ec = OpenFile(pathname, out)) {
    const bool absent = out.fd.get() < 0 && (ec.value() == ENOENT || ec.value() == ENOTDIR);
    out = OpenedFile{};
    // e.g. a file we may not read: it still exists
    return !absent && IsFile(pathname);
  }
  if (S_ISDIR(out.st.st_mode)) {
    out = OpenedFile{};
    return false;
  }
  return true;
}

bool Exists(const std::string& pathname) {
  struct stat st {};
  if (::stat(pathname.c_str(), &st) == 0) return true;
  return errno == EEXIST;
}

PathResult AbsClean(const std::string& p) {
  std::string abs = p;
  if (p.empty() || !std::filesystem::path(p).is_absolute()) {
    std::error_code ec;
    const std::filesystem::path wd = std::filesystem::current_path(ec);
    if (ec) return {"", ec};
    abs = joinSlash(wd.string(), p);
  }
  // The absolute form is cleaned with "/" alone first (what the platform's
  // absolute-path operation gives), then Clean'ed with backslashes as well.
  return {Clean(cleanSlash(abs)), {}};
}

std::error_code readAt(int fd, char* buf, std::size_t len, std::uint64_t off, std::size_t& got) {
  got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(off + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace lumo::util
