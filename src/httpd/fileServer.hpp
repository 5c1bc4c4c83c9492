#pragma once
// The file-serving operation for static files: conditional requests
// (RFC 7232), byte ranges (RFC 7233), media type by extension or sniffed;
// the answer's body is ranges of the open file.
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

}  // namespace lumo::httpd
