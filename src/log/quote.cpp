/*
 * Builds a double-quoted, escaped copy of a text, one rune at a time. goQuote takes the next
 * sequence from decodeRune, writes a malformed byte as a hex escape itself, and passes a
 * well-formed rune to appendEscapedRune, which copies it or picks an escape. No state is kept
 * between calls.
 */
#include "log/quote.hpp"

#include <cstdint>

#include "log/utf8.hpp"

namespace lumo::log {

namespace {

// Close to Go's strconv.IsPrint for non-ASCII runes: controls, separators
// other than the ASCII blank, format characters, private use and
// noncharacters are not printable. Unassigned code points count as printable.
bool isPrintWide(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kNot[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},        {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},      {0x890, 0x891},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask ignores the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const auto& g : kNot) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  return true;
}

// Writes the low digits * 4 bits of v, highest first and zero-padded: v = 7 with 2 digits gives
// "07".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, std::string_view raw) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  // Quote and backslash are printable too, so they must be handled before this test; raw holds the
  // rune's own bytes, which saves encoding it again.
  if (r < 0x80 ? (r >= 0x20 && r < 0x7F) : isPrintWide(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    // s is not empty here, so width 0 means malformed input; dropping a single byte keeps the loop
    // moving and lets a valid character right after it survive.
    if (r.width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    appendEscapedRune(out, r.value, s.substr(0, r.width));
    s.remove_prefix(r.width);
  }
  return out + '"';
}

}  // namespace lumo::log
