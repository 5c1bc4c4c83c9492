#include "log/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumo::log {
namespace {

TEST(DecodeRune, Table) {
  const struct {
    std::string in;
    char32_t value;
    std::size_t width;  // 0: not well-formed
  } cases[] = {
      // Valid, at the edges of each length.
      {std::string("\0", 1), 0x0, 1},
      {"A", 0x41, 1},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xef\xbf\xbf", 0xFFFF, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc3\xa9tail", 0xE9, 2},  // only the first sequence
      // Overlong forms.
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x80\x80", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x80\x80\x80", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      // Surrogates.
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      // Truncated.
      {"", 0, 0},
      {"\xc3", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      // Past U+10FFFF.
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      // Stray or missing continuation bytes.
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      {"\xc3\x28", 0, 0},
      {"\xe2\x28\xa1", 0, 0},
      {"\xe2\x82\x28", 0, 0},
      {"\xf0\x9f\x98\x28", 0, 0},
  };
  for (const auto& c : cases) {
    const Rune r = decodeRune(c.in);
    EXPECT_EQ(r.width, c.width) << testing::PrintToString(c.in);
    if (c.width != 0) {
      EXPECT_EQ(r.value, c.value) << testing::PrintToString(c.in);
    }
  }
}

TEST(ValidUtf8, WholeText) {
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"style.css", true},
      {"caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80.css", true},
      {"a\xc3", false},  // cut short at the end
      {"a\xc0\xaf"
       "b",
       false},                      // overlong in the middle
      {"\xed\xa0\x80.css", false},  // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\x80", false},            // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(validUtf8(c.in), c.valid) << testing::PrintToString(c.in);
}

}  // namespace
}  // namespace lumo::log
