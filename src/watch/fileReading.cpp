#include "watch/fileReading.hpp"

#include <algorithm>
#include <memory>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "util/file.hpp"

namespace lumo::watch {

namespace {

// Bytes read and hashed at a time; every read but a file's last fills it, so
// the same bytes always hash alike.
constexpr std::size_t kChunk = 256 * 1024;

}  // namespace

std::int64_t mtimeOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtime) * 1'000'000'000 + util::mtimeNsec(st);
}

// What a status query tells; the bytes are read apart.
Fingerprint statPrint(const struct stat& st) {
  Fingerprint f;
  f.kind = S_ISDIR(st.st_mode) ? Fingerprint::Kind::Dir : Fingerprint::Kind::File;
  f.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  f.mode = static_cast<std::uint32_t>(st.st_mode);
  f.mtimeNs = mtimeOf(st);
  f.changedNs = std::max(f.mtimeNs, static_cast<std::int64_t>(st.st_ctime) * 1'000'000'000 +
                                        util::ctimeNsec(st));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    const std::uint64_t id[2] = {static_cast<std::uint64_t>(st.st_ino),
                                 static_cast<std::uint64_t>(st.st_rdev)};
    f.hash = XXH3_64bits(id, sizeof id);
  }
  return f;
}

// The state at pathname as a status query tells it (bytes not read).
Fingerprint statAt(const std::string& pathname) {
  struct stat st {};
  if (::lstat(pathname.c_str(), &st) != 0) return Fingerprint{};
  return statPrint(st);
}

bool readPrint(const std::string& pathname, Fingerprint& out, std::atomic<std::int64_t>& budget,
               PartRead& r) {
  // Opened without blocking: what is there may be a FIFO, whose open or read
  // must not hold up the reloads.
  util::OpenedFile in;
  if (util::OpenFile(pathname, in)) {
    struct stat st {};
    // Gone, or (Windows) a folder the C library does not open.
    if (::stat(pathname.c_str(), &st) != 0) {
      out = Fingerprint{};
      return true;
    }
    out = statPrint(st);
    if (S_ISREG(st.st_mode)) out.kind = Fingerprint::Kind::Unread;  // cannot be told from a change
    return true;
  }
  out = statPrint(in.st);
  if (!S_ISREG(in.st.st_mode)) return true;
  // The write time to the system's own precision (100 ns on Windows, where
  // stat has whole seconds) and the file index, from what is open already.
  std::uint64_t ino = static_cast<std::uint64_t>(in.st.st_ino);
  if (util::FileIdentity id; !util::fileIdentity(in, id)) {
    out.mtimeNs = id.mtimeSec * 1'000'000'000 + id.mtimeNsec;
    out.changedNs = std::max(out.changedNs, out.mtimeNs);
    ino = id.index;
  }
  if (r.ino != ino || r.size != out.size || r.mtimeNs != out.mtimeNs) {
    r = PartRead{ino, out.size, out.mtimeNs};  // not the file the last round read: start over
  }
  // Left unfilled: only the pages a read writes into become resident, so
  // small files cost a page, not the whole chunk.
  thread_local const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    std::size_t got = 0;
    if (util::readAt(in.fd.get(), buf.get(), kChunk, r.offset, got)) {
      out.kind = Fingerprint::Kind::Unread;
      return true;
    }
    if (got > 0) r.hash = XXH3_64bits_withSeed(buf.get(), got, r.hash);
    r.offset += got;
    const bool spent = budget.fetch_sub(static_cast<std::int64_t>(got)) <= static_cast<std::int64_t>(got);
    if (got < kChunk) break;
    if (spent) return false;
  }
  out.size = r.offset;  // what was read, should the file have grown meanwhile
  out.hash = r.hash;
  return true;
}

Fingerprint fingerprintOf(const std::string& pathname) {
  Fingerprint f;
  std::atomic<std::int64_t> budget{INT64_MAX};
  PartRead r;
  readPrint(pathname, f, budget, r);
  return f;
}

FileReaders::FileReaders(unsigned n) {
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { serve(); });
}

FileReaders::~FileReaders() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void FileReaders::run(std::size_t n, const std::function<void(std::size_t)>& job) {
  if (n == 0) return;
  if (threads_.empty() || n == 1) {
    for (std::size_t i = 0; i < n; ++i) job(i);
    return;
  }
  {
    std::lock_guard lock(mu_);
    job_ = &job;
    count_ = n;
    next_ = 0;
    left_ = n;
    ++round_;
  }
  cv_.notify_all();
  take();
  std::unique_lock lock(mu_);
  doneCv_.wait(lock, [this] { return left_ == 0; });
  job_ = nullptr;
}

void FileReaders::take() {
  for (;;) {
    std::size_t i;
    const std::function<void(std::size_t)>* job;
    {
      std::lock_guard lock(mu_);
      if (job_ == nullptr || next_ >= count_) return;
      i = next_++;
      job = job_;
    }
    (*job)(i);
    std::lock_guard lock(mu_);
    if (--left_ == 0) doneCv_.notify_all();
  }
}

void FileReaders::serve() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || round_ != seen; });
      if (stop_) return;
      seen = round_;
    }
    take();
  }
}

}  // namespace lumo::watch
