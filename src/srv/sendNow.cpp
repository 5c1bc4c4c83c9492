#include "srv/sendNow.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace lumo::srv {

std::size_t sendNow(boost::asio::ip::tcp::socket& socket, std::string_view data) {
  // MSG_MORE keeps a header from leaving in a segment of its own before the
  // body.
  const int fd = socket.native_handle();
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_MORE | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full or failed
    }
  }
  return sent;
}

}  // namespace lumo::srv
