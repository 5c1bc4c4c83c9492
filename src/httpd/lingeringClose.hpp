#pragma once
// How a connection ends after its last answer, for the HTTP layer and for
// the handlers that take a connection over.
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace lumo::httpd {

// Stops sending, then reads off what the client still sends (for a bounded
// time) and closes: closing at once could reset the connection and destroy
// the answer in flight (RFC 7230 6.6).
boost::asio::awaitable<void> lingeringClose(boost::beast::tcp_stream& stream);

// Sends a final answer, given as its bytes, within a bounded time and ends
// the connection with a lingering close.
boost::asio::awaitable<void> refuse(boost::beast::tcp_stream& stream, std::string_view answer);

}  // namespace lumo::httpd
