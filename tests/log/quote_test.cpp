#include "log/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumo::log {
namespace {

TEST(GoQuote, MatchesStrconvQuote) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xc2\xa0", "\"\\u00a0\""},              // no-break space
      {"\xe2\x80\x8b", "\"\\u200b\""},          // zero width space
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},  // private use
      {"\xff", "\"\\xff\""},                    // invalid byte
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xe2\x82", "\"\\xe2\\x82\""},           // truncated
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.out) << c.in;
}

// Runes Go's strconv.IsPrint rejects beyond the controls and spaces above.
TEST(GoQuote, EscapesFormatAndNoncharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"\xd8\x80", "\"\\u0600\""},              // Arabic number sign (format)
      {"\xe2\x81\xa5", "\"\\u2065\""},          // unassigned among the invisible operators
      {"\xef\xb7\x90", "\"\\ufdd0\""},          // noncharacter
      {"\xf0\x9f\xbf\xbf", "\"\\U0001ffff\""},  // noncharacter at a plane's end
      {"\xe1\x9a\x80", "\"\\u1680\""},          // Ogham space mark
  };
  for (const auto& c : cases) EXPECT_EQ(goQuote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lumo::log
