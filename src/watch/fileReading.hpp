#pragma once
// Reading a path as a page would see it: what its status tells, and the
// hash of its bytes (XXH3), a large file a part at a time across rounds, on
// a few threads. The rule that compares what is read is reloadPolicy's.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "watch/reloadPolicy.hpp"

namespace lumo::watch {

// The state of pathname now, all of it read.
Fingerprint fingerprintOf(const std::string& pathname);

// A file read in part, across rounds: which file (index, size, write time)
// and how far; started anew when the file is another.
struct PartRead {
  std::uint64_t ino = 0, size = 0;
  std::int64_t mtimeNs = 0;
  std::uint64_t offset = 0, hash = 0;  // each chunk's hash seeds the next
};

// The modification time in nanoseconds.
std::int64_t mtimeOf(const struct stat& st);
// What a status query tells; the bytes are read apart.
Fingerprint statPrint(const struct stat& st);
// The state at pathname as a status query tells it (bytes not read).
Fingerprint statAt(const std::string& pathname);

// Reads on where the last round stopped (r), taking what it reads from
// budget; true once all of the file is read (out is then its fingerprint),
// false when the budget ran out first.
bool readPrint(const std::string& pathname, Fingerprint& out, std::atomic<std::int64_t>& budget,
               PartRead& r);

// Reads files on a few threads besides the caller; the caller takes part.
class FileReaders {
 public:
  explicit FileReaders(unsigned n);
  ~FileReaders();
  FileReaders(const FileReaders&) = delete;
  FileReaders& operator=(const FileReaders&) = delete;
  // Calls job(i) for i in [0, n), spread over the threads; returns when all
  // are done. With no threads, the caller does all.
  void run(std::size_t n, const std::function<void(std::size_t)>& job);

 private:
  void take();
  void serve();

  std::mutex mu_;
  std::condition_variable cv_, doneCv_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t count_ = 0, next_ = 0, left_ = 0;
  std::uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lumo::watch
