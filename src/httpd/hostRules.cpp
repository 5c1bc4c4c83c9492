/*
 * Decides from the text of a Host field alone, without resolving names, whether it points at this
 * machine. hostAllowed has parseAuthority split the field strictly into host and port, then asks
 * isLoopbackName about the host and compares the port. Nothing is stored between calls, and a
 * parsed host is a view into the caller's text, which must outlive it.
 */
#include "httpd/hostRules.hpp"

#include <boost/url/grammar/ci_string.hpp>
#include <boost/url/parse.hpp>

namespace lumo::httpd {
namespace {

// Plain comparisons, so neither the locale nor a negative char matters.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// 1 to 5 digits, at most 65535.
std::optional<std::uint16_t> parsePort(std::string_view s) {
  // The length limit keeps n at 99999 or less, so it cannot overflow. Leading zeros pass: "00080"
  // is 80.
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// RFC 1123 2.1 names, with "_" as browsers accept it: non-empty labels of at
// most 63 characters, 253 in all.
bool validName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      // Refuses a leading dot and two dots in a row.
      if (label == 0) return false;
      label = 0;
    } else if (isNameChar(c) && ++label <= 63) {
    } else {
      return false;
    }
  }
  // A trailing dot leaves an empty last label, so "localhost." is refused.
  return label != 0;
}

// Dotted decimal (RFC 3986 3.2.2 IPv4address): four numbers up to 255
// without leading zeros, so no octal or shortened spellings.
std::optional<std::uint8_t> ipv4FirstOctet(std::string_view s) {
  std::uint8_t first = 0;
  for (int i = 0; i < 4; ++i) {
    // The fourth number takes all that is left, so in "1.2.3.4.5" it is "4.5" and fails on the
    // dot. "127.1" fails earlier, for want of a second dot.
    const std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view part = s.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned n = 0;
    for (char c : part) {
      if (!isDigit(c)) return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 255) return std::nullopt;
    if (i == 0) first = static_cast<std::uint8_t>(n);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return first;
}

// Also true for an empty text, which ipv4FirstOctet then refuses.
bool isIpv4Literal(std::string_view s) {
  return s.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::optional<Authority> parseAuthority(std::string_view text) {
  Authority a;
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    // Brackets are handled first because the address inside has colons of its own, which must not
    // be taken for the port's.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!boost::urls::parse_ipv6_address(text.substr(1, close - 1))) return std::nullopt;
    // The brackets stay, since isLoopbackName knows an IPv6 literal by them.
    a.host = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    const std::size_t colon = text.find(':');
    a.host = text.substr(0, colon);
    // The colon stays in rest, so "host:" is told apart from "host" and fails on its empty port.
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    // A name made of digits and dots only is an address, and must be a
    // well-formed one.
    if (isIpv4Literal(a.host) ? !ipv4FirstOctet(a.host) : !validName(a.host)) return std::nullopt;
  }
  if (rest.empty()) return a;
  // Only a port may follow the closing bracket: "[::1]x" is refused.
  if (rest.front() != ':') return std::nullopt;
  a.port = parsePort(rest.substr(1));
  if (!a.port) return std::nullopt;
  return a;
}

bool isLoopbackName(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return false;
    auto ip = boost::urls::parse_ipv6_address(host.substr(1, host.size() - 2));
    return ip && ip->is_loopback();
  }
  if (isIpv4Literal(host)) {
    const auto first = ipv4FirstOctet(host);
    return first && *first == 127;
  }
  if (!validName(host)) return false;
  // The dot test below needs a whole label: "app.localhost" has its dot at index 3 and passes,
  // while "mylocalhost" has "y" at index 1 and fails.
  constexpr std::string_view kLocal = "localhost";
  if (host.size() == kLocal.size()) return boost::urls::grammar::ci_is_equal(host, kLocal);
  // A name under .localhost: the label before it is not empty (validName).
  return host.size() > kLocal.size() + 1 && host[host.size() - kLocal.size() - 1] == '.' &&
         boost::urls::grammar::ci_is_equal(host.substr(host.size() - kLocal.size()), kLocal);
}

// A field without a port passes on any listenPort. With 8080, "localhost" and "localhost:8080" are
// allowed and "localhost:80" is not.
bool hostAllowed(std::string_view hostField, std::uint16_t listenPort) {
  const auto a = parseAuthority(hostField);
  return a && isLoopbackName(a->host) && (!a->port || *a->port == listenPort);
}

std::string hostRefusedText(std::uint16_t listenPort) {
  const std::string port = std::to_string(listenPort);
  return "403 Forbidden : this server answers to loopback names only: 127.0.0.1:" + port +
         ", localhost:" + port + ", *.localhost:" + port + ", [::1]:" + port;
}

}  // namespace lumo::httpd
