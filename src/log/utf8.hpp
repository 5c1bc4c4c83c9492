#pragma once
// UTF-8 as RFC 3629 section 4 defines it: no overlong forms, no surrogates,
// nothing past U+10FFFF. One decoder for every place that reads runes.
#include <cstddef>
#include <string_view>

namespace lumo::log {

// One sequence at the front of a text. width is 0 when the text is empty or
// does not start with a well-formed sequence; callers that go on take one
// byte, as Go's utf8.DecodeRuneInString does.
struct Rune {
  char32_t value = 0;
  std::size_t width = 0;
};

Rune decodeRune(std::string_view s);

// True when all of s is well-formed UTF-8.
bool validUtf8(std::string_view s);

}  // namespace lumo::log
