#pragma once
// Content sniffing of an undeclared resource (WHATWG MIME Sniffing): the
// media type derived from the first 512 bytes of a body.
#include <cstddef>
#include <string>
#include <string_view>

namespace lumo::httpd {

// The most a sniff looks at.
inline constexpr std::size_t kSniffLen = 512;

// Looks at no more than the first kSniffLen bytes of `data`. Gives e.g.
// "text/html; charset=utf-8", "text/plain; charset=utf-8", "image/png",
// "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

}  // namespace lumo::httpd
