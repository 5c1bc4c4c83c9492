#pragma once
// Pages' bytes kept between requests while their files stay as they were: a
// page asked for again costs one status query instead of an open, a read and
// a close. What goes out is built from the kept bytes exactly as from a fresh
// read, so no answer's bytes differ.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/fd.hpp"

namespace lumo::srv {

// Off where a file's status cannot prove it unchanged: the Windows C
// library's stat has whole seconds, its st_ctime is the creation time, and a
// status by name may lag behind the writes to an open file.
#ifdef _WIN32
inline constexpr bool kKeepsPages = false;
#else
inline constexpr bool kKeepsPages = true;
#endif

// What a file's status says of its bytes: which file it is, its size and
// when its data (mtime) and its inode (ctime: any write, chmod, rename or
// link) last changed.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;

  static FileStamp of(const struct stat& st);
  bool operator==(const FileStamp&) const = default;
};

// Whether bytes read from a file whose status was st may later stand for the
// file whenever its status is still st; readDone is the wall-clock time when
// the reading ended. A write in the same clock tick as the last change leaves
// the status as it was (file systems stamp with a coarse clock, FAT and SMB
// with 2 s), so only a file whose last change is older than the reading by
// more than any such tick is kept: every write after the reading then gives
// a later stamp. The rule git applies to its index ("racy" entries).
struct Keepable {
  bool keep;
  std::string_view why;
};
inline constexpr std::chrono::seconds kSettledFor{3};
Keepable keepable(const FileStamp& stamp, std::chrono::system_clock::time_point readDone);

struct PageLimits {
  std::size_t bytes = 16u << 20;     // bytes kept in memory in all
  std::size_t pages = 64;            // pages kept, each large one with its file open
  std::uint64_t large = 16u << 20;   // a larger page is streamed afresh every time
};

// What is kept of one page. A small page: its bytes. A large one: its file,
// open (its bytes go from the page cache to the socket at each answer), and
// what its answer needs besides: where the tag goes, the sniffed type and the
// bytes from the tag on.
struct KeptPage {
  FileStamp stamp;
  std::string bytes;  // the whole page when fd is not open
  util::Fd fd;
  std::uint64_t at = 0;  // large: offset of the last "</body>"
  std::string type;      // large: the Content-Type its start sniffs as
  std::string tail;      // large: the bytes from at to the end

  bool large() const { return fd.get() >= 0; }
};

class PageCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Kept = std::shared_ptr<const KeptPage>;

  explicit PageCache(PageLimits limits = {}, Clock now = std::chrono::system_clock::now);

  // Whether anything is kept for pathname: when not, a request need not
  // query the file's status before its lookup.
  bool holds(const std::string& pathname) const;
  // What is kept for pathname when its status now is st; null when there is
  // nothing, or when the file changed (then it is forgotten). An answer
  // holds on to what it got until it has gone, whatever is forgotten
  // meanwhile.
  Kept find(const std::string& pathname, const struct stat& st);
  // Whether a page of this status would be kept if read now (a large page is
  // then prepared for keeping rather than streamed once).
  bool wouldKeep(const struct stat& st) const;
  // Keeps page, read from pathname after its status was st and ending just
  // now, when keepable() says so and it is within the limits; the pages used
  // longest ago make room. Gives the reason either way, and the page to
  // answer with (kept or not).
  struct Keeping {
    Kept page;
    std::string_view why;
  };
  Keeping keep(const std::string& pathname, const struct stat& st, KeptPage page);

  std::size_t pagesKept() const;
  std::uint64_t hits() const;

 private:
  struct Entry {
    std::string pathname;
    Kept page;
  };
  std::size_t cost(const KeptPage& p) const { return p.bytes.size() + p.tail.size(); }
  void forget(std::list<Entry>::iterator it);  // with mu_ held

  const PageLimits limits_;
  const Clock now_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> byPath_;
  std::size_t bytes_ = 0;
  std::uint64_t hits_ = 0;
};

}  // namespace lumo::srv
