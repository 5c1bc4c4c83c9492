/*
 * Holds at most one descriptor, with -1 meaning none; a move leaves the source at -1, so two
 * owners never close the same number.
 */
#pragma once
// An open file descriptor, closed on every way out.
#include <unistd.h>

#include <utility>

namespace lumo::util {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      // The old descriptor would leak if overwritten unclosed.
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

}  // namespace lumo::util
