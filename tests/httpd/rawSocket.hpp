#pragma once
// A loopback TCP client for tests that shows the exact bytes a server sends:
// plain POSIX sockets, every read bounded by a deadline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumo::test {

class RawSocket {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to 127.0.0.1:port. A receive buffer size > 0 is set before the
  // connection is made, to make a client that stops reading fill up fast.
  explicit RawSocket(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Each send goes out at once: a small one behind another still unacked
    // would otherwise wait for the server's delayed ack (some 40 ms).
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Waits until the server's answers back up behind this client, which reads
  // nothing meanwhile: bytes wait in its receive queue and their count has
  // stopped growing (the server's writes wait for room). False on time-out.
  bool waitBackedUp(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + timeout;
    int last = -1;
    int steady = 0;
    while (Clock::now() < deadline) {
      int n = 0;
      if (::ioctl(fd_, FIONREAD, &n) != 0) return false;
      steady = (n > 0 && n == last) ? steady + 1 : 0;
      if (steady >= 5) return true;
      last = n;
      ::usleep(2000);
    }
    return false;
  }

  // Waits until the peer's kernel has acknowledged every byte sent, so that
  // the next send leaves as a segment of its own. False on time-out.
  bool waitSent(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      int n = 0;
      if (::ioctl(fd_, TIOCOUTQ, &n) != 0) return false;
      if (n == 0) return true;
      ::usleep(500);
    }
    return false;
  }

  bool sendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(std::size_t(n));
    }
    return true;
  }

 protected:
  bool need(std::size_t n, Clock::time_point deadline) {
    while (buf_.size() < n)
      if (!fillMore(deadline)) return false;
    return true;
  }

  // Reads what is there; false on time-out, end of stream or error.
  bool fillMore(Clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, int(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      char tmp[65536];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;  // end of stream, or reset
        return false;
      }
      buf_.append(tmp, std::size_t(n));
      return true;
    }
  }

  int fd_ = -1;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace lumo::test
