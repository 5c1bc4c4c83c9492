#include "util/file.hpp"

namespace lumo::util {

std::int64_t mtimeNsec(const struct stat& st) {
  return st.st_mtim.tv_nsec;
}

bool isPathSeparator(char c) {
  return c == '/';
}

std::string toSlash(std::string p) {
  return p;
}

}  // namespace lumo::util
