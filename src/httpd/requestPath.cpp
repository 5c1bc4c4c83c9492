#include "httpd/requestPath.hpp"

#include "util/file.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

#include <boost/beast/core/string.hpp>

namespace lumo::httpd {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 2.1. "+" is not a space in a path (that is form encoding).
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      // The plain run up to the next escape in one piece.
      const std::size_t end = std::min(s.find('%', i), s.size());
      out.append(s.data() + i, end - i);
      i = end - 1;
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;  // truncated escape
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The path-abempty (and query) of an absolute-form target (RFC 7230 5.3.2):
// "http://host:port/p?q" gives "/p?q". nullopt for other schemes.
std::optional<std::string_view> stripAuthority(std::string_view target) {
  auto sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = target.substr(0, sep);
  if (!boost::beast::iequals(scheme, "http") && !boost::beast::iequals(scheme, "https")) {
    return std::nullopt;
  }
  std::string_view rest = target.substr(sep + 3);
  auto pathAt = rest.find_first_of("/?#");
  if (pathAt == std::string_view::npos) return std::string_view{};
  return rest.substr(pathAt);
}

// Lexical cleaning of a rooted path with "/" as the only separator (the
// rules of Go's path.Clean): runs of "/" become one, "." elements go, ".."
// goes with the element before it and is dropped at the root; no trailing
// "/" except for the root itself.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> elems;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto next = p.find('/', i);
    if (next == std::string_view::npos) next = p.size();
    std::string_view e = p.substr(i, next - i);
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();
    } else if (!e.empty() && e != ".") {
      elems.push_back(e);
    }
    i = next + 1;
  }
  if (elems.empty()) return "/";
  std::string out;
  out.reserve(p.size() + 1);
  for (std::string_view e : elems) {
    out += '/';
    out += e;
  }
  return out;
}

// RFC 3986 3.3: the bytes a path segment may hold unescaped (unreserved,
// sub-delims, ":", "@") and "/".
bool isPathChar(unsigned char c) {
  if (isAlpha(static_cast<char>(c)) || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kOthers = "-._~!$&'()*+,;=:@/";
  return c != 0 && kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

// A query keeps every byte that may stand in a URI, "%" escapes included,
// but not "#", which would start a fragment.
bool isQueryChar(unsigned char c) {
  return isHeaderSafe(c) && c != '#';
}

bool isSlash(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
  std::string_view rest;
  if (target.starts_with('/')) {
    rest = target;
  } else if (auto r = stripAuthority(target)) {
    rest = *r;
  } else {
    return std::nullopt;  // "*" (asterisk-form), authority-form or garbage
  }
  // A fragment is never part of the resource (RFC 7230 5.1).
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);

  Target t;
  std::string_view rawPath = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    t.query = std::string(rest.substr(q + 1));
    t.hasQuery = true;
  }
  if (rawPath.empty()) rawPath = "/";  // "http://host" and "http://host?x"
  auto path = percentDecode(rawPath);
  if (!path) return std::nullopt;
  t.path = std::move(*path);
  return t;
}

std::optional<std::string> cleanRedirect(const Target& t) {
  const std::string& p = t.path;
  // Most paths are clean already (a trailing slash is kept as it is).
  std::string_view bare = p;
  if (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
  if (!bare.empty() && bare.front() == '/' && (bare != "/" || p == "/") && util::isClean(bare)) {
    return std::nullopt;
  }
  std::string clean = cleanRooted(p);
  // Keep a trailing slash: "/x/./y/" is the directory "/x/y/".
  if (!p.empty() && p.back() == '/' && clean != "/") clean += '/';
  if (clean == p) return std::nullopt;
  std::string location = percentEncode(clean, isPathChar);
  if (t.hasQuery) {
    location += '?';
    location += percentEncode(t.query, isQueryChar);
  }
  return location;
}

bool isHeaderSafe(unsigned char c) {
  return c > 0x20 && c < 0x7F;
}

std::string percentEncode(std::string_view s, bool (*keep)(unsigned char)) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool containsDotDot(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = i;
    while (end < path.size() && !isSlash(path[end])) ++end;
    if (path.substr(i, end - i) == "..") return true;
    i = end + 1;
  }
  return false;
}

std::string relName(std::string_view reqPath) {
  // Cleaned as a rooted path, so no ".." can climb above the site root.
  std::string rel = !reqPath.empty() && reqPath.front() == '/'
                        ? util::cleanSlash(reqPath)
                        : util::cleanSlash("/" + std::string(reqPath));
  rel.erase(0, rel.find_first_not_of('/'));
  if (rel.empty()) rel = "index.html";
  return rel;
}

}  // namespace lumo::httpd
