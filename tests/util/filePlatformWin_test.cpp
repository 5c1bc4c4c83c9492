#include "util/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace lumo::util {
namespace {

TEST(FileWin, BothSlashesSeparate) {
  EXPECT_TRUE(isPathSeparator('/'));
  EXPECT_TRUE(isPathSeparator('\\'));
  EXPECT_FALSE(isPathSeparator(':'));
  EXPECT_EQ(toSlash("C:\\site\\a/b.html"), "C:/site/a/b.html");
}

TEST(FileWin, ModificationTimesHaveWholeSeconds) {
  struct stat st {};
  ASSERT_EQ(::stat(std::filesystem::temp_directory_path().string().c_str(), &st), 0);
  EXPECT_EQ(mtimeNsec(st), 0);
}

}  // namespace
}  // namespace lumo::util
