// Range header parser. Input: the file size as 8 little-endian bytes, then the
// header value. Property: every returned range lies inside the file, none is
// empty, and together they add up to no more than the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "check.hpp"
#include "httpd/httpRules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumo::httpd;
  if (size < 8) return 0;
  std::uint64_t fileSize = 0;
  for (int i = 7; i >= 0; --i) fileSize = (fileSize << 8) | data[i];
  const std::string_view header(reinterpret_cast<const char*>(data + 8), size - 8);

  const RangeResult r = parseRange(header, fileSize);
  if (r.status != RangeStatus::Ok) return 0;
  LUMO_FUZZ_CHECK(!r.ranges.empty());
  LUMO_FUZZ_CHECK(r.ranges.size() <= 100);
  std::uint64_t sum = 0;
  for (const ByteRange& b : r.ranges) {
    LUMO_FUZZ_CHECK(b.length > 0);
    LUMO_FUZZ_CHECK(b.start < fileSize);
    LUMO_FUZZ_CHECK(b.length <= fileSize - b.start);
    LUMO_FUZZ_CHECK(sum <= fileSize - b.length);  // no wrap: sum + length <= size
    sum += b.length;
  }
  return 0;
}
