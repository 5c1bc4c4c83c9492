#pragma once
// Text helpers with no protocol in them.
#include <string>
#include <string_view>

namespace lumo::util {

// Unicode lower-casing of UTF-8 text for the scripts file names mostly use
// (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic); other characters and
// invalid bytes stay as they are.
std::string lowerUtf8(std::string_view s);

}  // namespace lumo::util
