#include "httpd/sendNow.hpp"

namespace lumo::httpd {

// Sockets here belong to the completion port: everything goes through the
// asynchronous write.
std::size_t sendNow(boost::asio::ip::tcp::socket&, std::string_view) {
  return 0;
}

std::size_t sendNow(boost::asio::ip::tcp::socket&, std::span<const boost::asio::const_buffer>) {
  return 0;
}

}  // namespace lumo::httpd
