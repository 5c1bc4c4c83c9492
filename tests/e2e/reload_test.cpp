// The reload channel of the real program as a site generator meets it: what
// counts as a change, and how many frames a pattern of writes gives.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/process.hpp"

namespace lumo::test {
namespace {

constexpr int kPort = 7010;

// Frames that arrive on fd within `limit`, stopping at `want`.
int framesWithin(int fd, std::chrono::milliseconds limit, int want) {
  std::string in;
  int n = 0;
  readUntil(fd, in, limit, [&](const std::string&) {
    while (takeWsFrame(in)) ++n;
    return n >= want;
  });
  return n;
}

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
  ASSERT_TRUE(waitFor([] { return httpGet(kPort, "/").has_value(); }, 15s)) << child.err();
  const int ws = wsConnect();
  ASSERT_GE(ws, 0);
  const std::string logPath = (dir.path() / "lumoServer.log").string();
  const std::size_t before = readFile(logPath).size();

  writeFile(dir.path() / "index.html", "<html><body>two</body></html>");
  EXPECT_EQ(framesWithin(ws, 10s, 1), 1);
  // A loop would send one frame a second from here on.
  EXPECT_EQ(framesWithin(ws, 1500ms, 1), 0);
  close(ws);

  // The edit's lines only: the file name is the same in every one.
  const std::regex refresh(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Refresh on mod to )" +
                           (dir.path() / "index.html").string() + R"(\.)");
  const auto added = linesOf(readFile(logPath).substr(before));
  ASSERT_FALSE(added.empty());
  for (const auto& line : added) {
    if (line.empty()) continue;  // a format ending in a line feed leaves an empty line
    EXPECT_TRUE(std::regex_match(line, refresh)) << line;
  }
  child.signal(SIGTERM);
  EXPECT_TRUE(child.wait(10s));
}

}  // namespace
}  // namespace lumo::test
