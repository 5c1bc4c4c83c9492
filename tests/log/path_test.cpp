/*
 * Pins down how paths are cleaned as text, how a name is made absolute, and how an error code
 * carries an operation and a path in its message. The cleaning table touches no file system; the
 * absolute form depends on the process's working directory, so a fixture moves into a temporary
 * directory and back. A failed call gives an error next to an empty name.
 */
#include "log/path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/tempDir.hpp"

namespace lumo::log {
namespace {

TEST(Clean, Table) {
  // A ".." takes away the element before it: in "a/../.." the first cancels "a", the second finds
  // nothing left and stays. Right after the root it is dropped, so "/.." gives "/".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"//a//b//", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/..", "/"},
      {"/../a/..", "/"},
      {"a\\b\\c", "a/b/c"},
      {"C:\\site\\..\\x.log", "C:/x.log"},
      {"\\\\srv\\share\\", "/srv/share"},
      {"/x/y/lumoServer.log", "/x/y/lumoServer.log"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

class AbsClean : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Saved before the move: the working directory belongs to the whole process, and later tests
    // would otherwise start in this one.
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(oldCwd_); }
  test::TempDir dir_;
  std::filesystem::path oldCwd_;
};

TEST_F(AbsClean, RelativeAndAbsolute) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::pair<std::string, std::string> cases[] = {
      {"lumoServer.log", cwd + "/lumoServer.log"},
      {"./a/../b.log", cwd + "/b.log"},
      {"sub\\x.log", cwd + "/sub/x.log"},
      {"/abs//y/./z.log", "/abs/y/z.log"},
  };
  for (const auto& [in, want] : cases) {
    const auto [abs, err] = absClean(in);
    EXPECT_FALSE(err) << in;
    EXPECT_EQ(abs, want) << in;
  }
}

TEST_F(AbsClean, FailsWhenWorkingDirectoryIsGone) {
  const std::string gone = dir_ / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  std::filesystem::current_path(gone);
  // Linux lets a process remove the directory it stands in; looking up its name fails from then
  // on.
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  const auto [abs, err] = absClean("x.log");
  EXPECT_TRUE(err);
  EXPECT_EQ(abs, "");
  // An absolute name needs no working directory.
  const auto [abs2, err2] = absClean("/a/b");
  EXPECT_FALSE(err2);
  EXPECT_EQ(abs2, "/a/b");
}

TEST(AbsCleanNul, EmbeddedNulIsRejected) {
  // The length 7 keeps the bytes after the NUL; without it the string would end at "a".
  const auto [abs, err] = absClean(std::string("a\0b.log", 7));
  EXPECT_EQ(err, std::errc::invalid_argument);
  EXPECT_EQ(abs, "");
}

TEST(PathError, NamesOperationPathAndReason) {
  const auto ec = pathError("open", "/x/y/lumoServer.log", ENOENT);
  EXPECT_EQ(ec.message(), "open /x/y/lumoServer.log: No such file or directory");
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  EXPECT_EQ(ec.value(), ENOENT);
  // The same failure twice gives equal codes; another path a different text.
  EXPECT_EQ(ec, pathError("open", "/x/y/lumoServer.log", ENOENT));
  const auto other = pathError("open", "/z", EACCES);
  EXPECT_EQ(other.message(), "open /z: Permission denied");
  EXPECT_EQ(other, std::errc::permission_denied);
  EXPECT_NE(other, ec);
}

}  // namespace
}  // namespace lumo::log
