// Live reload as a user meets it: the real program on a copy of the example
// site, pages open in headless Chromium, files edited on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/cdp.hpp"
#include "e2e/process.hpp"

namespace lumo::test {
namespace {

constexpr int kPort = 7010;

// LUMO_CHROMIUM names another browser binary (a wrong one makes every test
// here fail, which checks that a broken set-up is no silent pass).
std::string chromiumPath() {
  const char* env = std::getenv("LUMO_CHROMIUM");
  return env != nullptr && *env != '\0' ? env : "/usr/bin/chromium";
}

class BrowserTest : public ::testing::Test {
 protected:
  // A set-up failure is reported by every test as its failure: a fatal
  // assertion here would mark them skipped, and a skipped test passes a run.
  static void SetUpTestSuite() { setupError_ = setUpSuite(); }
  void SetUp() override { ASSERT_EQ(setupError_, "") << "the browser tests could not set up"; }

  static std::string setUpSuite() {
    dir_ = new TempDir();
    fs::copy(sourceDir() / "example" / "output", site(), fs::copy_options::recursive);
    // A stand-in for the desktop's URL opener, so the test opens no real browser.
    writeFile(root() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(root() / "bin" / "xdg-open", fs::perms::owner_all);
    if (auto err = startServer(); !err.empty()) return err;
    const std::string chromium = chromiumPath();
    if (!fs::exists(chromium)) {
      return "Chromium is not installed at " + chromium + " (scripts/setup.sh installs it)";
    }
    chromium_ = std::make_unique<Child>(
        std::vector<std::string>{chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                 "--disable-quic", "--disable-background-networking",
                                 "--disable-component-update", "--disable-sync", "--no-first-run",
                                 "--remote-debugging-port=0",
                                 "--user-data-dir=" + (root() / "profile").string(), "about:blank"},
        root());
    fs::path portFile = root() / "profile" / "DevToolsActivePort";
    if (!waitFor(
            [&] {
              auto t = readFile(portFile);
              return std::count(t.begin(), t.end(), '\n') >= 1;
            },
            30s)) {
      return "Chromium did not open its DevTools port: " + chromium_->err();
    }
    auto text = readFile(portFile);
    int port = std::stoi(text);
    std::string path = text.substr(text.find('\n') + 1);
    path.erase(path.find_last_not_of("\r\n") + 1);
    cdp_ = std::make_unique<Cdp>();
    if (!cdp_->connect(port, path)) return "could not connect to Chromium's DevTools";
    return {};
  }

  static void TearDownTestSuite() {
    cdp_.reset();
    chromium_.reset();
    server_.reset();
    delete dir_;
  }

  static fs::path root() { return dir_->path(); }
  static fs::path site() { return dir_->path() / "output"; }

  // Starts the program; empty when it serves, else what went wrong.
  static std::string startServer() {
    std::string path = (root() / "bin").string() + ":" + std::getenv("PATH");
    server_ = std::make_unique<Child>(std::vector<std::string>{binaryPath(), "-i"}, root(),
                                      std::map<std::string, std::string>{{"PATH", path}});
    if (!waitFor([] { return httpGet(kPort, "/css/site.css").has_value(); }, 15s)) {
      return "the program did not serve: " + server_->out() + server_->err();
    }
    if (!waitFor([] { return server_->catches(SIGTERM); })) {
      return "the program did not catch SIGTERM";
    }
    return {};
  }

  // The page's reload script reports its open socket on <html>.
  static bool listening(const std::string& tab) {
    return waitFor(
        [&] {
          return cdp_->eval(tab, "document.documentElement.dataset.liveReload || ''") ==
                 "connected";
        },
        15s);
  }

  static std::string h1(const std::string& tab) {
    return cdp_->eval(tab, "document.querySelector('h1').textContent");
  }

  static void setHeading(const fs::path& page, const std::string& text) {
    auto html = readFile(page);
    auto a = html.find("<h1>") + 4;
    auto b = html.find("</h1>");
    writeFile(page, html.substr(0, a) + text + html.substr(b));
  }

  // Waits until the wall clock is early in a fresh second, so that a change
  // is never held back by the one-reload-per-second limit.
  static void startOfNextSecond() {
    auto now = std::chrono::system_clock::now();
    auto next = std::chrono::ceil<std::chrono::seconds>(now) + 50ms;
    std::this_thread::sleep_until(next);
  }

  static inline std::string setupError_;
  static inline TempDir* dir_ = nullptr;
  static inline std::unique_ptr<Child> server_;
  static inline std::unique_ptr<Child> chromium_;
  static inline std::unique_ptr<Cdp> cdp_;
};

TEST_F(BrowserTest, EditedPageAndStylesheetReloadTheOpenPage) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  EXPECT_EQ(h1(*tab), "Lumora example site");

  startOfNextSecond();
  cdp_->drain(*tab);
  setHeading(site() / "index.html", "Edited heading");
  ASSERT_TRUE(cdp_->waitEvent("Page.loadEventFired", *tab, 10s));
  EXPECT_EQ(h1(*tab), "Edited heading");

  ASSERT_TRUE(listening(*tab));
  startOfNextSecond();
  cdp_->drain(*tab);
  writeFile(site() / "css" / "site.css", readFile(site() / "css" / "site.css") + "\nh1 { color: teal; }\n");
  ASSERT_TRUE(cdp_->waitEvent("Page.loadEventFired", *tab, 10s));
  EXPECT_EQ(cdp_->eval(*tab, "getComputedStyle(document.querySelector('h1')).color"),
            "rgb(0, 128, 128)");
  cdp_->call("Page.close", {}, *tab);
}

// The reload script dials 127.0.0.1, so a page opened through localhost
// opens its channel from another origin: still one of this server's pages.
TEST_F(BrowserTest, PageOpenedThroughLocalhostReloads) {
  auto tab = cdp_->openTab("http://localhost:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  startOfNextSecond();
  cdp_->drain(*tab);
  setHeading(site() / "about.html", "Seen through localhost");
  ASSERT_TRUE(cdp_->waitEvent("Page.loadEventFired", *tab, 10s));
  EXPECT_EQ(h1(*tab), "Seen through localhost");
  EXPECT_EQ(cdp_->eval(*tab, "location.host"), "localhost:7010");
  cdp_->call("Page.close", {}, *tab);
}

TEST_F(BrowserTest, OneChangeReloadsEveryOpenTab) {
  auto a = cdp_->openTab("http://127.0.0.1:7010/");
  auto b = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(listening(*a) && listening(*b));
  startOfNextSecond();
  cdp_->drain();
  writeFile(site() / "css" / "site.css", readFile(site() / "css" / "site.css") + "\n/* both */\n");
  EXPECT_TRUE(cdp_->waitEvent("Page.loadEventFired", *a, 10s));
  EXPECT_TRUE(cdp_->waitEvent("Page.loadEventFired", *b, 10s));
  cdp_->call("Page.close", {}, *a);
  cdp_->call("Page.close", {}, *b);
}

TEST_F(BrowserTest, PageInAFolderCreatedAfterStartReloads) {
  writeFile(site() / "news" / "today.html",
            "<!DOCTYPE html><html><body><h1>Fresh news</h1></body></html>\n");
  auto tab = cdp_->openTab("http://127.0.0.1:7010/news/today.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  // Making the page was a change too: its reload waits for the first page to
  // connect, so this tab may reload once more; let that settle first.
  if (cdp_->waitEvent("Page.loadEventFired", *tab, 2500ms)) {
    ASSERT_TRUE(listening(*tab));
  }
  EXPECT_TRUE(waitFor([&] { return h1(*tab) == "Fresh news"; })) << h1(*tab);
  startOfNextSecond();
  cdp_->drain(*tab);
  setHeading(site() / "news" / "today.html", "Later news");
  ASSERT_TRUE(cdp_->waitEvent("Page.loadEventFired", *tab, 10s));
  EXPECT_EQ(h1(*tab), "Later news");
  cdp_->call("Page.close", {}, *tab);
}

TEST_F(BrowserTest, BurstOfWritesEndsOnTheLastContent) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  startOfNextSecond();
  // A generator rewriting a page: writes closer together than the settle
  // time, so the page reloads once, after the last one.
  for (int i = 0; i < 10; ++i) {
    setHeading(site() / "about.html", "Burst " + std::to_string(i));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(waitFor([&] { return h1(*tab) == "Burst 9"; }, 10s)) << h1(*tab);
  cdp_->call("Page.close", {}, *tab);
}

TEST_F(BrowserTest, ReloadLatencyMedianOfTen) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/");
  ASSERT_TRUE(tab);
  std::vector<double> ms;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(listening(*tab));
    startOfNextSecond();
    cdp_->drain(*tab);
    auto t0 = std::chrono::steady_clock::now();
    setHeading(site() / "index.html", "Sample " + std::to_string(i));
    ASSERT_TRUE(cdp_->waitEvent("Page.loadEventFired", *tab, 10s));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("reload latency (write -> page load event): median %.1f ms, min %.1f ms, max %.1f ms\n",
              (ms[4] + ms[5]) / 2, ms.front(), ms.back());
  RecordProperty("reload_latency_median_ms", std::to_string((ms[4] + ms[5]) / 2));
  cdp_->call("Page.close", {}, *tab);
}

TEST_F(BrowserTest, PageReconnectsAndReloadsAfterServerRestart) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  cdp_->drain(*tab);
  server_->signal(SIGTERM);
  ASSERT_TRUE(server_->wait(10s));
  EXPECT_EQ(server_->exitCode(), 0);
  setHeading(site() / "index.html", "Built while away");
  ASSERT_EQ(startServer(), "");
  ASSERT_TRUE(cdp_->waitEvent("Page.loadEventFired", *tab, 20s));
  EXPECT_EQ(h1(*tab), "Built while away");
  cdp_->call("Page.close", {}, *tab);
}

}  // namespace
}  // namespace lumo::test
