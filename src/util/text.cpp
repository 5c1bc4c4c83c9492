/*
 * Lowers text in one pass: ASCII directly, two-byte sequences decoded, mapped by lowerRune and
 * rewritten by putRune, other bytes copied. The result can be shorter than the input, since U+0130
 * becomes a one-byte "i".
 */
#include "util/text.hpp"

namespace lumo::util {

namespace {

// Lower case of one code point below U+0800 (the two-byte range of UTF-8).
char32_t lowerRune(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0xC0) return c;
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;  // Latin-1, except the multiplication sign
  if (c >= 0x100 && c <= 0x17F) {                  // Latin Extended-A
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // In these two ranges capitals are odd, so 0x139 gives 0x13A; in the rest of the block they
    // are even, so 0x100 gives 0x101.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2) ? c + 1 : c;
    // 0x138 is even yet already lower case; the parity rule below would turn it into 0x139.
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c % 2) ? c : c + 1;
  }
  if (c == 0x386) return 0x3AC;  // Greek with tonos
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;  // Cyrillic
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c % 2) ? c : c + 1;
  return c;
}

// Two bytes carry 11 bits, so c must stay below 0x800.
void putRune(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string lowerUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      continue;
    }
    // Two-byte sequences hold every letter we lower; anything else is copied.
    if ((b & 0xE0) == 0xC0 && b >= 0xC2 && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) {
      // Bytes D0 96 give 0x10 << 6 | 0x16 = 0x416; lowerRune returns 0x436, written as D0 B6.
      const char32_t c = (char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      const char32_t l = lowerRune(c);
      if (l == c) {
        out.append(s.substr(i, 2));
      } else {
        putRune(out, l);
      }
      // Skips the continuation byte; the loop's own step passes the lead byte.
      ++i;
      continue;
    }
    out += static_cast<char>(b);
  }
  return out;
}

}  // namespace lumo::util
