/*
 * Keeps pages that were read once and hands them out again while the file's status equals the
 * stamp stored with them. A map finds an entry by path name and a list orders the entries by use;
 * both change under one mutex, together with the byte total. A lookup that meets a different stamp
 * drops the entry, and storing a page evicts from the list's far end until it fits.
 */
#include "srv/pageCache.hpp"

#include <sys/stat.h>

#include "util/file.hpp"

namespace lumo::srv {

namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;

std::int64_t ctimeNsOf(const struct stat& st) {
#ifdef _WIN32
  return static_cast<std::int64_t>(st.st_ctime) * kNsPerSec;
#else
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNsPerSec + st.st_ctim.tv_nsec;
#endif
}

std::int64_t nsSince1970(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtime) * kNsPerSec + util::mtimeNsec(st),
                   ctimeNsOf(st)};
}

Keepable keepable(const FileStamp& stamp, std::chrono::system_clock::time_point readDone) {
  if (!kKeepsPages) return {false, "not kept: this platform's file status cannot prove a file unchanged"};
  // With a margin of 3 s, a reading that ended at 100 s gives 97 s: a file stamped 97 s passes,
  // one stamped 97.5 s or in the future does not.
  const std::int64_t settled =
      nsSince1970(readDone) - std::chrono::duration_cast<std::chrono::nanoseconds>(kSettledFor).count();
  // Both times: mtime can be set into the past (touch -d), ctime cannot.
  if (stamp.ctimeNs > settled || stamp.mtimeNs > settled) {
    return {false, "not kept: changed too recently for its time stamps to tell a later write"};
  }
  return {true, "kept: unchanged long enough for any later write to change its time stamps"};
}

PageCache::PageCache(PageLimits limits, Clock now) : limits_(limits), now_(std::move(now)) {}

bool PageCache::holds(const std::string& pathname) const {
  std::lock_guard lock(mu_);
  return byPath_.count(pathname) != 0;
}

PageCache::Kept PageCache::find(const std::string& pathname, const struct stat& st) {
  std::lock_guard lock(mu_);
  auto it = byPath_.find(pathname);
  if (it == byPath_.end()) return nullptr;
  if (!S_ISREG(st.st_mode) || !(it->second->page->stamp == FileStamp::of(st))) {
    forget(it->second);
    return nullptr;
  }
  // Splicing moves the node without invalidating the iterator that byPath_ holds, so the map needs
  // no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  ++hits_;
  return it->second->page;
}

// Leaves limits_.bytes unchecked, so keep() may still refuse the page.
bool PageCache::wouldKeep(const struct stat& st) const {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limits_.large &&
         limits_.pages > 0 && keepable(FileStamp::of(st), now_()).keep;
}

PageCache::Keeping PageCache::keep(const std::string& pathname, const struct stat& st,
                                 KeptPage page) {
  page.stamp = FileStamp::of(st);
  auto kept = std::make_shared<const KeptPage>(std::move(page));
  const KeptPage& p = *kept;
  // Read after the status: bytes of another size are a file that changed
  // under the reading.
  if (!p.large() && static_cast<std::int64_t>(p.bytes.size()) != p.stamp.size) {
    return {kept, "not kept: it changed while it was read"};
  }
  if (cost(p) > limits_.bytes || static_cast<std::uint64_t>(p.stamp.size) > limits_.large ||
      limits_.pages == 0) {
    return {kept, "not kept: too large"};
  }
  const Keepable k = keepable(p.stamp, now_());
  if (!k.keep) return {kept, k.why};
  std::lock_guard lock(mu_);
  // An old entry goes first: emplace would not replace its iterator, and its bytes must not count
  // against the new page.
  if (auto it = byPath_.find(pathname); it != byPath_.end()) forget(it->second);
  // Ends at the latest with an empty list, since the checks above ensured that the page alone fits
  // both limits.
  while (!lru_.empty() && (bytes_ + cost(p) > limits_.bytes || lru_.size() >= limits_.pages)) {
    forget(std::prev(lru_.end()));
  }
  lru_.push_front(Entry{pathname, kept});
  byPath_.emplace(pathname, lru_.begin());
  bytes_ += cost(p);
  return {kept, k.why};
}

// The list node goes last because its page and path name are needed for the two steps before.
void PageCache::forget(std::list<Entry>::iterator it) {
  bytes_ -= cost(*it->page);
  byPath_.erase(it->pathname);
  lru_.erase(it);
}

std::size_t PageCache::pagesKept() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

std::uint64_t PageCache::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

}  // namespace lumo::srv
