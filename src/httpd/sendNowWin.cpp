#include "httpd/sendNow.hpp"

#include <cerrno>

namespace lumo::httpd {

// Sockets here belong to the completion port: everything goes through the
// asynchronous write.
std::size_t sendNow(boost::asio::ip::tcp::socket&, std::span<const boost::asio::const_buffer>,
                    bool) {
  return 0;
}

// No sendfile here: the callers copy with read and write instead.
long long sendFileSome(boost::asio::ip::tcp::socket&, int, off_t*, std::size_t) {
  errno = ENOSYS;
  return -1;
}

}  // namespace lumo::httpd
