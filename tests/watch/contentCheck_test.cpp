#include "watch/contentCheck.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>

#include "common/eventually.hpp"
#include "common/tempDir.hpp"
#include "watch/tempTree.hpp"

namespace lumo::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lumo::test::TempDir;

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// One step of a case: at ms after the start, something a user or a tool does
// on disk, and the events the watcher would pass on for it.
struct Step {
  int ms;
  std::function<void(const std::string& root, ContentCheck& c, Time at)> act;
};

Time at0() {
  return Time(std::chrono::seconds(1'700'000'000));  // a whole second
}
Time atMs(int ms) {
  return at0() + std::chrono::milliseconds(ms);
}

// The messages of a case: when (ms after the start) and what they name
// ("*" for a message that names nothing).
using Sent = std::vector<std::pair<int, std::string>>;

std::string names(const Checked& c) {
  if (c.changes.unknown) return "*";
  std::string out;
  for (const auto& p : c.changes.paths) out += (out.empty() ? "" : " ") + p;
  return out;
}

// Reads the site as the baseline, as the refresh loop does when idle.
void settleWork(ContentCheck& check) {
  for (int i = 0; i < 1000 && check.work(64 * 1024); ++i) {
  }
}

// A check of root that has read it as the pages see it, as at the start.
std::unique_ptr<ContentCheck> learnedCheck(const std::string& root) {
  auto check = std::make_unique<ContentCheck>(root);
  check->learn();
  settleWork(*check);
  return check;
}

// Runs the steps against a real check of a real tree, checking whenever the
// rule says a check is due, as the refresh loop does (doing its background
// work whenever it would wait); gives the messages.
Sent run(const std::string& root, ContentCheck& check, const std::vector<Step>& steps) {
  Sent sent;
  std::int64_t mark = 0;
  std::size_t next = 0;
  Time now = atMs(0);
  for (int guard = 0; guard < 10000; ++guard) {
    settleWork(check);
    const auto due = check.due(mark, now);
    const bool stepFirst = next < steps.size() && (!due || atMs(steps[next].ms) < *due);
    if (stepFirst) {
      now = atMs(steps[next].ms);
      steps[next].act(root, check, now);
      ++next;
      continue;
    }
    if (!due) return sent;
    now = *due;
    Checked c = check.check(*due, 64 * 1024);  // small rounds: reading goes on across them
    while (!c.done) c = check.check(*due, 64 * 1024);
    if (c.send) {
      sent.emplace_back(static_cast<int>((*due - at0()) / std::chrono::milliseconds(1)), names(c));
      mark = unixSeconds(*due);
    }
  }
  ADD_FAILURE() << "the check never settles";
  return sent;
}

// Steps for what tools do; each passes on the events the watcher would.
Step write(int ms, std::string rel, std::string text) {
  return {ms, [rel, text](const std::string& r, ContentCheck& c, Time at) {
            const bool had = fs::exists(r + "/" + rel);
            put(r + "/" + rel, text);
            c.touched(r + "/" + rel, Event::Written, at);
            (void)had;
            c.touched(r + "/" + rel, Event::Closed, at);
          }};
}
Step append(int ms, std::string rel) {
  return {ms, [rel](const std::string& r, ContentCheck& c, Time at) {
            std::ofstream(r + "/" + rel, std::ios::app) << "line\n";
            c.touched(r + "/" + rel, Event::Written, at);
          }};
}
Step remove(int ms, std::string rel) {
  return {ms, [rel](const std::string& r, ContentCheck& c, Time at) {
            const bool dir = fs::is_directory(r + "/" + rel);
            fs::remove_all(r + "/" + rel);
            c.touched(r + "/" + rel, dir ? Event::DirRemoved : Event::Removed, at);
          }};
}
Step rename(int ms, std::string from, std::string to) {
  return {ms, [from, to](const std::string& r, ContentCheck& c, Time at) {
            fs::rename(r + "/" + from, r + "/" + to);
            c.touched(r + "/" + from, Event::MovedAway, at);
            c.touched(r + "/" + to, Event::Closed, at);
          }};
}
Step chmod(int ms, std::string rel, fs::perms perms) {
  return {ms, [rel, perms](const std::string& r, ContentCheck& c, Time at) {
            fs::permissions(r + "/" + rel, perms);
            c.touched(r + "/" + rel, Event::Attrs, at);
          }};
}
// touch sets both times, which the system reports as an attribute change;
// touch -m sets the modification time alone, which it reports as a write
// that no writer closes.
Step touch(int ms, std::string rel, bool onlyMtime = false) {
  return {ms, [rel, onlyMtime](const std::string& r, ContentCheck& c, Time at) {
            const auto p = r + "/" + rel;
            fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(5));
            c.touched(p, onlyMtime ? Event::Written : Event::Attrs, at);
          }};
}
Step mkdir(int ms, std::string rel, std::string top) {
  return {ms, [rel, top](const std::string& r, ContentCheck& c, Time at) {
            fs::create_directories(r + "/" + rel);
            c.touched(r + "/" + top, Event::DirMade, at);  // what is under it came unseen
          }};
}
// Written with no event: a folder made before its watch brings its files so.
Step putQuietly(int ms, std::string rel, std::string text) {
  return {ms, [rel, text](const std::string& r, ContentCheck&, Time) { put(r + "/" + rel, text); }};
}
// The root itself went.
Step rootGone(int ms) {
  return {ms, [](const std::string& r, ContentCheck& c, Time at) {
            fs::remove_all(r);
            c.touched(r, Event::DirRemoved, at);
          }};
}
// rm -rf of the root: each file's and folder's deletion, depth first, then the root's.
Step rmRoot(int ms) {
  return {ms, [](const std::string& r, ContentCheck& c, Time at) {
            std::vector<std::pair<std::string, bool>> all;
            for (const auto& e : fs::recursive_directory_iterator(r))
              all.emplace_back(e.path().string(), e.is_directory());
            std::sort(all.rbegin(), all.rend());  // what is under a folder before it
            fs::remove_all(r);
            for (const auto& [p, dir] : all) {
              // Files in a hidden folder are not watched.
              if (p.find("/.git/") != std::string::npos) continue;
              c.touched(p, dir ? Event::DirRemoved : Event::Removed, at);
            }
            c.touched(r, Event::DirRemoved, at);
          }};
}
// The root made again, empty, and watched.
Step rootBack(int ms) {
  return {ms, [](const std::string& r, ContentCheck& c, Time at) {
            fs::create_directories(r);
            c.touched(r, Event::DirMade, at);
          }};
}
// Events were lost, or the root went or came back.
Step lost(int ms) {
  return {ms, [](const std::string&, ContentCheck& c, Time at) { c.everything(at); }};
}
// Bytes written, the file still open.
Step writeOpen(int ms, std::string rel, std::string text) {
  return {ms, [rel, text](const std::string& r, ContentCheck& c, Time at) {
            put(r + "/" + rel, text);
            c.touched(r + "/" + rel, Event::Written, at);
          }};
}
Step served(int ms, std::string rel) {
  return {ms, [rel](const std::string&, ContentCheck& c, Time) { c.served(rel); }};
}
// A page asked for rel and was told 404.
Step seenMissing(int ms, std::string rel) {
  return {ms, [rel](const std::string&, ContentCheck& c, Time) { c.seenMissing(rel); }};
}
// The root replaced by another folder (mv output old && mv new output): its
// files as given, with no event of their own, and the root's own events.
Step replaced(int ms, std::string rel, std::string text) {
  return {ms, [rel, text](const std::string& r, ContentCheck& c, Time at) {
            c.touched(r, Event::DirRemoved, at);
            put(r + "/" + rel, text);
            c.touched(r, Event::DirMade, at);
          }};
}
// The writer closes the file.
Step close(int ms, std::string rel) {
  return {ms, [rel](const std::string& r, ContentCheck& c, Time at) {
            c.touched(r + "/" + rel, Event::Closed, at);
          }};
}

// Each case starts from a site read at the start, then does what a user or a
// tool does; the messages are what the pages get, when and naming what.
TEST(ReloadRule, Table) {
  const std::string big(5 << 20, 'v');
  auto steady = [](int from, int to, int every, const std::string& rel) {
    std::vector<Step> v;
    for (int t = from; t <= to; t += every) v.push_back(append(t, rel));
    return v;
  };
  auto cat = [](std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    std::stable_sort(v.begin(), v.end(), [](const Step& a, const Step& b) { return a.ms < b.ms; });
    return v;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Sent want;
  };
  const Case cases[] = {
      {"a page saved", {write(0, "index.html", "<p>two</p>")}, {{20, "index.html"}}},
      {"a page rewritten as it was, the first time after the start",
       {write(0, "index.html", "<p>one</p>")},
       {}},
      {"a large file rewritten as it was", {write(0, "media/big.bin", big)}, {}},
      {"a large file with one byte changed",
       {write(0, "media/big.bin", big.substr(1) + "w")},
       {{20, "media/big.bin"}}},
      {"a stylesheet saved: a shorter quiet", {write(0, "css/site.css", "body{color:red}")},
       {{10, "css/site.css"}}},
      {"a stylesheet emptied", {write(0, "css/site.css", "")}, {{10, "css/site.css"}}},
      {"chmod", {chmod(0, "index.html", fs::perms::owner_all)}, {{20, "index.html"}}},
      {"touch", {touch(0, "index.html")}, {{20, "index.html"}}},
      {"touch -m: a write no writer closes, checked after the open quiet",
       {touch(0, "index.html", true)}, {{800, "index.html"}}},
      {"an editor's save, then its attributes set as they were",
       {write(0, "index.html", "<p>two</p>"),
        chmod(40, "index.html", fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read)},
       {{20, "index.html"}}},
      {"an empty new file", {write(0, "new.txt", "")}, {{20, "new.txt"}}},
      {"a new folder", {mkdir(0, "newdir", "newdir")}, {{20, "newdir"}}},
      {"mkdir -p", {mkdir(0, "a/b", "a")}, {{20, "a a/b"}}},
      {"a new hidden folder", {mkdir(0, ".cache", ".cache")}, {{20, ".cache"}}},
      {"a new folder with a page", {mkdir(0, "news", "news"), write(1, "news/today.html", "x")},
       {{21, "news news/today.html"}}},
      {"a name with a backslash", {write(0, "back\\slash.css", "a{}")}, {{10, "back\\slash.css"}}},
      {"an image deleted: a short wait for what goes with it", {remove(0, "img/logo.png")},
       {{100, "img/logo.png"}}},
      {"a page renamed", {rename(0, "about.html", "us.html")}, {{20, "about.html us.html"}}},
      {"an image deleted, then the page edited every 2 s",
       {remove(0, "img/logo.png"), write(2000, "index.html", "2"), write(4000, "index.html", "4")},
       {{100, "img/logo.png"}, {2020, "index.html"}, {4020, "index.html"}}},
      {"two files deleted by hand, then edits: the deletions go out after their short wait",
       {remove(0, "img/logo.png"), remove(30, "js/app.js"), write(1100, "index.html", "a"),
        write(2200, "index.html", "b")},
       {{130, "img/logo.png js/app.js"}, {1120, "index.html"}, {2220, "index.html"}}},
      {"two files deleted by hand while an editor saves elsewhere (Vim's probe file)",
       {write(0, "4913", ""), remove(1, "4913"), remove(5, "img/logo.png"),
        remove(40, "js/app.js"), write(60, "4913", ""), remove(61, "4913"),
        write(62, "about.html", "saved"), write(2000, "4913", ""), remove(2001, "4913"),
        write(2002, "about.html", "saved again")},
       {{82, "about.html"}, {1000, "img/logo.png js/app.js"}, {2022, "about.html"}}},
      {"a folder being cleaned while pages are edited: edits go out, the clean-up waits",
       {remove(0, "img/logo.png"), remove(0, "img"), remove(0, "js/app.js"),
        write(1100, "index.html", "a"), write(2200, "index.html", "b")},
       {{1120, "index.html"}, {2220, "index.html"}, {5000, "img img/logo.png js/app.js"}}},
      {"a folder cleaned and written back, one page changed: one message once all are back",
       {remove(0, "index.html"), remove(0, "about.html"), remove(0, "css/site.css"),
        remove(1, "css"), mkdir(1499, "css", "css"), write(1500, "css/site.css", "body{}"),
        write(1510, "index.html", "<p>new</p>"), write(1520, "about.html", "about")},
       {{1540, "index.html"}}},
      {"a folder cleaned and written back without its hidden folder: not waited for",
       {remove(0, "index.html"), remove(0, "about.html"), remove(0, ".git"),
        write(300, "index.html", "<p>new</p>"), write(300, "about.html", "about")},
       {{320, ".git index.html"}}},
      {"a folder cleaned, a page never comes back",
       {remove(0, "index.html"), remove(0, "about.html"), remove(0, "css/site.css"),
        remove(1, "css"), write(1500, "index.html", "<p>new</p>")},
       {{6500, "about.html css css/site.css index.html"}}},
      {"files deleted without a folder, written back 1.5 s later: not waited for so long",
       {remove(0, "index.html"), remove(0, "about.html"), write(1500, "index.html", "<p>new</p>"),
        write(1500, "about.html", "about")},
       {{100, "about.html index.html"}, {1520, "about.html index.html"}}},
      {"a deletion after a held folder set's quiet is a set of its own",
       {remove(0, "index.html"), remove(0, "about.html"), remove(1, "css/site.css"),
        remove(2, "css"), remove(500, "img/logo.png")},
       {{600, "img/logo.png"}, {5002, "about.html css css/site.css index.html"}}},
      {"deletions 60 ms apart belong together",
       {remove(0, "img/logo.png"), remove(60, "js/app.js"), remove(120, "about.html")},
       {{220, "about.html img/logo.png js/app.js"}}},
      {"a tab on a 404 while a clean build runs: the page written back as it was reloads it",
       {remove(0, "index.html"), remove(0, "about.html"), remove(0, "css/site.css"),
        remove(1, "css"), seenMissing(300, "index.html"), mkdir(1499, "css", "css"),
        write(1500, "css/site.css", "body{}"), write(1510, "index.html", "<p>one</p>"),
        write(1520, "about.html", "about")},
       {{1540, "index.html"}}},
      {"a temp file made and removed within one period", {write(0, "t.tmp", "x"), remove(5, "t.tmp")},
       {}},
      {"an atomic save with the same bytes (temp file renamed over the page)",
       {write(0, ".index.html.tmp", "<p>one</p>"), rename(5, ".index.html.tmp", "index.html")},
       {}},
      {"the root's attributes touched while a page is written into it: the page only",
       {write(0, "new.html", "new"), {1, [](const std::string& r, ContentCheck& c, Time at) {
                                         c.touched(r, Event::Attrs, at);
                                       }}},
       {{21, "new.html"}}},
      {"a folder's permissions changed", {chmod(0, "css", fs::perms::owner_all)}, {{20, "css"}}},
      {"a folder moved out of the site",
       {{0, [](const std::string& r, ContentCheck& c, Time at) {
          fs::rename(r + "/css", r + "/../css-away");
          c.touched(r + "/css", Event::DirMovedAway, at);
        }}},
       {{20, "css css/site.css"}}},
      {"a stylesheet written and left open: checked after the open quiet",
       {writeOpen(0, "css/site.css", "body{color:red}")}, {{800, "css/site.css"}}},
      {"a page saved in two halves 60 ms apart, then closed: once, after the close",
       {writeOpen(0, "index.html", "<p>tw"), writeOpen(60, "index.html", "<p>two</p>"),
        close(61, "index.html")},
       {{81, "index.html"}}},
      {"truncate, write, fsync, write, close: once, after the close",
       {writeOpen(0, "index.html", ""), writeOpen(1, "index.html", "<p>t"),
        writeOpen(45, "index.html", "<p>two</p>"), close(46, "index.html")},
       {{66, "index.html"}}},
      {"a page written in pieces over 2 s, another edited meanwhile: the edit at once, the "
       "page once, after its close",
       cat({[] {
              std::vector<Step> v;
              std::string text;
              for (int t = 0; t <= 2000; t += 30) v.push_back(writeOpen(t, "about.html", text += "piece"));
              return v;
            }(),
            {write(1000, "index.html", "edited"), close(2010, "about.html")}}),
       {{1020, "index.html"}, {2030, "about.html"}}},
      {"a log written once and left open; a page edited meanwhile goes out at once",
       {writeOpen(0, "app.log", "line"), write(100, "index.html", "edited")},
       {{120, "index.html"}, {1000, "app.log"}}},
      {"a page opened during a build's quiet and closed after it: with the build",
       {write(0, "about.html", "new"), writeOpen(15, "index.html", "<p>t"),
        writeOpen(34, "index.html", "<p>two</p>"), close(40, "index.html")},
       {{60, "about.html index.html"}}},
      {"a stylesheet changed in attributes only", {chmod(0, "css/site.css", fs::perms::owner_all)},
       {{20, "css/site.css"}}},
      {"a file rewritten as it was, over and over, as a stream",
       [] {
         std::vector<Step> v;
         for (int t = 0; t <= 1500; t += 5) v.push_back(write(t, "js/app.js", "x()"));
         return v;
       }(),
       {}},
      {"the clock set back an hour during a period",
       {write(0, "index.html", "a"), write(-3'600'000, "about.html", "b")},
       {{-3'599'980, "about.html index.html"}}},
      {"a log appended every 5 ms; a page edited meanwhile goes out at once",
       cat({steady(0, 2000, 5, "app.log"), {write(1000, "index.html", "edited")}}),
       {{1020, "index.html"}, {2800, "app.log"}}},
      {"the root replaced, then a page written back as the old root had it",
       {replaced(0, "index.html", "<p>new</p>"), write(1500, "index.html", "<p>one</p>")},
       {{20, "index.html"}, {1520, "index.html"}}},
      {"events lost, then a page written back as it was before",
       {putQuietly(0, "about.html", "changed unseen"), lost(1), write(1500, "about.html", "about")},
       {{1, "*"}, {1520, "about.html"}}},
      {"the root removed and built again: one message, once all is back",
       {rmRoot(0), rootBack(300), write(1000, "index.html", "<p>new</p>"),
        write(1001, "about.html", "about"), write(1002, "css/site.css", "body{}"),
        write(1003, "js/app.js", "x()"), write(1004, "img/logo.png", "png"),
        write(1005, "app.log", ""), write(1006, "media/big.bin", big)},
       {{1026, ".git index.html"}}},
      {"the root built again, one file still being written when the rest settle: one message",
       {rmRoot(0), rootBack(300), write(500, "index.html", "<p>new</p>"),
        write(500, "about.html", "about"), write(500, "css/site.css", "body{}"),
        write(500, "js/app.js", "x()"), write(500, "img/logo.png", "png"), write(500, "app.log", ""),
        writeOpen(501, "media/big.bin", big), close(700, "media/big.bin")},
       {{720, ".git index.html"}}},
      {"the root copied back before its watch: found all the same",
       {rmRoot(0), putQuietly(250, "index.html", "<p>new</p>"),
        putQuietly(250, "about.html", "about"), putQuietly(250, "css/site.css", "body{}"),
        putQuietly(250, "js/app.js", "x()"), putQuietly(250, "img/logo.png", "png"),
        putQuietly(250, "app.log", ""), putQuietly(250, "media/big.bin", big), rootBack(300)},
       {{320, ".git index.html"}}},
      {"the root removed, a page built, the rest never back: after the wait",
       {rmRoot(0), rootBack(300), write(1000, "index.html", "<p>new</p>")},
       {{6000, ".git about.html app.log css css/site.css img img/logo.png index.html js "
               "js/app.js media media/big.bin"}}},
      {"the root removed and never back: the deleted files, after the wait",
       {remove(0, "index.html"), remove(0, "about.html"), rootGone(1)},
       {{5001, "*"}}},
      {"events lost: one message at once", {lost(0)}, {{0, "*"}}},
      {"a log that never pauses is checked every 10 s, and once it pauses",
       steady(0, 12000, 5, "app.log"), {{10000, "app.log"}, {12800, "app.log"}}},
      {"a page served once its writer closed it, before the check: trusted",
       {write(0, "index.html", "<p>one</p>"), served(5, "index.html")},
       {}},
      {"a page served while a build rewrites it as it was",
       {writeOpen(0, "index.html", "<p>on"), served(5, "index.html"),
        write(10, "index.html", "<p>one</p>")},
       {{30, "index.html"}}},
      {"a build of more than 50 files: the longer quiet",
       [] {
         std::vector<Step> v;
         for (int i = 0; i < 60; ++i) v.push_back(write(i, "p" + std::to_string(i) + ".html", "x"));
         v.push_back(write(100, "index.html", "changed"));  // 40 ms after the last
         return v;
       }(),
       {{160, "index.html p0.html p1.html p10.html p11.html p12.html p13.html p14.html p15.html "
              "p16.html p17.html p18.html p19.html p2.html p20.html p21.html p22.html p23.html "
              "p24.html p25.html p26.html p27.html p28.html p29.html p3.html p30.html p31.html "
              "p32.html p33.html p34.html p35.html p36.html p37.html p38.html p39.html p4.html "
              "p40.html p41.html p42.html p43.html p44.html p45.html p46.html p47.html p48.html "
              "p49.html p5.html p50.html p51.html p52.html p53.html p54.html p55.html p56.html "
              "p57.html p58.html p59.html p6.html p7.html p8.html p9.html"}}},
      {"two saves in one second: the second waits for the next",
       {write(0, "index.html", "a"), write(100, "index.html", "b")},
       {{20, "index.html"}, {1000, "index.html"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string root = tmp / "site";
    put(root + "/index.html", "<p>one</p>");
    put(root + "/about.html", "about");
    put(root + "/css/site.css", "body{}");
    put(root + "/js/app.js", "x()");
    put(root + "/img/logo.png", "png");
    put(root + "/app.log", "");
    put(root + "/media/big.bin", big);
    put(root + "/.git/HEAD", "ref");
    fs::permissions(root + "/index.html", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_read);
    ContentCheck check(root);
    check.learn();
    settleWork(check);
    EXPECT_EQ(run(root, check, c.steps), c.want);
  }
}

// A folder cleaned one file at a time (a large clean on a loaded machine),
// for longer than the deletions' quiet, then the folder itself; all written
// back much later. One set: nothing goes out until the write-back.
TEST(ReloadRule, ACleanOfAnyLengthIsOneSet) {
  TempDir tmp;
  const std::string root = tmp / "site";
  for (int i = 0; i < 30; ++i) put(root + "/docs/p" + std::to_string(i) + ".html", "page");
  put(root + "/index.html", "index");
  const auto check = learnedCheck(root);
  std::vector<Step> steps;
  for (int i = 0; i < 30; ++i) steps.push_back(remove(i * 25, "docs/p" + std::to_string(i) + ".html"));
  steps.push_back(remove(750, "docs"));
  steps.push_back(mkdir(2000, "docs", "docs"));
  for (int i = 0; i < 30; ++i)
    steps.push_back(write(2001 + i, "docs/p" + std::to_string(i) + ".html", i == 7 ? "new" : "page"));
  EXPECT_EQ(run(root, *check, steps), (Sent{{2050, "docs/p7.html"}}));
}

// A build that never pauses (a new page every 10 ms, each closed at once) is
// checked all the same, 10 s after it began.
TEST(ReloadRule, APeriodThatNeverPausesIsCheckedAfterTheLongestWait) {
  TempDir tmp;
  const std::string root = tmp / "site";
  put(root + "/index.html", "index");
  const auto check = learnedCheck(root);
  std::vector<Step> steps;
  for (int t = 0; t <= 12000; t += 10) steps.push_back(write(t, "gen/p" + std::to_string(t) + ".html", "x"));
  const Sent sent = run(root, *check, steps);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().first, std::chrono::milliseconds(kMaxWait).count());
}

// A reading that fails is no "as it was": an empty file the pages saw, then
// a file whose every read fails (here /proc/self/mem, which a link makes
// look like an empty file, and which fails at offset 0), is a change.
TEST(ReloadRule, AFailedReadingCountsAsChanged) {
  TempDir tmp;
  const std::string root = tmp / "site";
  put(root + "/blank.txt", "");
  const auto check = learnedCheck(root);
  const Sent sent = run(root, *check,
                        {{0, [](const std::string& r, ContentCheck& c, Time at) {
                            fs::remove(r + "/blank.txt");
                            fs::create_symlink("/proc/self/mem", r + "/blank.txt");
                            c.touched(r + "/blank.txt", Event::Closed, at);
                          }}});
  EXPECT_EQ(sent, (Sent{{20, "blank.txt"}}));
}

// The owner asks when a check is due, then does background work, then
// sleeps. A post that comes between the two is taken in by the work: the
// owner must not sleep on a due time that did not know of it (the change
// would wait for the next event, however long).
TEST(ContentCheck, APostTakenByBackgroundWorkIsNotSleptOn) {
  TempDir tmp;
  const std::string root = tmp / "site";
  put(root + "/index.html", "index");
  ContentCheck check(root);
  EXPECT_FALSE(check.due(0).has_value());
  check.touched(root + "/index.html", Event::Closed);
  EXPECT_FALSE(check.work());  // nothing to read, but the post is taken
  EXPECT_FALSE(check.sleep());
  EXPECT_TRUE(check.due(0).has_value());
  EXPECT_TRUE(check.sleep());
  EXPECT_FALSE(check.awake());
}

// When a touched path is judged, from its events alone: where the system
// reports closes and where it does not (Windows).
TEST(ReloadRule, WhenATouchIsJudged) {
  using E = Event;
  struct Ev {
    int ms;
    E e;
  };
  struct Case {
    const char* what;
    bool closes;
    std::vector<Ev> events;
    Wait wait;
    int dueMs;  // ownDue, for Open and Stream
  };
  const Case cases[] = {
      {"written, still open", true, {{0, E::Written}}, Wait::Open, 800},
      {"written, paused longer than the settle, written again: one run", true,
       {{0, E::Written}, {300, E::Written}}, Wait::Open, 1100},
      {"written and left open for good: at least every 10 s", true,
       [] {
         std::vector<Ev> v;
         for (int t = 0; t <= 12000; t += 100) v.push_back({t, E::Written});
         return v;
       }(),
       Wait::Open, 10000},
      {"written and closed", true, {{0, E::Written}, {1, E::Closed}}, Wait::Period, 0},
      {"written in pieces for 2 s, then closed: checked at once, on its own", true,
       [] {
         std::vector<Ev> v;
         for (int t = 0; t <= 2000; t += 100) v.push_back({t, E::Written});
         v.push_back({2001, E::Closed});
         return v;
       }(),
       Wait::Stream, 2021},
      {"no closes reported: a write waits for the period", false, {{0, E::Written}}, Wait::Period,
       0},
      {"no closes reported: written without a pause for 1 s is a stream", false,
       [] {
         std::vector<Ev> v;
         for (int t = 0; t <= 1000; t += 5) v.push_back({t, E::Written});
         return v;
       }(),
       Wait::Stream, 1020},
      {"written, then deleted: nothing left open", true, {{0, E::Written}, {5, E::Removed}},
       Wait::Period, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Touch t;
    for (const Ev& ev : c.events) noteEvent(t, ev.e, atMs(ev.ms), c.closes);
    EXPECT_EQ(waitOf(t), c.wait);
    if (c.wait == Wait::Open || c.wait == Wait::Stream) {
      EXPECT_EQ(ownDue(t), atMs(c.dueMs));
    }
  }
  // A deletion is final: any check judges it, before the period's quiet ends.
  Touch gone;
  noteEvent(gone, E::Removed, atMs(0), true);
  EXPECT_TRUE(settled(gone, atMs(20), atMs(1)));
  Touch written;
  noteEvent(written, E::Closed, atMs(0), true);
  EXPECT_FALSE(settled(written, atMs(20), atMs(1)));
}

// What the start does not read (too large, past its budget) is known to be
// there, its bytes unknown: deleting it, or rewriting it, is a change.
TEST(ReloadRule, FilesTheStartLeftUnreadCountAsChanged) {
  const std::string big(3 << 20, 'v');
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Sent want;
  };
  const Case cases[] = {
      {"deleted", {remove(0, "media/big.bin")}, {{100, "media/big.bin"}}},
      {"rewritten as it was", {write(0, "media/big.bin", big)}, {{20, "media/big.bin"}}},
      {"a small file beside it rewritten as it was", {write(0, "index.html", "<p>one</p>")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string root = tmp / "site";
    put(root + "/index.html", "<p>one</p>");
    put(root + "/media/big.bin", big);
    ContentCheck check(root);
    check.setLearnLimits({100000, 1u << 30, 1u << 20});
    check.learn();
    settleWork(check);
    EXPECT_EQ(run(root, check, c.steps), c.want);
  }
}

// After lost events the site is read anew; what was not written since the
// message that followed is known again, and a rewrite as it was is no change.
TEST(ContentCheck, TheSiteReadAnewKnowsWhatIsThere) {
  TempDir tmp;
  const std::string root = tmp / "site";
  put(root + "/index.html", "<p>one</p>");
  put(root + "/about.html", "about");
  ContentCheck check(root);
  check.learn();
  settleWork(check);
  // The files' stamps a tick in the past, as the reading after a message needs.
  const auto written = Clock::now();
  ASSERT_TRUE(lumo::test::eventually([&] { return Clock::now() > written + 50ms; }, 10s));
  check.everything();
  const Checked c = check.check(Clock::now());
  ASSERT_TRUE(c.send);
  EXPECT_TRUE(c.changes.unknown);
  settleWork(check);
  put(root + "/index.html", "<p>one</p>");
  check.touched(root + "/index.html", Event::Closed, Clock::now());
  const Checked again = check.check(Clock::now() + 1s);
  EXPECT_FALSE(again.send) << again.why;
}

// Events that come while the site is read at the start win over the reading:
// a file written meanwhile is judged against what the pages saw before.
TEST(ContentCheck, WhatChangesWhileLearningIsNotTakenAsSeen) {
  TempDir tmp;
  const std::string root = tmp / "site";
  put(root + "/index.html", "new");
  ContentCheck check(root);
  check.touched(root + "/index.html", Event::Closed, atMs(0));
  check.learn();
  settleWork(check);
  const Checked c = check.check(atMs(1000));
  EXPECT_TRUE(c.send);
  EXPECT_EQ(names(c), "index.html");
}

// A check reads a bounded amount per round and goes on where it stopped.
TEST(ContentCheck, LargeFilesAreReadAcrossRounds) {
  TempDir tmp;
  const std::string root = tmp / "site";
  const std::string text(3 << 20, 'z');
  put(root + "/big.bin", text);
  ContentCheck check(root);
  check.learn();
  settleWork(check);
  put(root + "/big.bin", text);
  check.touched(root + "/big.bin", Event::Closed, atMs(0));
  int rounds = 1;
  Checked c = check.check(atMs(100), 1 << 20);
  for (; !c.done && rounds < 10; ++rounds) c = check.check(atMs(100), 1 << 20);
  EXPECT_GE(rounds, 3);  // 1 MB a round
  EXPECT_FALSE(c.send);  // read whole, and found as it was
  EXPECT_EQ(check.pending(), 0u);
}

// Files read in several pieces: one byte anywhere tells them apart, at every
// length around the hash's stripes and pieces.
TEST(Fingerprint, OneByteAnywhereDiffers) {
  TempDir tmp;
  const std::string a = tmp / "a", b = tmp / "b";
  for (std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{31}, std::size_t{33},
                           std::size_t{256 * 1024}, std::size_t{256 * 1024 + 5},
                           std::size_t{600 * 1024}}) {
    SCOPED_TRACE(size);
    std::string text(size, 'a');
    for (std::size_t i = 0; i < size; ++i) text[i] = char('a' + i * 7 % 26);
    put(a, text);
    put(b, text);
    ASSERT_TRUE(fingerprintOf(a).sameBytes(fingerprintOf(b)));
    for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
      std::string other = text;
      other[at] = '#';
      put(b, other);
      EXPECT_FALSE(fingerprintOf(a).sameBytes(fingerprintOf(b))) << "at " << at;
    }
  }
}

}  // namespace
}  // namespace lumo::watch
