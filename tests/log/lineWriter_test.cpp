/*
 * Checks the layer that turns a message into one log line and writes it to a descriptor: path
 * shortening, header layout, the closing line feed, stream ownership and the replaceable clock.
 * The fixture opens a temporary file and fixes the clock. Its line helper writes through a new
 * LineWriter on the borrowed descriptor and returns only the bytes added by that call. The clock
 * is shared state, so TearDown puts the real one back for later tests.
 */
#include "log/lineWriter.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <source_location>
#include <string>

#include "common/tempDir.hpp"
#include "log/logTestUtil.hpp"

namespace lumo::log {
namespace {

using test::TempDir;
using testutil::fixedClock;
using testutil::readFile;

// A three-digit year, to show that the header pads the year to four digits.
LocalTime earlyYear() {
  return {987, 12, 31, 23, 59, 58};
}

TEST(ShortFile, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/dev/src/log/log.cpp", "log.cpp"},
      {"src/srv/srvMgr.cpp", "srvMgr.cpp"},
      {"main.cpp", "main.cpp"},
      {"/main.cpp", "/main.cpp"},  // only a leading "/": the whole path
      {"", ""},
      {"dir/", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shortFile(in), want) << in;
}

class LineWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "out.log";
    // With O_APPEND each write lands at the end of the file. The fixture owns this descriptor; the
    // writers only borrow it, so it stays usable after each of them is gone.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    setClock(fixedClock);
  }
  void TearDown() override {
    setClock(nullptr);
    ::close(fd_);
  }
  // Writes msg through a new line writer and gives back what reached the file.
  std::string line(std::int64_t flags, std::string_view msg, const std::string& prefix = "",
                   std::source_location pos = std::source_location::current()) {
    // The file grows over all calls in a test, so the old size marks where the new text starts. A
    // first line of 24 bytes, for example, makes the next call return the text from offset 24.
    const auto before = readFile(path_).size();
    LineWriter w(Stream::borrow(fd_), prefix, flags);
    EXPECT_FALSE(w.output(pos, msg));
    return readFile(path_).substr(before);
  }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST_F(LineWriterTest, HeaderLayouts) {
  // Taken once and passed to every row; the default argument of line would give the position of
  // the call in the loop, which pos could not match.
  const auto here = std::source_location::current();
  const std::string pos = "lineWriter_test.cpp:" + std::to_string(here.line()) + ": ";
  const struct {
    std::int64_t flags;
    std::string prefix;
    std::string want;
  } cases[] = {
      {kFlagDate | kFlagTime, "", "2016/03/09 09:05:07 msg\n"},       // file lines
      {kFlagTime | kFlagShortFile, "", "09:05:07 " + pos + "msg\n"},  // console lines
      {0, "", "msg\n"},
      {kFlagDate, "", "2016/03/09 msg\n"},
      {kFlagShortFile, "", pos + "msg\n"},
      {kFlagDate | kFlagTime | kFlagShortFile, "p: ", "p: 2016/03/09 09:05:07 " + pos + "msg\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.flags, "msg", c.prefix, here), c.want) << c.flags;
}

TEST_F(LineWriterTest, LineFeedOnlyWhenMissingAndOneHeaderPerMessage) {
  // One line feed is added only if the text does not end in one. Existing ones are kept, and an
  // empty message still gives a line with its header.
  const std::pair<const char*, const char*> cases[] = {
      {"Stopping site server", "2016/03/09 09:05:07 Stopping site server\n"},
      {"Done.\n", "2016/03/09 09:05:07 Done.\n"},
      {"Done.\n\n", "2016/03/09 09:05:07 Done.\n\n"},
      {"", "2016/03/09 09:05:07 \n"},
      {"one\ntwo\nthree", "2016/03/09 09:05:07 one\ntwo\nthree\n"},
  };
  for (const auto& [msg, want] : cases) EXPECT_EQ(line(kFlagDate | kFlagTime, msg), want);
}

TEST_F(LineWriterTest, UnknownPositionAndEarlyYear) {
  EXPECT_EQ(line(kFlagShortFile, "m", "", std::source_location()), "???:0: m\n");
  setClock(earlyYear);
  EXPECT_EQ(line(kFlagDate | kFlagTime, "m"), "0987/12/31 23:59:58 m\n");
}

TEST_F(LineWriterTest, BufferReuseDoesNotLeakOldText) {
  LineWriter w(Stream::borrow(fd_), "", 0);
  EXPECT_FALSE(w.output({}, "a much longer first line"));
  EXPECT_FALSE(w.output({}, "short"));
  EXPECT_EQ(readFile(path_), "a much longer first line\nshort\n");
}

TEST_F(LineWriterTest, SinkKeepsNothingAndFailedWriteIsReported) {
  LineWriter sink(Stream::sink(), "", 3);
  EXPECT_FALSE(sink.output({}, "gone"));
  EXPECT_EQ(readFile(path_), "");

  // Writing to a read-only descriptor fails with EBADF although it is open, which gives a
  // dependable write error.
  const int ro = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  LineWriter bad(Stream::borrow(ro), "", 3);
  EXPECT_EQ(bad.output({}, "x"), std::errc::bad_file_descriptor);
  ::close(ro);
}

TEST(Stream, AdoptedDescriptorClosesWithLastHolder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto s = Stream::adopt(fds[1]);
  auto holder = s;  // a write under way keeps its own reference
  s.reset();
  // F_GETFD succeeds only on an open descriptor, so this shows that the write end outlives the
  // first holder.
  EXPECT_NE(::fcntl(fds[1], F_GETFD), -1);
  EXPECT_FALSE(holder->write("x"));
  holder.reset();
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
  char c = 0;
  // The pipe keeps the byte after its writer has closed; only the read after it reports end of
  // file.
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(::read(fds[0], &c, 1), 0);  // writer gone: end of file
  ::close(fds[0]);
}

TEST(Clock, RealClockIsInRange) {
  setClock(nullptr);
  const LocalTime t = now();
  EXPECT_GE(t.year, 2020);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
  EXPECT_TRUE(t.minute >= 0 && t.minute <= 59);
  // The upper bound is 60, not 59, to allow for a leap second.
  EXPECT_TRUE(t.second >= 0 && t.second <= 60);
}

}  // namespace
}  // namespace lumo::log
