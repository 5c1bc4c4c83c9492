#pragma once
// The two rewrites of the page handler: the reload script's tag before a
// page's last "</body>" (or at the end of a page without one, for a browser's
// tab), and this server's WebSocket address in the reload script.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::srv {

// "<script src=\"" + reloader + "\" type=\"text/javascript\"></script>\r\n"
std::string scriptTag(std::string_view reloader);

// What the tag goes before.
inline constexpr std::string_view kCloseBody = "</body>";

// Where the tag goes: the offset of the page's last "</body>" (exact bytes);
// npos when there is none.
std::size_t tagOffset(std::string_view page);

// The page with `tag` inserted at tagOffset(page), as the three parts that go
// out one after the other (no joined copy): the page up to its last
// "</body>", the tag, the rest. nullopt when there is no "</body>".
std::optional<std::array<std::string_view, 3>> injectBeforeBody(std::string_view page,
                                                                std::string_view tag);

// Whether a page with no "</body>" gets the tag at its end, and why: only
// when the request is a browser loading it into a tab or a frame, as its
// fetch metadata says (Sec-Fetch-Mode navigate, Sec-Fetch-Dest document,
// iframe or frame; Chromium, Firefox and Safari send them to loopback
// addresses). Any other client (a script's fetch, curl, a browser without
// the headers) gets such a page as it is.
struct TagAtEnd {
  bool append;
  std::string_view why;
};
TagAtEnd tagAtEnd(std::string_view secFetchMode, std::string_view secFetchDest);

// A page that gets the tag is told when it was served, in a header its
// script can read from the page's navigation timing (ms since 1970 on the
// wall clock, read before the file): a page that a browser shows again from
// a cache then still says how old it is. A header changes no byte of the page.
inline constexpr std::string_view kServedField = "Server-Timing";
// lumoServed;desc="<servedMs>"
std::string servedTiming(std::int64_t servedMs);

// url: "ws://HOST:PORTWSPATH"
std::string addressText(std::string_view host, std::string_view port, std::string_view wspath);

// Every non-overlapping leftmost match of url\s*:.*?ws" replaced literally by
// `address` (\s is [\t\n\f\r ], "." is any byte but LF). The pattern is
// compiled per call (some tens of microseconds for a few-KB script).
std::string rewriteReloader(std::string_view script, std::string_view address);

}  // namespace lumo::srv
