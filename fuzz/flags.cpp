// Command-line parser. Input: the arguments, NUL-separated (the first is the
// program name). Property: no crash; a refusal ends with status 2 and the
// usage text, a success writes nothing; Go-quoted text is printable and
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "cmd/lumoServer/flags.hpp"
#include "log/quote.hpp"

namespace {

// True when s is well-formed UTF-8 without C0 controls or DEL.
bool printableUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumo::cmd;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  std::size_t i = 0;
  while (i <= in.size()) {
    std::size_t end = in.find('\0', i);
    if (end == std::string_view::npos) end = in.size();
    argv.emplace_back(in.substr(i, end - i));
    i = end + 1;
  }

  const ParseResult r = parse(argv);
  if (r.ok) {
    LUMO_FUZZ_CHECK(r.stderrText.empty());
    LUMO_FUZZ_CHECK(r.exitCode == 0);
    if (!r.relRoot.empty()) {
      bool given = false;
      for (std::size_t k = 1; k < argv.size(); ++k) given = given || argv[k] == r.relRoot;
      LUMO_FUZZ_CHECK(given);
    }
  } else {
    LUMO_FUZZ_CHECK(r.exitCode == 2);
    LUMO_FUZZ_CHECK(r.stderrText.ends_with(optionList()));
    LUMO_FUZZ_CHECK(r.stderrText.find("Usage of " + argv[0] + ":\n") != std::string::npos);
  }
  const std::string q = lumo::log::goQuote(in);
  LUMO_FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  LUMO_FUZZ_CHECK(printableUtf8(q));
  return 0;
}
