#pragma once
// From the request target to the path the page handler sees, and from that
// path to a file name under the site root.
#include <optional>
#include <string>
#include <string_view>

namespace lumo::httpd {

struct Target {
  std::string path;   // percent-decoded path, without query or fragment
  std::string query;  // raw query without "?", empty when none
  bool hasQuery = false;
};

// Splits an origin-form target ("/a%20b?x=1") and percent-decodes its path
// ("+" stays "+", %00 gives a NUL byte that later stages must refuse); an
// absolute-form "http://host/p?q" gives its path and query; a fragment is
// dropped. nullopt for "*", any other form, and a bad or truncated %-escape.
std::optional<Target> parseTarget(std::string_view target);

// For a path not in clean form ("//", "." or ".." elements; "/" is the only
// separator), the Location of the 301: the cleaned path, with its trailing
// slash kept, and "?query" when the request had one. The path is
// percent-encoded and the query's control, space and non-ASCII bytes too, so
// the value is always safe in a header. nullopt when the path is already clean.
std::optional<std::string> cleanRedirect(const Target& t);

// Copies s, percent-encoding (RFC 3986 2.1) every byte that keep refuses;
// "%" escapes already there stay as they are when keep passes "%".
std::string percentEncode(std::string_view s, bool (*keep)(unsigned char));

// The bytes a header field value may carry raw: visible ASCII. Control
// bytes (CR, LF, NUL), space and non-ASCII bytes would end or corrupt it.
bool isHeaderSafe(unsigned char c);

// True when the path holds a ".." element, "/" and "\" both separators.
bool containsDotDot(std::string_view path);

// The name of a request's file relative to the site root: the path cleaned,
// without leading slashes; "index.html" for the root itself.
std::string relName(std::string_view reqPath);

}  // namespace lumo::httpd
