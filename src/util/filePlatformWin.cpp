#include "util/file.hpp"

#include <algorithm>

namespace lumo::util {

std::int64_t mtimeNsec(const struct stat&) {
  return 0;
}

bool isPathSeparator(char c) {
  return c == '/' || c == '\\';
}

std::string toSlash(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

}  // namespace lumo::util
