/*
 * Pins down two lookups that fit together: extOf cuts the extension off a path, and mediaTypeByExt
 * turns such an extension into a Content-Type value. The first keeps the dot and the letter case,
 * the second needs the dot and ignores the case. An empty result means no extension or no known
 * type.
 */
#include "httpd/mime.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace lumo::httpd {
namespace {

TEST(Mime, KnownExtensions) {
  // The full value is compared, parameters included: the text/ types carry a UTF-8 charset, while
  // JSON and SVG do not.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".ogg", "audio/ogg"},
      {".wav", "audio/wav"},
      {".csv", "text/csv; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      // Case does not matter.
      {".HTML", "text/html; charset=utf-8"},
      {".Js", "text/javascript; charset=utf-8"},
      {".PNG", "image/png"},
      {".WoFF2", "font/woff2"},
  };
  for (const auto& [ext, want] : cases) {
    EXPECT_EQ(mediaTypeByExt(ext), want) << ext;
  }
}

TEST(Mime, UnknownIsEmpty) {
  // Near misses: names without the dot, one letter too many or too few, and whole file names,
  // which must go through extOf first.
  const std::string_view cases[] = {"",       ".",   ".unknownext", "html", "css",
                                    ".htmlx", ".ht", ".js.bak",     "x.js"};
  for (std::string_view ext : cases) {
    EXPECT_TRUE(mediaTypeByExt(ext).empty()) << ext;
  }
}

TEST(ExtOf, Table) {
  // Only the last path element counts, so the dot in "a/b.c/d" is ignored, and of several dots the
  // last one wins. "x." yields ".", which has no media type.
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", ".html"}, {"a/b.c/d", ""},        {"a.tar.gz", ".gz"}, {"Page.HTML", ".HTML"},
      {"noext", ""},           {".hidden", ".hidden"}, {"dir/", ""},        {"x.", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(extOf(in), want) << in;
}

}  // namespace
}  // namespace lumo::httpd
