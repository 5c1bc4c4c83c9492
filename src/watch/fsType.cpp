// The file system under a folder, as Linux tells it.
#include <sys/vfs.h>

#include "watch/fsKind.hpp"

namespace lumo::watch {

std::optional<std::uint64_t> fsTypeOf(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_type is signed on some architectures; the table holds the bit pattern.
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(st.f_type));
}

}  // namespace lumo::watch
