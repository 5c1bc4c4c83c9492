// Start-up, signals and shutdown of the real program.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/process.hpp"

namespace lumo::test {
namespace {

// A working directory with a small site and a recording stand-in for xdg-open.
class Program {
 public:
  // The arguments exclude the binary path, which goes in front here. The site and the opener are
  // on disk before the child starts, because it starts in this directory with this PATH.
  explicit Program(std::vector<std::string> args = {}, bool withOpener = true) {
    writeFile(dir_.path() / "output" / "index.html",
              "<html><body>Hi</body></html>");
    std::string path = std::getenv("PATH");
    if (withOpener) {
      // Appends one line per argument, so a second launch would show as extra lines in "opened".
      writeFile(dir_.path() / "bin" / "xdg-open",
                "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (dir_.path() / "opened").string() +
                    "\"\n");
      fs::permissions(dir_.path() / "bin" / "xdg-open", fs::perms::owner_all);
      path = (dir_.path() / "bin").string() + ":" + path;
    } else {
      path = "/nonexistent";
    }
    args.insert(args.begin(), binaryPath());
    child_ = std::make_unique<Child>(args, dir_.path(),
                                     std::map<std::string, std::string>{{"PATH", path}});
  }
  // Serving, and past start-up: the signal handlers are in place (before
  // that, a signal gets its default action, as it should).
  bool serving() {
    return eventually([] { return httpGet(kPort, "/").has_value(); }, 15s) &&
           eventually(
               [&] {
                 return child_->catches(SIGHUP) && child_->catches(SIGINT) &&
                        child_->catches(SIGQUIT) && child_->catches(SIGTERM);
               },
               10s);
  }
  Child& child() { return *child_; }
  fs::path dir() const { return dir_.path(); }
  std::string log() const { return readFile(dir_.path() / "lumoServer.log"); }

 private:
  TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the child's working directory still
  // exists.
  std::unique_ptr<Child> child_;
};

// Console lines read "HH:MM:SS file.cpp:LINE: message".
bool hasConsoleLine(const std::string& out, const std::string& message) {
  // The message goes in as a regex, so callers escape its dots. One newline is added after it:
  // "Done\\.\n" therefore needs an empty line too, as in "12:00:05 main.cpp:42: Done.\n\n".
  std::regex line("(^|\n)\\d\\d:\\d\\d:\\d\\d [A-Za-z]+\\.cpp:[1-9][0-9]*: " + message + "\n");
  return std::regex_search(out, line);
}

TEST(Lifecycle, TerminatingSignalsShutDownInOrderWithStatusZero) {
  // Each signal ends a process, so each gets a new one. They share a fixed port, so one must be
  // gone before the next can serve.
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    Program p({"-d"});
    ASSERT_TRUE(p.serving()) << p.child().err();
    p.child().signal(sig);
    ASSERT_TRUE(p.child().wait(10s)) << "still running after signal " << sig;
    EXPECT_EQ(p.child().exitCode(), 0);
    auto out = p.child().out();
    EXPECT_TRUE(hasConsoleLine(out, "Interrupt caught\n")) << out;
    EXPECT_TRUE(hasConsoleLine(out, "Done\\.\n")) << out;
    // A missing "Done." would give npos, the largest value, and pass here; the two checks above
    // rule that out.
    EXPECT_LT(out.find("Interrupt caught"), out.find("Done."));
    // The file gets the same lines with the date in front.
    std::regex fileLine("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Done\\.\n\n");
    // Read after the exit, so the log is complete. Unlike the console's, this pattern has no file
    // and line part between time and message.
    EXPECT_TRUE(std::regex_search(p.log(), fileLine)) << p.log();
  }
}

TEST(Lifecycle, HangUpIsLoggedAndIgnored) {
  Program p({"-d"});
  ASSERT_TRUE(p.serving());
  p.child().signal(SIGHUP);
  // Two equal signals can merge while one is pending, so the check below asks for the text, not
  // for two lines.
  p.child().signal(SIGHUP);
  EXPECT_TRUE(
      eventually([&] { return p.log().find("Reload ignored.") != std::string::npos; }, 10s));
  EXPECT_TRUE(p.child().running());
  EXPECT_TRUE(httpGet(kPort, "/").has_value());
  p.child().signal(SIGTERM);
  ASSERT_TRUE(p.child().wait(10s));
  EXPECT_EQ(p.child().exitCode(), 0);
}

TEST(Lifecycle, DefaultThresholdsKeepTheConsoleQuiet) {
  Program p;
  ASSERT_TRUE(p.serving());
  p.child().signal(SIGTERM);
  ASSERT_TRUE(p.child().wait(10s));
  EXPECT_EQ(p.child().exitCode(), 0);
  EXPECT_EQ(p.child().out(), "");
  EXPECT_TRUE(fs::exists(p.dir() / "lumoServer.log"));
}

TEST(Lifecycle, ShutdownIsPromptWhenAReloadWaitsForAPage) {
  Program p({"-i"});
  ASSERT_TRUE(p.serving());
  // No page is connected to take this reload. The signal waits for the log line, so that shutdown
  // begins after the change was noticed.
  writeFile(p.dir() / "output" / "index.html", "<html><body>changed</body></html>");
  ASSERT_TRUE(
      eventually([&] { return p.log().find("Refresh on mod to") != std::string::npos; }, 10s))
      << p.log();
  p.child().signal(SIGTERM);
  ASSERT_TRUE(p.child().wait(10s));
  EXPECT_EQ(p.child().exitCode(), 0);
}

TEST(Lifecycle, OpensTheBrowserOnceOnTheSite) {
  Program p;
  ASSERT_TRUE(p.serving());
  // The opener's shell makes the file before it writes the line.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string text = readFile(p.dir() / "opened");
        return !text.empty() && text.back() == '\n';
      },
      10s));
  // Exact equality also rules out a second launch, or a second argument, recorded by now.
  EXPECT_EQ(readFile(p.dir() / "opened"), "http://127.0.0.1:7010\n");
  p.child().signal(SIGTERM);
  ASSERT_TRUE(p.child().wait(10s));
}

TEST(Lifecycle, MissingBrowserOpenerLeavesNoTrace) {
  Program p({}, /*withOpener=*/false);
  ASSERT_TRUE(p.serving());
  auto page = httpGet(kPort, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  p.child().signal(SIGTERM);
  ASSERT_TRUE(p.child().wait(10s));
  EXPECT_EQ(p.child().exitCode(), 0);
  EXPECT_EQ(p.child().out(), "");
  EXPECT_EQ(p.child().err(), "");
}

TEST(Lifecycle, TakenPortEndsTheProgramWithAnError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Lets the bind succeed although connections from an earlier test may linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Linux refuses a second bind to a listening port even when both sockets set SO_REUSEADDR; a
  // port merely bound could be shared.
  ASSERT_EQ(listen(fd, 1), 0);
  Program p;
  ASSERT_TRUE(p.child().wait(10s));
  EXPECT_NE(p.child().exitCode(), 0);
  EXPECT_EQ(p.child().err(),
            "ListenAndServe: listen tcp 127.0.0.1:7010: bind: Address already in use\n");
  close(fd);
}

TEST(Lifecycle, LogFileThatCannotBeOpenedShowsOnTheConsoleAndStartUpGoesOn) {
  // A directory where the log file should be makes the open fail.
  TempDir dir;
  fs::create_directories(dir.path() / "lumoServer.log");
  writeFile(dir.path() / "output" / "index.html", "<html><body>Hi</body></html>");
  // Starts Child directly, as Program would launch before the blocking directory could be made.
  Child c({binaryPath(), "-n"}, dir.path(), {{"PATH", "/nonexistent"}});
  ASSERT_TRUE(eventually([] { return httpGet(kPort, "/").has_value(); }, 15s)) << c.err();
  // Before its handler is in place, SIGTERM would kill the program and the status would not be 0.
  ASSERT_TRUE(eventually([&] { return c.catches(SIGTERM); }, 10s));
  EXPECT_NE(c.out().find("Log file open failed for "), std::string::npos) << c.out();
  c.signal(SIGTERM);
  ASSERT_TRUE(c.wait(10s));
  EXPECT_EQ(c.exitCode(), 0);
}

}  // namespace
}  // namespace lumo::test
