#pragma once
// The file-serving operation for static files: conditional requests
// (RFC 7232), byte ranges (RFC 7233), media type by extension or sniffed,
// the body streamed from disk.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "httpd/httpServer.hpp"
#include "util/file.hpp"

namespace lumo::httpd {

// Answers ex with the file at pathname; headers already set on ex.res()
// (Cache-Control) stay on every answer, errors and 304 included.
boost::asio::awaitable<void> serveFile(Exchange& ex, const std::string& pathname);
// The same for a file the lookup has already opened (file.fd -1: open it
// here).
boost::asio::awaitable<void> serveFile(Exchange& ex, const std::string& pathname,
                                       util::OpenedFile& file);

// Sends len bytes of fd from off as (part of) a body whose header has gone
// out; true when all of it went. A client gone marks the exchange broken; a
// file that shrank meanwhile ends the connection after it (the announced
// length cannot be kept).
boost::asio::awaitable<bool> sendFileRange(Exchange& ex, int fd, off_t off, std::uint64_t len);

}  // namespace lumo::httpd
