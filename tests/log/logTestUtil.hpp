#pragma once
// File reading and a fixed clock for the log's tests.
#include <fstream>
#include <sstream>
#include <string>

#include "log/lineWriter.hpp"

namespace lumo::log::testutil {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A clock stuck at 2016/03/09 09:05:07: every header piece has a leading zero.
inline LocalTime fixedClock() {
  return {2016, 3, 9, 9, 5, 7};
}

}  // namespace lumo::log::testutil
