#pragma once
// A fresh directory under the system's temp directory (or under base),
// removed with all it holds when the test is done. path() is canonical, so it
// matches the paths the program and the watcher report.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace lumo::test {

class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    std::string tmpl = (base / "lumoTestXXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // False when the directory could not be made.
  bool ok() const { return !path_.empty(); }
  const std::filesystem::path& path() const { return path_; }
  // The text of a path inside: path() + "/" + rel.
  std::string operator/(std::string_view rel) const {
    return path_.string() + "/" + std::string(rel);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace lumo::test
