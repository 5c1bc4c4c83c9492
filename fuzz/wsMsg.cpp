// Reload-channel message decoding. Property: no crash; a message that
// decodes re-encodes to text that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "srv/wsMsg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumo::srv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  WsMsg m;
  if (decode(text, m)) return 0;
  const std::string again = encode(m);
  WsMsg back;
  LUMO_FUZZ_CHECK(!decode(again, back));
  LUMO_FUZZ_CHECK(back.Cmd == m.Cmd && back.Value == m.Value && back.Type == m.Type);
  LUMO_FUZZ_CHECK(encode(back) == again);
  return 0;
}
