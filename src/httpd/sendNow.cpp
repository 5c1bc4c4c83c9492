/*
 * Writes to the socket's native handle directly, bypassing Asio. sendNow describes the pieces in a
 * local iovec array, which sendAll consumes and modifies as bytes leave; a short count is the only
 * sign that something stayed behind.
 */
#include "httpd/sendNow.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace lumo::httpd {

namespace {

// sendmsg until everything went, the buffer is full, or the send failed.
std::size_t sendAll(int fd, std::span<iovec> iov, int flags) {
  std::size_t sent = 0;
  // MSG_DONTWAIT keeps each call from blocking whatever the socket's mode, and MSG_NOSIGNAL turns
  // the SIGPIPE of a closed peer into an error.
  while (!iov.empty()) {
    ssize_t n;
    if (iov.size() == 1) {  // send() spares the kernel copying in a message header
      n = ::send(fd, iov.front().iov_base, iov.front().iov_len,
                 flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = iov.size();
      n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // full or failed
    sent += static_cast<std::size_t>(n);
    auto left = static_cast<std::size_t>(n);
    // Pieces of 10 and 20 bytes with n = 15: the first is dropped, the second advances by 5 and
    // keeps 15.
    while (!iov.empty() && left >= iov.front().iov_len) {
      left -= iov.front().iov_len;
      iov = iov.subspan(1);
    }
    if (!iov.empty()) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return sent;
}

}  // namespace

std::size_t sendNow(boost::asio::ip::tcp::socket& socket,
                    std::span<const boost::asio::const_buffer> pieces, bool more) {
  constexpr std::size_t kMaxPieces = 16;
  std::array<iovec, kMaxPieces> iov{};
  // Pieces past the sixteenth are left out of the count returned.
  const std::size_t count = std::min(pieces.size(), kMaxPieces);
  for (std::size_t i = 0; i < count; ++i) {
    iov[i] = {const_cast<void*>(pieces[i].data()), pieces[i].size()};
  }
  return sendAll(socket.native_handle(), std::span<iovec>(iov.data(), count), more ? MSG_MORE : 0);
}

long long sendFileSome(boost::asio::ip::tcp::socket& socket, int fd, off_t* off, std::size_t len) {
  return ::sendfile(socket.native_handle(), fd, off, len);
}

}  // namespace lumo::httpd
