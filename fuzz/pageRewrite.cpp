// Page injection and reload-script rewrite. Input: one byte n, n bytes of
// replacement text (the tag or the address), then the page or script.
// Property: the injected page is the page with the tag spliced in before its
// last "</body>", lengths adding up; the rewrite equals a plain scan for the
// pattern url\s*:.*?ws" with the address put in literally.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "srv/pageRewrite.hpp"

namespace {

bool isBlank(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Leftmost, non-overlapping, shortest matches of url\s*:.*?ws" ("." is any
// byte but LF), each replaced by address.
std::string rewriteModel(std::string_view s, std::string_view address) {
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t u = s.find("url", from);
    if (u == std::string_view::npos) break;
    std::size_t j = u + 3;
    while (j < s.size() && isBlank(s[j])) ++j;
    if (j < s.size() && s[j] == ':') {
      const std::size_t w = s.find("ws\"", j + 1);
      const std::size_t nl = s.find('\n', j + 1);
      if (w != std::string_view::npos && (nl == std::string_view::npos || nl >= w)) {
        out.append(s.substr(copied, u - copied));
        out.append(address);
        copied = from = w + 3;
        continue;
      }
    }
    from = u + 1;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumo::srv;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t n = std::min<std::size_t>(data[0] % 64, in.size());
  const std::string_view insert = in.substr(0, n);
  const std::string_view text = in.substr(n);

  const auto parts = injectBeforeBody(text, insert);
  std::optional<std::string> page;
  if (parts) page = std::string((*parts)[0]) + std::string((*parts)[1]) + std::string((*parts)[2]);
  const std::size_t at = text.rfind("</body>");
  if (at == std::string_view::npos) {
    LUMO_FUZZ_CHECK(!page.has_value());
  } else {
    LUMO_FUZZ_CHECK(page.has_value());
    LUMO_FUZZ_CHECK(page->size() == text.size() + insert.size());
    LUMO_FUZZ_CHECK(std::string_view(*page).substr(0, at) == text.substr(0, at));
    LUMO_FUZZ_CHECK(std::string_view(*page).substr(at, n) == insert);
    LUMO_FUZZ_CHECK(std::string_view(*page).substr(at + n) == text.substr(at));
  }

  LUMO_FUZZ_CHECK(rewriteReloader(text, insert) == rewriteModel(text, insert));
  return 0;
}
