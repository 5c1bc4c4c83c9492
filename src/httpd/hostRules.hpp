#pragma once
// Which host names a request may use. The server listens on loopback only,
// but a web page can point a name of its own at 127.0.0.1 (DNS rebinding)
// and then read the site as a same-origin page: the Host header is what
// tells such a request apart, since the browser fills it from the page's
// own address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::httpd {

// An authority as Host and Origin carry it (RFC 3986 3.2.2, 3.2.3): a host
// and an optional port.
struct Authority {
  std::string_view host;              // as written; IPv6 literals keep their brackets
  std::optional<std::uint16_t> port;  // absent when the authority names none
};

// Parses `host [":" port]` strictly: the host is a bracketed IPv6 literal, a
// dotted IPv4 literal or a DNS name (letters, digits, "-" and "_" in
// non-empty labels); the port, when its colon is there, is 1 to 5 digits up
// to 65535. Anything else (user info, a path, percent-escapes, an empty host
// or port) gives nullopt.
std::optional<Authority> parseAuthority(std::string_view text);

// A host that can only name this machine: 127.0.0.0/8 as a dotted decimal
// literal, the IPv6 loopback address in brackets, "localhost" and any name
// under ".localhost" (RFC 6761 6.3), letter case aside.
bool isLoopbackName(std::string_view host);

// The check of one Host field value: a loopback name and, when it names a
// port, the port the request arrived on.
bool hostAllowed(std::string_view hostField, std::uint16_t listenPort);

// The body of the 403 answer to a refused Host: which names are served.
std::string hostRefusedText(std::uint16_t listenPort);

}  // namespace lumo::httpd
