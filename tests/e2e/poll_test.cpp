// Where the system sends no change events, changes reach the page by
// polling: with the switch on a plain folder (the same frames as the
// notifier gives), below a real FUSE mount, and past the inotify watch limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "e2e/process.hpp"

// Its own namespace: the e2e files are compiled as one unit.
namespace lumo::test::poll {
namespace {

// The program run as `sh -c` in a user namespace of its own, after setup.
std::vector<std::string> shPrefix(const std::string& setup) {
  return {"/usr/bin/unshare", "-U", "-r", "-m", "--propagation", "private", "/bin/sh", "-c",
          setup + R"( && exec "$0" "$@")"};
}

void fillSite(const fs::path& site) {
  writeFile(site / "about.html", "<body>about</body>");
  writeFile(site / "old.html", "old");
  writeFile(site / "css" / "site.css", "body{}");
  writeFile(site / "img" / "a.png", "png");
  writeFile(site / "img" / "b.png", "png");
}

// One user action and the frames it gives, up to the frame of a marker
// written after its first frame (the marker's own name left out).
struct Action {
  const char* what;
  std::function<void(const fs::path& site)> act;
};

const Action kActions[] = {
    {"a save", [](const fs::path& s) { writeFile(s / "about.html", "<body>edited</body>"); }},
    {"a new file", [](const fs::path& s) { writeFile(s / "new.html", "new"); }},
    {"a deletion", [](const fs::path& s) { fs::remove(s / "img" / "a.png"); }},
    {"a rename", [](const fs::path& s) { fs::rename(s / "old.html", s / "renamed.html"); }},
    {"chmod", [](const fs::path& s) { fs::permissions(s / "about.html", fs::perms::owner_all); }},
    {"a new folder with files",
     [](const fs::path& s) {
       writeFile(s / "blog" / "post.html", "post");
       writeFile(s / "blog" / "index.html", "index");
     }},
    {"a file in that new folder", [](const fs::path& s) { writeFile(s / "blog" / "more.html", "m"); }},
    {"a folder removed", [](const fs::path& s) { fs::remove_all(s / "img"); }},
    {"a stylesheet saved by rename",
     [](const fs::path& s) {
       writeFile(s / "css" / ".site.css.tmp", "body{color:red}");
       fs::rename(s / "css" / ".site.css.tmp", s / "css" / "site.css");
     }},
    {"a clean and rebuild: every file written back, one page changed",
     [](const fs::path& s) {
       std::map<fs::path, std::string> files;
       for (const auto& e : fs::recursive_directory_iterator(s)) {
         if (e.is_regular_file()) files[e.path()] = readFile(e.path());
       }
       for (const auto& e : fs::directory_iterator(s)) fs::remove_all(e.path());
       std::this_thread::sleep_for(300ms);  // rendering: nothing written
       for (const auto& [path, text] : files) {
         writeFile(path, path.filename() == "about.html" ? "<body>rebuilt</body>" : text);
       }
     }},
};

// The names a files frame gives, or nullopt for another frame.
std::optional<std::vector<std::string>> namesOf(const std::string& frame) {
  const std::string head = R"({"Cmd":10,"Value":")", tail = R"(","Type":"files"})";
  if (frame.rfind(head, 0) != 0 || frame.size() < head.size() + tail.size() ||
      frame.compare(frame.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  const std::string value = frame.substr(head.size(), frame.size() - head.size() - tail.size());
  std::vector<std::string> out;
  for (std::size_t at = 0; at <= value.size();) {
    const auto end = std::min(value.find("\\n", at), value.size());
    out.push_back(value.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

std::string joined(const std::vector<std::string>& names) {
  std::string v;
  for (const auto& n : names) v += (v.empty() ? "" : "\\n") + n;
  return v;
}

// Runs every action against a program started with prefix and gives each
// action's frames: up to the frame of a marker written after its first
// frame, the marker's own name left out.
std::vector<std::vector<std::string>> framesOf(const std::vector<std::string>& prefix) {
  std::vector<std::vector<std::string>> all;
  SiteProgram p({"-d"}, fillSite, prefix);
  if (!p.serving() || !p.readTheSite()) {
    ADD_FAILURE() << p.child().err() << p.log();
    return all;
  }
  FilesPage page;
  if (!page.ok()) {
    ADD_FAILURE() << "no page";
    return all;
  }
  int n = 0;
  for (const Action& a : kActions) {
    SCOPED_TRACE(a.what);
    a.act(p.site());
    std::vector<std::string> frames{page.next()};
    const std::string marker = "/m" + std::to_string(++n) + ".txt";
    writeFile(p.site().string() + marker, "m");
    for (;;) {
      const std::string f = page.next();
      if (f.empty()) {
        ADD_FAILURE() << "no frame named the marker";
        break;
      }
      auto names = namesOf(f);
      if (!names || std::find(names->begin(), names->end(), marker) == names->end()) {
        frames.push_back(f);
        continue;
      }
      // The marker alone, or with what came late of the action.
      names->erase(std::find(names->begin(), names->end(), marker));
      if (!names->empty()) frames.push_back(filesFrame(joined(*names)));
      break;
    }
    all.push_back(frames);
  }
  p.child().signal(SIGTERM);
  EXPECT_TRUE(p.child().wait(10s));
  return all;
}

// Every name the frames give, each once, in order.
std::set<std::string> namedIn(const std::vector<std::string>& frames) {
  std::set<std::string> out;
  for (const auto& f : frames) {
    if (auto names = namesOf(f)) out.insert(names->begin(), names->end());
  }
  return out;
}

TEST(Poll, TheSwitchGivesTheFramesTheNotifierGives) {
  const auto notified = framesOf({});
  const auto polled = framesOf({"/usr/bin/env", "LUMO_POLL=200ms"});
  ASSERT_EQ(notified.size(), std::size(kActions));
  ASSERT_EQ(polled.size(), std::size(kActions));
  for (std::size_t i = 0; i < std::size(kActions); ++i) {
    SCOPED_TRACE(kActions[i].what);
    // The same names; how they fall into frames depends on when the writes
    // meet a check (or a round), which a loaded machine moves.
    EXPECT_EQ(namedIn(polled[i]), namedIn(notified[i]))
        << ::testing::PrintToString(polled[i]) << " vs " << ::testing::PrintToString(notified[i]);
  }
  // One load per rebuild, naming the page that changed.
  EXPECT_EQ(polled.back(), std::vector<std::string>{filesFrame("/about.html")});
  EXPECT_EQ(notified.back(), std::vector<std::string>{filesFrame("/about.html")});
  // What the notifier gives for the plain cases, as the reload tests have it.
  EXPECT_EQ(notified[0], std::vector<std::string>{filesFrame("/about.html")});
  EXPECT_EQ(notified[3], std::vector<std::string>{filesFrame("/old.html\\n/renamed.html")});
}

// Why this machine cannot make a FUSE mount in a namespace of its own; empty
// when it can.
std::string cannotMount() {
  if (!fs::exists("/usr/bin/bindfs")) return "bindfs is not installed";
  TempDir t;
  fs::create_directories(t.path() / "a");
  fs::create_directories(t.path() / "b");
  const std::string cmd = "cd '" + t.path().string() +
                          "' && unshare -U -r -m --propagation private sh -c "
                          "'bindfs a b && fusermount3 -u b' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return "bindfs cannot mount here (`" + cmd + "` failed)";
  return {};
}

// In CI a test that cannot run fails, so that it never passes unseen.
#define REQUIRE_FUSE()                                                              \
  if (const std::string why = cannotMount(); !why.empty()) {                        \
    const char* ci = std::getenv("CI");                                             \
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "no FUSE mount: " << why; \
    GTEST_SKIP() << "no FUSE mount: " << why;                                       \
  }

// The bindfs processes serving a mount under dir; they outlive the program
// that made the mount.
void endBindfsUnder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(e.path() / "cwd", ec);
    const std::string cmd = readFile(e.path() / "cmdline");
    // bindfs works in the folder it mounts: dir/below.
    const std::string c = cwd.string(), d = dir.string() + "/";
    if (!ec && c.rfind(d, 0) == 0 && cmd.rfind("bindfs", 0) == 0) ::kill(std::stoi(pid), SIGTERM);
  }
}

// The site is a bindfs mount of the folder "below"; the test writes below
// it, which sends no event through the mount.
class FuseSite {
 public:
  explicit FuseSite(std::vector<std::string> env = {}) {
    std::vector<std::string> prefix = shPrefix("mv output below && mkdir output && bindfs below output");
    prefix.insert(prefix.begin(), env.begin(), env.end());
    p_ = std::make_unique<SiteProgram>(std::vector<std::string>{"-d"}, fillSite, prefix);
  }
  ~FuseSite() {
    p_->child().signal(SIGTERM);
    p_->child().wait(10s);
    endBindfsUnder(p_->dir());
  }
  SiteProgram& program() { return *p_; }
  fs::path below() const { return p_->dir() / "below"; }

 private:
  std::unique_ptr<SiteProgram> p_;
};

TEST(Poll, ChangesBelowAFuseMountReachThePage) {
  REQUIRE_FUSE();
  FuseSite site;
  SiteProgram& p = site.program();
  ASSERT_TRUE(p.serving()) << p.child().err();
  ASSERT_TRUE(p.readTheSite()) << p.log();
  // One line says which folders are polled, and why.
  const std::string log = p.log();
  EXPECT_NE(log.find("Polling 3 folders under " + p.site().string() + " every 1000 ms"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("(fuse: "), std::string::npos) << log;
  FilesPage page;
  ASSERT_TRUE(page.ok());
  const fs::path b = site.below();
  writeFile(b / "about.html", "<body>edited below</body>");
  EXPECT_EQ(page.next(), filesFrame("/about.html"));
  fs::remove(b / "img" / "a.png");
  EXPECT_EQ(page.next(), filesFrame("/img/a.png"));
  fs::rename(b / "old.html", b / "renamed.html");
  EXPECT_EQ(page.next(), filesFrame("/old.html\\n/renamed.html"));
  writeFile(b / "blog" / "post.html", "post");
  const auto blog = page.next();
  EXPECT_NE(blog.find("/blog"), std::string::npos) << blog;
  writeFile(b / "blog" / "more.html", "more");
  EXPECT_EQ(page.next(), filesFrame("/blog/more.html"));
  // The page gets what was written below.
  EXPECT_EQ(httpGet(kPort, "/about.html").value_or(HttpReply{}).body.find("edited below"),
            std::string("<body>").size());
}

TEST(Poll, FoldersPastTheWatchLimitArePolled) {
  // The limit is per user namespace: lowered in one of our own, it leaves the
  // system's setting alone. The root and "a" take the two watches.
  if (std::system("unshare -U -r true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces";
  SiteProgram p({"-d"},
                [](const fs::path& site) {
                  for (const char* d : {"a", "b", "c", "d"}) writeFile(site / d / "x.html", "x");
                },
                {"/usr/bin/unshare", "-U", "-r", "/bin/sh", "-c",
                 R"(echo 2 > /proc/sys/user/max_inotify_watches && exec "$0" "$@")"});
  ASSERT_TRUE(p.serving()) << p.child().err();
  ASSERT_TRUE(p.readTheSite()) << p.log();
  const std::string log = p.log();
  EXPECT_NE(log.find("Polling 3 folders under " + p.site().string()), std::string::npos) << log;
  FilesPage page;
  ASSERT_TRUE(page.ok());
  writeFile(p.site() / "d" / "x.html", "polled");
  EXPECT_EQ(page.next(), filesFrame("/d/x.html"));
  writeFile(p.site() / "a" / "x.html", "watched");
  EXPECT_EQ(page.next(), filesFrame("/a/x.html"));
  writeFile(p.site() / "c" / "new.html", "new");
  EXPECT_EQ(page.next(), filesFrame("/c/new.html"));
}

}  // namespace
}  // namespace lumo::test::poll
