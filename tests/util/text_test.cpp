/*
 * Checks lowerUtf8 on Latin, Greek and Cyrillic text, and on bytes that must come through
 * unchanged.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace lumo::util {
namespace {

TEST(LowerUtf8, Table) {
  // Literals are split before a "d" because it is a hex digit and would join the escape. Lowering
  // can change the lead byte too: Р goes from D0 A0 to D1 80.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Img/Logo.PNG", "img/logo.png"},
      {"already/lower.css", "already/lower.css"},
      {"\xC3\x84pfel/\xC3\x96L.TXT", "\xC3\xA4pfel/\xC3\xB6l.txt"},  // Äpfel/ÖL.TXT
      {"\xC3\x97", "\xC3\x97"},                                      // × has no lower case
      {"\xC5\x81\xC3\xB3"
       "d\xC5\xBA",
       "\xC5\x82\xC3\xB3"
       "d\xC5\xBA"},                                             // Łódź
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
      {"\xE2\x82\xAC/\xFF/\xC3", "\xE2\x82\xAC/\xFF/\xC3"},      // other and invalid bytes kept
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lowerUtf8(in), want) << in;
}

}  // namespace
}  // namespace lumo::util
