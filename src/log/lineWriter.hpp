#pragma once
// Output streams and the line writer that puts a header in front of each
// message and hands the whole line to its stream in one write.
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>

namespace lumo::log {

// Where lines go: a file descriptor, or the sink, which accepts every write,
// reports it as fully written and keeps nothing.
class Stream {
  struct Key {};

 public:
  static std::shared_ptr<const Stream> sink();
  static std::shared_ptr<const Stream> standardOutput();
  // Uses fd without taking it over; the owner keeps it open meanwhile.
  static std::shared_ptr<const Stream> borrow(int fd);
  // Takes fd over. It is closed when the last holder lets go, so a write
  // under way never meets a closed (or reused) descriptor.
  static std::shared_ptr<const Stream> adopt(int fd);

  Stream(Key, int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool isSink() const { return fd_ < 0; }
  // One write(2) of the whole line; it goes on only after an interrupted or
  // short write, so nothing is lost or repeated.
  std::error_code write(std::string_view data) const;

 private:
  int fd_;
  bool owned_;
};

// Header flags of a line writer.
inline constexpr std::int64_t kFlagDate = 1;        // YYYY/MM/DD
inline constexpr std::int64_t kFlagTime = 2;        // HH:MM:SS
inline constexpr std::int64_t kFlagShortFile = 16;  // file.cpp:LINE:

// A wall-clock reading in local time.
struct LocalTime {
  int year = 0;
  int month = 0;  // 1-12
  int day = 0;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
};
using Clock = LocalTime (*)();

// The real wall clock, in local time.
LocalTime wallClock();
// The clock line writers read: wallClock unless a test replaced it.
LocalTime now();
void setClock(Clock c);  // nullptr restores wallClock

// The text after the last "/" of path; the whole path when it has no "/"
// after its first character.
std::string_view shortFile(std::string_view path);

// Built from a stream, a prefix and header flags, never changed afterwards.
// Its lock keeps the lines it writes whole and lets it reuse one buffer.
class LineWriter {
 public:
  LineWriter(std::shared_ptr<const Stream> stream, std::string prefix, std::int64_t flags);
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes header + msg, adding a line feed only when msg lacks one. pos is
  // the caller's position; an empty one shows as "???:0".
  std::error_code output(const std::source_location& pos, std::string_view msg);

 private:
  void header(const LocalTime& t, const std::source_location& pos);

  const std::shared_ptr<const Stream> stream_;
  const std::string prefix_;
  const std::int64_t flags_;
  std::mutex mu_;
  std::string buf_;  // guarded by mu_
};

}  // namespace lumo::log
