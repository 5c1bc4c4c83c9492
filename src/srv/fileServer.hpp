#pragma once
// The file-serving operation for static files: conditional requests
// (RFC 7232), byte ranges (RFC 7233), media type by extension or sniffed,
// the body streamed from disk.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "srv/httpServer.hpp"

namespace lumo::srv {

// Answers ex with the file at pathname; headers already set on ex.res()
// (Cache-Control) stay on every answer, errors and 304 included.
boost::asio::awaitable<void> serveFile(Exchange& ex, const std::string& pathname);

}  // namespace lumo::srv
