#include "srv/pageRewrite.hpp"

#include <re2/re2.h>

#include <cstddef>
#include <string>

namespace lumo::srv {
namespace {

// url, white space, a colon, then the shortest run up to ws". RE2's \s is
// exactly [\t\n\f\r ] and "." leaves out LF, as the address entry needs.
constexpr std::string_view kAddressPattern = R"(url\s*:.*?ws")";

}  // namespace

std::string scriptTag(std::string_view reloader) {
  constexpr std::string_view kOpen = "<script src=\"";
  constexpr std::string_view kClose = "\" type=\"text/javascript\"></script>\r\n";
  std::string tag;
  tag.reserve(kOpen.size() + reloader.size() + kClose.size());
  tag += kOpen;
  tag += reloader;
  tag += kClose;
  return tag;
}

std::string servedTiming(std::int64_t servedMs) {
  // RFC 9110 §5.6.4 quoted-string; digits need no escapes.
  return "lumoServed;desc=\"" + std::to_string(servedMs) + "\"";
}

std::size_t tagOffset(std::string_view page) {
  return page.rfind(kCloseBody);
}

std::optional<std::array<std::string_view, 3>> injectBeforeBody(std::string_view page,
                                                                std::string_view tag) {
  const std::size_t idx = tagOffset(page);
  if (idx == std::string_view::npos) return std::nullopt;
  return std::array<std::string_view, 3>{page.substr(0, idx), tag, page.substr(idx)};
}

TagAtEnd tagAtEnd(std::string_view secFetchMode, std::string_view secFetchDest) {
  // Header values are tokens (RFC 8941), so exact bytes.
  if (secFetchMode.empty())
    return {false, "the request is no browser navigation (no Sec-Fetch-Mode)"};
  if (secFetchMode != "navigate") return {false, "the request is no navigation (Sec-Fetch-Mode)"};
  if (secFetchDest != "document" && secFetchDest != "iframe" && secFetchDest != "frame")
    return {false, "the navigation is not into a tab or frame (Sec-Fetch-Dest)"};
  return {true, "a browser is loading it into a tab or frame"};
}

std::string addressText(std::string_view host, std::string_view port, std::string_view wspath) {
  std::string out;
  out.reserve(12 + host.size() + port.size() + wspath.size());
  out += "url: \"ws://";
  out += host;
  out += ':';
  out += port;
  out += wspath;
  out += '"';
  return out;
}

std::string rewriteReloader(std::string_view script, std::string_view address) {
  // Compiled per call: nothing is shared between requests, and compiling this
  // 13-character pattern and searching a few-KB script take some tens of
  // microseconds, next to reading the file.
  // Latin-1 makes every byte one character, so "." also passes bytes that
  // are not valid UTF-8 instead of stopping the match there.
  RE2::Options opts;
  opts.set_encoding(RE2::Options::EncodingLatin1);
  opts.set_log_errors(false);
  const RE2 re(re2::StringPiece(kAddressPattern.data(), kAddressPattern.size()), opts);
  if (!re.ok()) return std::string(script);

  const re2::StringPiece text(script.data(), script.size());
  std::string out;
  std::size_t copied = 0;  // end of the text already written to `out`
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos <= script.size() && re.Match(text, pos, script.size(), RE2::UNANCHORED, &m, 1)) {
    auto at = static_cast<std::size_t>(m.data() - script.data());
    if (copied == 0) out.reserve(script.size() + address.size());
    out.append(script.substr(copied, at - copied));
    out.append(address);  // literal: no \1 expansion
    copied = at + m.size();
    // The pattern never matches empty text, so this always moves on.
    pos = copied;
  }
  if (copied == 0) return std::string(script);  // no match
  out.append(script.substr(copied));
  return out;
}

}  // namespace lumo::srv
