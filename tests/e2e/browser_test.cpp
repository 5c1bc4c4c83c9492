// Live reload as a user meets it: the real program on a copy of the example
// site (which ships its reload script) and on a copy without the script
// (served the built-in client), pages open in headless Chromium, files edited
// on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "e2e/cdp.hpp"
#include "e2e/process.hpp"

namespace lumo::test {
namespace {

// LUMO_CHROMIUM names another browser binary (a wrong one makes every test
// here fail, which checks that a broken set-up is no silent pass).
std::string chromiumPath() {
  const char* env = std::getenv("LUMO_CHROMIUM");
  return env != nullptr && *env != '\0' ? env : "/usr/bin/chromium";
}

// The site copies: "output" is the example as it is, "bare" the same without
// its reload script and with a stylesheet reached only through @import.
constexpr const char* kScripted = "output";
constexpr const char* kBare = "bare";

class BrowserSuite : public ::testing::Test {
 protected:
  // A set-up failure is reported by every test as its failure: a fatal
  // assertion in SetUpTestSuite would mark them skipped, and a skipped test
  // passes a run.
  void SetUp() override { ASSERT_EQ(setupError_, "") << "the browser tests could not set up"; }

  // Empty when the suite is ready, else what went wrong.
  static std::string setUpSuite(const char* siteName, std::vector<std::string> flags = {}) {
    dir_ = new TempDir();
    current_ = siteName;
    fs::copy(sourceDir() / "example" / "output", root() / kScripted, fs::copy_options::recursive);
    fs::copy(sourceDir() / "example" / "output", root() / kBare, fs::copy_options::recursive);
    fs::remove_all(root() / kBare / "app");
    writeFile(root() / kBare / "imports.html",
              "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"css/outer.css\">"
              "</head><body><h1>Imports</h1></body></html>\n");
    writeFile(root() / kBare / "css" / "outer.css", "@import url(\"inner.css\");\n");
    writeFile(root() / kBare / "css" / "inner.css", "h1 { color: rgb(1, 2, 3); }\n");
    // Two pages, each with a sheet of its own, both showing the logo.
    for (const char* name : {"a", "b"}) {
      writeFile(root() / kBare / (std::string(name) + ".html"), twoPage(name));
      writeFile(root() / kBare / "css" / (std::string(name) + ".css"),
                "h1 { color: rgb(0, 0, 0); }\n");
    }
    writeFile(root() / kBare / "long.html", longPage());
    // A stand-in for the desktop's URL opener, so the test opens no real browser.
    writeFile(root() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(root() / "bin" / "xdg-open", fs::perms::owner_all);
    if (auto err = startServer(); !err.empty()) return err;
    const std::string chromium = chromiumPath();
    if (!fs::exists(chromium)) {
      return "Chromium is not installed at " + chromium + " (scripts/setup-test.sh installs it)";
    }
    std::vector<std::string> argv{chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--disable-quic", "--disable-background-networking",
                                  "--disable-component-update", "--disable-sync", "--no-first-run",
                                  "--remote-debugging-port=0",
                                  "--user-data-dir=" + (root() / "profile").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back("about:blank");
    chromium_ = std::make_unique<Child>(argv, root());
    fs::path portFile = root() / "profile" / "DevToolsActivePort";
    if (!eventually(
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

  // /a.html or /b.html as first written, with a comment at its end.
  static std::string twoPage(const std::string& name, const std::string& comment = "") {
    return "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"css/" + name +
           ".css\"></head><body><img src=\"img/logo.svg\"><h1>" + name + "</h1></body></html>\n" +
           comment;
  }

  static fs::path root() { return dir_->path(); }
  static fs::path site() { return dir_->path() / current_; }

  // Starts the program; empty when it serves, else what went wrong.
  static std::string startServer() {
    std::string path = (root() / "bin").string() + ":" + std::getenv("PATH");
    server_ = std::make_unique<Child>(std::vector<std::string>{binaryPath(), "-i", current_}, root(),
                                      std::map<std::string, std::string>{{"PATH", path}});
    if (!eventually([] { return httpGet(kPort, "/css/site.css").has_value(); }, 15s)) {
      return "the program did not serve: " + server_->out() + server_->err();
    }
    if (!eventually([] { return server_->catches(SIGTERM); }, 10s)) {
      return "the program did not catch SIGTERM";
    }
    return {};
  }

  // The page's reload script reports its open socket on <html>.
  static bool listening(const std::string& tab) {
    return eventually(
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

  static std::string color(const std::string& tab, const std::string& selector = "h1") {
    return cdp_->eval(tab, "getComputedStyle(document.querySelector('" + selector + "')).color");
  }

  // Appends a rule to the example's stylesheet.
  static void styleHeading(const std::string& color) {
    const fs::path css = site() / "css" / "site.css";
    writeFile(css, readFile(css) + "\nh1 { color: " + color + "; }\n");
  }

  // True when the tab fires a load event within `limit`.
  static bool reloads(const std::string& tab, std::chrono::milliseconds limit) {
    return cdp_->waitEvent("Page.loadEventFired", tab, limit).has_value();
  }

  // Edits the image both example pages show, early in a fresh second; true
  // when both tabs then say they swapped it in place.
  static bool editLogoAndBothSwapIt(const std::string& a, const std::string& b) {
    startOfNextSecond();
    cdp_->drain();
    const fs::path logo = site() / "img" / "logo.svg";
    writeFile(logo, readFile(logo) + "<!-- edited -->\n");
    const std::string line = "lumoServer: /img/logo.svg swapped, no reload";
    const bool swappedA = nextClientLine(a) == line;
    const bool swappedB = nextClientLine(b) == line;
    return swappedA && swappedB;
  }

  // How many documents the tab has loaded (cdp.hpp counts them).
  static int loads(const std::string& tab) {
    return std::atoi(cdp_->eval(tab, "String(sessionStorage.lumoLoads || 0)").c_str());
  }

  // Writes a file and waits for the message that answers it, seen on a
  // connection of its own: a tab opened after that has nothing pending.
  static bool writeAndSeeItSent(const fs::path& file, const std::string& text) {
    const int watcher = wsConnect(kPort, "/wsReload?accept=files");
    if (watcher < 0) return false;
    writeFile(file, text);
    const bool sent = frameOf(watcher).has_value();
    close(watcher);
    return sent;
  }

  // Puts text in file as a test starts from: when that changes the file,
  // waits for the message that tells it, so that no tab opened next is
  // reloaded by it.
  static bool prepare(const fs::path& file, const std::string& text) {
    return (fs::exists(file) && readFile(file) == text) || writeAndSeeItSent(file, text);
  }

  // The next WebSocket frame on a raw connection, within 10 s.
  static std::optional<WsFrame> frameOf(int fd) {
    std::string in;
    return nextWsFrame(fd, in);
  }

  // A page of many screens, its blocks 100 px high, whose content above the
  // reader grows by 400 px 300 ms after load (as a late image or banner
  // does); the paragraphs `edited` say so.
  static std::string longPage(const std::vector<int>& edited = {},
                              const std::string& comment = "", const std::string& style = "") {
    std::string html =
        "<!DOCTYPE html><html><head><title>Long</title><style>body { margin: 0 } "
        "h1, p { margin: 0; height: 100px }" + style + "</style></head><body><div id=\"late\"></div>"
        "<h1>Long</h1>\n";
    for (int i = 0; i < 120; ++i) {
      html += "<p>Paragraph " + std::to_string(i) +
              (std::ranges::count(edited, i) ? ", edited" : "") + "</p>\n";
    }
    return html + comment +
           "<script>addEventListener('load', function () { setTimeout(function () {"
           " document.getElementById('late').style.height = '400px';"
           " document.documentElement.dataset.grown = '1'; }, 300); });</script>\n</body></html>\n";
  }

  // The tab's vertical scroll offset once its late content has grown and
  // two more frames have been drawn.
  static double settledScrollY(const std::string& tab) {
    if (!eventually(
            [&] { return cdp_->eval(tab, "document.documentElement.dataset.grown || ''") == "1"; },
            15s)) {
      return -1;
    }
    return std::stod(
        cdp_->eval(tab,
                   "new Promise(function (done) { requestAnimationFrame(function () {"
                   " requestAnimationFrame(function () { done(String(scrollY)); }); }); })"));
  }

  // From its next document on, the tab closes the page's sockets as a
  // navigation starts, as Firefox does (the old page stays on screen until
  // the new one answers); the tab is reloaded into that. True when it was.
  static bool closesSocketsAsFirefoxDoes(const std::string& tab) {
    const int before = loads(tab);
    return cdp_->call(
               "Page.addScriptToEvaluateOnNewDocument",
               {{"source",
                 "(function () { var Ws = window.WebSocket, all = [];"
                 " window.WebSocket = function (u) { var s = new Ws(u); all.push(s); return s; };"
                 " window.WebSocket.prototype = Ws.prototype;"
                 " addEventListener('beforeunload', function () {"
                 " all.forEach(function (s) { s.close(); }); }); })();"}},
               tab) &&
           cdp_->call("Page.reload", {}, tab) &&
           eventually([&] { return loads(tab) == before + 1; }, 15s);
  }

  // The reload client's next console line in the tab ("lumoServer: ..."),
  // within `limit`; empty when none came.
  static std::string nextClientLine(const std::string& tab,
                                    std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      auto e = cdp_->waitEvent("Runtime.consoleAPICalled", tab, std::max(left, 0ms));
      if (!e) return {};
      auto& args = (*e)["params"].as_object()["args"].as_array();
      if (args.empty()) continue;
      auto* v = args[0].as_object().if_contains("value");
      if (v && v->is_string() && v->as_string().starts_with("lumoServer: ")) {
        return std::string(v->as_string());
      }
    }
  }

  // How the browser brought back the page a tab shows after Back.
  enum class Shown { BackForwardCache, HttpCache, Network };

  // Follows a link from /a.html to /b.html, does `away` while /b.html is
  // shown, and goes Back. Every document the tab shows from then on notes
  // how the browser brought it (its back/forward cache, its HTTP cache, the
  // network) in the list that shownSince() reads.
  static void awayAndBack(const std::string& tab, const std::function<void()>& away) {
    ASSERT_TRUE(cdp_->call(
        "Page.addScriptToEvaluateOnNewDocument",
        {{"source",
          "addEventListener('pageshow', function (e) {"
          " var n = performance.getEntriesByType('navigation')[0];"
          " var how = e.persisted ? 'back/forward cache' : n.transferSize === 0 ? 'HTTP cache' :"
          " 'network';"
          " sessionStorage.lumoShown = (sessionStorage.lumoShown || '') + location.pathname + ' '"
          " + how + ';'; });"}},
        tab));
    cdp_->drain(tab);
    ASSERT_TRUE(cdp_->call("Page.reload", {}, tab));  // /a.html with that script
    ASSERT_TRUE(reloads(tab, 10s));
    ASSERT_TRUE(listening(tab));
    cdp_->eval(tab, "location.href = '/b.html'");
    ASSERT_TRUE(eventually([&] { return cdp_->eval(tab, "location.pathname") == "/b.html"; }, 10s));
    ASSERT_TRUE(listening(tab));
    away();
    cdp_->eval(tab, "sessionStorage.lumoShown = ''");
    cdp_->eval(tab, "history.back()");
  }

  static std::string shownSince(const std::string& tab) {
    return cdp_->eval(tab, "sessionStorage.lumoShown || ''");
  }

  static std::string shownName(Shown how) {
    switch (how) {
      case Shown::BackForwardCache:
        return "back/forward cache";
      case Shown::HttpCache:
        return "HTTP cache";
      case Shown::Network:
        return "network";
    }
    return {};
  }

  // A page left and shown again by Back: caught up on what changed while it
  // was away, however the browser brought it back (`how`), also when the
  // server was restarted meanwhile; left as it is when nothing changed.
  static void backShowsWhatChangedWhileAway(Shown how) {
    const fs::path a = site() / "a.html";
    const struct {
      const char* what;
      bool edit;
      bool restart;
    } cases[] = {
        {"edited while away", true, false},
        {"unchanged", false, false},
        {"edited while the server was restarted", true, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      // Bytes of its own, so that the write is news.
      ASSERT_TRUE(writeAndSeeItSent(a, twoPage("a", std::string("<!-- ") + c.what + " -->\n")));
      auto tab = cdp_->openTab("http://127.0.0.1:7010/a.html");
      ASSERT_TRUE(tab);
      ASSERT_TRUE(listening(*tab));
      ASSERT_EQ(h1(*tab), "a");
      if (how == Shown::Network) {
        ASSERT_TRUE(cdp_->call("Network.enable", {}, *tab));
        ASSERT_TRUE(cdp_->call("Network.setCacheDisabled", {{"cacheDisabled", true}}, *tab));
      }
      const std::string heading = c.edit ? std::string("a, ") + c.what : "a";
      std::chrono::steady_clock::time_point back;
      awayAndBack(*tab, [&] {
        if (c.restart) {
          server_->signal(SIGTERM);
          ASSERT_TRUE(server_->wait(10s));
          setHeading(a, heading);
          cdp_->drain(*tab);
          ASSERT_EQ(startServer(), "");
          ASSERT_TRUE(reloads(*tab, 20s));  // /b.html: the server is back
          ASSERT_TRUE(listening(*tab));
        } else if (c.edit) {
          startOfNextSecond();
          cdp_->drain(*tab);
          setHeading(a, heading);
          ASSERT_EQ(nextClientLine(*tab), "lumoServer: /a.html changed: not used by this page");
        }
        back = std::chrono::steady_clock::now();
      });
      EXPECT_TRUE(eventually(
          [&] { return cdp_->eval(*tab, "location.pathname + ' ' + document.querySelector('h1')"
                                        ".textContent") == "/a.html " + heading; },
          back + 10s - std::chrono::steady_clock::now()))
          << h1(*tab);
      ASSERT_TRUE(listening(*tab));
      // A change no page shows: its line comes after any reload the Back brought.
      startOfNextSecond();
      cdp_->drain(*tab);
      writeFile(site() / "feed.xml", "<rss>" + std::to_string(std::rand()) + "</rss>\n");
      EXPECT_EQ(nextClientLine(*tab), "lumoServer: /feed.xml changed: not used by this page");
      const std::string first = "/a.html " + shownName(how) + ";";
      EXPECT_EQ(shownSince(*tab), c.edit && how != Shown::Network ? first + "/a.html network;"
                                                                  : first);
      cdp_->call("Page.close", {}, *tab);
    }
  }

  static inline std::string setupError_;
  static inline TempDir* dir_ = nullptr;
  static inline const char* current_ = kScripted;
  static inline std::unique_ptr<Child> server_;
  static inline std::unique_ptr<Child> chromium_;
  static inline std::unique_ptr<Cdp> cdp_;
};

class BrowserTest : public BrowserSuite {
 protected:
  static void SetUpTestSuite() { setupError_ = setUpSuite(kScripted); }
};

TEST_F(BrowserTest, EditedPageReloadsEditedStylesheetAppliesInPlace) {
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
  // The example's own script is the same client: the sheet is swapped.
  styleHeading("teal");
  EXPECT_TRUE(eventually([&] { return color(*tab) == "rgb(0, 128, 128)"; }, 10s)) << color(*tab);
  EXPECT_EQ(h1(*tab), "Edited heading");
  cdp_->call("Page.close", {}, *tab);
}

// What a site's own script written to the old contract sees: a connection
// without the query gets the plain 31 bytes for a stylesheet change, while a
// capable one beside it is told which sheet changed.
TEST_F(BrowserTest, PlainConnectionGetsTheExact31ByteFrame) {
  const int plain = wsConnect();
  const int capable = wsConnect(7010, "/wsReload?accept=stylesheets");
  ASSERT_GE(plain, 0);
  ASSERT_GE(capable, 0);
  startOfNextSecond();
  styleHeading("olive");
  const auto p = frameOf(plain);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opcode, 1);
  EXPECT_EQ(p->payload, R"({"Cmd":10,"Value":"","Type":""})");
  EXPECT_EQ(p->payload.size(), 31u);
  const auto c = frameOf(capable);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload, R"({"Cmd":10,"Value":"/css/site.css","Type":"stylesheets"})");
  close(plain);
  close(capable);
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

// The client is told which files changed and acts in the tabs that loaded
// one of them: a shared image is swapped in both, a page reloads only its own
// tab, a feed that no page loads touches neither.
TEST_F(BrowserTest, OneChangeReachesEveryTabThatShowsIt) {
  auto a = cdp_->openTab("http://127.0.0.1:7010/");
  auto b = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(listening(*a) && listening(*b));
  EXPECT_TRUE(editLogoAndBothSwapIt(*a, *b));

  ASSERT_TRUE(listening(*a) && listening(*b));
  const int loadsOfA = loads(*a);
  startOfNextSecond();
  cdp_->drain();
  setHeading(site() / "about.html", "About, edited");
  EXPECT_TRUE(cdp_->waitEvent("Page.loadEventFired", *b, 10s));
  EXPECT_EQ(h1(*b), "About, edited");
  ASSERT_TRUE(listening(*b));
  const int loadsOfB = loads(*b);

  // A file that no page loads: the message still goes out (a page that asked
  // for file messages sees it), and no tab reloads.
  const int watcher = wsConnect(7010, "/wsReload?accept=files");
  ASSERT_GE(watcher, 0);
  startOfNextSecond();
  writeFile(site() / "feed.xml", "<rss/>\n");
  const auto f = frameOf(watcher);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, R"({"Cmd":10,"Value":"/feed.xml","Type":"files"})");
  close(watcher);

  // Then a change both show: each tab swaps it, and has not loaded since the
  // changes it did not show.
  EXPECT_TRUE(editLogoAndBothSwapIt(*a, *b));
  EXPECT_EQ(loads(*a), loadsOfA);
  EXPECT_EQ(loads(*b), loadsOfB);
  cdp_->call("Page.close", {}, *a);
  cdp_->call("Page.close", {}, *b);
}

// An image the page asked for before it existed (answered 404) is shown when
// it appears.
TEST_F(BrowserTest, AMissingImageIsShownWhenItAppears) {
  ASSERT_TRUE(writeAndSeeItSent(
      site() / "late.html",
      "<!DOCTYPE html><html><body><h1>Late</h1><img src=\"img/late.svg\"></body></html>\n"));
  auto tab = cdp_->openTab("http://127.0.0.1:7010/late.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  EXPECT_EQ(cdp_->eval(*tab, "String(document.querySelector('img').naturalWidth)"), "0");
  startOfNextSecond();
  cdp_->drain(*tab);
  writeFile(site() / "img" / "late.svg",
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"7\" height=\"7\"></svg>\n");
  EXPECT_EQ(nextClientLine(*tab), "lumoServer: /img/late.svg swapped, no reload");
  EXPECT_TRUE(eventually(
      [&] { return cdp_->eval(*tab, "String(document.querySelector('img').naturalWidth)") == "7"; },
      10s));
  cdp_->call("Page.close", {}, *tab);
}

TEST_F(BrowserTest, PageInAFolderCreatedAfterStartReloads) {
  ASSERT_TRUE(writeAndSeeItSent(site() / "news" / "today.html",
                                "<!DOCTYPE html><html><body><h1>Fresh news</h1></body></html>\n"));
  auto tab = cdp_->openTab("http://127.0.0.1:7010/news/today.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  EXPECT_TRUE(eventually([&] { return h1(*tab) == "Fresh news"; }, 10s)) << h1(*tab);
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
  EXPECT_TRUE(eventually([&] { return h1(*tab) == "Burst 9"; }, 10s)) << h1(*tab);
  cdp_->call("Page.close", {}, *tab);
}

// A build that cleans its folder leaves a tab on the 404 answer; it must come
// back by itself once the page is written again.
// The page goes with a folder, as a build that cleans its folder does: the
// deletion is held back while the build renders, and a tab reloaded
// meanwhile lands on the 404 page. The build then writes the page back with
// the bytes it had: for that tab it is new, and it comes back.
TEST_F(BrowserTest, TabOnA404ComesBackWhenThePageIsWrittenAgain) {
  const fs::path page = site() / "about.html";
  const std::string saved = readFile(page);
  const fs::path folder = site() / "cleaned";
  {
    const int watcher = wsConnect(kPort, "/wsReload?accept=files");
    ASSERT_GE(watcher, 0);
    writeFile(folder / "old.txt", "old");
    ASSERT_TRUE(frameOf(watcher));  // known to the program before it goes
    close(watcher);
  }
  auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  const std::string heading = h1(*tab);
  {
    // The deletion is told before the tab lands on the 404 page, which is
    // then served after every message so far: only the program's note that
    // this client saw the page missing makes the same bytes news to it.
    const int watcher = wsConnect(kPort, "/wsReload?accept=files");
    ASSERT_GE(watcher, 0);
    fs::remove_all(folder);
    fs::remove(page);
    for (;;) {
      const auto f = frameOf(watcher);
      ASSERT_TRUE(f);
      if (f->payload.find("/about.html") != std::string::npos) break;
    }
    close(watcher);
  }
  cdp_->call("Page.reload", {}, *tab);
  ASSERT_TRUE(
      eventually([&] { return cdp_->eval(*tab, "document.title") == "404 Not Found"; }, 15s))
      << cdp_->eval(*tab, "document.title");
  EXPECT_EQ(cdp_->eval(*tab, "document.querySelector('pre').textContent"),
            "404 Not Found : Looking for output/about.html\n");
  ASSERT_TRUE(listening(*tab));  // the 404 page keeps the tab connected
  writeFile(folder / "old.txt", "old");
  writeFile(page, saved);  // the same bytes as before
  EXPECT_TRUE(eventually(
      [&] { return cdp_->eval(*tab, "document.title") != "404 Not Found" && h1(*tab) == heading; },
      15s))
      << cdp_->eval(*tab, "document.body.innerText");
  cdp_->call("Page.close", {}, *tab);
}

// A tab that reloads while a message goes out: it was served the page before
// the change and connects only after the message (its reload script is held
// back here until then). It is sent the message when it connects, and shows
// the change like the tab that stayed connected.
TEST_F(BrowserTest, TabThatConnectsJustAfterAMessageCatchesUp) {
  const fs::path page = site() / "about.html";
  auto stayed = cdp_->openTab("http://127.0.0.1:7010/about.html");
  auto late = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(stayed && late);
  ASSERT_TRUE(listening(*stayed) && listening(*late));
  const std::string before = h1(*late);
  // The late tab's documents note when their socket opened and when its
  // first message came, for the console line's rule.
  ASSERT_TRUE(cdp_->call(
      "Page.addScriptToEvaluateOnNewDocument",
      {{"source",
        "(function () { var Ws = window.WebSocket;"
        " window.WebSocket = function (u) { var s = new Ws(u);"
        " s.addEventListener('open', function () { sessionStorage.lumoOpen = Date.now(); });"
        " s.addEventListener('message', function () { if (!sessionStorage.lumoFirst)"
        " sessionStorage.lumoFirst = Date.now() - +sessionStorage.lumoOpen; });"
        " return s; }; window.WebSocket.prototype = Ws.prototype; })();"}},
      *late));

  ASSERT_TRUE(cdp_->call(
      "Fetch.enable",
      {{"patterns", json::array{json::object{{"urlPattern", "*/app/js/jquery.wsReload.js*"}}}}},
      *late));
  cdp_->drain(*late);
  cdp_->call("Page.reload", {}, *late);
  auto held = cdp_->waitEvent("Fetch.requestPaused", *late, 15s);
  ASSERT_TRUE(held);
  // The page came before its script: served before the change. (The script
  // may be asked for before the parser reaches the heading.)
  EXPECT_TRUE(eventually([&] { return h1(*late) == before; }, 10s)) << h1(*late);

  startOfNextSecond();
  const auto start = std::chrono::steady_clock::now();
  const int watcher = wsConnect(kPort, "/wsReload?accept=files");
  ASSERT_GE(watcher, 0);
  setHeading(page, "Caught up");
  const auto sent = frameOf(watcher);
  close(watcher);
  ASSERT_TRUE(sent);  // the message has gone out; the late tab is not listening yet
  EXPECT_EQ(sent->payload, R"({"Cmd":10,"Value":"/about.html","Type":"files"})");

  const auto released = std::chrono::steady_clock::now();
  ASSERT_TRUE(cdp_->call("Fetch.continueRequest",
                         {{"requestId", (*held)["params"].as_object()["requestId"]}}, *late));
  ASSERT_TRUE(cdp_->call("Fetch.disable", {}, *late));
  // Each bound from before its own cause (the write, the script let go); a
  // tab that is not caught up never shows the change at all.
  const auto left = [](auto from) { return from + 15s - std::chrono::steady_clock::now(); };
  EXPECT_TRUE(eventually([&] { return h1(*late) == "Caught up"; }, left(released))) << h1(*late);
  // A first message within 50 ms of the socket opening is said to be a
  // catch-up; a loaded machine may take longer to hand it over.
  const std::string line = nextClientLine(*late);
  const int gap = std::atoi(cdp_->eval(*late, "sessionStorage.lumoFirst || '-1'").c_str());
  ASSERT_GE(gap, 0);
  if (gap < 48 || gap > 52) {  // the page's clock and the client's may differ by a tick
    EXPECT_EQ(line, std::string("lumoServer: ") + (gap < 50 ? "caught up on connecting: " : "") +
                        "/about.html changed: reloading")
        << gap << " ms";
  }
  EXPECT_TRUE(line.ends_with("/about.html changed: reloading")) << line;
  EXPECT_TRUE(eventually([&] { return h1(*stayed) == "Caught up"; }, left(start))) << h1(*stayed);
  cdp_->call("Page.close", {}, *stayed);
  cdp_->call("Page.close", {}, *late);
}

// A tab that reloads onto a page caught half-written (one byte, no
// "</body>") still gets the reload script, at the end of the page, and comes
// back once the page is whole.
TEST_F(BrowserTest, TabOnAHalfWrittenPageComesBackWhenItIsWhole) {
  const fs::path page = site() / "about.html";
  const std::string saved = readFile(page);
  auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  const std::string heading = h1(*tab);
  startOfNextSecond();
  writeFile(page, "<");
  // Reloaded by hand too: whether a page caught that short is news enough
  // for a message is the refresh loop's call.
  cdp_->call("Page.reload", {}, *tab);
  ASSERT_TRUE(eventually(
      [&] {
        return cdp_->eval(*tab,
                          "document.body.textContent.trim() + ' ' + "
                          "(document.documentElement.dataset.liveReload || '')") == "< connected";
      },
      15s))
      << cdp_->eval(*tab, "document.documentElement.outerHTML");
  startOfNextSecond();
  writeFile(page, saved);
  EXPECT_TRUE(eventually([&] { return h1(*tab) == heading; }, 15s))
      << cdp_->eval(*tab, "document.documentElement.outerHTML");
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

// The same site without a reload script of its own: the program serves its
// built-in client.
class ScriptlessTest : public BrowserSuite {
 protected:
  static void SetUpTestSuite() { setupError_ = setUpSuite(kBare); }
};

TEST_F(ScriptlessTest, ClientConnectsAndAnEditedPageReloads) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  EXPECT_TRUE(eventually(
      [] {
        return server_->out().find(
                   "The site has no /app/js/jquery.wsReload.js; serving the built-in "
                   "reload client.") != std::string::npos;
      },
      10s))
      << server_->out();
  startOfNextSecond();
  cdp_->drain(*tab);
  setHeading(site() / "index.html", "Edited without a script");
  ASSERT_TRUE(reloads(*tab, 10s));
  EXPECT_EQ(h1(*tab), "Edited without a script");
  EXPECT_TRUE(listening(*tab));
  cdp_->call("Page.close", {}, *tab);
}

TEST_F(ScriptlessTest, EditedStylesheetAppliesWithoutAReload) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  cdp_->eval(*tab, "window.kept = 42");
  const int loadsBefore = loads(*tab);
  const std::string before = color(*tab);
  startOfNextSecond();
  cdp_->drain(*tab);
  styleHeading("teal");
  ASSERT_TRUE(eventually([&] { return color(*tab) == "rgb(0, 128, 128)"; }, 10s)) << color(*tab);
  EXPECT_NE(before, "rgb(0, 128, 128)");
  EXPECT_EQ(cdp_->eval(*tab, "String(window.kept)"), "42");
  // The old copy of the sheet goes once the new one is in.
  EXPECT_TRUE(eventually(
      [&] {
        return cdp_->eval(
                   *tab, "String(document.querySelectorAll('link[rel=stylesheet]').length)") == "1";
      },
      10s));
  // A page edit then reloads it: that is its only load since the sheet's.
  startOfNextSecond();
  cdp_->drain(*tab);
  setHeading(site() / "index.html", "After the sheet");
  ASSERT_TRUE(reloads(*tab, 10s));
  EXPECT_EQ(loads(*tab), loadsBefore + 1);
  cdp_->call("Page.close", {}, *tab);
}

// A sheet that only another page links leaves a tab as it is, while the tab
// that links it swaps it without a reload.
TEST_F(ScriptlessTest, EditedStylesheetLeavesTabsThatDoNotLoadIt) {
  auto a = cdp_->openTab("http://127.0.0.1:7010/a.html");
  auto b = cdp_->openTab("http://127.0.0.1:7010/b.html");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(listening(*a) && listening(*b));
  const int loadsOfA = loads(*a), loadsOfB = loads(*b);
  startOfNextSecond();
  cdp_->drain();
  writeFile(site() / "css" / "a.css", "h1 { color: rgb(10, 20, 30); }\n");
  EXPECT_TRUE(eventually([&] { return color(*a) == "rgb(10, 20, 30)"; }, 10s)) << color(*a);
  EXPECT_EQ(loads(*a), loadsOfA);
  // A change both pages show then reaches each, neither having loaded since.
  EXPECT_TRUE(editLogoAndBothSwapIt(*a, *b));
  EXPECT_EQ(loads(*a), loadsOfA);
  EXPECT_EQ(loads(*b), loadsOfB);
  cdp_->call("Page.close", {}, *a);
  cdp_->call("Page.close", {}, *b);
}

// A sheet reached only through @import is swapped in place too, its rules
// in force throughout.
TEST_F(ScriptlessTest, EditedImportedStylesheetIsSwappedInPlace) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/imports.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  EXPECT_EQ(color(*tab), "rgb(1, 2, 3)");
  cdp_->eval(*tab, "window.kept = 42");
  const int before = loads(*tab);
  startOfNextSecond();
  cdp_->drain(*tab);
  writeFile(site() / "css" / "inner.css", "h1 { color: rgb(4, 5, 6); }\n");
  EXPECT_EQ(nextClientLine(*tab), "lumoServer: /css/inner.css swapped, no reload");
  EXPECT_TRUE(eventually([&] { return color(*tab) == "rgb(4, 5, 6)"; }, 10s)) << color(*tab);
  // The copy that bridged the swap goes once the new @import is in.
  EXPECT_TRUE(eventually(
      [&] { return cdp_->eval(*tab, "String(document.querySelectorAll('link').length)") == "1"; },
      10s));
  EXPECT_EQ(color(*tab), "rgb(4, 5, 6)");
  EXPECT_EQ(cdp_->eval(*tab, "String(window.kept)"), "42");
  EXPECT_EQ(loads(*tab), before);
  cdp_->call("Page.close", {}, *tab);
}

// A changed image is swapped in place wherever the page shows it: <img src>,
// srcset, <picture><source>, CSS backgrounds in sheets and style
// attributes, SVG <image>. One that a script loaded and no element shows
// reloads the page.
TEST_F(ScriptlessTest, ImagesAreSwappedInPlace) {
  const auto svg = [](int size) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(size) +
           "\" height=\"" + std::to_string(size) + "\"></svg>\n";
  };
  // Every message about these files goes to a connection of the test's own,
  // so none waits for the tab.
  const int watcher = wsConnect(kPort, "/wsReload?accept=files");
  ASSERT_GE(watcher, 0);
  for (const char* name : {"plain", "set", "set2x", "source", "bg", "inline", "svgimage", "drawn"}) {
    writeFile(site() / "img" / (std::string(name) + ".svg"), svg(5));
  }
  writeFile(site() / "css" / "images.css",
            "#bg { width: 10px; height: 10px; background-image: url(\"../img/bg.svg\"); }\n");
  writeFile(
      site() / "images.html",
      "<!DOCTYPE html><html><head><link rel=\"stylesheet\" href=\"css/images.css\"></head>"
      "<body><h1>Images</h1><img id=\"plain\" src=\"img/plain.svg\">"
      "<img id=\"set\" srcset=\"img/set.svg 1x, img/set2x.svg 2x\">"
      "<picture><source srcset=\"img/source.svg\" type=\"image/svg+xml\">"
      "<img id=\"pictured\" src=\"img/logo.svg\"></picture><div id=\"bg\"></div>"
      "<div style=\"width: 10px; height: 10px; background-image: url('img/inline.svg')\"></div>"
      "<svg width=\"20\" height=\"20\"><image href=\"img/svgimage.svg\" width=\"20\" "
      "height=\"20\"/></svg>"
      "<script>window.drawn = new Image(); drawn.src = 'img/drawn.svg';</script></body></html>\n");
  for (;;) {
    const auto f = frameOf(watcher);
    ASSERT_TRUE(f);
    if (f->payload.find("/images.html") != std::string::npos) break;
  }
  close(watcher);
  auto tab = cdp_->openTab("http://127.0.0.1:7010/images.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  cdp_->eval(*tab, "window.kept = 42");
  const int before = loads(*tab);
  const struct {
    const char* name;
    const char* shownBy;  // an <img> whose size shows the new file, or none
  } cases[] = {
      {"plain", "plain"}, {"set", "set"},  {"source", "pictured"},
      {"bg", nullptr},    {"inline", nullptr}, {"svgimage", nullptr},
  };
  int size = 6;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/img/") + c.name + ".svg";
    startOfNextSecond();
    cdp_->drain(*tab);
    writeFile(site() / "img" / (std::string(c.name) + ".svg"), svg(size));
    EXPECT_EQ(nextClientLine(*tab), "lumoServer: " + path + " swapped, no reload");
    // The new copy was loaded, and is the one shown.
    EXPECT_TRUE(eventually(
        [&] {
          return cdp_->eval(*tab, "String(performance.getEntriesByType('resource').some("
                                  "function (e) { return e.name.indexOf('" + path +
                                      "?liveReload=') > 0; }))") == "true";
        },
        10s));
    if (c.shownBy) {
      EXPECT_TRUE(eventually(
          [&] {
            return cdp_->eval(*tab, std::string("String(document.getElementById('") + c.shownBy +
                                        "').naturalWidth)") == std::to_string(size);
          },
          10s));
    }
    ++size;
  }
  EXPECT_EQ(cdp_->eval(*tab, "String(window.kept)"), "42");
  EXPECT_EQ(loads(*tab), before);

  startOfNextSecond();
  cdp_->drain(*tab);
  writeFile(site() / "img" / "drawn.svg", svg(size));
  EXPECT_EQ(nextClientLine(*tab),
            "lumoServer: /img/drawn.svg changed, found nowhere in the page to swap: reloading");
  EXPECT_TRUE(reloads(*tab, 10s));
  cdp_->call("Page.close", {}, *tab);
}

TEST_F(ScriptlessTest, TwoTabsOneChangeBothUpdated) {
  auto a = cdp_->openTab("http://127.0.0.1:7010/");
  auto b = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(listening(*a) && listening(*b));
  const int loadsOfA = loads(*a), loadsOfB = loads(*b);
  startOfNextSecond();
  cdp_->drain();
  styleHeading("rgb(7, 8, 9)");
  EXPECT_TRUE(eventually([&] { return color(*a) == "rgb(7, 8, 9)"; }, 10s)) << color(*a);
  EXPECT_TRUE(eventually([&] { return color(*b) == "rgb(7, 8, 9)"; }, 10s)) << color(*b);
  // A change both pages show then reaches each, neither having loaded since.
  EXPECT_TRUE(editLogoAndBothSwapIt(*a, *b));
  EXPECT_EQ(loads(*a), loadsOfA);
  EXPECT_EQ(loads(*b), loadsOfB);
  cdp_->call("Page.close", {}, *a);
  cdp_->call("Page.close", {}, *b);
}

// The tab keeps its place across the reloads the client makes, while the
// content above it grows after load, and across a round trip through the 404
// answer (the page deleted, then written again).
TEST_F(ScriptlessTest, ReloadKeepsThePlaceAsTheLayoutGrows) {
  const fs::path page = site() / "long.html";
  auto tab = cdp_->openTab("http://127.0.0.1:7010/long.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  ASSERT_GE(settledScrollY(*tab), 0);
  cdp_->eval(*tab, "scrollTo(0, 3000)");
  ASSERT_EQ(settledScrollY(*tab), 3000);

  // An edit that changes no text: nothing to bring into view.
  startOfNextSecond();
  cdp_->drain(*tab);
  writeFile(page, longPage({}, "<!-- edited -->\n"));
  ASSERT_TRUE(reloads(*tab, 10s));
  EXPECT_NEAR(settledScrollY(*tab), 3000, 2) << "after a reload";

  ASSERT_TRUE(listening(*tab));
  startOfNextSecond();
  fs::remove(page);
  ASSERT_TRUE(
      eventually([&] { return cdp_->eval(*tab, "document.title") == "404 Not Found"; }, 15s))
      << cdp_->eval(*tab, "document.title");
  ASSERT_TRUE(listening(*tab));
  cdp_->drain(*tab);
  writeFile(page, longPage());
  ASSERT_TRUE(eventually([&] { return cdp_->eval(*tab, "document.title") == "Long"; }, 15s));
  EXPECT_NEAR(settledScrollY(*tab), 3000, 2) << "after the 404 round trip";
  cdp_->call("Page.close", {}, *tab);
}

// The place is kept on pages whose layout or address hide it from a simple
// look: html and body as tall as the window (the scrolling element grows,
// they do not), and a page that changed its address with history.pushState.
TEST_F(ScriptlessTest, ThePlaceIsKeptOnPagesThatHideIt) {
  const struct {
    const char* what;
    std::string style;
    const char* pushed;  // the address the page moves to, if any
  } cases[] = {
      {"html and body as tall as the window", " html, body { height: 100% }", nullptr},
      {"an address changed by pushState", "", "/long-moved.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path page = site() / (c.pushed ? std::string(c.pushed).substr(1) : "long-tall.html");
    ASSERT_TRUE(prepare(site() / "long-tall.html", longPage({}, "", c.style)));
    ASSERT_TRUE(prepare(site() / "long-moved.html", longPage({}, "", c.style)));
    auto tab = cdp_->openTab(c.pushed ? "http://127.0.0.1:7010/long.html"
                                      : "http://127.0.0.1:7010/long-tall.html");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(listening(*tab));
    if (c.pushed) cdp_->eval(*tab, std::string("history.pushState({}, '', '") + c.pushed + "')");
    ASSERT_GE(settledScrollY(*tab), 0);
    cdp_->eval(*tab, "scrollTo(0, 3000)");
    ASSERT_EQ(settledScrollY(*tab), 3000);
    startOfNextSecond();
    cdp_->drain(*tab);
    writeFile(page, longPage({}, "<!-- edited -->\n", c.style));
    ASSERT_TRUE(reloads(*tab, 10s));
    EXPECT_NEAR(settledScrollY(*tab), 3000, 2);
    cdp_->call("Page.close", {}, *tab);
  }
}

// The reader comes first: a scroll of theirs lets go of the kept place (the
// page's late growth no longer moves it back), and a first change off screen
// is left there once they have scrolled before the page finished loading.
TEST_F(ScriptlessTest, TheReaderScrollingWinsOverTheClient) {
  const fs::path page = site() / "long.html";
  ASSERT_TRUE(prepare(page, longPage()));
  auto tab = cdp_->openTab("http://127.0.0.1:7010/long.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  ASSERT_GE(settledScrollY(*tab), 0);
  const auto wheel = [&] {
    return cdp_->call("Input.dispatchMouseEvent", {{"type", "mouseWheel"}, {"x", 100}, {"y", 100},
                                                   {"deltaX", 0}, {"deltaY", 500}},
                      *tab);
  };
  {
    SCOPED_TRACE("a scroll during the hold");
    cdp_->eval(*tab, "scrollTo(0, 3000)");
    ASSERT_EQ(settledScrollY(*tab), 3000);
    // The late content grows only when the test says.
    startOfNextSecond();
    cdp_->drain(*tab);
    std::string later = longPage({}, "<!-- edited -->\n");
    later.replace(later.find("}, 300)"), 7, "}, 3e5)");
    writeFile(page, later);
    ASSERT_TRUE(reloads(*tab, 10s));
    ASSERT_TRUE(eventually([&] { return cdp_->eval(*tab, "String(scrollY)") == "3000"; }, 10s));
    ASSERT_TRUE(wheel());
    ASSERT_TRUE(eventually([&] { return std::stod(cdp_->eval(*tab, "String(scrollY)")) > 3000; },
                           10s));
    cdp_->eval(*tab, "document.getElementById('late').style.height = '400px';"
                     "document.documentElement.dataset.grown = '1'");
    EXPECT_GT(settledScrollY(*tab), 3000);
  }
  {
    SCOPED_TRACE("a scroll before the load, a change off screen");
    cdp_->eval(*tab, "scrollTo(0, 0)");
    ASSERT_TRUE(cdp_->call(
        "Fetch.enable", {{"patterns", json::array{json::object{{"urlPattern", "*slow.svg*"}}}}},
        *tab));
    const int edited = 4 * std::stoi(cdp_->eval(*tab, "String(innerHeight)")) / 100 + 3;
    startOfNextSecond();
    cdp_->drain(*tab);
    // An image the test holds back keeps the page from finishing its load.
    writeFile(page, longPage({edited}, "<img src=\"img/slow.svg\">\n"));
    auto held = cdp_->waitEvent("Fetch.requestPaused", *tab, 15s);
    ASSERT_TRUE(held);
    ASSERT_TRUE(eventually(
        [&] { return cdp_->eval(*tab, "document.documentElement.dataset.liveReload || ''") ==
                     "connected"; },
        10s));
    ASSERT_TRUE(wheel());
    ASSERT_TRUE(cdp_->call("Fetch.continueRequest",
                           {{"requestId", (*held)["params"].as_object()["requestId"]}}, *tab));
    ASSERT_TRUE(cdp_->call("Fetch.disable", {}, *tab));
    EXPECT_EQ(nextClientLine(*tab), "lumoServer: /long.html changed: reloading");
    EXPECT_EQ(nextClientLine(*tab), "lumoServer: first change, <p> \"Paragraph " +
                                        std::to_string(edited) +
                                        ", edited\", left off screen: you have scrolled");
  }
  cdp_->call("Page.close", {}, *tab);
}

// The client's pure rules, as the page holds them: what a message makes it
// do, where the text blocks changed, which references load a changed file.
TEST_F(ScriptlessTest, TheClientsRules) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  const struct {
    const char* call;  // on window.lumoServerClient.rules
    const char* want;  // JSON
  } cases[] = {
      // decide(type, paths, used)
      {"decide('files', ['/feed.xml'], [])", R"({"act":"none","paths":["/feed.xml"],"rest":[]})"},
      {"decide('files', ['/a.css', '/b.png', '/feed.xml'], ['/a.css', '/b.png'])",
       R"({"act":"swap","paths":["/a.css","/b.png"],"rest":["/feed.xml"]})"},
      {"decide('files', ['/IMG/Logo.SVG'], ['/IMG/Logo.SVG'])",
       R"({"act":"swap","paths":["/IMG/Logo.SVG"],"rest":[]})"},
      {"decide('files', ['/a.css', '/index.html'], ['/a.css', '/index.html'])",
       R"({"act":"reload","paths":["/a.css","/index.html"],"rest":[]})"},
      {"decide('files', ['/app.js'], ['/app.js'])",
       R"({"act":"reload","paths":["/app.js"],"rest":[]})"},
      {"decide('stylesheets', ['/a.css'], null)", R"({"act":"swap","paths":["/a.css"],"rest":[]})"},
      {"decide('files', ['/a.css'], null)", R"({"act":"reload","paths":["/a.css"],"rest":[]})"},
      // changedAt(before, now): positions in now
      {"changedAt(['a', 'b', 'c'], ['a', 'b', 'c'])", "[]"},
      {"changedAt(['a', 'b', 'c'], ['a', 'x', 'c'])", "[1]"},
      {"changedAt(['a', 'b', 'c'], ['a', 'b', 'n', 'c'])", "[2]"},          // added
      {"changedAt(['a', 'b', 'c'], ['a', 'c'])", "[]"},                     // only removed
      {"changedAt(['a', 'b', 'c', 'd'], ['a', 'c', 'b', 'd'])", "[]"},      // moved
      {"changedAt(['a', 'b', 'c', 'd'], ['x', 'b', 'c', 'y'])", "[0,3]"},   // two places
      {"changedAt([], ['a'])", "[0]"},
      // sameFile(reference, changed): as written, or its lower case
      {"sameFile('/css/site.css', '/css/site.css')", "true"},
      {"sameFile('/CSS/Site.css', '/css/site.css')", "true"},
      {"sameFile('/css/site.css', '/CSS/Site.css')", "false"},
      {"sameFile(null, '/a.css')", "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cdp_->eval(*tab, std::string("JSON.stringify(window.lumoServerClient.rules.") +
                                   c.call + ")"),
              c.want)
        << c.call;
  }
  cdp_->call("Page.close", {}, *tab);
}

// A page that loads the client itself as well as through the program's tag
// runs it once: one socket, one line per message.
TEST_F(ScriptlessTest, ASecondCopyOfTheClientStaysIdle) {
  const fs::path page = site() / "twice.html";
  const auto html = [](const std::string& heading) {
    return "<!DOCTYPE html><html><body><h1>" + heading +
           "</h1><script src=\"/app/js/jquery.wsReload.js\"></script></body></html>\n";
  };
  ASSERT_TRUE(writeAndSeeItSent(page, html("Twice")));
  auto tab = cdp_->openTab("about:blank");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(cdp_->call("Network.enable", {}, *tab));
  cdp_->drain(*tab);
  ASSERT_TRUE(cdp_->call("Page.navigate", {{"url", "http://127.0.0.1:7010/twice.html"}}, *tab));
  ASSERT_TRUE(reloads(*tab, 10s));
  ASSERT_TRUE(listening(*tab));
  EXPECT_EQ(cdp_->eval(*tab, "String(document.querySelectorAll('script[src]').length)"), "2");
  startOfNextSecond();
  writeFile(site() / "feed.xml", "<rss>" + std::to_string(std::rand()) + "</rss>\n");
  EXPECT_EQ(nextClientLine(*tab), "lumoServer: /feed.xml changed: not used by this page");
  EXPECT_EQ(cdp_->takeEvents("Network.webSocketCreated", *tab).size(), 1u);
  startOfNextSecond();
  writeFile(page, html("Twice, edited"));
  EXPECT_EQ(nextClientLine(*tab), "lumoServer: /twice.html changed: reloading");
  ASSERT_TRUE(reloads(*tab, 10s));
  // The next line is the reloaded page's: none more from the old one.
  EXPECT_EQ(nextClientLine(*tab), "lumoServer: first change, <h1> \"Twice, edited\", is in view");
  cdp_->call("Network.disable", {}, *tab);
  cdp_->call("Page.close", {}, *tab);
}

// After a reload for an edit of the page, its first changed block is
// outlined for a moment (an outline moves nothing else) and, when it was off
// screen, brought into view; localStorage can turn that off.
TEST_F(ScriptlessTest, FirstChangeIsOutlinedAndComesIntoView) {
  const fs::path page = site() / "long.html";
  ASSERT_TRUE(prepare(page, longPage()));
  auto tab = cdp_->openTab("http://127.0.0.1:7010/long.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  ASSERT_EQ(settledScrollY(*tab), 0);
  // Each document notes when a block was first marked, on its own clock, and
  // what was marked and how it looked then (the mark ends by itself).
  ASSERT_TRUE(cdp_->call(
      "Page.addScriptToEvaluateOnNewDocument",
      {{"source",
        "new MutationObserver(function (m, o) { window.markedAt = performance.now(); "
        "window.marked = m[0].target.textContent + ': ' + "
        "getComputedStyle(m[0].target).outlineStyle + ', ' + "
        "document.querySelectorAll('[data-live-reload-change]').length; "
        "o.disconnect(); }).observe(document, { subtree: true, attributes: true, "
        "attributeFilter: ['data-live-reload-change'] });"}},
      *tab));
  const int screen = std::stoi(cdp_->eval(*tab, "String(innerHeight)"));
  const struct {
    const char* what;
    int edited;
    bool showChange;
    bool scrolls;
  } cases[] = {
      {"in view", 2, true, false},
      {"four screens below", 4 * screen / 100 + 3, true, true},
      {"turned off", 10, false, false},
  };
  std::vector<int> edited;  // each case's edit kept, so only the new one differs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cdp_->eval(*tab, std::string("localStorage.setItem('lumoServer.showChange', '") +
                         (c.showChange ? "on" : "off") + "'); scrollTo(0, 0)");
    ASSERT_EQ(settledScrollY(*tab), 0);
    startOfNextSecond();
    cdp_->drain(*tab);
    edited.push_back(c.edited);
    writeFile(page, longPage(edited));
    ASSERT_TRUE(reloads(*tab, 10s));
    EXPECT_EQ(nextClientLine(*tab), "lumoServer: /long.html changed: reloading");
    const double y = settledScrollY(*tab);
    const std::string p = "document.querySelectorAll('p')[" + std::to_string(c.edited) + "]";
    if (!c.showChange) {
      EXPECT_EQ(y, 0);
      EXPECT_EQ(cdp_->eval(*tab, "String(window.markedAt)"), "undefined");
      continue;
    }
    EXPECT_EQ(nextClientLine(*tab), "lumoServer: first change, <p> \"Paragraph " +
                                        std::to_string(c.edited) + ", edited\", " +
                                        (c.scrolls ? "brought into view" : "is in view"));
    // Marked within a generous bound of the load event (bench/ measures it).
    EXPECT_LT(std::stod(cdp_->eval(*tab,
                                   "String(markedAt - performance.getEntriesByType('navigation')[0]"
                                   ".loadEventStart)")),
              5000);
    EXPECT_EQ(cdp_->eval(*tab, "window.marked"),
              "Paragraph " + std::to_string(c.edited) + ", edited: solid, 1");
    // Nothing else moved: every block where the layout puts it.
    EXPECT_EQ(cdp_->eval(*tab,
                         "var ps = document.querySelectorAll('p'); var off = [];"
                         "for (var i = 1; i < ps.length; i++) if (ps[i].offsetTop !== "
                         "ps[0].offsetTop + 100 * i) off.push(i);"
                         "off.join(',') + (ps[0].offsetTop === 500 ? '' : ' p0 at ' + "
                         "ps[0].offsetTop)"),
              "");
    if (c.scrolls) {
      EXPECT_EQ(cdp_->eval(*tab, "var r = " + p +
                                     ".getBoundingClientRect(); String(r.top >= 0 && "
                                     "r.bottom <= innerHeight)"),
                "true")
          << y;
    } else {
      EXPECT_EQ(y, 0);
    }
  }
  cdp_->eval(*tab, "localStorage.removeItem('lumoServer.showChange')");
  cdp_->call("Page.close", {}, *tab);
}

// The first change shown is one the author made: not a block a page script
// rewrites after load, not one the page does not show (a closed <details>),
// and one in the page's <main> before one in its menu.
TEST_F(ScriptlessTest, TheFirstChangeShownIsOneTheAuthorMade) {
  const fs::path page = site() / "blocks.html";
  struct Texts {
    std::string hidden = "Hidden", menu = "Menu", body = "Body", comment;
  };
  const auto html = [](const Texts& t) {
    return "<!DOCTYPE html><html><body><h1>Blocks</h1>"
           "<p id=\"clock\">Not rendered yet</p>"
           "<details><summary>More</summary><p>" + t.hidden + "</p></details>"
           "<nav><ul><li>" + t.menu + "</li></ul></nav>"
           "<main><p>Intro</p><p>" + t.body + "</p></main>" + t.comment +
           // A renderer: rewrites its block at load, differently each time.
           "<script>addEventListener('load', function () {"
           " document.getElementById('clock').textContent = 'Rendered ' + Math.random();"
           " });</script></body></html>\n";
  };
  ASSERT_TRUE(writeAndSeeItSent(page, html({})));
  auto tab = cdp_->openTab("http://127.0.0.1:7010/blocks.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  const struct {
    const char* what;
    Texts texts;
    std::string line;
  } cases[] = {
      {"a block in <main> edited", {"Hidden", "Menu", "Body, edited", ""},
       "first change, <p> \"Body, edited\", is in view"},
      {"no text edited", {"Hidden", "Menu", "Body, edited", "<!-- again -->"}, "no text changed"},
      {"in a closed <details> and in <main>", {"Hidden, edited", "Menu", "Body, again", ""},
       "first change, <p> \"Body, again\", is in view"},
      {"in the menu and in <main>", {"Hidden, edited", "Menu, edited", "Body, third", ""},
       "first change, <p> \"Body, third\", is in view"},
      {"in the menu only", {"Hidden, edited", "Menu, fourth", "Body, third", ""},
       "first change, <li> \"Menu, fourth\", is in view"},
      {"in a closed <details> only", {"Hidden, fifth", "Menu, fourth", "Body, third", ""},
       "the text changed only where the page does not show it: <p> \"Hidden, fifth\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    startOfNextSecond();
    cdp_->drain(*tab);
    writeFile(page, html(c.texts));
    EXPECT_EQ(nextClientLine(*tab), "lumoServer: /blocks.html changed: reloading");
    EXPECT_EQ(nextClientLine(*tab), "lumoServer: " + c.line);
    ASSERT_TRUE(listening(*tab));
  }
  cdp_->call("Page.close", {}, *tab);
}

// The outline is an animation on the block: while it shows, a page script
// changes the block's own style; once it ends, the block's style is the
// page's, untouched. It fades out, or ends at once under reduced motion.
TEST_F(ScriptlessTest, TheOutlineLeavesThePagesOwnStyleAndFades) {
  const fs::path page = site() / "outline.html";
  const auto html = [](const std::string& text) {
    return "<!DOCTYPE html><html><body><h1>Outline</h1><p id=\"x\" style=\"color: rgb(0, 0, 255)\">" +
           text + "</p><script>addEventListener('load', function () { setTimeout(function () {"
           " document.getElementById('x').style.backgroundColor = 'rgb(1, 2, 3)';"
           " document.documentElement.dataset.styled = '1'; }, 100); });</script>"
           "</body></html>\n";
  };
  ASSERT_TRUE(writeAndSeeItSent(page, html("Text")));
  auto tab = cdp_->openTab("http://127.0.0.1:7010/outline.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  // Each document holds its mark still as it begins, for the test to look at.
  ASSERT_TRUE(cdp_->call(
      "Page.addScriptToEvaluateOnNewDocument",
      {{"source",
        "new MutationObserver(function (m, o) { var a = m[0].target.getAnimations();"
        " window.mark = a[0]; if (a[0]) a[0].pause(); o.disconnect(); })"
        ".observe(document, { subtree: true, attributes: true,"
        " attributeFilter: ['data-live-reload-change'] });"}},
      *tab));
  const std::string x = "document.getElementById('x')";
  const auto colorAt = [&](int ms) {
    return cdp_->eval(*tab, "mark.currentTime = " + std::to_string(ms) + "; getComputedStyle(" +
                                x + ").outlineColor");
  };
  for (const bool calm : {false, true}) {
    SCOPED_TRACE(calm ? "reduced motion" : "motion");
    ASSERT_TRUE(cdp_->call(
        "Emulation.setEmulatedMedia",
        {{"features", json::array{json::object{{"name", "prefers-reduced-motion"},
                                               {"value", calm ? "reduce" : "no-preference"}}}}},
        *tab));
    startOfNextSecond();
    cdp_->drain(*tab);
    writeFile(page, html(calm ? "Text, calm" : "Text, edited"));
    ASSERT_TRUE(reloads(*tab, 10s));
    ASSERT_TRUE(eventually([&] { return cdp_->eval(*tab, "String(!!window.mark)") == "true"; },
                           10s));
    ASSERT_TRUE(eventually(
        [&] { return cdp_->eval(*tab, "document.documentElement.dataset.styled || ''") == "1"; },
        10s));
    EXPECT_EQ(colorAt(0), "rgb(255, 153, 0)");
    EXPECT_EQ(colorAt(1999), "rgb(255, 153, 0)");
    EXPECT_EQ(colorAt(2200), calm ? "rgb(0, 0, 255)" : "rgba(255, 153, 0, 0.5)");
    EXPECT_EQ(cdp_->eval(*tab, "String(mark.effect.getComputedTiming().endTime)"),
              calm ? "2000" : "2400");
    cdp_->eval(*tab, "mark.currentTime = 0; mark.play()");
    EXPECT_TRUE(eventually(
        [&] { return cdp_->eval(*tab, "String(" + x + ".hasAttribute('data-live-reload-change'))") ==
                     "false"; },
        10s));
    EXPECT_EQ(cdp_->eval(*tab, x + ".getAttribute('style')"),
              "color: rgb(0, 0, 255); background-color: rgb(1, 2, 3);");
    EXPECT_EQ(cdp_->eval(*tab, "getComputedStyle(" + x + ").outlineStyle"), "none");
  }
  cdp_->call("Emulation.setEmulatedMedia", {}, *tab);
  cdp_->call("Page.close", {}, *tab);
}

// One console line for each message, naming what changed and what the page
// did about it.
TEST_F(ScriptlessTest, ConsoleSaysWhatEachMessageDid) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  const struct {
    std::function<void()> change;
    std::string line;
  } cases[] = {
      {[] { writeFile(site() / "feed.xml", "<rss>" + std::to_string(std::rand()) + "</rss>\n"); },
       "lumoServer: /feed.xml changed: not used by this page"},
      {[] { styleHeading("rgb(1, 1, 1)"); }, "lumoServer: /css/site.css swapped, no reload"},
      {[] {
         styleHeading("rgb(2, 2, 2)");
         writeFile(site() / "feed.xml", "<rss>" + std::to_string(std::rand()) + "</rss>\n");
       },
       "lumoServer: /css/site.css swapped, no reload (not used by this page: /feed.xml)"},
      {[] { setHeading(site() / "index.html", "Told in the console"); },
       "lumoServer: /index.html changed: reloading"},
  };
  // Drained once only: a line too many would be the next case's line.
  cdp_->drain(*tab);
  for (const auto& c : cases) {
    startOfNextSecond();
    c.change();
    EXPECT_EQ(nextClientLine(*tab), c.line);
  }
  // The reload was the last message's only line.
  ASSERT_TRUE(reloads(*tab, 10s));
  for (const auto& e : cdp_->takeEvents("Runtime.consoleAPICalled", *tab)) {
    EXPECT_EQ(json::serialize(e).find("reloading"), std::string::npos) << json::serialize(e);
  }
  cdp_->call("Page.close", {}, *tab);
}

// A reload the client asks for is final. Firefox closes the old page's socket
// as the reload starts, while the old page stays on screen; here the page is
// missing, so the 404 answer takes 2 s. The old page must not take the close
// for a lost server, reconnect, be told the change again and reload once
// more, cancelling the load in flight: one load, then the 404 page.
TEST_F(ScriptlessTest, AReloadTheClientAsksForIsFinal) {
  const fs::path page = site() / "about.html";
  const std::string saved = readFile(page);
  auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(closesSocketsAsFirefoxDoes(*tab));
  ASSERT_TRUE(listening(*tab));
  ASSERT_TRUE(cdp_->call("Network.enable", {}, *tab));
  startOfNextSecond();
  cdp_->drain(*tab);
  fs::remove(page);
  ASSERT_TRUE(
      eventually([&] { return cdp_->eval(*tab, "document.title") == "404 Not Found"; }, 15s))
      << cdp_->eval(*tab, "document.title");
  ASSERT_TRUE(listening(*tab));
  int documents = 0;
  for (auto& e : cdp_->takeEvents("Network.requestWillBeSent", *tab)) {
    documents += e["params"].as_object()["type"] == "Document";
  }
  EXPECT_EQ(documents, 1);
  // The 404 page's own socket only.
  EXPECT_EQ(cdp_->takeEvents("Network.webSocketCreated", *tab).size(), 1u);
  EXPECT_EQ(loads(*tab), 3);
  cdp_->call("Network.disable", {}, *tab);
  writeFile(page, saved);
  EXPECT_TRUE(
      eventually([&] { return cdp_->eval(*tab, "document.title") != "404 Not Found"; }, 15s));
  cdp_->call("Page.close", {}, *tab);
}

// A link followed in Firefox closes the page's socket at once, while the
// page stays on screen until the next one answers (a missing one after 2 s).
// The page must not take that for a lost server, reconnect and reload
// itself, which would cancel the navigation.
TEST_F(ScriptlessTest, ALinkToAPageSlowToAnswerIsFollowed) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(closesSocketsAsFirefoxDoes(*tab));
  ASSERT_TRUE(listening(*tab));
  const int before = loads(*tab);
  cdp_->eval(*tab, "location.href = '/missing.html'");
  EXPECT_TRUE(eventually(
      [&] { return cdp_->eval(*tab, "location.pathname + ' ' + document.title") ==
                   "/missing.html 404 Not Found"; },
      15s))
      << cdp_->eval(*tab, "location.pathname");
  EXPECT_EQ(loads(*tab), before + 1);  // the 404 page only
  cdp_->call("Page.close", {}, *tab);
}

// A page the browser keeps to go back to (its back/forward cache) comes back
// as it was: no reload, no word of a lost server, and it listens again.
TEST_F(ScriptlessTest, PageBackFromTheCacheStaysAsItWasAndListens) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  cdp_->eval(*tab, "window.kept = 'yes'");
  cdp_->drain(*tab);
  cdp_->eval(*tab, "location.href = '/'");
  ASSERT_TRUE(reloads(*tab, 10s));
  ASSERT_TRUE(listening(*tab));
  const int before = loads(*tab);
  cdp_->drain(*tab);
  cdp_->eval(*tab, "history.back()");
  ASSERT_TRUE(eventually(
      [&] { return cdp_->eval(*tab, "location.pathname + ' ' + window.kept") == "/about.html yes"; },
      10s))
      << "not kept by the browser: " << cdp_->eval(*tab, "location.pathname");
  ASSERT_TRUE(listening(*tab));
  startOfNextSecond();
  writeFile(site() / "feed.xml", "<rss>" + std::to_string(std::rand()) + "</rss>\n");
  EXPECT_EQ(nextClientLine(*tab), "lumoServer: /feed.xml changed: not used by this page");
  EXPECT_EQ(cdp_->eval(*tab, "String(window.kept)"), "yes");
  EXPECT_EQ(loads(*tab), before);
  cdp_->call("Page.close", {}, *tab);
}

// A message that comes while the reader's click on a link is still loading
// leaves the navigation alone: the next page is shown, and the old one is
// never reloaded.
TEST_F(ScriptlessTest, AMessageDuringAClickLetsTheClickWin) {
  auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  ASSERT_TRUE(cdp_->call("Network.enable", {}, *tab));
  ASSERT_TRUE(cdp_->call(
      "Fetch.enable", {{"patterns", json::array{json::object{{"urlPattern", "*/a.html*"}}}}}, *tab));
  cdp_->drain(*tab);
  cdp_->eval(*tab, "location.href = '/a.html'");
  auto held = cdp_->waitEvent("Fetch.requestPaused", *tab, 15s);
  ASSERT_TRUE(held);
  startOfNextSecond();
  setHeading(site() / "about.html", "About, edited during a click");
  ASSERT_TRUE(cdp_->waitEvent("Network.webSocketFrameReceived", *tab, 10s));  // the page has it
  ASSERT_TRUE(cdp_->call("Fetch.continueRequest",
                         {{"requestId", (*held)["params"].as_object()["requestId"]}}, *tab));
  ASSERT_TRUE(cdp_->call("Fetch.disable", {}, *tab));
  EXPECT_TRUE(eventually([&] { return cdp_->eval(*tab, "location.pathname") == "/a.html"; }, 10s));
  ASSERT_TRUE(listening(*tab));
  std::vector<std::string> documents;
  for (auto& e : cdp_->takeEvents("Network.requestWillBeSent", *tab)) {
    auto& params = e["params"].as_object();
    if (params["type"] == "Document") {
      documents.emplace_back(params["request"].as_object()["url"].as_string());
    }
  }
  EXPECT_EQ(documents, std::vector<std::string>{"http://127.0.0.1:7010/a.html"});
  cdp_->call("Network.disable", {}, *tab);
  cdp_->call("Page.close", {}, *tab);
}

// A navigation that never leaves the page (cancelled here; a download or a
// mailto: link does the same) ends in a page that listens again, says so,
// and acts on what came meanwhile, whether its socket stayed open
// (Chromium) or was closed as the navigation began (Firefox).
TEST_F(ScriptlessTest, ACancelledNavigationEndsInAListeningPage) {
  const fs::path page = site() / "about.html";
  for (const bool closes : {false, true}) {
    SCOPED_TRACE(closes ? "socket closed as the navigation began" : "socket left open");
    auto tab = cdp_->openTab("http://127.0.0.1:7010/about.html");
    ASSERT_TRUE(tab);
    if (closes) {
      ASSERT_TRUE(closesSocketsAsFirefoxDoes(*tab));
    }
    ASSERT_TRUE(listening(*tab));
    ASSERT_TRUE(cdp_->call(
        "Fetch.enable", {{"patterns", json::array{json::object{{"urlPattern", "*/a.html*"}}}}},
        *tab));
    cdp_->eval(*tab, "location.href = '/a.html'");
    auto held = cdp_->waitEvent("Fetch.requestPaused", *tab, 15s);
    ASSERT_TRUE(held);
    const std::string heading = std::string("About, edited while ") + (closes ? "closed" : "open");
    startOfNextSecond();
    cdp_->drain(*tab);
    const int watcher = wsConnect(kPort, "/wsReload?accept=files");
    ASSERT_GE(watcher, 0);
    setHeading(page, heading);
    ASSERT_TRUE(frameOf(watcher));
    close(watcher);
    ASSERT_TRUE(cdp_->call("Fetch.failRequest",
                           {{"requestId", (*held)["params"].as_object()["requestId"]},
                            {"errorReason", "Aborted"}},
                           *tab));
    ASSERT_TRUE(cdp_->call("Fetch.disable", {}, *tab));
    // 10 s after the navigation began.
    EXPECT_EQ(nextClientLine(*tab, 20s), "lumoServer: the page was not left: listening again");
    EXPECT_TRUE(nextClientLine(*tab).ends_with("/about.html changed: reloading"));
    EXPECT_TRUE(eventually([&] { return h1(*tab) == heading; }, 15s)) << h1(*tab);
    EXPECT_EQ(cdp_->eval(*tab, "location.pathname"), "/about.html");
    cdp_->call("Page.close", {}, *tab);
  }
}

// A reload that the site's own "leave this page?" prompt declines ends in a
// page that listens again and says so; the next change asks again.
TEST_F(ScriptlessTest, AReloadThePageDeclinedEndsInAListeningPage) {
  const fs::path page = site() / "prompt.html";
  const auto html = [](const std::string& heading) {
    return "<!DOCTYPE html><html><body><h1>" + heading +
           "</h1><script>addEventListener('beforeunload', function (e) {"
           " e.preventDefault(); e.returnValue = ''; });</script></body></html>\n";
  };
  ASSERT_TRUE(writeAndSeeItSent(page, html("Prompt")));
  auto tab = cdp_->openTab("http://127.0.0.1:7010/prompt.html");
  ASSERT_TRUE(tab);
  ASSERT_TRUE(listening(*tab));
  // The browser asks only on a page the reader has used.
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    ASSERT_TRUE(cdp_->call("Input.dispatchMouseEvent",
                           {{"type", type}, {"x", 5}, {"y", 5}, {"button", "left"}, {"clickCount", 1}},
                           *tab));
  }
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "the reader leaves" : "the reader stays");
    const std::string heading = accept ? "Prompt, edited twice" : "Prompt, edited";
    startOfNextSecond();
    cdp_->drain(*tab);
    writeFile(page, html(heading));
    auto dialog = cdp_->waitEvent("Page.javascriptDialogOpening", *tab, 10s);
    ASSERT_TRUE(dialog);
    EXPECT_EQ((*dialog)["params"].as_object()["type"], "beforeunload");
    ASSERT_TRUE(cdp_->call("Page.handleJavaScriptDialog", {{"accept", accept}}, *tab));
    EXPECT_EQ(nextClientLine(*tab), "lumoServer: /prompt.html changed: reloading");
    if (!accept) {
      // 10 s after the reload was asked for.
      EXPECT_EQ(nextClientLine(*tab, 20s),
                "lumoServer: the reload did not happen: listening again");
      EXPECT_EQ(h1(*tab), "Prompt");
    }
  }
  EXPECT_TRUE(eventually([&] { return h1(*tab) == "Prompt, edited twice"; }, 15s)) << h1(*tab);
  cdp_->call("Page.close", {}, *tab);
}

// Edited while the reader was on another page, or while the server was
// restarted: Back shows the page as it is now, from the back/forward cache.
TEST_F(ScriptlessTest, BackFromTheBackForwardCacheShowsWhatChangedWhileAway) {
  backShowsWhatChangedWhileAway(Shown::BackForwardCache);
}

// A browser that keeps no page to go back to (Firefox, or a page Chromium's
// back/forward cache refused) shows it from its HTTP cache on Back, without
// asking the server: the page still says when it was served.
class NoBackForwardCacheTest : public BrowserSuite {
 protected:
  static void SetUpTestSuite() {
    setupError_ = setUpSuite(kBare, {"--disable-features=BackForwardCache"});
  }
};

TEST_F(NoBackForwardCacheTest, BackFromTheHttpCacheShowsWhatChangedWhileAway) {
  backShowsWhatChangedWhileAway(Shown::HttpCache);
}

TEST_F(NoBackForwardCacheTest, BackFromTheNetworkShowsWhatChangedWhileAway) {
  backShowsWhatChangedWhileAway(Shown::Network);
}

}  // namespace
}  // namespace lumo::test
