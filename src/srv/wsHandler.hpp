#pragma once
// The reload channel's WebSocket endpoint.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

namespace lumo::srv {

struct Server;

// Takes over a connection whose request was for the reload channel's path:
// checks the handshake and the Origin, then runs the page's receive loop and
// sender until the page goes away. The HTTP connection ends with it.
boost::asio::awaitable<void> wsHandler(Server& srv, boost::beast::tcp_stream stream,
                                       boost::beast::http::request<boost::beast::http::empty_body> req);

}  // namespace lumo::srv
