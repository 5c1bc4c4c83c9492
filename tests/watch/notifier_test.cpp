/*
 * Checks the notifier on top of inotify, from the mapping of kernel bits to the shutdown of its
 * reader thread. Most tests add a temp directory, change something in it and take events from the
 * stream until one matches. The reader hands events over one at a time and blocks until somebody
 * takes each, so events arrive in order and close has to free a blocked reader. The later tests
 * cover which paths stay in watched() and how the streams end.
 */
#include "watch/notifier.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "common/eventually.hpp"
#include "common/tempDir.hpp"
#include "watch/tempTree.hpp"

namespace lumo::watch {
namespace {

using namespace std::chrono_literals;
using lumo::test::eventually;
using lumo::test::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// A failed create is only recorded here, not fatal; the caller gets whatever notifier came with
// the error.
std::shared_ptr<Notifier> make() {
  auto created = Notifier::create();
  EXPECT_FALSE(created.err) << created.err.message();
  return created.notifier;
}

// Takes events until one matches or the deadline passes; every event taken
// meanwhile is appended to seen.
std::optional<NotifyEvent> nextMatching(Notifier& n,
                                        const std::function<bool(const NotifyEvent&)>& match,
                                        std::vector<NotifyEvent>* seen = nullptr) {
  // The deadline is set once for the whole call, not renewed for each event.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    std::optional<NotifyEvent> ev;
    if (util::selectUntil(deadline, util::recv(n.events(), ev)) != 0 || !ev) return std::nullopt;
    // Appended before the match is tried, so seen also holds the matching event as its last entry.
    if (seen != nullptr) seen->push_back(*ev);
    if (match(*ev)) return ev;
  }
}

// Several kernel bits share one op, and a mask with two meanings gives both: IN_MODIFY | IN_ATTRIB
// becomes kOpWrite | kOpChmod. IN_ISDIR adds no op, and IN_IGNORED and IN_Q_OVERFLOW map to 0,
// because events carry those facts in flags of their own.
TEST(OpFromMask, MapsEachKernelBit) {
  struct Case {
    std::uint32_t mask;
    std::uint32_t op;
  } cases[] = {
      {IN_CREATE, kOpCreate},
      {IN_MOVED_TO, kOpCreate},
      {IN_MODIFY, kOpWrite},
      {IN_CLOSE_WRITE, kOpWrite},
      {IN_DELETE, kOpRemove},
      {IN_DELETE_SELF, kOpRemove},
      {IN_MOVED_FROM, kOpRename},
      {IN_MOVE_SELF, kOpRename},
      {IN_ATTRIB, kOpChmod},
      {IN_CREATE | IN_ISDIR, kOpCreate},
      {IN_MODIFY | IN_ATTRIB, kOpWrite | kOpChmod},
      {IN_IGNORED, 0},
      {IN_Q_OVERFLOW, 0},
      {IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(opFromMask(c.mask), c.op) << std::hex << c.mask;
}

// A directory counts as under itself. "/a/bc" begins with the text "/a/b" but goes on with "c"
// instead of a separator, so it is not under it. "/" and "C:/" already end in a separator, so no
// second one may be demanded after them.
TEST(PathUnder, ByWholeNamesOnly) {
  struct Case {
    const char* path;
    const char* dir;
    bool under;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},    {"/x", "/", true},        {"/", "/", true},
      {"C:/x", "C:/", true},    {"a/b", "a", true},       {"ab", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathUnder(c.path, c.dir), c.under) << c.path << " " << c.dir;
#ifndef _WIN32
  EXPECT_FALSE(pathUnder("a\\b", "a"));  // a backslash is part of a name here
#endif
}

TEST(Notifier, ReportsEachKindOfChangeWithTheEntrysPath) {
  // Both rename rows do the same rename; one looks for the old name with kOpRename, the other for
  // the new name with kOpCreate. Each row gets its own directory, so the rows do not depend on
  // each other.
  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> action;
    const char* name;  // expected entry, relative to dir
    std::uint32_t op;
    bool isDir;
  } cases[] = {
      {"create", [](auto& d) { writeFile(d + "/new.txt", ""); }, "new.txt", kOpCreate, false},
      {"write", [](auto& d) { writeFile(d + "/old.txt", "more"); }, "old.txt", kOpWrite, false},
      {"chmod", [](auto& d) { fs::permissions(d + "/old.txt", fs::perms::owner_read); }, "old.txt",
       kOpChmod, false},
      {"rename from", [](auto& d) { fs::rename(d + "/old.txt", d + "/moved.txt"); }, "old.txt",
       kOpRename, false},
      {"rename to", [](auto& d) { fs::rename(d + "/old.txt", d + "/moved.txt"); }, "moved.txt",
       kOpCreate, false},
      {"remove", [](auto& d) { fs::remove(d + "/old.txt"); }, "old.txt", kOpRemove, false},
      {"mkdir", [](auto& d) { fs::create_directory(d + "/sub"); }, "sub", kOpCreate, true},
      {"rmdir", [](auto& d) { fs::remove(d + "/olddir"); }, "olddir", kOpRemove, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    writeFile(tmp / "old.txt", "x");
    fs::create_directory(tmp / "olddir");
    auto n = make();
    // Added only after old.txt and olddir exist, so that preparing them causes no events. add
    // returns an error code, and false means success.
    ASSERT_FALSE(n->add(tmp.path()));
    c.action(tmp.path());
    const std::string want = tmp / c.name;
    auto ev =
        nextMatching(*n, [&](const NotifyEvent& e) { return e.name == want && (e.op & c.op); });
    ASSERT_TRUE(ev) << "no event for " << want;
    EXPECT_EQ(ev->isDir, c.isDir);
    // These three flags speak of the queue or of the watched directory itself, so a change to an
    // entry must set none of them.
    EXPECT_FALSE(ev->overflow);
    EXPECT_FALSE(ev->ignored);
    EXPECT_FALSE(ev->selfGone);
  }
}

TEST(Notifier, WritersCloseAndAMoveIntoPlaceSayTheBytesAreWhole) {
  TempDir tmp;
  auto n = make();
  ASSERT_FALSE(n->add(tmp.path()));
  const std::string file = tmp / "site.css";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("h1{}", f);
  // Without the flush the bytes would stay in the stdio buffer until fclose, and there would be no
  // write to see while the file is open.
  std::fflush(f);
  auto written = nextMatching(*n, [&](const NotifyEvent& e) { return e.name == file && (e.op & kOpWrite); });
  // Closed before the assertion, which would otherwise leave the test with the file still open.
  std::fclose(f);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->complete);  // still open
  // The op is kOpWrite once more, so only complete tells this event from the one before.
  auto closed = nextMatching(*n, [&](const NotifyEvent& e) { return e.name == file && e.complete; });
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->op, kOpWrite);
  const std::string moved = tmp / "moved.css";
  fs::rename(file, moved);
  // The old name's kOpRename event may come first and is skipped by the name check. The arrival is
  // complete at once, since a rename puts a finished file in place.
  auto in = nextMatching(*n, [&](const NotifyEvent& e) { return e.name == moved; });
  ASSERT_TRUE(in);
  EXPECT_EQ(in->op, kOpCreate);
  EXPECT_TRUE(in->complete);
}

TEST(Notifier, ReportsEntriesOfTheAddedDirectoryOnlyNotDeeper) {
  TempDir tmp;
  fs::create_directory(tmp / "sub");
  auto n = make();
  ASSERT_FALSE(n->add(tmp.path()));
  writeFile(tmp / "sub/inner.txt", "x");
  writeFile(tmp / "marker", "x");  // events come in order: anything of sub/ would come first
  std::vector<NotifyEvent> seen;
  ASSERT_TRUE(nextMatching(
      *n, [&](const NotifyEvent& e) { return e.name == tmp / "marker"; }, &seen));
  for (const auto& e : seen) EXPECT_EQ(e.name.find("inner"), std::string::npos) << e.name;
}

TEST(Notifier, DirectoryRemovedReportsItselfThenItsWatchEnds) {
  TempDir tmp;
  fs::create_directory(tmp / "sub");
  auto n = make();
  ASSERT_FALSE(n->add(tmp / "sub"));
  ASSERT_EQ(n->watched(), std::vector<std::string>{tmp / "sub"});
  fs::remove(tmp / "sub");
  // The order counts: this wait drops what it does not match, so an ignored event arriving before
  // selfGone would be lost and the next wait would time out.
  auto self = nextMatching(*n, [&](const NotifyEvent& e) { return e.selfGone; });
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, tmp / "sub");
  EXPECT_TRUE(self->op & kOpRemove);
  auto gone = nextMatching(*n, [](const NotifyEvent& e) { return e.ignored; });
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name, tmp / "sub");
  // Nobody called remove: the notifier must have dropped the path by itself by the time the
  // ignored event is delivered.
  EXPECT_TRUE(n->watched().empty());
}

TEST(Notifier, DirectoryMovedAwayReportsItselfGone) {
  TempDir tmp;
  fs::create_directory(tmp / "sub");
  auto n = make();
  ASSERT_FALSE(n->add(tmp / "sub"));
  // inotify watches the inode, not the path, so a rename does not end the kernel's watch as a
  // removal does. The test therefore waits for selfGone alone, with kOpRename as the op.
  fs::rename(tmp / "sub", tmp / "elsewhere");
  auto self = nextMatching(*n, [&](const NotifyEvent& e) { return e.selfGone; });
  ASSERT_TRUE(self);
  EXPECT_EQ(self->name, tmp / "sub");
  EXPECT_TRUE(self->op & kOpRename);
}

TEST(Notifier, AddFailsWithTheReason) {
  TempDir tmp;
  writeFile(tmp / "file", "x");
  auto n = make();
  EXPECT_EQ(n->add(tmp / "missing"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(n->add(tmp / "file"), std::errc::not_a_directory);
  // A failed add must leave no entry behind.
  EXPECT_TRUE(n->watched().empty());
  n->close();
  // The directory exists, so the error can come only from the notifier being closed.
  EXPECT_EQ(n->add(tmp.path()), std::errc::operation_canceled);
}

TEST(Notifier, KeepsOneWatchForADirectoryUnderItsNewName) {
  TempDir tmp;
  fs::create_directory(tmp / "a");
  auto n = make();
  ASSERT_FALSE(n->add(tmp / "a"));
  fs::rename(tmp / "a", tmp / "b");
  // For an inode already watched, inotify hands back the same watch descriptor. The notifier has
  // to replace the old path with the new one, otherwise it would list both a and b, or report b/x
  // under a.
  ASSERT_FALSE(n->add(tmp / "b"));
  EXPECT_EQ(n->watched(), std::vector<std::string>{tmp / "b"});
  writeFile(tmp / "b/x", "1");
  EXPECT_TRUE(nextMatching(*n, [&](const NotifyEvent& e) { return e.name == tmp / "b/x"; }));
}

TEST(Notifier, RemoveTreeEndsTheWatchesUnderADirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "sub/deeper");
  fs::create_directory(tmp / "subway");  // shares a prefix, is not under sub
  auto n = make();
  // A braced list in a range-for needs a single element type, hence the explicit string() on the
  // first entry.
  for (auto d : {tmp.path().string(), tmp / "sub", tmp / "sub/deeper", tmp / "subway"}) {
    ASSERT_FALSE(n->add(d));
  }
  n->removeTree(tmp / "sub");
  // The parent of sub stays watched, and so does subway, which matches sub only as text.
  EXPECT_EQ(n->watched(), (std::vector<std::string>{tmp.path(), tmp / "subway"}));
  writeFile(tmp / "sub/deeper/x", "1");
  writeFile(tmp / "sub/y", "1");
  writeFile(tmp / "marker", "1");
  std::vector<NotifyEvent> seen;
  ASSERT_TRUE(nextMatching(
      *n, [&](const NotifyEvent& e) { return e.name == tmp / "marker"; }, &seen));
  for (const auto& e : seen) {
    // An event naming sub itself is accepted; one for sub/y, sub/deeper or sub/deeper/x means a
    // watch outlived removeTree.
    EXPECT_TRUE(e.name == tmp / "sub" || e.name == tmp / "marker") << e.name;
  }
  n->removeAll();
  EXPECT_TRUE(n->watched().empty());
}

TEST(Notifier, CloseEndsBothStreamsFromAnotherThreadAndAgain) {
  auto n = make();
  std::optional<NotifyEvent> ev{NotifyEvent{}};
  std::optional<std::error_code> err{std::error_code{}};
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    // Both streams at once, as the watcher's loop waits on them.
    util::select(util::recv(n->events(), ev), util::recv(n->errors(), err));
    ended = true;
  });
  // Closing before the waiter is parked would test only a stream that had already ended, so the
  // close is held back until the receive is registered.
  ASSERT_TRUE(eventually([&] { return n->events().waitingReceivers() == 1; }, 10s));
  std::thread closer([&] { n->close(); });
  closer.join();
  waiter.join();
  // select returns as soon as one stream is ready, so this shows that the waiter woke, not that
  // both streams ended. The two receive calls below check each stream: on an ended one they come
  // back empty instead of blocking.
  EXPECT_TRUE(ended);
  EXPECT_TRUE(n->closed());
  EXPECT_FALSE(n->events().receive());
  EXPECT_FALSE(n->errors().receive());
  n->close();  // a second close does nothing
  EXPECT_TRUE(n->closed());
}

TEST(Notifier, CloseReleasesAReaderWaitingToHandOverAnEvent) {
  TempDir tmp;
  auto n = make();
  ASSERT_FALSE(n->add(tmp.path()));
  // The write may cause several events, but the reader blocks on the first, so there is just one
  // waiting sender.
  writeFile(tmp / "x", "1");
  // Nobody takes the event: the reader waits at its send.
  ASSERT_TRUE(eventually([&] { return n->events().waitingSenders() == 1; }, 10s));
  n->close();  // joins the reader, so returning at all is the check
  EXPECT_EQ(n->events().waitingSenders(), 0u);
}

TEST(Notifier, DestructorEndsTheReader) {
  TempDir tmp;
  {
    // The inner scope drops the last reference without a call to close, so the destructor alone
    // has to free and end the blocked reader.
    auto n = make();
    ASSERT_FALSE(n->add(tmp.path()));
    writeFile(tmp / "x", "1");
    ASSERT_TRUE(eventually([&] { return n->events().waitingSenders() == 1; }, 10s));
  }
  // Getting here is the check: a destructor stuck on the reader would never leave the scope above.
  SUCCEED();
}

}  // namespace
}  // namespace lumo::watch
