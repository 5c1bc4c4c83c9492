#pragma once
// Path helpers shared by the site server and the watcher.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "util/fd.hpp"

namespace lumo::util {

// Lexical cleaning of a "/"-separated path: runs of "/" become one, "."
// elements go, ".." goes with the element before it (and right after a
// leading "/"), a trailing "/" goes, an empty result becomes ".".
std::string cleanSlash(std::string_view p);

// True when cleanSlash(p) would give p itself (a quick test, no copy).
// Conservative: a leading ".." of a relative path counts as unclean.
bool isClean(std::string_view p);

// Every backslash becomes "/", then cleanSlash.
std::string Clean(std::string_view p);

// Joins with "/" between the non-empty parts, then cleanSlash.
std::string joinSlash(std::string_view a, std::string_view b);

// True when pathname names an existing entry that is not a directory
// (links followed).
bool IsFile(const std::string& pathname);

// The nanoseconds of a file's modification time; the Windows C library's
// stat has whole seconds only, so there it is 0 (FileIdentity has them).
std::int64_t mtimeNsec(const struct stat& st);
// The same for its status-change time (Linux; Windows gives its creation time
// there, never later than the write time).
std::int64_t ctimeNsec(const struct stat& st);

// True for a path separator of this platform: "/", and on Windows also "\".
bool isPathSeparator(char c);

// p with this platform's separators written as "/" (a backslash is part of a
// name on Linux, so only Windows changes anything).
std::string toSlash(std::string p);

// A file as found by OpenIfFile: its descriptor and its status at the open.
struct OpenedFile {
  Fd fd;
  struct stat st {};
};

// Opens pathname read-only and non-blocking (a FIFO must not wait for a
// writer) and takes the status of what it opened. On an error out.fd tells
// which step failed: -1 for the open, still open for the status query.
std::error_code OpenFile(const std::string& pathname, OpenedFile& out);

// IsFile that keeps what it finds open, so serving it needs no second
// lookup: true when pathname names something that is not a directory. Opened
// read-only and non-blocking (a FIFO must not wait for a writer). When such
// an entry exists but cannot be opened, out.fd stays -1.
bool OpenIfFile(const std::string& pathname, OpenedFile& out);

// Which file this is and when it was last written, as precisely as the
// platform keeps it: a rewrite of the same size within one second still gives
// another identity. POSIX: st_dev, st_ino and st_mtim. Windows: the volume
// serial number, nFileIndexHigh:Low and ftLastWriteTime, whose 100 ns ticks
// since 1601 become seconds since 1970 and nanoseconds (a multiple of 100),
// the same split as st_mtim; the C library's stat there has whole seconds and
// no file index.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  std::int64_t mtimeSec = 0;   // since 1970-01-01 UTC
  std::int64_t mtimeNsec = 0;  // 0 to 999'999'999

  bool operator==(const FileIdentity&) const = default;
};

// The identity of an open file. POSIX takes it all from file.st, with no
// system call; Windows asks the handle behind file.fd once.
std::error_code fileIdentity(const OpenedFile& file, FileIdentity& out);

// The identity of the file open as fd (POSIX: one fstat).
std::error_code fileIdentity(int fd, FileIdentity& out);

// The identity of what pathname names, links followed; directories too.
std::error_code pathIdentity(const std::string& pathname, FileIdentity& out);
// The errors of these three are errno values on both platforms: EBADF for a
// descriptor that is not open, ENOENT for a missing path, EACCES.

// True when a status query on pathname succeeds (or fails with EEXIST).
bool Exists(const std::string& pathname);

// pread until len bytes or the end of the file; got tells how many were read,
// also when an error ended the reading early.
std::error_code readAt(int fd, char* buf, std::size_t len, std::uint64_t off, std::size_t& got);

struct PathResult {
  std::string path;
  std::error_code err;
};

// pathname made absolute against the working directory, then Clean'ed.
PathResult AbsClean(const std::string& p);

}  // namespace lumo::util
