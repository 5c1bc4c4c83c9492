#include "util/file.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace lumo::util {
namespace {

namespace fs = std::filesystem;

TEST(FileWin, BothSlashesSeparate) {
  EXPECT_TRUE(isPathSeparator('/'));
  EXPECT_TRUE(isPathSeparator('\\'));
  EXPECT_FALSE(isPathSeparator(':'));
  EXPECT_EQ(toSlash("C:\\site\\a/b.html"), "C:/site/a/b.html");
}

// A folder of the test's own under the temp folder, removed afterwards.
class FileWinDir : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::create_directory(dir_)); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_ = fs::temp_directory_path() / ("lumo-id-" + std::to_string(std::random_device{}()));
};

// Sets the last write time to sec.nsec since 1970 (nsec a multiple of 100).
void setWriteTime(const std::string& p, std::int64_t sec, std::int64_t nsec) {
  const HANDLE h = CreateFileA(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const auto ticks =
      static_cast<std::uint64_t>(sec * 10'000'000 + nsec / 100 + 116'444'736'000'000'000);
  const FILETIME t{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const BOOL ok = SetFileTime(h, nullptr, nullptr, &t);
  CloseHandle(h);
  ASSERT_TRUE(ok);
}

// A generator empties and refills a stylesheet, or rewrites it with as many
// bytes, within one second: the C library's stat sees the same size and the
// same second, the identity's write time tells the copies apart.
TEST_F(FileWinDir, SameSizeRewritesWithinOneSecondHaveOtherIdentities) {
  constexpr std::int64_t kSec = 1'700'000'000;
  const std::string css = path("a.css");
  const struct {
    const char* content;
    std::int64_t nsec;
  } writes[] = {{"aaaa", 100}, {"bbbb", 200}, {"cccc", 999'999'900}, {"dddd", 0}};
  std::vector<FileIdentity> seen;
  for (const auto& w : writes) {
    std::ofstream(css, std::ios::binary | std::ios::trunc) << w.content;
    setWriteTime(css, kSec, w.nsec);
    OpenedFile f;
    ASSERT_FALSE(OpenFile(css, f)) << w.content;
    FileIdentity opened, byPath;
    ASSERT_FALSE(fileIdentity(f, opened)) << w.content;
    ASSERT_FALSE(pathIdentity(css, byPath)) << w.content;
    EXPECT_EQ(opened, byPath) << w.content;
    EXPECT_EQ(opened.mtimeSec, kSec) << w.content;
    EXPECT_EQ(opened.mtimeNsec, w.nsec) << w.content;
    for (const FileIdentity& before : seen) {
      EXPECT_EQ(opened.device, before.device) << w.content;
      EXPECT_EQ(opened.index, before.index) << w.content;
      EXPECT_NE(opened, before) << w.content;
    }
    seen.push_back(opened);
  }

  std::ofstream(path("b.css"), std::ios::binary) << "aaaa";
  FileIdentity other;
  ASSERT_FALSE(pathIdentity(path("b.css"), other));
  EXPECT_NE(other.index, seen.front().index);
  FileIdentity folder;
  EXPECT_FALSE(pathIdentity(dir_.string(), folder));
}

TEST_F(FileWinDir, IdentityErrorsAreErrnoValues) {
  FileIdentity id;
  EXPECT_EQ(fileIdentity(-1, id).value(), EBADF);
  EXPECT_EQ(fileIdentity(OpenedFile{}, id).value(), EBADF);
  for (const std::string& missing : {path("missing.css"), path("missing/a.css"), std::string()})
    EXPECT_EQ(pathIdentity(missing, id).value(), ENOENT) << '"' << missing << '"';
}

}  // namespace
}  // namespace lumo::util
