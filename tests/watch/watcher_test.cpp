#include "watch/watcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/eventually.hpp"
#include "common/tempDir.hpp"
#include "log/log.hpp"
#include "watch/contentCheck.hpp"
#include "watch/notifier.hpp"
#include "watch/tempTree.hpp"

namespace lumo::watch {
namespace {

using namespace std::chrono_literals;
using lumo::test::eventually;
using lumo::test::TempDir;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

std::string refreshLine(const std::string& path) {
  return "Refresh on mod to " + path + ".\n";
}

NotifyEvent eventOf(std::string name, std::uint32_t op) {
  NotifyEvent ev;
  ev.name = std::move(name);
  ev.op = op;
  return ev;
}

TEST(EventConv, KindIsDecidedByTheFirstBitInOrder) {
  struct Case {
    std::uint32_t op;
    const char* type;
  } cases[] = {
      {kOpCreate, "create"},
      {kOpCreate | kOpWrite, "create"},
      {kOpCreate | kOpRemove | kOpRename, "create"},
      {kOpWrite, "modify"},
      {kOpWrite | kOpRename, "modify"},
      {kOpChmod, "modify"},
      {kOpChmod | kOpRemove, "modify"},
      {kOpRename, "rename"},
      {kOpRename | kOpRemove, "rename"},
      {kOpRemove, "delete"},
      {0, "<unknown>"},
      {32, "<unknown>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto we = eventConv(eventOf("/site/a.html", c.op));
    ASSERT_TRUE(we);
    EXPECT_EQ(we->Type, c.type);
    EXPECT_EQ(we->Err, we->Type == "<unknown>" ? ErrUnknownOp.message() : "");
    EXPECT_FALSE(ErrUnknownOp.message().empty());
  }
}

TEST(EventConv, SplitsTheCleanAbsolutePathname) {
  struct Case {
    const char* name;
    const char* pathname;
    const char* path;
    const char* base;
    const char* ext;
  } cases[] = {
      {"/site/css/a.min.css", "/site/css/a.min.css", "/site/css", "a.min.css", ".css"},
      {"/site/README", "/site/README", "/site", "README", ""},
      {"/site/v1.2/notes", "/site/v1.2/notes", "/site/v1.2", "notes", ""},
      {"/site/.htaccess", "/site/.htaccess", "/site", ".htaccess", ".htaccess"},
      {"/site/file.", "/site/file.", "/site", "file.", "."},
      {"/top", "/top", "/", "top", ""},
      {"/site//a/./b/../c.js", "/site/a/c.js", "/site/a", "c.js", ".js"},
      {"/site\\win\\p.html", "/site/win/p.html", "/site/win", "p.html", ".html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto we = eventConv(eventOf(c.name, kOpWrite));
    ASSERT_TRUE(we);
    EXPECT_EQ(we->Pathname, c.pathname);
    EXPECT_EQ(we->Path, c.path);
    EXPECT_EQ(we->Name, c.base);
    EXPECT_EQ(we->Ext, c.ext);
    EXPECT_FALSE(we->RenameType);
    EXPECT_LE(std::chrono::system_clock::now() - we->Mark, std::chrono::minutes(1));
  }
}

TEST(EventConv, RelativeNameIsTakenUnderTheWorkingDirectory) {
  auto we = eventConv(eventOf("sub/x.txt", kOpCreate));
  ASSERT_TRUE(we);
  EXPECT_EQ(we->Pathname, fs::current_path().string() + "/sub/x.txt");
}

TEST(EventConv, RenameTypeTellsWhetherTheNameExistsNow) {
  TempDir tmp;
  writeFile(tmp / "here", "1");
  EXPECT_TRUE(eventConv(eventOf(tmp / "here", kOpRename))->RenameType);
  EXPECT_FALSE(eventConv(eventOf(tmp / "gone", kOpRename))->RenameType);
}

TEST(RequestFor, NamesTheFileUnderTheRootOrEverything) {
  struct Case {
    const char* root;
    const char* pathname;
    bool isDir;
    const char* want;  // "" for everything
  } cases[] = {
      {"/site", "/site/index.html", false, "index.html"},
      {"/site", "/site/css/deep/a.css", false, "css/deep/a.css"},
      {"/site", "/site/dir name/\xC3\xA9.css", false, "dir name/\xC3\xA9.css"},
      {"/", "/a/b.css", false, "a/b.css"},
      {"/site", "/site", false, ""},         // the root itself
      {"/site", "/site/css", true, ""},      // a directory: its files went unreported
      {"/site", "/sitex/a.css", false, ""},  // not under the root
      {"/site", "/other/a.css", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pathname);
    const ReloadRequest r = requestFor(c.root, c.pathname, c.isDir);
    EXPECT_EQ(r.path, c.want);
    EXPECT_EQ(r.isEverything(), std::string(c.want).empty());
  }
}

TEST(IfOp, AllBitsOfOpMustBeSet) {
  const auto ev = eventOf("/x", kOpCreate | kOpWrite);
  EXPECT_TRUE(ifOp(ev, kOpCreate));
  EXPECT_TRUE(ifOp(ev, kOpCreate | kOpWrite));
  EXPECT_FALSE(ifOp(ev, kOpCreate | kOpRemove));
  EXPECT_FALSE(ifOp(ev, kOpChmod));
}

// Takes every reload request on its own thread, as the refresh loop would,
// and keeps them.
class Drainer {
 public:
  explicit Drainer(util::Chan<ReloadRequest>& reload)
      : thread_([this, &reload] {
          for (;;) {
            std::optional<ReloadRequest> v;
            std::optional<bool> q;
            if (util::select(util::recv(reload, v), util::recv(quit_, q)) != 0 || !v) return;
            std::lock_guard lock(mu_);
            got_.push_back(std::move(*v));
          }
        }) {}
  ~Drainer() {
    quit_.close();
    thread_.join();
  }
  int count() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(got_.size());
  }
  // Some request after the first n says "everything".
  bool everythingAfter(int n) const {
    std::lock_guard lock(mu_);
    return std::any_of(got_.begin() + std::min<std::ptrdiff_t>(n, std::ssize(got_)), got_.end(),
                       [](const auto& r) { return r.isEverything(); });
  }
  bool got(const std::string& path) const {
    std::lock_guard lock(mu_);
    return std::any_of(got_.begin(), got_.end(), [&](const auto& r) { return r.path == path; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<ReloadRequest> got_;
  util::Chan<bool> quit_;
  std::thread thread_;
};

// A site root in a temp dir, the log going to a file in another temp dir so
// tests can wait for the watcher's lines, and the reload queue drained.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logFile_ = logDir_ / "lumoServer.log";
    ASSERT_FALSE(log::File(logFile_));
    log::Levels(log::kInfo, log::kNone);
    root_ = tmp_ / "site";
    fs::create_directory(root_);
  }
  void TearDown() override {
    stop();
    log::File("");
    log::Levels(log::kWarn, log::kWarn);
  }

  // A new, empty site root and no watcher yet.
  void freshSite() {
    stop();
    static int n = 0;
    root_ = tmp_ / ("site" + std::to_string(++n));
    fs::create_directory(root_);
  }
  void stop() {
    if (w_) w_->Stop();
    w_.reset();
    drainer_.reset();
  }
  void start(const std::string& relRoot) {
    w_ = Start(relRoot, reload_);
    drainer_ = std::make_unique<Drainer>(reload_);
  }
  std::string logText() const { return readFile(logFile_); }
  bool logged(const std::string& text) const {
    return eventually([&] { return logText().find(text) != std::string::npos; }, 10s);
  }
  // A directory made right after its parent may be watched only once its own
  // event comes in; a file made in it before that goes unseen (inotify
  // reports nothing for it), so tests wait for the watch.
  bool watching(const std::string& dir) const {
    return eventually(
        [&] {
          const auto w = w_->watcher->watched();
          return std::find(w.begin(), w.end(), dir) != w.end();
        },
        10s);
  }
  bool requestsAbove(int n) const {
    return eventually([&] { return drainer_->count() > n; }, 10s);
  }
  // Moves a file into the root and waits for its line: every event of earlier
  // changes has been handled by then. Moved in, not written there, so that it
  // is one event and one request: a written file's later events would still
  // be on their way when the caller starts counting.
  // With a content check the watcher posts there and sends no request for
  // each event: then only the log line is waited for.
  void settle(bool requests = true) {
    static int n = 0;
    const std::string name = "marker" + std::to_string(++n);
    const std::string marker = root_ + "/" + name;
    const std::string outside = tmp_ / name;
    writeFile(outside, "m");
    fs::rename(outside, marker);
    ASSERT_TRUE(logged(refreshLine(marker)));
    // Every earlier request has reached the drainer by then.
    if (drainer_ && requests) {
      ASSERT_TRUE(eventually([&] { return drainer_->got(name); }, 10s));
    }
  }

  TempDir tmp_;
  TempDir logDir_;
  std::string logFile_;
  std::string root_;
  util::Chan<ReloadRequest> reload_;
  std::unique_ptr<Drainer> drainer_;
  std::shared_ptr<Watch> w_;
};

TEST_F(WatcherTest, SavedFileInRootOrSubdirectoryGivesAReloadRequest) {
  for (const std::string rel : {"index.html", "css/site.css", "css/deep/a.js"}) {
    SCOPED_TRACE(rel);
    freshSite();
    fs::create_directories(root_ + "/css/deep");
    start(root_);
    ASSERT_TRUE(w_->watcher);
    EXPECT_EQ(w_->root, root_);
    writeFile(root_ + "/" + rel, "<p>");
    EXPECT_TRUE(logged(refreshLine(root_ + "/" + rel)));
    EXPECT_TRUE(eventually([&] { return drainer_->got(rel); }, 10s));
  }
}

TEST_F(WatcherTest, CreateRenameDeleteAndAttributeChangeEachGiveARequest) {
  struct Case {
    const char* what;
    void (*action)(const std::string& root);
    const char* path;  // the entry the Refresh line names, relative to the root
  } cases[] = {
      {"create", [](auto& r) { writeFile(r + "/new.html", ""); }, "new.html"},
      {"rename", [](auto& r) { fs::rename(r + "/page.html", r + "/renamed.html"); }, "page.html"},
      {"delete", [](auto& r) { fs::remove(r + "/page.html"); }, "page.html"},
      {"chmod", [](auto& r) { fs::permissions(r + "/page.html", fs::perms::owner_all); },
       "page.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshSite();
    writeFile(root_ + "/page.html", "x");
    start(root_);
    c.action(root_);
    EXPECT_TRUE(logged(refreshLine(root_ + "/" + c.path)));
    EXPECT_TRUE(requestsAbove(0));
  }
}

// What the watcher passes on lets the content check name every change the
// user makes: attributes alone, a file moved in, a new folder, a name with a
// backslash (part of a name on Linux).
TEST_F(WatcherTest, EveryKindOfChangeReachesTheContentCheckUnderItsOwnName) {
  writeFile(root_ + "/site.css", "h1{}");
  writeFile(root_ + "/page.html", "p");
  auto check = std::make_shared<ContentCheck>(siteRoot(root_));
  w_ = Start(root_, reload_, check);
  drainer_ = std::make_unique<Drainer>(reload_);
  check->learn();
  while (check->work()) {
  }
  writeFile(root_ + "/site.css", "h2{}");
  fs::permissions(root_ + "/page.html", fs::perms::owner_all);
  writeFile(tmp_ / "print.css", "p{}");
  fs::rename(tmp_ / "print.css", root_ + "/print.css");
  writeFile(root_ + "/back\\slash.css", "b{}");
  fs::create_directory(root_ + "/newdir");
  settle(false);
  const Checked c = check->check(Clock::now() + 1s);
  ASSERT_TRUE(c.done);
  EXPECT_TRUE(c.send);
  EXPECT_FALSE(c.changes.unknown);
  std::vector<std::string> got = c.changes.paths;
  std::erase_if(got, [](const std::string& p) { return p.starts_with("marker"); });
  const std::vector<std::string> want{"back\\slash.css", "newdir", "page.html", "print.css",
                                      "site.css"};
  EXPECT_EQ(got, want);
}

TEST_F(WatcherTest, HiddenDirectoryIsNotWatchedButItsCreationCounts) {
  fs::create_directories(root_ + "/.git/objects");
  fs::create_directories(root_ + "/img");
  fs::create_directories(root_ + "/img/.thumbs");
  start(root_);
  EXPECT_EQ(w_->watcher->watched(), (std::vector<std::string>{root_, root_ + "/img"}));

  writeFile(root_ + "/.git/objects/x", "1");
  writeFile(root_ + "/img/.thumbs/y", "1");
  writeFile(root_ + "/.hidden-file", "1");  // a hidden file is reported like any other
  EXPECT_TRUE(logged(refreshLine(root_ + "/.hidden-file")));
  settle();
  EXPECT_EQ(logText().find("/objects/x"), std::string::npos);
  EXPECT_EQ(logText().find("/.thumbs/y"), std::string::npos);

  const int before = drainer_->count();
  fs::create_directory(root_ + "/.cache");
  EXPECT_TRUE(logged(refreshLine(root_ + "/.cache")));
  EXPECT_TRUE(requestsAbove(before));
  writeFile(root_ + "/.cache/z", "1");
  settle();
  EXPECT_EQ(logText().find("/.cache/z"), std::string::npos);
}

TEST_F(WatcherTest, DirectoryCreatedOrMovedInAfterStartIsWatchedWithItsSubtree) {
  start(root_);
  fs::create_directory(root_ + "/new");
  ASSERT_TRUE(logged(refreshLine(root_ + "/new")));
  writeFile(root_ + "/new/page.html", "1");
  EXPECT_TRUE(logged(refreshLine(root_ + "/new/page.html")));

  // Made in one go: the deeper levels exist before the watcher sees the top.
  fs::create_directories(root_ + "/a/b/c");
  ASSERT_TRUE(logged(refreshLine(root_ + "/a")));
  ASSERT_TRUE(watching(root_ + "/a/b/c"));
  writeFile(root_ + "/a/b/c/deep.html", "1");
  EXPECT_TRUE(logged(refreshLine(root_ + "/a/b/c/deep.html")));

  // Built outside the site, then moved in (how generators often publish).
  fs::create_directories(tmp_ / "staging/sub");
  fs::create_directories(tmp_ / "staging/.private");
  fs::rename(tmp_ / "staging", root_ + "/blog");
  ASSERT_TRUE(logged(refreshLine(root_ + "/blog")));
  writeFile(root_ + "/blog/sub/post.html", "1");
  EXPECT_TRUE(logged(refreshLine(root_ + "/blog/sub/post.html")));
  EXPECT_EQ(w_->watcher->watched(),
            (std::vector<std::string>{root_, root_ + "/a", root_ + "/a/b", root_ + "/a/b/c",
                                      root_ + "/blog", root_ + "/blog/sub", root_ + "/new"}));
}

TEST_F(WatcherTest, DirectoryMovedOutIsNoLongerWatched) {
  fs::create_directories(root_ + "/old/sub");
  start(root_);
  fs::rename(root_ + "/old", tmp_ / "elsewhere");
  ASSERT_TRUE(logged(refreshLine(root_ + "/old")));
  writeFile(tmp_ / "elsewhere/sub/x", "1");
  settle();
  EXPECT_EQ(logText().find("/sub/x"), std::string::npos);
  EXPECT_EQ(w_->watcher->watched(), std::vector<std::string>{root_});
}

TEST_F(WatcherTest, RootGivenRelativeIsTakenUnderTheWorkingDirectory) {
  const std::string cwd = fs::current_path().string();
  const std::string rel = fs::relative(root_, cwd).string();
  ASSERT_NE(rel.front(), '/');
  start(rel);
  EXPECT_EQ(w_->root, root_);
  writeFile(root_ + "/a.html", "1");
  EXPECT_TRUE(logged(refreshLine(root_ + "/a.html")));
}

TEST_F(WatcherTest, RootGivenAbsoluteIsWatchedAsGiven) {
  start(root_ + "/./");
  EXPECT_EQ(w_->root, root_);
  writeFile(root_ + "/a.html", "1");
  EXPECT_TRUE(logged(refreshLine(root_ + "/a.html")));
}

TEST_F(WatcherTest, RootThatIsALinkIsFollowedLinksBelowAreNot) {
  fs::create_directories(tmp_ / "outside/sub");
  fs::create_directory_symlink(tmp_ / "outside", root_ + "/link");
  fs::create_directory_symlink(root_, tmp_ / "alias");
  start(tmp_ / "alias");
  EXPECT_EQ(w_->watcher->watched(), std::vector<std::string>{tmp_ / "alias"});
  writeFile(tmp_ / "alias/a.html", "1");
  EXPECT_TRUE(logged(refreshLine(tmp_ / "alias/a.html")));
}

TEST_F(WatcherTest, MissingRootWatchesNothingAndIsPickedUpWhenMade) {
  const std::string missing = tmp_ / "not/yet/site";
  start(missing);
  ASSERT_TRUE(w_);
  EXPECT_EQ(w_->root, missing);
  EXPECT_TRUE(logged("Could not watch " + missing + " (No such file or directory)"));
  EXPECT_TRUE(logged("Site root " + missing + " is gone; waiting for it to come back."));
  for (const auto& p : w_->watcher->watched()) EXPECT_FALSE(p.starts_with(missing)) << p;
  EXPECT_EQ(drainer_->count(), 0);

  fs::create_directories(missing);
  ASSERT_TRUE(logged("Site root " + missing + " is back; watching it again."));
  EXPECT_TRUE(requestsAbove(0));
  writeFile(missing + "/index.html", "1");
  EXPECT_TRUE(logged(refreshLine(missing + "/index.html")));
}

TEST_F(WatcherTest, HiddenRootWatchesNothing) {
  fs::create_directories(tmp_ / ".site/sub");
  start(tmp_ / ".site");
  ASSERT_TRUE(w_->watcher);
  EXPECT_TRUE(w_->watcher->watched().empty());
  EXPECT_EQ(logText().find("waiting"), std::string::npos);
}

TEST_F(WatcherTest, RootRemovedAndRecreatedIsWatchedAgain) {
  fs::create_directories(root_ + "/css");
  start(root_);
  fs::remove_all(root_);
  ASSERT_TRUE(logged("Site root " + root_ + " is gone; waiting for it to come back."));
  const int before = drainer_->count();
  fs::create_directories(root_ + "/css");
  ASSERT_TRUE(logged("Site root " + root_ + " is back; watching it again."));
  EXPECT_TRUE(requestsAbove(before));
  // What came back is not known file by file.
  EXPECT_TRUE(eventually([&] { return drainer_->everythingAfter(before); }, 10s));
  ASSERT_TRUE(watching(root_ + "/css"));
  writeFile(root_ + "/css/new.css", "1");
  EXPECT_TRUE(logged(refreshLine(root_ + "/css/new.css")));
  EXPECT_EQ(w_->watcher->watched(), (std::vector<std::string>{root_, root_ + "/css"}));
}

TEST_F(WatcherTest, RootMovedAwayIsWatchedAgainWhenRemade) {
  start(root_);
  settle();  // the root's watch is in place
  const int before = drainer_->count();
  fs::rename(root_, tmp_ / "old");
  ASSERT_TRUE(logged("Site root " + root_ + " is gone; waiting for it to come back."));
  EXPECT_TRUE(eventually([&] { return drainer_->everythingAfter(before); }, 10s));
  writeFile(tmp_ / "old/x.html", "1");  // the old tree is no longer the site
  fs::create_directory(root_);
  ASSERT_TRUE(logged("Site root " + root_ + " is back; watching it again."));
  settle();
  EXPECT_EQ(logText().find("x.html"), std::string::npos);
  EXPECT_EQ(w_->watcher->watched(), std::vector<std::string>{root_});
}

TEST_F(WatcherTest, RootRemovedWithItsParentsComesBackWhenThePathIsMadeAgain) {
  const std::string deep = tmp_ / "a/b/site";
  fs::create_directories(deep);
  start(deep);
  fs::remove_all(tmp_ / "a");
  ASSERT_TRUE(logged("Site root " + deep + " is gone; waiting for it to come back."));
  fs::create_directories(deep);
  ASSERT_TRUE(logged("Site root " + deep + " is back; watching it again."));
  writeFile(deep + "/y.html", "1");
  EXPECT_TRUE(logged(refreshLine(deep + "/y.html")));
  EXPECT_EQ(w_->watcher->watched(), std::vector<std::string>{deep});
}

TEST_F(WatcherTest, OverflowCountsAsOneRequestAndWatchingGoesOn) {
  start(root_);
  settle();
  // The kernel's overflow cannot be forced per process; hand the loop the
  // event the reader makes of it. A directory made meanwhile is found again.
  fs::create_directory(root_ + "/lost");
  ASSERT_TRUE(logged(refreshLine(root_ + "/lost")));
  w_->watcher->removeTree(root_ + "/lost");
  settle();
  const int before = drainer_->count();
  NotifyEvent overflow;
  overflow.overflow = true;
  ASSERT_TRUE(w_->watcher->events().send(overflow));
  EXPECT_TRUE(logged("some were lost; reloading."));
  EXPECT_TRUE(eventually([&] { return drainer_->everythingAfter(before); }, 10s));
  writeFile(root_ + "/lost/after.html", "1");
  EXPECT_TRUE(logged(refreshLine(root_ + "/lost/after.html")));
}

TEST_F(WatcherTest, NotifierErrorStopsWatchingForGood) {
  start(root_);
  settle();
  ASSERT_TRUE(w_->watcher->errors().send(std::make_error_code(std::errc::io_error)));
  EXPECT_TRUE(logged("Caught a filewatch error; stopping.\n"));
  EXPECT_TRUE(eventually([&] { return w_->watcher->closed(); }, 10s));
  const int before = drainer_->count();
  writeFile(root_ + "/after.html", "1");
  EXPECT_FALSE(w_->watcher->events().send(NotifyEvent{}));  // nothing listens any more
  EXPECT_EQ(drainer_->count(), before);
  w_->Stop();  // the shutdown's Stop does nothing more
  EXPECT_EQ(logText().find("after.html"), std::string::npos);
}

TEST_F(WatcherTest, NotifierErrorDuringShutdownEndsBothWithoutDeadlock) {
  // The loop stops itself after the error while shutdown stops it too; run
  // the race many times, a hang here fails the test by its time limit.
  for (int i = 0; i < 50; ++i) {
    auto w = Start(root_, reload_);
    std::thread failer(
        [&] { w->watcher->errors().send(std::make_error_code(std::errc::io_error)); });
    w->Stop();
    failer.join();  // the send ends: taken by the loop or refused once closed
    EXPECT_TRUE(w->watcher->closed());
  }
}

TEST(EditorScratch, Names) {
  struct Case {
    const char* name;
    bool scratch;
  } cases[] = {
      {"index.html~", true},
      {"~", true},
      {".#index.html", true},
      {"#index.html#", true},
      {".index.html.swp", true},
      {".index.html.swx", true},
      {".index.html.swo", true},
      {"index.swp", true},
      {"index.html", false},
      {"~index.html", false},
      {".#", false},
      {"#", false},
      {"##", false},
      {"#index.html", false},
      {"index.html#", false},
      {".swp", false},
      {"index.swpx", false},
      {"site.css", false},
      {".hidden", false},
      {"", false},
      {"a.swp.html", false},
      {"my#page#.html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(editorScratch(c.name), c.scratch) << c.name;
}

TEST_F(WatcherTest, EditorScratchFilesAreLoggedAtDebugWithoutARequest) {
  log::Levels(log::kDebug, log::kNone);
  start(root_);
  settle();
  const int before = drainer_->count();
  for (const std::string name :
       {".index.html.swp", "index.html~", ".#index.html", "#index.html#"}) {
    SCOPED_TRACE(name);
    writeFile(root_ + "/" + name, "x");
    fs::remove(root_ + "/" + name);
    EXPECT_TRUE(logged("Editor file " + root_ + "/" + name + " changed; no reload.\n"));
    EXPECT_EQ(logText().find(refreshLine(root_ + "/" + name)), std::string::npos);
  }
  EXPECT_EQ(drainer_->count(), before);
  settle();  // a real change still reloads
  EXPECT_TRUE(requestsAbove(before));
}

TEST_F(WatcherTest, TheLogFileInTheRootIsNoChange) {
  // The log goes into the site itself, as with the site root being the
  // working directory; every line is a write there.
  for (const bool viaLink : {false, true}) {
    SCOPED_TRACE(viaLink);
    freshSite();
    const std::string inRoot = root_ + "/lumoServer.log";
    ASSERT_FALSE(log::File(inRoot));
    log::Levels(log::kDebug, log::kNone);
    std::string watched = root_;
    if (viaLink) {
      watched = tmp_ / ("link" + std::to_string(viaLink));
      fs::remove(watched);
      fs::create_directory_symlink(root_, watched);
    }
    start(watched);
    writeFile(watched + "/page.html", "x");
    ASSERT_TRUE(eventually(
        [&] {
          return readFile(inRoot).find(refreshLine(watched + "/page.html")) != std::string::npos;
        },
        10s));
    // The lines about page.html have raised whatever they would by the time
    // the marker's line is in: none of it may name the log file.
    writeFile(watched + "/marker.html", "m");
    ASSERT_TRUE(eventually(
        [&] {
          return readFile(inRoot).find(refreshLine(watched + "/marker.html")) != std::string::npos;
        },
        10s));
    EXPECT_EQ(readFile(inRoot).find("lumoServer.log"), std::string::npos);
    stop();
    ASSERT_FALSE(log::File(logFile_));
  }
}

TEST_F(WatcherTest, UnknownOperationIsLoggedWithoutARequest) {
  start(root_);
  settle();
  NotifyEvent odd;
  odd.name = root_ + "/odd.html";
  ASSERT_TRUE(w_->watcher->events().send(odd));
  EXPECT_TRUE(logged("Could not resolve event to " + root_ + "/odd.html.\n"));
  settle();
  EXPECT_EQ(logText().find(refreshLine(root_ + "/odd.html")), std::string::npos);
}

TEST_F(WatcherTest, StopTwiceAndStopWhileARequestWaitsForAPage) {
  w_ = Start(root_, reload_);  // no drainer: the request stays pending
  writeFile(root_ + "/a.html", "1");
  ASSERT_TRUE(eventually([&] { return reload_.waitingSenders() == 1; }, 10s));
  w_->Stop();  // does not wait for a page
  EXPECT_TRUE(w_->watcher->closed());
  EXPECT_EQ(reload_.waitingSenders(), 0u);
  w_->Stop();
  EXPECT_TRUE(w_->watcher->closed());
}

// Permissions do not bind root, so as root the walk runs in a child process
// that has become nobody.
TEST(WatcherWalk, UnreadableDirectoryIsLoggedAndTheWalkGoesOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  const std::string root = tmp / "site";
  fs::create_directories(root + "/a/locked/inner");
  fs::create_directories(root + "/b");
  fs::create_directory(tmp / "log");
  fs::permissions(tmp.path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  fs::permissions(tmp / "log", fs::perms::all);
  fs::permissions(root + "/a/locked", fs::perms::none);
  const std::string logFile = tmp / "log/lumoServer.log";
  auto walk = [&] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(3);
    if (log::File(logFile)) std::_Exit(4);
    log::Levels(log::kInfo, log::kNone);
    util::Chan<ReloadRequest> reload;
    auto w = Start(root, reload);
    const auto watched = w->watcher->watched();
    const auto text = readFile(logFile);
    w->Stop();
    std::fprintf(stderr, "%s", text.c_str());
    const bool logged = text.find("Could not watch " + root + "/a/locked (Permission denied).") !=
                        std::string::npos;
    const bool walkedOn = watched == std::vector<std::string>{root, root + "/a", root + "/b"};
    std::_Exit(logged && walkedOn ? 0 : 1);
  };
  EXPECT_EXIT(walk(), ::testing::ExitedWithCode(0), "Could not watch");
}

TEST(WatcherScale, TenThousandDirectories) {
  // Removing 10,000 directories from a disk can take long; memory is quick.
  std::error_code ec;
  TempDir tmp(fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path());
  const std::string root = tmp / "big";
  for (int i = 0; i < 100; ++i) {
    for (int j = 0; j < 100; ++j) {
      fs::create_directories(root + "/d" + std::to_string(i) + "/e" + std::to_string(j));
    }
  }
  util::Chan<ReloadRequest> reload;
  const auto t0 = std::chrono::steady_clock::now();
  auto w = Start(root, reload);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(w->watcher);
  EXPECT_EQ(w->watcher->watched().size(), 10101u);
  std::printf("Watching 10101 directories took %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  const auto t1 = std::chrono::steady_clock::now();
  writeFile(root + "/d99/e99/page.html", "1");
  std::optional<ReloadRequest> v;
  ASSERT_EQ(util::selectUntil(t1 + 10s, util::recv(reload, v)), 0);
  std::printf(
      "A change deep in it reached the reload queue in %.2f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count());
  w->Stop();
}

}  // namespace
}  // namespace lumo::watch
