/*
 * Tests polling at three levels: the functions that read the switch and compare two states of an
 * entry, a Poller whose rounds the test calls itself, and the poller's own thread, alone and
 * inside the watcher. In the round tests add() records what a folder holds, the test changes the
 * tree, and round() returns the differences and takes the result as the new baseline. The order
 * matters: what exists before add() yields no event. The thread tests receive events from a
 * channel or search a log file, with a time limit because the rounds run elsewhere. Log settings
 * and the environment are process-wide, so tests that change them put them back.
 */
#include "watch/poller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/eventually.hpp"
#include "common/tempDir.hpp"
#include "log/log.hpp"
#include "watch/tempTree.hpp"
#include "watch/watcher.hpp"

namespace lumo::watch {
namespace {

using namespace std::chrono_literals;
using lumo::test::eventually;
using lumo::test::TempDir;
using testing::readFile;
namespace fs = std::filesystem;

// Writes text to path, making its folders first.
void writeIn(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  // writeFile() appends, so writing to an existing file makes it longer: "one" then "two" leaves
  // six bytes. A rewrite therefore shows in the size even when both writes fall within one tick of
  // the file system's clock.
  testing::writeFile(path, text);
}

TEST(PollSetting, ReadsTheIntervalFromTheSwitch) {
  struct Case {
    const char* value;
    bool all;
    std::chrono::milliseconds interval;
    // err marks text that cannot be read as an interval: polling is still on, at the default
    // kPollInterval. note marks a readable value outside the limits: "0.01" is 10 ms and is raised
    // to kPollMin, "7200s" is lowered to kPollMax.
    bool err, note;
  } cases[] = {
      {nullptr, false, kPollInterval, false, false},
      {"", false, kPollInterval, false, false},
      {"0", false, kPollInterval, false, false},
      {"off", false, kPollInterval, false, false},
      {"1", true, 1000ms, false, false},
      {"2s", true, 2000ms, false, false},
      {"1.5s", true, 1500ms, false, false},
      {"500ms", true, 500ms, false, false},
      {"250", true, 250000ms, false, false},  // a bare number is seconds
      {"10ms", true, kPollMin, false, true},
      {"0.01", true, kPollMin, false, true},
      {"-1", true, kPollMin, false, true},
      {"7200s", true, kPollMax, false, true},
      {"yes", true, kPollInterval, true, false},
      {"1 s", true, kPollInterval, true, false},
      {"1m", true, kPollInterval, true, false},
      {"ms", true, kPollInterval, true, false},
  };
  for (const Case& c : cases) {
    // The unset case has a null value, which must not be used as a string.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const PollSetting s = pollSetting(c.value);
    EXPECT_EQ(s.all, c.all);
    EXPECT_EQ(s.interval, c.interval);
    EXPECT_EQ(!s.err.empty(), c.err) << s.err;
    EXPECT_EQ(!s.note.empty(), c.note) << s.note;
  }
}

TEST(ChangeOf, ComparesWhatAChangeLeavesAndNotFolderTimes) {
  // The modes carry the type bits as stat() gives them: 0100644 is a regular file, 040755 a
  // directory. Both times start at 1000, so a 2000 in a case marks the time that moved.
  EntryState file{false, 0100644, 10, 1, 7, 1000, 1000};
  EntryState dir{true, 040755, 0, 1, 8, 1000, 1000};
  // Takes the state by value, so each case changes its own copy and file and dir stay as the
  // common starting point.
  auto with = [](EntryState s, auto f) {
    f(s);
    return s;
  };
  struct Case {
    const char* what;
    EntryState before, now;
    // The expected operation, 0 for no change. For a file a new size or mtime counts as a write.
    // When only ctime moved, as from 1000 to 2000 with mtime still 1000, it is a chmod.
    std::uint32_t op;
  } cases[] = {
      {"nothing", file, file, 0},
      {"size", file, with(file, [](auto& s) { s.size = 11; s.ctimeNs = 2000; }), kOpWrite},
      {"same size, new mtime", file, with(file, [](auto& s) { s.mtimeNs = s.ctimeNs = 2000; }),
       kOpWrite},
      {"mtime set back (cp -p)", file, with(file, [](auto& s) { s.ctimeNs = 2000; }), kOpChmod},
      {"chmod", file, with(file, [](auto& s) { s.mode = 0100600; s.ctimeNs = 2000; }), kOpChmod},
      {"folder: entries changed its times", dir,
       with(dir, [](auto& s) { s.mtimeNs = s.ctimeNs = 2000; }), 0},
      {"folder: chmod", dir, with(dir, [](auto& s) { s.mode = 040700; }), kOpChmod},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(changeOf(c.before, c.now), c.op);
  }
}

TEST(SameEntry, IsTypeAndIdentity) {
  EntryState a{false, 0100644, 10, 1, 7, 1000, 1000};
  EntryState b = a;
  // A different size is a change to the same entry, not another entry.
  b.size = 99;
  EXPECT_TRUE(sameEntry(a, b));
  b.ino = 8;
  EXPECT_FALSE(sameEntry(a, b));
  b = a;
  // The inode number is equal again here, so the type alone must tell the two apart.
  b.dir = true;
  EXPECT_FALSE(sameEntry(a, b));
}

// An event as the tests compare it.
struct Seen {
  // Path below the test's root, without a leading slash.
  std::string rel;
  std::uint32_t op;
  bool isDir, complete;
  bool operator==(const Seen&) const = default;
};

// Lets a failed comparison print the events in words; op appears as its number.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
  return o << "{" << s.rel << " op=" << s.op << (s.isDir ? " dir" : "")
           << (s.complete ? " complete" : "") << "}";
}

// A poller over a temp tree, driven round by round from the test's thread.
class PollerRounds : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path().string(); }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  // The root is passed as root_ itself, since at("") would end in a slash.
  void poll(const std::string& rel = "") { poller_.add(rel.empty() ? root_ : at(rel)); }
  // Runs one round on the calling thread and strips the root and its slash from each name. An
  // event for the root itself would make substr() throw, so tests using this must leave the root
  // folder in place.
  std::vector<Seen> round() {
    std::vector<Seen> out;
    for (const NotifyEvent& ev : poller_.round()) {
      EXPECT_EQ(ev.wd, kPollWd);
      out.push_back({ev.name.substr(root_.size() + 1), ev.op, ev.isDir, ev.complete});
    }
    return out;
  }

  TempDir tmp_;
  std::string root_;
  // Must stay declared before poller_: members are built in this order, and the poller's
  // constructor is given the channel.
  util::Chan<NotifyEvent> out_;
  // start() is not called on this poller, so no thread runs and its interval plays no part.
  Poller poller_{out_, PollSetting{}};
};

TEST_F(PollerRounds, EachChangeIsPostedOnceAsTheNotifierWould) {
  writeIn(at("index.html"), "one");
  writeIn(at("old.html"), "old");
  writeIn(at("gone.html"), "gone");
  writeIn(at("css/site.css"), "a{}");
  poll();
  poll("css");
  // add() has already taken the baseline, so the files made before it are not news.
  EXPECT_EQ(round(), std::vector<Seen>{});

  // The cases run in order on one tree and build on each other: old.html becomes renamed.html,
  // which the next case moves to css/m.html. Reordering them breaks the later ones.
  struct Case {
    const char* what;
    std::function<void()> act;
    std::vector<Seen> want;
  } cases[] = {
      {"a save", [&] { writeIn(at("index.html"), "two"); },
       {{"index.html", kOpWrite, false, true}}},
      {"a new file", [&] { writeIn(at("new.html"), "new"); },
       {{"new.html", kOpCreate, false, true}}},
      {"a deletion", [&] { fs::remove(at("gone.html")); }, {{"gone.html", kOpRemove, false, false}}},
      {"a rename", [&] { fs::rename(at("old.html"), at("renamed.html")); },
       {{"old.html", kOpRename, false, false}, {"renamed.html", kOpCreate, false, true}}},
      {"a move to another polled folder", [&] { fs::rename(at("renamed.html"), at("css/m.html")); },
       {{"renamed.html", kOpRename, false, false}, {"css/m.html", kOpCreate, false, true}}},
      {"a save by rename over the file (editors)",
       [&] {
         // Both steps happen before the next round, so the .tmp name is not seen at all. The name
         // site.css now belongs to another inode, which makes it a create and not a write.
         writeIn(at("css/site.css.tmp"), "b{}");
         fs::rename(at("css/site.css.tmp"), at("css/site.css"));
       },
       {{"css/site.css", kOpCreate, false, true}}},
      {"chmod", [&] { fs::permissions(at("index.html"), fs::perms::owner_all); },
       {{"index.html", kOpChmod, false, false}}},
      {"a new folder with files: the folder only, as the notifier reports it",
       [&] { writeIn(at("blog/post.html"), "p"); }, {{"blog", kOpCreate, true, false}}},
      {"a read: access times are no change", [&] { readFile(at("index.html")); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_EQ(round(), c.want);
    // The first round must have moved the baseline on, or the same difference would turn up again.
    EXPECT_EQ(round(), std::vector<Seen>{}) << "posted again";
  }
}

TEST_F(PollerRounds, AFolderRemovedPostsItsFilesFirstAndAMovedOneOnlyItsName) {
  writeIn(at("a/b/deep.html"), "d");
  writeIn(at("a/top.html"), "t");
  writeIn(at("m/x/in.html"), "i");
  // Each folder is added by itself, because add() does not take in the folders below it.
  for (const char* d : {"", "a", "a/b", "m", "m/x"}) poll(d);
  EXPECT_EQ(round(), std::vector<Seen>{});

  fs::remove_all(at("a"));
  // Contents come before the folder that held them, at each level: a/b is finished before
  // a/top.html, and a comes last.
  EXPECT_EQ(round(), (std::vector<Seen>{{"a/b/deep.html", kOpRemove, false, false},
                                        {"a/b", kOpRemove, true, false},
                                        {"a/top.html", kOpRemove, false, false},
                                        {"a", kOpRemove, true, false}}));
  fs::rename(at("m"), at("moved"));
  // The files went along with the folder, so neither m/x nor in.html gets an event of its own. The
  // new name is posted as a created folder.
  EXPECT_EQ(round(), (std::vector<Seen>{{"m", kOpRename, true, false},
                                        {"moved", kOpCreate, true, false}}));
  // Five folders were added and four went: a, a/b, m and m/x. The folder "moved" is reported but
  // not polled until someone adds it.
  EXPECT_EQ(poller_.folders(), 1u) << "folders that went are no longer polled";
  EXPECT_EQ(round(), std::vector<Seen>{});
}

TEST_F(PollerRounds, WhatTheNotifierReportedIsNotPostedAgain) {
  writeIn(at("a.html"), "a");
  writeIn(at("b.html"), "b");
  poll();
  writeIn(at("a.html"), "changed");
  fs::remove(at("b.html"));
  writeIn(at("c.html"), "c");
  // seen() brings the baseline up to date for one path, whether the file was changed, removed or
  // created.
  for (const char* f : {"a.html", "b.html", "c.html"}) poller_.seen(at(f));
  EXPECT_EQ(round(), std::vector<Seen>{});
  // A new folder the notifier reported, its times moved by files written
  // into it since (which the folder's creation covers).
  fs::create_directory(at("blog"));
  poller_.seen(at("blog"));
  writeIn(at("blog/post.html"), "p");
  EXPECT_EQ(round(), std::vector<Seen>{});
  // Changed again after the notifier reported it: the poll posts the change.
  writeIn(at("c.html"), "more");
  // A path in a folder that is not polled must leave the pending change to c.html alone.
  poller_.seen(at("x/not-polled.html"));
  EXPECT_EQ(round(), (std::vector<Seen>{{"c.html", kOpWrite, false, true}}));
}

TEST_F(PollerRounds, ManyFilesInOneFolderAreToldAsTheFolderButNotInATop) {
  fs::create_directory(at("site"));
  fs::create_directory(at("site/many"));
  poll("site");
  poll("site/many");
  // Writing n files again appends to those that exist and creates the rest.
  auto fill = [&](const std::string& dir, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) writeIn(at(dir + "/f" + std::to_string(i) + ".html"), "x");
  };
  fill("site/many", kFolderBurst);
  EXPECT_EQ(round().size(), kFolderBurst) << "up to the limit, each file";
  // That makes kFolderBurst writes and one create, one change over the limit, so a single event
  // for the folder stands for them all.
  fill("site/many", kFolderBurst + 1);  // all written again, one new
  EXPECT_EQ(round(), (std::vector<Seen>{{"site/many", kOpCreate, true, false}}));
  fill("site", kFolderBurst + 1);  // the top: its tree is the whole site
  // No polled folder lies above "site", so it is a top and its files are listed one by one, even
  // past the limit. The exact count also shows that the files folded into site/many do not follow
  // late.
  EXPECT_EQ(round().size(), kFolderBurst + 1);
  EXPECT_EQ(round(), std::vector<Seen>{});
}

TEST_F(PollerRounds, AFileStillBeingWrittenIsWholeOnceItRests) {
  poll();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(at("big.bin"), std::ios::binary);
    while (!stop) out << std::string(512, 'x') << std::flush;
  });
  // A writer that never pauses is found open; on a loaded machine a round
  // may catch it at rest for the wait, so rounds are taken until one does not.
  bool open = false;
  ASSERT_TRUE(eventually(
      [&] {
        // Every round's events are checked, since the file may turn up whole in one round and open
        // in the next.
        for (const Seen& s : round()) open = open || (s.rel == "big.bin" && !s.complete);
        return open;
      },
      20s));
  // The writer must have ended, and so closed the file, before the next round for that round to
  // find it at rest.
  stop = true;
  writer.join();
  const auto last = round();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(last[0].complete) << last[0];
  EXPECT_EQ(round(), std::vector<Seen>{});
}

TEST_F(PollerRounds, AFolderAddedAgainKeepsItsBaselineUnlessReplaced) {
  writeIn(at("site/index.html"), "i");
  poll("site");
  writeIn(at("site/new.html"), "n");
  poll("site");  // walked again before the round: the change is still found
  EXPECT_EQ(round(), (std::vector<Seen>{{"site/new.html", kOpCreate, false, true}}));
  // Renaming keeps the old folder's inode in use, so the new "site" cannot be given the same
  // number and pass for the old one.
  fs::rename(at("site"), at("old"));
  writeIn(at("site/other.html"), "o");
  poll("site");  // another folder by that name: its baseline is taken anew
  EXPECT_EQ(round(), std::vector<Seen>{});
}

TEST_F(PollerRounds, ATopFolderThatGoesAndComesBackIsPostedAsNew) {
  writeIn(at("site/index.html"), "i");
  poll("site");
  fs::remove_all(at("site"));
  // The folder itself gets no event, only its file. Unlike a folder below a polled one it is not
  // forgotten: the later round finds it again without another add().
  EXPECT_EQ(round(), (std::vector<Seen>{{"site/index.html", kOpRemove, false, false}}));
  EXPECT_EQ(round(), std::vector<Seen>{});
  writeIn(at("site/index.html"), "back");
  // One event for the folder covers what it holds on its return; index.html is not named
  // separately.
  EXPECT_EQ(round(), (std::vector<Seen>{{"site", kOpCreate, true, false}}));
  EXPECT_EQ(round(), std::vector<Seen>{});
}

TEST(PollerThread, PostsIntoTheStreamAndStopsWhileASendWaits) {
  TempDir tmp;
  const std::string root = tmp.path().string();
  util::Chan<NotifyEvent> out;
  PollSetting s;
  s.interval = kPollMin;
  Poller p(out, s);
  // Taken before the thread starts and before the file is written, so new.html is sure to count as
  // new.
  p.add(root);
  p.start(root);
  writeIn(root + "/new.html", "n");
  std::optional<NotifyEvent> ev;
  ASSERT_EQ(util::selectUntil(std::chrono::steady_clock::now() + 10s, util::recv(out, ev)), 0);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->name, root + "/new.html");
  EXPECT_EQ(ev->op, kOpCreate);
  // Nobody takes the next one; stop() ends the wait.
  writeIn(root + "/other.html", "o");
  // A send waits until someone receives, so one waiting sender means the poller's thread is held
  // inside its send.
  ASSERT_TRUE(eventually([&] { return out.waitingSenders() == 1; }, 10s));
  p.stop();
  // Checked without waiting: the sender must be gone by the time stop() returns.
  EXPECT_EQ(out.waitingSenders(), 0u);
}

// A round longer than the interval says so once, however many follow.
TEST(PollerThread, ARoundLongerThanTheIntervalIsReportedOnce) {
  TempDir tmp, logDir;
  const std::string root = tmp.path().string();
  const std::string logFile = (logDir.path() / "lumoServer.log").string();
  ASSERT_FALSE(log::File(logFile));
  log::Levels(log::kWarn, log::kNone);
  util::Chan<NotifyEvent> out;
  PollSetting s;
  // Set directly, because pollSetting() reads "0" as off and would leave the default interval.
  s.interval = std::chrono::milliseconds(0);  // every round takes longer
  Poller p(out, s);
  p.add(root);
  p.start(root);
  const std::string warning = "A round of polling took ";
  ASSERT_TRUE(eventually([&] { return readFile(logFile).find(warning) != std::string::npos; }, 10s));
  // Rounds go on: each of these files is found by a later one.
  for (const char* f : {"a.html", "b.html", "c.html"}) {
    writeIn(root + "/" + f, "x");
    std::optional<NotifyEvent> ev;
    // Taking the event also lets the poller's thread out of its send, so that further rounds can
    // run.
    ASSERT_EQ(util::selectUntil(std::chrono::steady_clock::now() + 10s, util::recv(out, ev)), 0);
  }
  p.stop();
  const std::string text = readFile(logFile);
  // The first and last places of the text are the same only if it occurs once; that it occurs at
  // all was established above.
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
  log::File("");
  log::Levels(log::kWarn, log::kWarn);
}

// The watcher with the switch on: the notifier watches the root alone, the
// poller reports the rest, and the start says so in one line.
TEST(PolledWatch, TheSwitchPollsTheWholeSite) {
  TempDir tmp, logDir;
  const std::string root = (tmp.path() / "site").string();
  writeIn(root + "/sub/page.html", "p");
  const std::string logFile = (logDir.path() / "lumoServer.log").string();
  ASSERT_FALSE(log::File(logFile));
  log::Levels(log::kInfo, log::kNone);
  ::setenv("LUMO_POLL", "100ms", 1);
  util::Chan<ReloadRequest> reload;
  auto w = Start(root, reload);
  ::unsetenv("LUMO_POLL");
  // The notifier holds the root alone although "sub" exists; changes below the root have to come
  // from the poller.
  EXPECT_EQ(w->watcher->watched(), std::vector<std::string>{root});
  auto logged = [&](const std::string& text) {
    return eventually([&] { return readFile(logFile).find(text) != std::string::npos; }, 10s);
  };
  EXPECT_TRUE(logged("Polling 2 folders under " + root + " every 100 ms: " + root +
                     " and 1 other (LUMO_POLL is set).\n"));
  // Requests must be taken all along, or the watcher would wait in its first send and not get to
  // the later changes. receive() gives nothing once the channel is closed, which ends the loop.
  std::thread taker([&] {
    while (reload.receive()) {
    }
  });
  writeIn(root + "/sub/page.html", "changed");
  EXPECT_TRUE(logged("Refresh on mod to " + root + "/sub/page.html.\n"));
  fs::create_directories(root + "/new/deeper");
  EXPECT_TRUE(logged("Refresh on mod to " + root + "/new.\n"));
  // Its line comes after the watcher has walked it, and so polls it.
  EXPECT_EQ(w->watcher->watched(), std::vector<std::string>{root});
  // Two levels below the new folder: it is found only if the walk added "new/deeper" to the poller
  // as well.
  writeIn(root + "/new/deeper/x.html", "x");
  EXPECT_TRUE(logged("Refresh on mod to " + root + "/new/deeper/x.html.\n"));
  // The watcher stops first, so it sends nothing more when the channel closes. The close must come
  // before the join, which would otherwise wait forever on the taker.
  w->Stop();
  reload.close();
  taker.join();
  log::File("");
  log::Levels(log::kWarn, log::kWarn);
}

}  // namespace
}  // namespace lumo::watch
