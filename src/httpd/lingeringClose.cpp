#include "httpd/lingeringClose.hpp"

#include <chrono>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

#include "httpd/asTuple.hpp"

namespace lumo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {
// Bound on sending a refusal to a client that does not read.
constexpr std::chrono::seconds kRefuseTime{10};
}  // namespace

asio::awaitable<void> lingeringClose(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(std::chrono::seconds(2));
  char sink[4096];
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple);
    if (rec) break;
  }
  stream.socket().close(ec);
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, std::string_view answer) {
  stream.expires_after(kRefuseTime);  // whatever deadline an earlier stage left armed
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), tuple);
  if (!ec) co_await lingeringClose(stream);
  stream.close();
}

}  // namespace lumo::httpd
