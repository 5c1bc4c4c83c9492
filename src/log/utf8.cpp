/*
 * Decodes and checks UTF-8 one sequence at a time; validUtf8 repeats decodeRune until the text
 * ends or a width of 0 stops it.
 */
#include "log/utf8.hpp"

namespace lumo::log {

Rune decodeRune(std::string_view s) {
  if (s.empty()) return {};
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n = 0;
  char32_t r = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {};  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  // The size test must come first, as b(1) would otherwise read past a cut-off sequence.
  if (s.size() < n || b(1) < lo || b(1) > hi) return {};
  for (std::size_t i = 1; i < n; ++i) {
    if (i > 1 && (b(i) < 0x80 || b(i) > 0xBF)) return {};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b(i) & 0x3F);
  }
  return {r, n};
}

bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    if (r.width == 0) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

}  // namespace lumo::log
