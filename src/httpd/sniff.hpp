#pragma once
// Content sniffing of an undeclared resource (WHATWG MIME Sniffing): the
// media type derived from the first 512 bytes of a body.
#include <string>
#include <string_view>

namespace lumo::httpd {

// Looks at no more than the first 512 bytes of `data`. Gives e.g.
// "text/html; charset=utf-8", "text/plain; charset=utf-8", "image/png",
// "application/octet-stream".
std::string_view sniffContentType(std::string_view data);

}  // namespace lumo::httpd
