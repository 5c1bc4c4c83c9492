#include "srv/browser.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>

#include "srv/siteServer.hpp"

namespace lumo::srv {

namespace {

enum class BrowserErrc { missingScheme = 1, badAuthority, relativeProgram };

class BrowserCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "lumo.browser"; }
  std::string message(int ev) const override {
    switch (static_cast<BrowserErrc>(ev)) {
      case BrowserErrc::missingScheme:
        return "missing protocol scheme";
      case BrowserErrc::badAuthority:
        return "invalid host or port";
      case BrowserErrc::relativeProgram:
        return "program path is relative to the working directory; not started";
    }
    return "unknown browser launch error";
  }
};

std::error_code makeError(BrowserErrc e) {
  static const BrowserCategory category;
  return {static_cast<int>(e), category};
}

// A scheme is a letter followed by letters, digits, "+", "-" or ".", then
// ":". Gives the scheme's length, 0 when the text has none, or -1 when the
// text begins with ":" (a scheme that is missing).
int schemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return 0;
      continue;
    }
    if (c == ':') return i == 0 ? -1 : static_cast<int>(i);
    return 0;
  }
  return 0;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 3986 section 3.3: after an authority the path is empty or begins with
// "/". Boost.URL 1.81 lets "h:7x/" through as host "h", port "7" and path
// "x/", so a bad port is caught here.
bool pathFitsAuthority(const boost::urls::url_view& u) {
  return !u.has_authority() || u.encoded_path().empty() || u.encoded_path().starts_with("/");
}

// Parses text as a URL reference and gives it the scheme "http" or "https".
BrowserAddress withWebScheme(const std::string& text) {
  const int scheme = schemeLength(text);
  if (scheme < 0) return {"", makeError(BrowserErrc::missingScheme)};
  if (scheme > 0) {
    auto r = boost::urls::parse_uri(text);
    if (!r) return {"", r.error()};
    if (!pathFitsAuthority(*r)) return {"", makeError(BrowserErrc::badAuthority)};
    boost::urls::url u(*r);
    u.set_scheme(asciiLower(u.scheme()) == "https" ? "https" : "http");
    return {std::string(u.buffer()), {}};
  }
  // Without a scheme the whole text is a relative reference; once it has the
  // scheme, a leading path segment such as "127.0.0.1:7010" is written after
  // "//", so it is read as the authority it stands for.
  std::string ref = text;
  if (!ref.empty() && ref.front() != '?' && ref.front() != '#' && !ref.starts_with("//")) {
    ref.insert(0, "//");
  }
  auto r = boost::urls::parse_relative_ref(ref);
  if (!r) return {"", r.error()};
  if (!pathFitsAuthority(*r)) return {"", makeError(BrowserErrc::badAuthority)};
  boost::urls::url u(*r);
  u.set_scheme("http");
  return {std::string(u.buffer()), {}};
}

bool isWinSep(char c) {
  return c == '\\' || c == '/';
}

// Length of a leading Windows volume: "C:" or "\\host\share".
std::size_t winVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 3 && isWinSep(p[0]) && isWinSep(p[1]) && !isWinSep(p[2])) {
    std::size_t host = 2;
    while (host < p.size() && !isWinSep(p[host])) ++host;
    if (host + 1 >= p.size() || isWinSep(p[host + 1])) return 0;
    std::size_t share = host + 1;
    while (share < p.size() && !isWinSep(p[share])) ++share;
    return share;
  }
  return 0;
}

// "C:\..." or "\\host\share..."; "\x" alone is relative to the current drive.
bool isWinAbs(std::string_view p) {
  const std::size_t vol = winVolumeLength(p);
  if (vol > 2) return true;
  return vol == 2 && p.size() > 2 && isWinSep(p[2]);
}

// Lexical cleaning with Windows separators: one "\" between elements, "."
// dropped, ".." taking the element before it, no trailing "\".
std::string winClean(std::string_view p) {
  const std::size_t volLen = winVolumeLength(p);
  std::string vol(p.substr(0, volLen));
  for (char& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p.substr(volLen);
  const bool rooted = !rest.empty() && isWinSep(rest.front());
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !isWinSep(rest[j])) ++j;
    const std::string_view elem = rest.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // nothing
    } else if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
    } else {
      out.push_back(elem);
    }
    i = j + 1;
  }
  std::string s = vol;
  if (rooted) s += '\\';
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '\\';
    s += out[k];
  }
  if (out.empty() && !rooted) s += '.';
  return s;
}

// Set up once, before main reads the command line, so SYSTEMROOT is read as
// the program found it.
[[maybe_unused]] const bool kSetUp = (ptrnLoc(), ptrnAmp(), dll(), true);

}  // namespace

std::string Replacer::replace(std::string_view s) const {
  if (from_.empty()) return std::string(s);
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from_, pos)) != std::string_view::npos;
       pos = hit + from_.size()) {
    out.append(s.substr(pos, hit - pos));
    out += to_;
  }
  out.append(s.substr(pos));
  return out;
}

const Replacer& ptrnLoc() {
  static const Replacer r("localhost", "127.0.0.1");
  return r;
}

const Replacer& ptrnAmp() {
  static const Replacer r("&", "^&");
  return r;
}

const std::string& dll() {
  static const std::string path = dllPath(std::getenv("SYSTEMROOT"));
  return path;
}

BrowserAddress cleanUri(std::string_view uri) {
  BrowserAddress a = withWebScheme(ptrnLoc().replace(uri));
  if (a.error) return a;
  a.text = ptrnAmp().replace(a.text);
  return a;
}

std::string dllPath(const char* systemRoot) {
  // Empty parts are left out; the separator is not doubled after a "\" and
  // not added after a drive ("C:"), which keeps the path on that drive.
  std::string joined;
  for (std::string_view part : {std::string_view(systemRoot ? systemRoot : ""),
                                std::string_view("System32"), std::string_view("rundll32.exe")}) {
    if (part.empty()) continue;
    if (!joined.empty()) {
      if (isWinSep(joined.back())) {
        while (!part.empty() && isWinSep(part.front())) part.remove_prefix(1);
      } else if (joined.back() != ':') {
        joined += '\\';
      }
    }
    joined += part;
  }
  return winClean(joined);
}

std::vector<std::string> defaultLaunchArgs(const std::string& dllPath, const std::string& address) {
  return {dllPath, "url.dll,FileProtocolHandler", address};
}

std::vector<std::string> clientLaunchArgs(const std::string& client, const std::string& address) {
  // The empty argument is start's window title; without it a quoted client
  // would be taken for the title.
  return {"cmd", "/C", "start", "", client, address};
}

BrowserLaunch windowsLaunch(const std::string& address, const std::string& client,
                            const std::string& handler) {
  if (!client.empty()) return {clientLaunchArgs(client, address), {}};
  // A relative handler path would run whatever the working directory (the
  // site's folder) holds under that name.
  if (!isWinAbs(handler)) return {{}, makeError(BrowserErrc::relativeProgram)};
  return {defaultLaunchArgs(handler, address), {}};
}

std::error_code Server::Browse() {
  return BrowseWith("");
}

std::error_code Server::BrowseWith(const std::string& client) {
  const BrowserAddress a = cleanUri(host + ":" + port);
  if (a.error) return a.error;
  return openAddress(a.text, client);
}

}  // namespace lumo::srv
