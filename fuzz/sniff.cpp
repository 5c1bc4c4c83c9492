// Content sniffer. Property: no crash; always a media type; only the first
// 512 bytes count.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "httpd/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumo::httpd;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string_view type = sniffContentType(body);
  LUMO_FUZZ_CHECK(!type.empty());
  LUMO_FUZZ_CHECK(type.find('/') != std::string_view::npos);
  LUMO_FUZZ_CHECK(sniffContentType(body.substr(0, 512)) == type);
  return 0;
}
