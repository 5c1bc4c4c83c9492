/*
 * Turns a message into one finished line and puts it on a file descriptor. `LineWriter::output`
 * builds prefix, header and message in its buffer under its lock and returns the error code of
 * `Stream::write`. The clock behind the header is one process-wide function pointer, where null
 * stands for the real clock. Streams are shared by pointer, so a line writer keeps an adopted
 * descriptor open for as long as it lives.
 */
#include "log/lineWriter.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>

namespace lumo::log {

namespace {

std::atomic<Clock> clockFn{nullptr};

// Appends n in decimal, zero-padded to at least width digits.
void appendInt(std::string& out, long long n, int width) {
  char digits[24];
  int len = 0;
  const bool negative = n < 0;
  // Negating as unsigned gives the right magnitude even for the smallest long long.
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(n) : n;
  do {
    digits[len++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // The sign comes before the zeros and does not count towards width: -5 with width 4 gives
  // "-0005".
  if (negative) out += '-';
  for (int i = len; i < width; ++i) out += '0';
  while (len > 0) out += digits[--len];
}

}  // namespace

std::shared_ptr<const Stream> Stream::sink() {
  static const auto s = std::make_shared<const Stream>(Key{}, -1, false);
  return s;
}

std::shared_ptr<const Stream> Stream::standardOutput() {
  static const auto s = std::make_shared<const Stream>(Key{}, STDOUT_FILENO, false);
  return s;
}

std::shared_ptr<const Stream> Stream::borrow(int fd) {
  return std::make_shared<const Stream>(Key{}, fd, false);
}

std::shared_ptr<const Stream> Stream::adopt(int fd) {
  return std::make_shared<const Stream>(Key{}, fd, true);
}

Stream::~Stream() {
  if (owned_ && fd_ >= 0) ::close(fd_);  // a failed close changes nothing for us
}

std::error_code Stream::write(std::string_view data) const {
  if (isSink()) return {};
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte went out, so the same data is tried again.
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

LocalTime wallClock() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 0 mean January 2025.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

LocalTime now() {
  const Clock c = clockFn.load(std::memory_order_acquire);
  return c ? c() : wallClock();
}

void setClock(Clock c) {
  clockFn.store(c, std::memory_order_release);
}

std::string_view shortFile(std::string_view path) {
  // Stops before index 0, so "/a.cpp" stays whole, while "src/log/a.cpp" gives "a.cpp".
  for (std::size_t i = path.size(); i-- > 1;) {
    if (path[i] == '/') return path.substr(i + 1);
  }
  return path;
}

LineWriter::LineWriter(std::shared_ptr<const Stream> stream, std::string prefix, std::int64_t flags)
    : stream_(std::move(stream)), prefix_(std::move(prefix)), flags_(flags) {}

std::error_code LineWriter::output(const std::source_location& pos, std::string_view msg) {
  // Read before the lock is taken, and skipped when the header shows neither date nor time.
  const LocalTime t = (flags_ & (kFlagDate | kFlagTime)) != 0 ? now() : LocalTime{};
  std::lock_guard lock(mu_);
  buf_.clear();
  buf_ += prefix_;
  header(t, pos);
  buf_ += msg;
  if (msg.empty() || msg.back() != '\n') buf_ += '\n';
  return stream_->write(buf_);
}

void LineWriter::header(const LocalTime& t, const std::source_location& pos) {
  if ((flags_ & kFlagDate) != 0) {
    appendInt(buf_, t.year, 4);
    buf_ += '/';
    appendInt(buf_, t.month, 2);
    buf_ += '/';
    appendInt(buf_, t.day, 2);
    buf_ += ' ';
  }
  if ((flags_ & kFlagTime) != 0) {
    appendInt(buf_, t.hour, 2);
    buf_ += ':';
    appendInt(buf_, t.minute, 2);
    buf_ += ':';
    appendInt(buf_, t.second, 2);
    buf_ += ' ';
  }
  if ((flags_ & kFlagShortFile) != 0) {
    const std::string_view file = pos.file_name() ? pos.file_name() : "";
    const bool known = !file.empty() && pos.line() != 0;
    buf_ += known ? shortFile(file) : std::string_view("???");
    buf_ += ':';
    appendInt(buf_, known ? pos.line() : 0, 1);
    buf_ += ": ";
  }
}

}  // namespace lumo::log
