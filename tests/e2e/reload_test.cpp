// The reload channel of the real program as a site generator meets it: what
// counts as a change, and how many frames a pattern of writes gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "e2e/process.hpp"
#include "watch/reloadPolicy.hpp"

namespace lumo::test {
namespace {

// A page taking file messages.
using Page = FilesPage;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream s(text);
  for (std::string l; std::getline(s, l);) out.push_back(l);
  return out;
}

// The site root is the working directory, which holds the log file and, here,
// the console's file too: neither may count as a change of the site.
TEST(Reload, TheProgramsOwnFilesInTheSiteNeverReload) {
  TempDir dir;
  writeFile(dir.path() / "index.html", "<html><body>one</body></html>");
  writeFile(dir.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir.path() / "bin" / "xdg-open", fs::perms::owner_all);
  const std::string path = (dir.path() / "bin").string() + ":" + std::getenv("PATH");
  Child child({binaryPath(), "-i", "."}, dir.path(), {{"PATH", path}});
  ASSERT_TRUE(eventually([] { return httpGet(kPort, "/").has_value(); }, 15s)) << child.err();
  // The program answers before it watches the site; its signal handlers come
  // after the watches, as SiteProgram::serving() waits for.
  ASSERT_TRUE(eventually([&] { return child.catches(SIGTERM); }, 15s));
  Page page;
  ASSERT_TRUE(page.ok());
  const std::string logPath = (dir.path() / "lumoServer.log").string();
  const std::size_t before = readFile(logPath).size();

  // The edit's log and console lines are written before its frame goes out.
  // Counted as changes, they would be named in that frame or in one before
  // the marker's, which is written once the edit's frame is in.
  writeFile(dir.path() / "index.html", "<html><body>two</body></html>");
  EXPECT_EQ(page.next(), filesFrame("/index.html"));
  writeFile(dir.path() / "marker.html", "<html><body>marker</body></html>");
  EXPECT_EQ(page.next(), filesFrame("/marker.html"));

  // The two writes' lines only: each names the file written, in every line.
  const std::regex refresh(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Refresh on mod to )" +
                           dir.path().string() + R"(/(index|marker)\.html\.)");
  const auto added = linesOf(readFile(logPath).substr(before));
  ASSERT_FALSE(added.empty());
  for (const auto& line : added) {
    if (line.empty()) continue;  // a format ending in a line feed leaves an empty line
    EXPECT_TRUE(std::regex_match(line, refresh)) << line;
  }
  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait(10s));
}

// Waits until the wall clock is early in a fresh second, so that a frame is
// never held back by the one-message-per-second limit. Only needed right
// after a frame went out.
void startOfNextSecond() {
  auto next = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) + 50ms;
  std::this_thread::sleep_until(next);
}

// A generator's build as traced: first its static files, deleted and copied
// anew byte for byte, then a pause while it renders (longer than the settle
// time), then its pages, one of them changed. One frame, after the pages.
TEST(Reload, TwoBurstsWithAPauseGiveOneFrameAfterTheSecond) {
  auto fill = [](const fs::path& site) {
    for (int i = 0; i < 8; ++i)
      writeFile(site / "assets" / ("s" + std::to_string(i) + ".css"), "a{}");
    for (int i = 0; i < 6; ++i) {
      writeFile(site / ("p" + std::to_string(i) + ".html"),
                "<body>" + std::to_string(i) + "</body>");
    }
  };
  SiteProgram p({"-d"}, fill);
  ASSERT_TRUE(p.serving()) << p.child().err();
  ASSERT_TRUE(p.readTheSite()) << p.log();
  Page page;
  ASSERT_TRUE(page.ok());
  auto build = [&](const std::string& text) {
    for (int i = 0; i < 8; ++i) {
      const fs::path f = p.site() / "assets" / ("s" + std::to_string(i) + ".css");
      fs::remove(f);
      std::ofstream(f, std::ios::binary) << "a{}";
    }
    std::this_thread::sleep_for(150ms);  // rendering: no writes
    for (int i = 0; i < 6; ++i) {
      const std::string body = i == 3 ? text : std::to_string(i);
      std::ofstream(p.site() / ("p" + std::to_string(i) + ".html"),
                    std::ios::binary | std::ios::trunc)
          << "<body>" << body << "</body>";
    }
  };
  // One build first, so that the program has seen every file's bytes: its
  // files are new to the program, so it may give a frame per phase. A marker
  // written right after it is named in the last of them.
  build("first");
  writeFile(p.site() / "m1.html", "m1");
  for (std::string f; (f = page.next()).find("/m1.html") == std::string::npos;)
    ASSERT_NE(f, "") << "no frame named the marker";

  startOfNextSecond();
  build("second");
  // Named in it, the changed page proves that the frame answers the pages and
  // that none came for the static files alone.
  EXPECT_EQ(page.next(), filesFrame("/p3.html"));
  // And no second frame for the same build: it would come before the frame
  // of a marker written after this one, or be that frame.
  writeFile(p.site() / "m2.html", "m2");
  EXPECT_EQ(page.next(), filesFrame("/m2.html"));
}

// A stylesheet emptied and filled again within one second: a browser that
// fetched the empty copy must get the full one, not 304.
TEST(Reload, StylesheetRewrittenWithinOneSecondIsServedAnew) {
  SiteProgram p({"-e"}, [](const fs::path& site) { writeFile(site / "site.css", ""); });
  ASSERT_TRUE(p.serving()) << p.child().err();
  const fs::path css = p.site() / "site.css";
  const timespec t0[2] = {{1'700'000'000, 100}, {1'700'000'000, 100}};
  ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), t0, 0), 0);
  auto empty = httpGet(kPort, "/site.css");
  ASSERT_TRUE(empty);
  auto field = [](const HttpReply& r, const std::string& name) {
    const std::regex re("\r\n" + name + ": ([^\r]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(r.head, m, re) ? m[1].str() : std::string();
  };
  const std::string tag = field(*empty, "ETag");
  const std::string date = field(*empty, "Last-Modified");
  ASSERT_FALSE(tag.empty()) << empty->head;
  ASSERT_FALSE(date.empty()) << empty->head;

  std::ofstream(css, std::ios::binary | std::ios::trunc) << "h1{color:teal}";
  const timespec t1[2] = {{1'700'000'000, 900}, {1'700'000'000, 900}};
  ASSERT_EQ(::utimensat(AT_FDCWD, css.c_str(), t1, 0), 0);
  // What a browser sends when it revalidates its copy.
  auto again = httpGet(kPort, "/site.css",
                       "If-None-Match: " + tag + "\r\nIf-Modified-Since: " + date + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "h1{color:teal}");
  EXPECT_EQ(field(*again, "Last-Modified"), date);
  const std::string newTag = field(*again, "ETag");
  EXPECT_NE(newTag, tag);
  auto same = httpGet(kPort, "/site.css", "If-None-Match: " + newTag + "\r\n");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 304);
}

// Every kind of change a user makes reaches an open page, named: also those
// that leave no bytes behind (attributes, an empty file, a folder) and names
// that only Linux allows.
TEST(Reload, EveryKindOfChangeGivesAFrameNamingIt) {
  SiteProgram p({"-e"}, [](const fs::path& site) {
    writeFile(site / "img" / "logo.png", "png");
    writeFile(site / "css" / "site.css", "body{}");
    writeFile(site / "about.html", "<body>about</body>");
  });
  ASSERT_TRUE(p.serving()) << p.child().err();
  Page page;
  ASSERT_TRUE(page.ok());
  const fs::path s = p.site();
  struct Case {
    const char* what;
    std::function<void()> act;
    std::string names;
  };
  const Case cases[] = {
      {"chmod", [&] { fs::permissions(s / "about.html", fs::perms::owner_all); }, "/about.html"},
      {"touch -m",
       [&] {
         fs::last_write_time(s / "index.html", fs::last_write_time(s / "index.html") + 5s);
       },
       "/index.html"},
      {"touch", [&] { ASSERT_EQ(::utimes((s / "about.html").c_str(), nullptr), 0); }, "/about.html"},
      {"a new folder", [&] { fs::create_directory(s / "newdir"); }, "/newdir"},
      {"mkdir -p", [&] { fs::create_directories(s / "a" / "b"); }, "/a\\n/a/b"},
      {"a new hidden folder", [&] { fs::create_directory(s / ".cache"); }, "/.cache"},
      {"an empty new file", [&] { writeFile(s / "new.txt", ""); }, "/new.txt"},
      {"an empty dotfile", [&] { writeFile(s / ".nojekyll", ""); }, "/.nojekyll"},
      {"an image deleted", [&] { fs::remove(s / "img" / "logo.png"); }, "/img/logo.png"},
      {"a stylesheet emptied", [&] { writeFile(s / "css" / "site.css", ""); }, "/css/site.css"},
      {"a backslash in a name", [&] { writeFile(s / "back\\slash.css", "b{}"); },
       "/back\\\\slash.css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_EQ(page.next(), filesFrame(c.names));
  }
}

// A log inside the site written every 5 ms never pauses, yet a page edited
// meanwhile goes out without waiting for it. The log may go out on its own
// when a loaded machine pauses its writer; what matters is the order: the
// edit is named while the log is still being written, long before the check
// that a stream with no pause gets (kMaxWait).
TEST(Reload, APageEditGoesOutWhileAnotherFileIsWrittenNonStop) {
  SiteProgram p({"-e"});
  ASSERT_TRUE(p.serving()) << p.child().err();
  Page page;
  ASSERT_TRUE(page.ok());
  std::atomic<bool> stop{false};
  std::atomic<long> lines{0};
  std::thread writer([&] {
    std::ofstream log(p.site() / "app.log", std::ios::app);
    while (!stop) {
      log << "line\n" << std::flush;
      ++lines;
      std::this_thread::sleep_for(5ms);
    }
  });
  // A stream by now: written for longer than a save takes.
  ASSERT_TRUE(eventually([&] { return lines.load() >= 100; }, 30s));
  const auto before = std::chrono::steady_clock::now();
  writeFile(p.site() / "index.html", "<body>edited</body>");
  std::string frame;
  while ((frame = page.next()).find("/index.html") == std::string::npos && !frame.empty()) {
    EXPECT_EQ(frame, filesFrame("/app.log"));
  }
  const auto took = std::chrono::steady_clock::now() - before;
  stop = true;
  writer.join();
  ASSERT_NE(frame, "") << "the edit was never named";
  EXPECT_TRUE(frame == filesFrame("/index.html") || frame == filesFrame("/app.log\\n/index.html"))
      << frame;
  // Held until the stream's own forced check, it would come after kMaxWait;
  // half of that is some hundred times what the edit takes.
  EXPECT_LT(took, watch::kMaxWait / 2) << "the edit waited for the log";
}

// Frames until every name has been named in one of them, within a bound;
// the frames seen. The names may come in one frame or several: a loaded
// machine may stall the writer past the deletions' quiet.
std::vector<std::string> framesNaming(Page& page, std::vector<std::string> names,
                                      std::chrono::seconds bound = 20s) {
  std::vector<std::string> frames;
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!names.empty() && std::chrono::steady_clock::now() < end) {
    const std::string f = page.next();
    if (f.empty()) break;
    frames.push_back(f);
    std::erase_if(names, [&](const std::string& n) { return f.find(n) != std::string::npos; });
  }
  EXPECT_TRUE(names.empty()) << "never named: " << (names.empty() ? "" : names.front());
  return frames;
}

// Files deleted together may be a folder being cleaned, and are waited for;
// an edit elsewhere meanwhile goes out on its own, not held with them.
TEST(Reload, EditsAfterACleanUpAreNotHeldBackByIt) {
  SiteProgram p({"-e"}, [](const fs::path& site) {
    writeFile(site / "old" / "old1.html", "1");
    writeFile(site / "old" / "old2.html", "2");
  });
  ASSERT_TRUE(p.serving()) << p.child().err();
  Page page;
  ASSERT_TRUE(page.ok());
  // A folder went with them: the set waits up to seconds for a write-back,
  // so the edit's frame comes first however the writer is scheduled.
  fs::remove_all(p.site() / "old");
  writeFile(p.site() / "index.html", "edited");
  EXPECT_EQ(page.next(), filesFrame("/index.html"));
  EXPECT_EQ(page.next(), filesFrame("/old\\n/old/old1.html\\n/old/old2.html"));
}

// Files deleted by hand reach the page: alone, and while an editor saves
// another file over and over (Vim's probe file made and removed each time),
// which never leaves the site quiet. A file too large for the start's reading
// is known to be there, and deleting it is a change too.
TEST(Reload, DeletionsReachThePageWhateverElseIsWritten) {
  SiteProgram p({"-e"}, [](const fs::path& site) {
    for (const char* f : {"a.png", "b.png", "c.png", "d.png"}) writeFile(site / "img" / f, "png");
    writeFile(site / "media" / "big.bin", "");
    fs::resize_file(site / "media" / "big.bin", 100u << 20);  // sparse: no disk used
  });
  ASSERT_TRUE(p.serving()) << p.child().err();
  Page page;
  ASSERT_TRUE(page.ok());
  const fs::path s = p.site();
  fs::remove(s / "img" / "a.png");
  fs::remove(s / "img" / "b.png");
  framesNaming(page, {"/img/a.png", "/img/b.png"});

  std::atomic<bool> stop{false};
  std::thread editor([&] {
    for (int i = 0; !stop; ++i) {
      writeFile(s / "4913", "");
      fs::remove(s / "4913");
      writeFile(s / "notes.html", std::to_string(i));
      std::this_thread::sleep_for(50ms);
    }
  });
  // The saves go out as they come; the deletions among them, not after them.
  fs::remove(s / "img" / "c.png");
  fs::remove(s / "img" / "d.png");
  framesNaming(page, {"/img/c.png", "/img/d.png"});
  fs::remove(s / "media" / "big.bin");
  framesNaming(page, {"/media/big.bin"});
  stop = true;
  editor.join();
}

// The site folder replaced by another (mv output old && mv new output), then
// a page written back with the bytes the old folder had: the pages were sent
// the new folder's, so it is a change.
TEST(Reload, AWriteBackAfterTheSiteFolderWasReplacedGoesOut) {
  SiteProgram p({"-e"});
  ASSERT_TRUE(p.serving()) << p.child().err();
  Page page;
  ASSERT_TRUE(page.ok());
  const std::string old = readFile(p.site() / "index.html");
  writeFile(p.dir() / "new" / "index.html", "<html><body>New</body></html>");
  fs::rename(p.site(), p.dir() / "old");
  fs::rename(p.dir() / "new", p.site());
  EXPECT_EQ(page.next(), filesFrame("/index.html"));
  // Every frame of the replacement is in once a marker's is.
  writeFile(p.site() / "marker.html", "m");
  for (std::string f; (f = page.next()).find("/marker.html") == std::string::npos;)
    ASSERT_NE(f, "") << "no frame named the marker";
  startOfNextSecond();
  writeFile(p.site() / "index.html", old);
  EXPECT_EQ(page.next(), filesFrame("/index.html"));
}

// The program serving a site of these files (each holding its own name),
// once it has read them as the pages see them.
std::unique_ptr<SiteProgram> servingRead(const std::vector<std::string>& files) {
  auto p = std::make_unique<SiteProgram>(std::vector<std::string>{"-d"}, [&](const fs::path& site) {
    for (const auto& f : files) writeFile(site / f, f);
  });
  EXPECT_TRUE(p->serving()) << p->child().err();
  EXPECT_TRUE(p->readTheSite()) << p->log();
  return p;
}

// A generator that cleans its folder first (MkDocs): every file and folder
// removed, then, after a pause, written back, one page changed. One frame,
// naming that page, once all is back; none while the folder is empty.
TEST(Reload, AFolderCleanedAndWrittenBackGivesOneFrame) {
  const std::vector<std::string> files{"index.html", "about.html", "css/site.css", "js/app.js",
                                       "img/logo.png"};
  const auto started = servingRead(files);
  SiteProgram& p = *started;
  Page page;
  ASSERT_TRUE(page.ok());
  for (const auto& e : fs::directory_iterator(p.site())) fs::remove_all(e.path());
  std::this_thread::sleep_for(300ms);  // rendering: nothing written
  for (const auto& f : files) writeFile(p.site() / f, f == "about.html" ? "new" : f);
  EXPECT_EQ(page.next(), filesFrame("/about.html"));
  writeFile(p.site() / "m.html", "m");
  EXPECT_EQ(page.next(), filesFrame("/m.html"));
}

// A page saved in two halves with an fsync and a pause between them: the
// tab must not load the half page. One frame, after the writer closed it;
// the marker's frame comes next, so no other frame named the page.
TEST(Reload, APageWrittenInHalvesGoesOutOnceAfterItsClose) {
  SiteProgram p({"-d"});
  ASSERT_TRUE(p.serving()) << p.child().err();
  Page page;
  ASSERT_TRUE(page.ok());
  const std::string path = (p.site() / "index.html").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  const std::string first = "<html><body>The first half", second = " and the second.</body></html>";
  ASSERT_EQ(::write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  ::fsync(fd);
  std::this_thread::sleep_for(60ms);  // the writer's own pause, not a wait for the program
  ASSERT_EQ(::write(fd, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(fd);
  EXPECT_EQ(page.next(), filesFrame("/index.html"));
  writeFile(p.site() / "marker.html", "m");
  EXPECT_EQ(page.next(), filesFrame("/marker.html")) << p.log();
}

// rm -rf output && a generator that takes about a second to write the site
// again, one page changed: one frame, naming that page, once the build is
// back; none while the folder is gone or half written.
TEST(Reload, TheSiteFolderRemovedAndRebuiltGivesOneFrame) {
  std::vector<std::string> files;
  for (int i = 0; i < 40; ++i) files.push_back("p" + std::to_string(i) + ".html");
  files.push_back("css/site.css");
  const auto started = servingRead(files);
  SiteProgram& p = *started;
  Page page;
  ASSERT_TRUE(page.ok());
  fs::remove_all(p.site());
  std::this_thread::sleep_for(200ms);  // the generator starts and renders
  fs::create_directory(p.site());
  for (const auto& f : files) {
    writeFile(p.site() / f, f == "p7.html" ? "new" : f);
    std::this_thread::sleep_for(25ms);  // a page at a time
  }
  writeFile(p.site() / "index.html", "<html><body>Hi</body></html>");
  EXPECT_EQ(page.next(), filesFrame("/p7.html")) << p.log();
  startOfNextSecond();
  writeFile(p.site() / "marker.html", "m");
  EXPECT_EQ(page.next(), filesFrame("/marker.html")) << p.log();
}

}  // namespace
}  // namespace lumo::test
