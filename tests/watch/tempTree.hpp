#pragma once
// Test helpers of the watch package: writing and reading files of a tree.
// The tree itself is a TempDir (common/tempDir.hpp).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumo::watch::testing {

namespace fs = std::filesystem;

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lumo::watch::testing
