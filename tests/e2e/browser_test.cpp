// Live reload as a user meets it: the real program on a copy of the example
// site, pages open in headless Chromium, files edited on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "e2e/cdp.hpp"
#include "e2e/process.hpp"

namespace lumo::test {
namespace {

constexpr int kPort = 7010;
const char* kChromium = "/usr/bin/chromium";

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    fs::copy(sourceDir() / "example" / "output", site(), fs::copy_options::recursive);
    // A stand-in for the desktop's URL opener, so the test opens no real browser.
    writeFile(root() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(root() / "bin" / "xdg-open", fs::perms::owner_all);
    startServer();
    ASSERT_TRUE(fs::exists(kChromium))
        << "Chromium is not installed (scripts/setup.sh installs it)";
    chromium_ = std::make_unique<Child>(
        std::vector<std::string>{kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                 "--disable-quic", "--disable-background-networking",
                                 "--disable-component-update", "--disable-sync", "--no-first-run",
                                 "--remote-debugging-port=0",
                                 "--user-data-dir=" + (root() / "profile").string(), "about:blank"},
        root());
    fs::path portFile = root() / "profile" / "DevToolsActivePort";
    ASSERT_TRUE(waitFor(
        [&] {
          auto t = readFile(portFile);
          return std::count(t.begin(), t.end(), '\n') >= 1;
        },
        30s))
        << chromium_->err();
    auto text = readFile(portFile);
    int port = std::stoi(text);
    std::string path = text.substr(text.find('\n') + 1);
    path.erase(path.find_last_not_of("\r\n") + 1);
    cdp_ = std::make_unique<Cdp>();
    ASSERT_TRUE(cdp_->connect(port, path));
  }

  static void TearDownTestSuite() {
    cdp_.reset();
    chromium_.reset();
    server_.reset();
    delete dir_;
  }

  static fs::path root() { return dir_->path(); }
  static fs::path site() { return dir_->path() / "output"; }

  static void startServer() {
    std::string path = (root() / "bin").string() + ":" + std::getenv("PATH");
    server_ = std::make_unique<Child>(std::vector<std::string>{binaryPath(), "-i"}, root(),
                                      std::map<std::string, std::string>{{"PATH", path}});
    ASSERT_TRUE(waitFor([] { return httpGet(kPort, "/css/site.css").has_value(); }, 15s))
        << server_->out() << server_->err();
    ASSERT_TRUE(waitFor([] { return server_->catches(SIGTERM); }));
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
  writeFile(site() / "css" / "site.css",
            readFile(site() / "css" / "site.css") + "\nh1 { color: teal; }\n");
  ASSERT_TRUE(cdp_->waitEvent("Page.loadEventFired", *tab, 10s));
  EXPECT_EQ(cdp_->eval(*tab, "getComputedStyle(document.querySelector('h1')).color"),
            "rgb(0, 128, 128)");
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
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "reload latency (write -> page load event): median %.1f ms, min %.1f ms, max %.1f ms\n",
      (ms[4] + ms[5]) / 2, ms.front(), ms.back());
  RecordProperty("reload_latency_median_ms", std::to_string((ms[4] + ms[5]) / 2));
  cdp_->call("Page.close", {}, *tab);
}

// A build that cleans its folder leaves a tab on the 404 answer; it must come
// back by itself once the page is written again.
TEST_F(BrowserTest, TabOnA404ComesBackWhenThePageIsWrittenAgain) {
  const fs::path page = site() / "about.html";
  const std::string saved = readFile(page);
  auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  const std::string heading = h1(*tab);
  fs::remove(page);
  cdp_->call("Page.reload", {}, *tab);
  ASSERT_TRUE(waitFor([&] { return cdp_->eval(*tab, "document.title") == "404 Not Found"; }, 15s))
      << cdp_->eval(*tab, "document.title");
  EXPECT_EQ(cdp_->eval(*tab, "document.querySelector('pre').textContent"),
            "404 Not Found : Looking for output/about.html\n");
  ASSERT_TRUE(listening(*tab));  // the 404 page keeps the tab connected
  writeFile(page, saved);        // the same bytes as before
  EXPECT_TRUE(waitFor(
      [&] { return cdp_->eval(*tab, "document.title") != "404 Not Found" && h1(*tab) == heading; },
      15s))
      << cdp_->eval(*tab, "document.body.innerText");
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
  startServer();
  ASSERT_TRUE(cdp_->waitEvent("Page.loadEventFired", *tab, 20s));
  EXPECT_EQ(h1(*tab), "Built while away");
  cdp_->call("Page.close", {}, *tab);
}

}  // namespace
}  // namespace lumo::test
