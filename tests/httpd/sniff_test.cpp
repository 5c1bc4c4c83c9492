/*
 * Checks which content type sniffContentType gives for the leading bytes of a body. A table pairs
 * sample bodies with the exact string wanted, and two further tests pin the edge of the 512-byte
 * window and the rule that an HTML tag needs a terminating byte. The tests share no state: each
 * builds its input in memory, calls the function and compares the result. Plain text and
 * application/octet-stream are the answers where no signature fits, depending on whether a binary
 * byte is present.
 */
#include "httpd/sniff.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace lumo::httpd {
namespace {

using namespace std::string_literals;

// The body is a std::string so that it can hold NUL bytes, but only a literal with the s suffix
// keeps them; a plain literal is cut at its first NUL, so the gif87a body is just 7 bytes. The
// wanted type can be a view because it points at string literals.
struct SniffCase {
  const char* name;
  std::string data;
  std::string_view want;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

TEST(Sniff, Table) {
  // Near misses stand next to matches. The UTF-8 BOM row wants plain text although a doctype
  // follows the mark. The mp4 row declares a box of 0x18 = 24 bytes and holds all 24, while the
  // oversized box claims 0x40 = 64 bytes of a 20-byte body. Some literals are split after a hex
  // escape because a following letter such as the f of ftyp would be read as one more hex digit.
  const SniffCase cases[] = {
      {"empty", "", kText},
      {"doctype page", "<!DOCTYPE html>\n<html><body>Hi</body></html>", kHtml},
      {"doctype with BOM", "\xEF\xBB\xBF<!DOCTYPE html>\n<html></html>", kText},
      {"lower case html", "<html><body></body></html>", kHtml},
      {"mixed case head", "<HeAd>", kHtml},
      {"leading whitespace", " \t\r\n\f<html>", kHtml},
      {"tag then space", "<p class=x>hi</p>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"tag needs a terminator", "<html", kText},
      {"longer tag name", "<bodyx>", kText},
      {"<a> but <abbr> is not", "<abbr>", kText},
      {"br", "<br>", kHtml},
      {"xml", "<?xml version=\"1.0\"?><rss/>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", kText},
      {"plain javascript", "(function(){ var url = 'x'; })();\n", kText},
      {"reload script entry", "var o = { url: \"ws://h:1/ws\" };", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFFh\0i"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a\x01\0", "image/gif"},
      {"gif89a", "GIF89a\x01\0", "image/gif"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"ico", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cur", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
      {"aiff",
       "FORM\0\0\0\x10"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 id3", "ID3\x03\0\0\0\0", "audio/mpeg"},
      {"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
      {"mp4",
       "\0\0\0\x18"
       "ftypisom\0\0\x02\0"
       "isommp41"s,
       "video/mp4"},
      {"ftyp without mp4 brand",
       "\0\0\0\x18"
       "ftypqt  \0\0\x02\0"
       "qt  qt  "s,
       kBinary},
      {"ftyp box larger than the data",
       "\0\0\0\x40"
       "ftypmp42\0\0\0\0mp41"s,
       kBinary},
      {"ttf", "\0\x01\0\0\0\x0F"s, "font/ttf"},
      {"otf", "OTTO\0\x0B"s, "font/otf"},
      {"font collection", "ttcf\0\x02"s, "font/collection"},
      {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"eot", std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\0"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\0"s, "application/x-rar-compressed"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
      {"binary byte", "hello\x01world", kBinary},
      {"NUL byte", "abc\0def"s, kBinary},
      {"ESC is text", "colour \x1B[31m red", kText},
      {"all text controls", "\t\n\x0C\r\x1B", kText},
      {"UTF-8 text", "caf\xC3\xA9 \xE2\x82\xAC", kText},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniffContentType(c.data), c.want) << c.name;
  }
}

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The control byte sits at index 512, just past the window, so it is not seen. At index 511, the
  // last byte looked at, the same value turns the answer to binary.
  EXPECT_EQ(sniffContentType(text + '\x01'), kText);
  text[511] = '\x01';
  EXPECT_EQ(sniffContentType(text), kBinary);

  // A tag whose terminating byte lies beyond byte 512 does not count.
  std::string late(512 - 5, ' ');
  // After 507 spaces the tag's closing bracket falls on index 512, out of reach. One space less
  // moves it to 511 and the tag counts.
  EXPECT_EQ(sniffContentType(late + "<html>"), kText);
  EXPECT_EQ(sniffContentType(late.substr(1) + "<html>"), kHtml);
}

TEST(Sniff, EveryHtmlSignatureInEitherCase) {
  const char* sigs[] = {"<!DOCTYPE HTML",
                        "<HTML",
                        "<HEAD",
                        "<SCRIPT",
                        "<IFRAME",
                        "<H1",
                        "<DIV",
                        "<FONT",
                        "<TABLE",
                        "<A",
                        "<STYLE",
                        "<TITLE",
                        "<B",
                        "<BODY",
                        "<BR",
                        "<P",
                        "<!--"};
  for (std::string sig : sigs) {
    EXPECT_EQ(sniffContentType(sig + ">"), kHtml) << sig;
    EXPECT_EQ(sniffContentType("\n" + sig + " x"), kHtml) << sig;
    std::string lower = sig;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(sniffContentType(lower + ">"), kHtml) << lower;
    // A letter is no terminator, even after the comment opener, so no signature may match as a
    // bare prefix.
    EXPECT_EQ(sniffContentType(sig + "x"), kText) << sig;
  }
}

}  // namespace
}  // namespace lumo::httpd
