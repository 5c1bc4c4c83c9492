/*
 * Finds a file's media type from its name: extOf cuts the extension, dot included, out of a path,
 * and mediaTypeByExt looks it up by scanning a constant table. Both answer a miss with an empty
 * view. The types are views of string literals and stay valid throughout, while extOf's result
 * points into the caller's path and lives only as long as those bytes.
 */
#include "httpd/mime.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace lumo::httpd {
namespace {

using namespace std::string_view_literals;

// Extensions in lower case, with their dot. Text types carry their charset
// so that browsers do not guess one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 54> kTypes = {{
    {".html"sv, "text/html; charset=utf-8"sv},
    {".htm"sv, "text/html; charset=utf-8"sv},
    {".xhtml"sv, "application/xhtml+xml"sv},
    {".css"sv, "text/css; charset=utf-8"sv},
    {".js"sv, "text/javascript; charset=utf-8"sv},
    {".mjs"sv, "text/javascript; charset=utf-8"sv},
    {".cjs"sv, "text/javascript; charset=utf-8"sv},
    {".json"sv, "application/json"sv},
    {".map"sv, "application/json"sv},
    {".jsonld"sv, "application/ld+json"sv},
    {".webmanifest"sv, "application/manifest+json"sv},
    {".xml"sv, "text/xml; charset=utf-8"sv},
    {".rss"sv, "application/rss+xml"sv},
    {".atom"sv, "application/atom+xml"sv},
    {".txt"sv, "text/plain; charset=utf-8"sv},
    {".csv"sv, "text/csv; charset=utf-8"sv},
    {".md"sv, "text/markdown; charset=utf-8"sv},
    {".vtt"sv, "text/vtt; charset=utf-8"sv},
    {".ics"sv, "text/calendar; charset=utf-8"sv},
    {".svg"sv, "image/svg+xml"sv},
    {".png"sv, "image/png"sv},
    {".apng"sv, "image/apng"sv},
    {".jpg"sv, "image/jpeg"sv},
    {".jpeg"sv, "image/jpeg"sv},
    {".gif"sv, "image/gif"sv},
    {".webp"sv, "image/webp"sv},
    {".avif"sv, "image/avif"sv},
    {".ico"sv, "image/vnd.microsoft.icon"sv},
    {".bmp"sv, "image/bmp"sv},
    {".tif"sv, "image/tiff"sv},
    {".tiff"sv, "image/tiff"sv},
    {".woff"sv, "font/woff"sv},
    {".woff2"sv, "font/woff2"sv},
    {".ttf"sv, "font/ttf"sv},
    {".otf"sv, "font/otf"sv},
    {".eot"sv, "application/vnd.ms-fontobject"sv},
    {".mp4"sv, "video/mp4"sv},
    {".m4v"sv, "video/mp4"sv},
    {".webm"sv, "video/webm"sv},
    {".ogv"sv, "video/ogg"sv},
    {".mov"sv, "video/quicktime"sv},
    {".mp3"sv, "audio/mpeg"sv},
    {".m4a"sv, "audio/mp4"sv},
    {".aac"sv, "audio/aac"sv},
    {".ogg"sv, "audio/ogg"sv},
    {".oga"sv, "audio/ogg"sv},
    {".opus"sv, "audio/ogg"sv},
    {".wav"sv, "audio/wav"sv},
    {".flac"sv, "audio/flac"sv},
    {".wasm"sv, "application/wasm"sv},
    {".pdf"sv, "application/pdf"sv},
    {".zip"sv, "application/zip"sv},
    {".gz"sv, "application/gzip"sv},
    {".rtf"sv, "application/rtf"sv},
}};

// Only `ext` is folded, so `lower` must already be in lower case: ".CSS" matches ".css", but a
// table key with a capital would never match.
bool equalsLower(std::string_view ext, std::string_view lower) {
  if (ext.size() != lower.size()) return false;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view mediaTypeByExt(std::string_view ext) {
  // "" and "." stop here. The size test comes first because front() on an empty view is undefined.
  if (ext.size() < 2 || ext.front() != '.') return {};
  for (const auto& [e, type] : kTypes) {
    if (equalsLower(ext, e)) return type;
  }
  return {};
}

std::string_view extOf(std::string_view p) {
  // i stays one past the byte examined, so the unsigned index ends at 0 without wrapping.
  // "a/b.tar.gz" gives ".gz".
  for (std::size_t i = p.size(); i > 0; --i) {
    // A slash met before a dot ends the last element: "/v1.2/readme" gives nothing, not
    // ".2/readme".
    if (p[i - 1] == '/') return {};
    if (p[i - 1] == '.') return p.substr(i - 1);
  }
  return {};
}

}  // namespace lumo::httpd
