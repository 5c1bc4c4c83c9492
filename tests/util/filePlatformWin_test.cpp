#include "util/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace lumo::util {
namespace {

TEST(FileWin, BothSlashesSeparate) {
  EXPECT_TRUE(isPathSeparator('/'));
  EXPECT_TRUE(isPathSeparator('\\'));
  EXPECT_FALSE(isPathSeparator(':'));
  EXPECT_EQ(toSlash("C:\\site\\a/b.html"), "C:/site/a/b.html");
}

TEST(FileWin, ModificationTimesHaveWholeSeconds) {
  namespace fs = std::filesystem;
  std::random_device rd;
  const fs::path file = fs::temp_directory_path() / ("lumo-mtime-" + std::to_string(rd()));
  std::ofstream(file, std::ios::binary) << "x";
  struct stat st {};
  const int r = ::stat(file.string().c_str(), &st);
  std::error_code ec;
  fs::remove(file, ec);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(mtimeNsec(st), 0);
}

}  // namespace
}  // namespace lumo::util
