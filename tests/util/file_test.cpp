/*
 * Checks the path functions and the file identity functions where only a slash separates names.
 * The path tests are tables of input and expected text, and those for cleaning and joining need no
 * files. The others work in a temporary directory from the InTempDir fixture, which serves two
 * suites under different names. The identity tests set write times by hand, so they do not depend
 * on how fast the test runs.
 */
#include "util/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/tempDir.hpp"

namespace lumo::util {
namespace {

namespace fs = std::filesystem;

struct CleanCase {
  const char* in;
  const char* want;
};

TEST(File, CleanSlashReducesLexically) {
  // A .. removes the name before it, is dropped at the root, and is kept when nothing is left to
  // remove: in abc/def/../../.. two of them cancel def and abc, and the third remains.
  const CleanCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"a", "a"},
      {"a/b/../c.js", "a/c.js"},
      {"a/b/c/", "a/b/c"},
      {"//x//", "/x"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"a/../../b/..", ".."},
      {"/a/b/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"..a/.b./...", "..a/.b./..."},
      {"a\\b/../c", "c"},  // a backslash is no separator here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanSlash(c.in), c.want) << "input: \"" << c.in << '"';
  }
}

// The quick test must never call a path clean that cleaning would change.
TEST(File, IsCleanOnlyForFixedPoints) {
  const std::pair<const char*, bool> cases[] = {
      {"/", true},        {"a", true},       {"/a/b.css", true}, {"..a/.b./...", true},
      {"a\\..\\b", true}, {"", false},       {".", false},       {"//", false},
      {"/a/", false},     {"a//b", false},   {"/./a", false},    {"/a/.", false},
      {"/..", false},     {"/a/../b", false}, {"../a", false},   {"a/..", false},
  };
  for (const auto& [in, clean] : cases) {
    EXPECT_EQ(isClean(in), clean) << in;
    // Checked in one direction only. A false answer may also be given for a path that cleaning
    // keeps, such as "." or a leading .., and costs no more than a needless cleaning.
    if (clean) {
      EXPECT_EQ(cleanSlash(in), in);
    }
  }
}

TEST(File, CleanTurnsBackslashesIntoSlashes) {
  // Backslashes are converted before the reduction, so a\b/../c gives a/c here, whereas cleanSlash
  // sees a\b as one name and gives c.
  const CleanCase cases[] = {
      {"", "."},           {"a/b/../c.js", "a/c.js"}, {"a\\b\\..\\c.js", "a/c.js"},
      {"\\\\x\\\\", "/x"}, {"a\\b/../c", "a/c"},      {"/../a", "/a"},
      {"a/../..", ".."},   {"//x//", "/x"},           {"docs/", "docs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Clean(c.in), c.want) << "input: \"" << c.in << '"';
  }
}

// A backslash is part of a name here (filePlatformWin_test.cpp for Windows).
TEST(File, OnlySlashSeparates) {
  EXPECT_TRUE(isPathSeparator('/'));
  EXPECT_FALSE(isPathSeparator('\\'));
  EXPECT_EQ(toSlash("a\\b/c"), "a\\b/c");
}

TEST(File, JoinSlashPutsOneSlashBetweenNonEmptyParts) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"output", "css/site.css", "output/css/site.css"},
      {"output/", "/index.html", "output/index.html"},
      {"output", "", "output"},
      {"", "index.html", "index.html"},
      {"", "", "."},
      {"output", "../x", "x"},
      {"/srv", "a/./b", "/srv/a/b"},
  };
  // The joined text is cleaned as well, so a .. in the second part can cancel the first: output
  // and ../x give x.
  for (const auto& c : cases) {
    EXPECT_EQ(joinSlash(c.a, c.b), c.want) << c.a << " + " << c.b;
  }
}

// A fresh directory under the system's temp directory, removed afterwards.
class InTempDir : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running without a directory.
  void SetUp() override { ASSERT_TRUE(tmp_.ok()); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name) const { std::ofstream(dir_ / name) << "x"; }

  // Must stay declared before dir_, whose initialiser reads it; members are initialised in order
  // of declaration.
  test::TempDir tmp_;
  fs::path dir_ = tmp_.path();
};

using FileStat = InTempDir;

TEST_F(FileStat, IsFileAndExists) {
  write("page.html");
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(dir_ / "page.html", dir_ / "link.html");
  fs::create_symlink(dir_ / "sub", dir_ / "linkdir");
  // The target is never created. Both functions follow links, so this one counts as missing
  // although the link itself is there.
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  struct Case {
    const char* name;
    bool isFile;
    bool exists;
  } cases[] = {
      {"page.html", true, true},     {"sub", false, true},     {"missing", false, false},
      {"link.html", true, true},     {"linkdir", false, true}, {"dangling", false, false},
      {"page.html/x", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsFile(path(c.name)), c.isFile) << c.name;
    EXPECT_EQ(Exists(path(c.name)), c.exists) << c.name;
  }
  EXPECT_FALSE(IsFile(""));
  EXPECT_FALSE(Exists(""));
}

// Sets the last write time to sec.nsec.
void setWriteTime(const std::string& p, std::int64_t sec, long nsec) {
  // The first entry is the access time and the second the write time; utimensat expects both.
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A generator empties and refills a stylesheet, or rewrites it with as many
// bytes, within one second: the identity's write time tells the copies apart,
// and every way of taking it agrees.
TEST_F(FileStat, SameSizeRewritesWithinOneSecondHaveOtherIdentities) {
  constexpr std::int64_t kSec = 1'700'000'000;
  const std::string css = path("a.css");
  const struct {
    const char* content;
    long nsec;
  } writes[] = {{"aaaa", 100}, {"bbbb", 200}, {"cccc", 999'999'999}, {"dddd", 0}};
  std::vector<FileIdentity> seen;
  for (const auto& w : writes) {
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the time is set. A later flush would replace that time.
    std::ofstream(css, std::ios::binary | std::ios::trunc) << w.content;
    setWriteTime(css, kSec, w.nsec);
    OpenedFile f;
    ASSERT_FALSE(OpenFile(css, f)) << w.content;
    // Three routes to the same identity: the opened file, its bare descriptor and the path. They
    // must agree, or comparing identities taken in different ways would report changes that never
    // happened.
    FileIdentity opened, byFd, byPath;
    ASSERT_FALSE(fileIdentity(f, opened)) << w.content;
    ASSERT_FALSE(fileIdentity(f.fd.get(), byFd)) << w.content;
    ASSERT_FALSE(pathIdentity(css, byPath)) << w.content;
    EXPECT_EQ(opened, byFd) << w.content;
    EXPECT_EQ(opened, byPath) << w.content;
    EXPECT_EQ(opened.device, static_cast<std::uint64_t>(f.st.st_dev)) << w.content;
    EXPECT_EQ(opened.index, static_cast<std::uint64_t>(f.st.st_ino)) << w.content;
    EXPECT_EQ(opened.mtimeSec, kSec) << w.content;
    EXPECT_EQ(opened.mtimeNsec, w.nsec) << w.content;
    // Truncating rewrites the file in place, so device, index, size and second match the earlier
    // rounds and only the nanoseconds can differ. The final 0 also shows that a smaller time
    // counts as a change.
    for (const FileIdentity& before : seen) EXPECT_NE(opened, before) << w.content;
    seen.push_back(opened);
  }

  write("b.css");
  FileIdentity other, link;
  ASSERT_FALSE(pathIdentity(path("b.css"), other));
  // Both files exist at this point, so they cannot share an index.
  EXPECT_NE(other.index, seen.front().index);
  fs::create_symlink(dir_ / "a.css", dir_ / "link.css");
  ASSERT_FALSE(pathIdentity(path("link.css"), link));
  // The identity is that of the link's target, equal to the one recorded in the last round.
  EXPECT_EQ(link, seen.back());
}

TEST_F(FileStat, IdentityErrorsAreErrnoValues) {
  write("page.html");
  FileIdentity id;
  EXPECT_EQ(fileIdentity(-1, id).value(), EBADF);
  // An OpenedFile that was never opened reports the same error as descriptor -1.
  EXPECT_EQ(fileIdentity(OpenedFile{}, id).value(), EBADF);
  // Going through a regular file as if it were a directory gives ENOTDIR, so callers that look for
  // a missing file must expect more than ENOENT.
  const std::pair<std::string, int> paths[] = {
      {path("missing.css"), ENOENT}, {"", ENOENT}, {path("page.html/x"), ENOTDIR}};
  for (const auto& [p, err] : paths) EXPECT_EQ(pathIdentity(p, id).value(), err) << p;
}

TEST(File, AbsCleanMakesRelativePathsAbsolute) {
  // Expected values are built from the current directory, so the test runs from anywhere. The
  // empty path stands for that directory itself.
  const std::string wd = fs::current_path().string();
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"output", wd + "/output"},
      {"output/../site/./a.html", wd + "/site/a.html"},
      {"", wd},
      {"a\\b.css", wd + "/a/b.css"},
      {"/tmp//x/../y/", "/tmp/y"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    PathResult r = AbsClean(c.in);
    EXPECT_FALSE(r.err) << c.in << ": " << r.err.message();
    EXPECT_EQ(r.path, c.want) << c.in;
  }
}

using FileCwd = InTempDir;

// With the working directory gone, a relative path cannot be made absolute.
TEST_F(FileCwd, AbsCleanReportsAnUnreadableWorkingDirectory) {
  // The working directory belongs to the whole process, so it is restored before the checks and
  // before the fixture removes its directory.
  const fs::path saved = fs::current_path();
  fs::create_directory(dir_ / "wd");
  fs::current_path(dir_ / "wd");
  // The system allows removing the directory the process is in; from then on its path cannot be
  // looked up.
  fs::remove(dir_ / "wd");
  PathResult rel = AbsClean("x");
  // An absolute path does not need the working directory, so it must still succeed.
  PathResult abs = AbsClean("/a/./b");
  fs::current_path(saved);

  EXPECT_TRUE(rel.err);
  // On failure the path is empty rather than the uncleaned input.
  EXPECT_EQ(rel.path, "");
  EXPECT_FALSE(abs.err);
  EXPECT_EQ(abs.path, "/a/b");
}

}  // namespace
}  // namespace lumo::util
