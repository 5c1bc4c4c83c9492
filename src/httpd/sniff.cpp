#include "httpd/sniff.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

// The "rules for identifying an unknown MIME type" of the WHATWG MIME Sniffing
// standard (section 7.1) with the sniff-scriptable flag set, in the standard's
// order, followed by the image, audio/video, font and archive tables (6.1-6.4)
// that the standard consults before deciding between text and binary.
namespace lumo::httpd {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// Whitespace bytes (WS) of the standard: HT, LF, FF, CR, space.
bool isWs(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
}

// Tag-terminating bytes (TT): space and ">".
bool isTagEnd(unsigned char b) {
  return b == ' ' || b == '>';
}

// Binary data bytes: 0x00-0x08, 0x0B, 0x0E-0x1A, 0x1C-0x1F.
bool isBinaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::string_view skipWs(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWs(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML signature: after leading whitespace, `sig` with its letters in any
// case, then a tag-terminating byte.
bool matchesHtml(std::string_view d, std::string_view sig) {
  d = skipWs(d);
  if (d.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    auto want = static_cast<unsigned char>(sig[i]);
    auto got = static_cast<unsigned char>(d[i]);
    if (want >= 'A' && want <= 'Z') got &= 0xDF;  // fold the data to upper case
    if (got != want) return false;
  }
  return isTagEnd(static_cast<unsigned char>(d[sig.size()]));
}

// Pattern with mask: every byte of the data ANDed with the mask equals the
// pattern. An empty mask means all 0xFF.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
};

bool matchesMasked(std::string_view d, const Masked& s) {
  if (d.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    auto m = s.mask.empty() ? 0xFFu : static_cast<unsigned char>(s.mask[i]);
    if ((static_cast<unsigned char>(d[i]) & m) != static_cast<unsigned char>(s.pattern[i])) {
      return false;
    }
  }
  return true;
}

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 17> kHtmlSigs = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

// Exact or masked signatures after the HTML ones, in the standard's order.
// "<?xml" is the one that skips leading whitespace and is handled apart.
const std::array<Masked, 31> kSigs = {{
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    // Byte order marks (7.1 step 7).
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    // Images (6.1).
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    // Audio and video (6.2); MP4 is checked by its box structure below.
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    // Fonts (6.3).
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    {"OTTO"sv, ""sv, "font/otf"sv},
    {"ttcf"sv, ""sv, "font/collection"sv},
    {"wOFF"sv, ""sv, "font/woff"sv},
    {"wOF2"sv, ""sv, "font/woff2"sv},
    // Archives (6.4) and WebAssembly.
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"\x00"
     "asm"sv,
     ""sv, "application/wasm"sv},
}};

std::uint32_t bigEndian32(std::string_view d) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(d[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(d[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[3]));
}

// "Matches the signature for MP4" (6.2.1): an ftyp box whose major brand or
// one of its compatible brands starts with "mp4".
bool matchesMp4(std::string_view d) {
  if (d.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(d);
  if (boxSize < 12 || d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  for (std::uint32_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  for (std::string_view sig : kHtmlSigs) {
    if (matchesHtml(d, sig)) return kHtml;
  }
  if (skipWs(d).starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Masked& s : kSigs) {
    if (matchesMasked(d, s)) return s.type;
  }
  if (matchesMp4(d)) return "video/mp4";
  for (char c : d) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return kBinary;
  }
  return kText;
}

}  // namespace lumo::httpd
