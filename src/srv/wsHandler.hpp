#pragma once
// The reload channel's WebSocket endpoint.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "httpd/httpServer.hpp"
#include "srv/pageHub.hpp"

namespace lumo::srv {

struct Server;

// Takes over a connection whose request was for the reload channel's path:
// checks the handshake and the Origin, then runs the page's receive loop and
// sender until the page goes away. The HTTP connection ends with it. The
// stream's executor must be a strand (or run on one thread): the page's reader
// and sender run on it.
boost::asio::awaitable<void> wsHandler(
    Server& srv, boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::empty_body> req);

// wsHandler bound to srv, as the HTTP server's handler of the reload
// channel's path. srv must outlive it.
httpd::Upgrade reloadChannel(Server& srv);

// What the page asks for in the query of its request target: the parameter
// accept holds a comma list in which "stylesheets" asks for stylesheet
// messages and "files" for messages that name changed files; anything else,
// or no query, is the plain reload message only.
Accept acceptOf(std::string_view target);

// When the page says it was loaded, from the query of its request target: the
// first parameter loaded, ms since 1970 as 1 to 15 decimal digits. nullopt
// without one, or when it is anything else.
std::optional<std::int64_t> loadedOf(std::string_view target);

// The opening handshake of RFC 6455 (version 13), section 4.2.1: ok for a
// valid one, method_not_allowed for a method other than GET, bad_request for
// anything else.
boost::beast::http::status handshakeStatus(const boost::beast::http::request_header<>& req);

// The Origin must be a well-formed http or https origin (no path, query,
// user info or fragment) that names the host and port the request's Host
// header names (ports default by scheme, 80 for Host), or, when both name
// loopback hosts, any loopback name on the listening port: only pages of this
// server open the channel.
bool originAllowed(std::string_view origin, std::string_view host, std::uint16_t listenPort);

}  // namespace lumo::srv
