#pragma once
// Test helpers of the watch package: temporary trees, bounded waits.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace lumo::watch::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh directory under the system's temp directory, removed with all it
// holds. path() is canonical, so it matches what the watcher reports.
class TempDir {
 public:
  // base: where to make it; the system's temp directory by default.
  explicit TempDir(const fs::path& base = fs::temp_directory_path()) {
    std::string tmpl = (base / "lumoWatchXXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = fs::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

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

// Polls cond until it holds or the deadline passes; true when it held.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::steady_clock::duration within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace lumo::watch::testing
