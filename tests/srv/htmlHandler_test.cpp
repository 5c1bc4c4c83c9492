#include "srv/htmlHandler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/eventually.hpp"
#include "log/log.hpp"
#include "srv/builtinClient.hpp"
#include "srv/pageHub.hpp"
#include "srv/pageRewrite.hpp"
#include "srv/testSite.hpp"

namespace lumo::srv {
namespace {

using test::fetch;
using test::get;
using test::Response;

constexpr std::string_view kIndex = "<html><body>Hi</body></html>";  // 28 bytes
constexpr std::string_view kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

std::string injected(std::string_view page, std::size_t at) {
  return std::string(page.substr(0, at)) + scriptTag("/app/js/jquery.wsReload.js") +
         std::string(page.substr(at));
}

class PageHandler : public test::SiteSuite<PageHandler, test::TestServer> {
 protected:
  static void SetUpTestSuite() {
    auto& s = site();
    s.put("index.html", kIndex);
    s.put("docs/readme.txt", "docs\n");
    s.put("img/logo.png", kPng);
    s.put("page.html", "<p>page</p></body>");
    s.put("my page.html", "<p>spaced</p>");
    s.put("a/b.css", "b{}");
    s.put("two.html", "<body>1</body><body>2</body>");
    s.put("upper.html", "<BODY>x</BODY>");
    s.put("tagfirst.html", "</body>");
    s.put("empty.html", "");
    s.put("doctype.html", "<!DOCTYPE html><html><body>d</body></html>");
    s.put("bom.html", "\xEF\xBB\xBF<!DOCTYPE html><html><body>d</body></html>");
    s.put("app/js/jquery.wsReload.js", kScript);
    s.put("js/other.js", kScript);
    s.put("APP/JS/JQUERY.WSRELOAD.JS", kScript);  // as a case-blind file system would find it
    s.put("..\\x.css", "dots");                   // a name that holds ".." with "\" as separator
    startServer();
  }

  static constexpr std::string_view kScript = "var c = { url: \"ws://localhost:9999/ws\" };\n";
};

struct Case {
  std::string name;
  std::string request;
  int status;
  std::vector<std::pair<std::string, std::string>> want;  // header -> value
  std::vector<std::string> absent;                        // headers that must not be there
  std::optional<std::string> body;
};

TEST_F(PageHandler, Table) {
  const std::string script = std::string(kScript);
  const std::string rewritten =
      "var c = { url: \"ws://127.0.0.1:" + std::to_string(port()) + "/wsReload\" };\n";
  const std::string noCache = "no-cache, must-revalidate";
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const std::string two = "<body>1</body><body>2</body>";
  const std::vector<Case> cases = {
      {"root is index.html, injected",
       get("/"),
       200,
       {{"Content-Length", "103"}, {"Cache-Control", noCache}, {"Content-Type", html}},
       {},
       injected(kIndex, 14)},
      {"index.html",
       get("/index.html"),
       200,
       {{"Content-Length", "103"}},
       {},
       injected(kIndex, 14)},
      {"query ignored",
       get("/index.html?v=2"),
       200,
       {{"Content-Length", "103"}},
       {},
       injected(kIndex, 14)},
      {"lower-case fallback",
       get("/Img/Logo.PNG"),
       200,
       {{"Content-Type", "image/png"}, {"Cache-Control", noCache}, {"Accept-Ranges", "bytes"}},
       {},
       std::string(kPng)},
      {"Page.HTML is static",
       get("/Page.HTML"),
       200,
       {{"Cache-Control", noCache}},
       {},
       "<p>page</p></body>"},
      {"%20 decoded", get("/my%20page.html"), 200, {{"Content-Length", "13"}}, {}, "<p>spaced</p>"},
      {"not clean: 301",
       get("/a//b.css"),
       301,
       {{"Location", "/a/b.css"}},
       {"Cache-Control"},
       std::nullopt},
      {"before the last </body>", get("/two.html"), 200, {}, {}, injected(two, 21)},
      {"tag first: sniffed with the tag",
       get("/tagfirst.html"),
       200,
       {{"Content-Type", html}, {"Content-Length", std::to_string(injected("</body>", 0).size())}},
       {},
       injected("</body>", 0)},
      {"</BODY> only: unchanged",
       get("/upper.html"),
       200,
       {{"Content-Length", "14"}},
       {},
       "<BODY>x</BODY>"},
      {"empty page", get("/empty.html"), 200, {{"Content-Length", "0"}}, {"Content-Type"}, ""},
      {"doctype sniffed as html",
       get("/doctype.html"),
       200,
       {{"Content-Type", html}},
       {},
       std::nullopt},
      {"BOM sniffed as text", get("/bom.html"), 200, {{"Content-Type", plain}}, {}, std::nullopt},
      {"reload script rewritten",
       get("/app/js/jquery.wsReload.js"),
       200,
       {{"Content-Type", plain},
        {"Cache-Control", noCache},
        {"Content-Length", std::to_string(rewritten.size())}},
       {},
       rewritten},
      {"other script static",
       get("/js/other.js"),
       200,
       {{"Cache-Control", noCache}, {"Accept-Ranges", "bytes"}},
       {},
       script},
      {"reload script in capitals static",
       get("/APP/JS/JQUERY.WSRELOAD.JS"),
       200,
       {{"Cache-Control", noCache}, {"Accept-Ranges", "bytes"}},
       {},
       script},
      {"POST like GET",
       "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\na=b",
       200,
       {{"Content-Length", "103"}},
       {},
       injected(kIndex, 14)},
      {"DELETE like GET",
       "DELETE /a/b.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       200,
       {{"Cache-Control", noCache}},
       {},
       "b{}"},
      {"static .. refusal",
       get("/..%5Cx.css"),
       400,
       {{"Content-Type", plain}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", noCache}},
       {},
       "invalid URL path\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = fetch(port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_TRUE(r->has("Date"));
    for (const auto& [h, v] : c.want) EXPECT_EQ(r->get(h), v) << h;
    for (const auto& h : c.absent) EXPECT_FALSE(r->has(h)) << h;
    if (c.body) {
      EXPECT_EQ(r->body, *c.body);
    }
  }
}

TEST_F(PageHandler, HeadAnswersLikeGetWithoutBody) {
  test::RawClient c(port());
  ASSERT_TRUE(c.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/a/b.css")));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get("Content-Length"), "103");
  auto next = c.read();  // no body bytes were sent before it
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, "b{}");
}

TEST_F(PageHandler, FilesOnDiskUnchanged) {
  for (auto t : {"/", "/app/js/jquery.wsReload.js", "/js/other.js"})
    ASSERT_TRUE(fetch(port(), get(t)));
  EXPECT_EQ(site().read("index.html"), kIndex);
  EXPECT_EQ(site().read("app/js/jquery.wsReload.js"), kScript);
  EXPECT_EQ(site().read("js/other.js"), kScript);
}

TEST_F(PageHandler, PageWithoutBodyTagIsFramedByLength) {
  const std::string big(3000, 'x');  // no </body>, more than 2048 bytes
  site().put("big.html", big);
  test::RawClient c11(port());
  ASSERT_TRUE(c11.send(get("/big.html")));
  auto r11 = c11.read();
  ASSERT_TRUE(r11);
  EXPECT_TRUE(r11->chunked);
  EXPECT_FALSE(r11->has("Content-Length"));
  EXPECT_EQ(r11->body, big);

  test::RawClient c10(port());
  ASSERT_TRUE(c10.send("GET /big.html HTTP/1.0\r\n\r\n"));
  auto r10 = c10.read();
  ASSERT_TRUE(r10);
  EXPECT_TRUE(r10->closeDelimited);
  EXPECT_FALSE(r10->has("Content-Length"));
  EXPECT_FALSE(r10->has("Transfer-Encoding"));
  EXPECT_EQ(r10->body, big);
}

// Pages past 64 KB are streamed from the file around the tag; the bytes
// must be the same as for a page built in memory.
TEST_F(PageHandler, LargePagesStreamAroundTheTag) {
  const std::string fill(100 * 1024, 'x');
  const std::string tail(8 * 1024, 'y');  // the last chunk read back from the end
  struct Page {
    std::string name;
    std::string text;
    std::size_t at;  // where the tag goes; npos: none
    std::string ctype;
  };
  const std::string html = "text/html; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const std::vector<Page> pages = {
      {"near-end.html", "<html><body>" + fill + "</body></html>\n", 12 + fill.size(), html},
      {"far-back.html", "<body>" + fill + "</body>" + fill, 6 + fill.size(), html},
      {"across.html", fill + "</body>" + tail.substr(3), fill.size(), plain},
      {"two.html", "<i>" + fill + "</body>1</body>" + fill, 3 + fill.size() + 8, plain},
      {"first.html", "</body>" + fill, 0, html},  // sniffed with the tag at its start
      {"none.html", fill + "</BODY>", std::string::npos, plain},
  };
  for (const auto& p : pages) site().put("large/" + p.name, p.text);
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    auto r = fetch(port(), get("/large/" + p.name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get("Content-Type"), p.ctype);
    EXPECT_EQ(r->get("Cache-Control"), "no-cache, must-revalidate");
    if (p.at == std::string::npos) {
      EXPECT_TRUE(r->chunked);
      EXPECT_EQ(r->body, p.text);
      continue;
    }
    const std::string want = injected(p.text, p.at);
    EXPECT_EQ(r->get("Content-Length"), std::to_string(want.size()));
    EXPECT_TRUE(r->body == want) << "body differs; sizes " << r->body.size() << " " << want.size();
  }

  test::RawClient c(port());
  ASSERT_TRUE(c.send("HEAD /large/near-end.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/a/b.css")));
  auto head = c.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->get("Content-Length"), std::to_string(pages[0].text.size() + 75));
  EXPECT_EQ(head->get("Content-Type"), html);
  auto next = c.read();  // no body bytes came before it
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "b{}");
}

// An answer waiting for a slow reader keeps its bytes while other pages are
// read and served meanwhile.
TEST_F(PageHandler, StalledAnswerKeepsItsBytes) {
  const std::string a = std::string(60 * 1024, 'a') + "</body>";
  const std::string b = std::string(60 * 1024, 'b') + "</body>";
  site().put("stall/a.html", a);
  site().put("stall/b.html", b);
  constexpr int kPipelined = 200;  // about 12 MB: more than the socket buffers hold
  test::RawClient slow(port());
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += get("/stall/a.html");
  ASSERT_TRUE(slow.send(requests));
  ASSERT_TRUE(slow.waitBackedUp());

  for (int i = 0; i < 5; ++i) {
    auto r = fetch(port(), get("/stall/b.html"));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body == injected(b, 60 * 1024)) << "b differs";
  }
  const std::string wantA = injected(a, 60 * 1024);
  for (int i = 0; i < kPipelined; ++i) {
    auto r = slow.read();
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->body == wantA) << "answer " << i << " differs";
  }
}

// A page without "</body>" gets the tag at its end when a browser loads it
// into a tab or a frame, framed like a page that gets the tag before its
// "</body>" (length, no ranges, HEAD without body); every other request gets
// exactly the answer it got before, headers and framing included.
TEST_F(PageHandler, TagAtTheEndOfAPageWithoutBodyOnlyForABrowsersTab) {
  const std::string tag = scriptTag("/app/js/jquery.wsReload.js");
  const std::string small = "<p>half";
  const std::string large = std::string(100 * 1024, 'x') + "</BODY>";  // streamed from the file
  site().put("half/small.html", small);
  site().put("half/large.html", large);
  site().put("half/empty.html", "");
  const std::string tab = "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
  struct Case {
    std::string what;
    std::string headers;  // besides Host
    bool tagged;
  };
  const std::vector<Case> cases = {
      {"no fetch metadata", "", false},
      {"a tab", tab, true},
      {"an iframe", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", true},
      {"a frame", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: frame\r\n", true},
      {"a script's fetch", "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n", false},
      {"an <object>", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: object\r\n", false},
      {"a tab asking for a range", tab + "Range: bytes=0-1\r\n", true},
      {"a tab revalidating", tab + "If-Modified-Since: Sun, 06 Nov 2044 08:49:37 GMT\r\n", true},
      {"a range without fetch metadata", "Range: bytes=0-1\r\n", false},
  };
  // The whole answer but its Date: status, every header in order, body,
  // framing.
  const auto shape = [](const Response& r) {
    std::string out = r.version + " " + std::to_string(r.status) + "\n";
    for (const auto& [name, value] : r.headers)
      if (name != "date") out += name + ": " + value + "\n";
    return out + (r.chunked ? "chunked\n" : "") + r.body;
  };
  for (const std::string page : {"small", "large", "empty"}) {
    const std::string text = site().read("half/" + page + ".html");
    const std::string target = "/half/" + page + ".html";
    const auto before = fetch(port(), get(target));  // as every client got it so far
    ASSERT_TRUE(before);
    EXPECT_EQ(before->body, text);
    for (const Case& c : cases) {
      SCOPED_TRACE(page + ": " + c.what);
      auto r = fetch(port(), get(target, c.headers));
      ASSERT_TRUE(r);
      if (!c.tagged) {
        EXPECT_EQ(shape(*r), shape(*before));
        continue;
      }
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(r->body == text + tag) << "body differs; sizes " << r->body.size();
      EXPECT_EQ(r->get("Content-Length"), std::to_string(text.size() + tag.size()));
      EXPECT_EQ(r->get("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r->get("Cache-Control"), "no-cache, must-revalidate");
      for (const char* h : {"Content-Range", "Accept-Ranges", "ETag", "Last-Modified"})
        EXPECT_FALSE(r->has(h)) << h;
    }
    // HEAD: the GET's length, no body bytes before the next answer.
    test::RawClient c(port());
    ASSERT_TRUE(c.send("HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + tab + "\r\n" +
                       get("/a/b.css")));
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get("Content-Length"), std::to_string(text.size() + tag.size()));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "b{}");
  }
  // A page that has "</body>" gets its tag there, the same for a tab.
  auto withBody = fetch(port(), get("/index.html", tab + "Range: bytes=0-1\r\n"));
  ASSERT_TRUE(withBody);
  EXPECT_EQ(withBody->status, 200);
  EXPECT_EQ(withBody->body, injected(kIndex, 14));
}

TEST_F(PageHandler, DebugLinesNameRequestAndFoundFile) {
  const auto logFile = (site().dir() / "debug.log").string();
  ASSERT_FALSE(log::File(logFile));
  log::Levels(log::kDebug, log::kNone);
  auto r = fetch(port(), get("/Img/Logo.PNG"));
  // A page without "</body>": the decision on the tag, with its reason.
  auto tab = fetch(
      port(), get("/my%20page.html", "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"));
  auto script = fetch(port(), get("/my%20page.html", "Sec-Fetch-Mode: cors\r\n"));
  log::Levels(log::kInfo, log::kWarn);
  log::File("");
  ASSERT_TRUE(r && tab && script);
  std::ifstream in(logFile);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const std::string root = rootText();
  EXPECT_NE(text.find("Requested [/Img/Logo.PNG] " + root + "/Img/Logo.PNG"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Serving [/Img/Logo.PNG] " + root + "/img/logo.png"), std::string::npos)
      << text;
  EXPECT_NE(text.find("No </body> in the page; the reload script goes at its end: a browser is "
                      "loading it into a tab or frame"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("No </body> in the page; served as it is: the request is no navigation "
                      "(Sec-Fetch-Mode)"),
            std::string::npos)
      << text;
}

// The lookup's misses as the handler reports them, by path name.
class Misses {
 public:
  void add(const std::string& pathname, int attempt) {
    std::lock_guard lock(mu_);
    seen_[pathname].push_back(attempt);
  }
  std::vector<int> of(const std::string& pathname) {
    std::lock_guard lock(mu_);
    return seen_[pathname];
  }
  bool none() {
    std::lock_guard lock(mu_);
    return seen_.empty();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<int>> seen_;
};

// A missing file is looked for four times, with a wait after each miss, and
// then answered 404; a file that appears during the waits is served. The
// handler reports each miss, so nothing here depends on timing, and the waits
// are short.
TEST_F(PageHandler, LookupWaitsAndRetries) {
  Misses misses;
  const std::string lateName = rootText() + "/late.css";
  test::TestServer server(site(), LookupWait{std::chrono::milliseconds(1),
                                             [&](const std::string& pathname, int attempt) {
                                               misses.add(pathname, attempt);
                                               // Whole at once: a lookup that met it half
                                               // written would serve it so.
                                               if (pathname == lateName && attempt == 1) {
                                                 site().put("../late.tmp", "late{}");
                                                 std::filesystem::rename(
                                                     site().dir() / "late.tmp",
                                                     site().root() / "late.css");
                                               }
                                             }});
  const auto p = server.port();
  auto missing = [&](std::string target, std::string extra = "") {
    return std::async(std::launch::async,
                      [p, target, extra] { return fetch(p, get(target, extra)); });
  };
  auto docs = missing("/docs/");
  auto ws = missing("/wsReload/");
  auto late = missing("/late.css");
  // A browser's navigation gets the text in a page with the reload script;
  // a script's fetch or a command-line client the plain text.
  auto tab = missing("/gone.html",
                     "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n");
  auto script = missing("/gone.html", "Accept: */*\r\n");

  auto d = docs.get();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->status, 404);
  EXPECT_EQ(d->body, "404 Not Found : Looking for " + rootText() + "/docs\n");
  EXPECT_EQ(d->get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(d->get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(misses.of(rootText() + "/docs"), (std::vector<int>{1, 2, 3, 4}));

  auto w = ws.get();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->status, 404);
  EXPECT_EQ(w->body, "404 Not Found : Looking for " + rootText() + "/wsReload\n");
  EXPECT_EQ(misses.of(rootText() + "/wsReload"), (std::vector<int>{1, 2, 3, 4}));

  const std::string text = "404 Not Found : Looking for " + rootText() + "/gone.html";
  auto t = tab.get();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->status, 404);
  EXPECT_EQ(t->get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(t->get("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_NE(t->body.find("<pre>" + text + "\n</pre>"), std::string::npos) << t->body;
  EXPECT_NE(t->body.find(scriptTag("/app/js/jquery.wsReload.js") + "</body>"), std::string::npos)
      << t->body;
  auto sc = script.get();
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->status, 404);
  EXPECT_EQ(sc->body, text + "\n");
  EXPECT_EQ(sc->get("Content-Type"), "text/plain; charset=utf-8");

  auto l = late.get();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->status, 200);
  EXPECT_EQ(l->body, "late{}");
  EXPECT_EQ(misses.of(lateName), std::vector<int>{1});  // found on the second attempt
}

// Every answer that carries the reload script tells the page when it was
// served, read before the file; the others (a page sent as it is, static
// files, the reload script, plain-text errors) carry no such header.
TEST_F(PageHandler, AnswersWithTheScriptSayWhenTheyWereServed) {
  test::TestServer server(site(), LookupWait{std::chrono::milliseconds(1), {}});
  site().put("large.html", std::string(100 * 1024, 'x') + "</body>");  // streamed from the file
  const std::string tab =
      "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n";
  struct Case {
    const char* what;
    std::string target;
    std::string headers;
    bool stamped;
  };
  const Case cases[] = {
      {"a page", "/index.html", "", true},
      {"a large page", "/large.html", "", true},
      {"a tab on a page without </body>", "/upper.html", tab, true},
      {"a tab on a missing page", "/gone.html", tab, true},
      {"a page without </body>, not a tab", "/upper.html", "", false},
      {"a missing page, not a tab", "/gone.html", "", false},
      {"a static file", "/a/b.css", tab, false},
      {"the reload script", "/app/js/jquery.wsReload.js", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = wallClockMs();
    auto r = fetch(server.port(), get(c.target, c.headers));
    const std::int64_t after = wallClockMs();
    ASSERT_TRUE(r);
    if (!c.stamped) {
      EXPECT_FALSE(r->has("Server-Timing")) << r->get("Server-Timing");
      continue;
    }
    const std::string v = r->get("Server-Timing");
    const std::string head = "lumoServed;desc=\"";
    ASSERT_TRUE(v.starts_with(head) && v.ends_with("\"")) << v;
    const std::int64_t served = std::stoll(v.substr(head.size()));
    EXPECT_GE(served, before);
    EXPECT_LE(served, after);
  }
}

// Only the request whose lookup waits is held up: a fast request is answered
// while the slow one has missed once. Its wait outlasts the client's deadline,
// so a lookup that held up the serving thread would leave the fast one
// unanswered.
TEST_F(PageHandler, ALookupThatWaitsHoldsUpNoOtherRequest) {
  Misses misses;
  // Declared first, so that the server goes first however the test ends.
  std::future<std::optional<Response>> docs;
  std::optional<test::TestServer> server;
  server.emplace(site(), LookupWait{std::chrono::seconds(20),
                                    [&](const std::string& pathname, int attempt) {
                                      misses.add(pathname, attempt);
                                    }});
  const auto p = server->port();
  docs = std::async(std::launch::async, [p] { return fetch(p, get("/docs/")); });
  ASSERT_TRUE(
      test::eventually([&] { return !misses.of(rootText() + "/docs").empty(); }, test::kDeadline));
  auto fast = fetch(p, get("/a/b.css"));
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->status, 200);
  EXPECT_EQ(fast->body, "b{}");
  EXPECT_EQ(misses.of(rootText() + "/docs"), std::vector<int>{1});
  // Stopped, the server drops the waiting request unanswered.
  server.reset();
  EXPECT_FALSE(docs.get());
}

// A site with no reload script of its own.
class BuiltinClient : public test::SiteSuite<BuiltinClient, test::TestServer> {
 protected:
  static void SetUpTestSuite() {
    site().put("index.html", kIndex);
    site().put("app/js/other.js", "x");
    startServer();
  }
};

TEST_F(BuiltinClient, ServedAtOnceRewrittenWhenTheSiteHasNone) {
  // The one source: the example site's script, byte for byte.
  std::ifstream in(std::string(LUMO_SOURCE_DIR) + "/example/output/app/js/jquery.wsReload.js",
                   std::ios::binary);
  const std::string example((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(example.empty());
  EXPECT_EQ(builtinClient(), example);

  const auto logFile = (site().dir() / "info.log").string();
  ASSERT_FALSE(log::File(logFile));
  log::Levels(log::kInfo, log::kNone);
  // No lookups: the handler reports every miss it waits after.
  Misses misses;
  test::TestServer server(site(), LookupWait{std::chrono::milliseconds(500),
                                             [&](const std::string& pathname, int attempt) {
                                               misses.add(pathname, attempt);
                                             }});
  auto r = fetch(server.port(), get("/app/js/jquery.wsReload.js"));
  auto h = fetch(server.port(),
                 "HEAD /app/js/jquery.wsReload.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
  EXPECT_TRUE(misses.none());
  const std::string address =
      addressText("127.0.0.1", std::to_string(server.port()), "/wsReload");
  const std::string want = rewriteReloader(builtinClient(), address);
  ASSERT_NE(want.find(address), std::string::npos);
  log::Levels(log::kWarn, log::kWarn);
  log::File("");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r->get("Cache-Control"), "no-cache, must-revalidate");
  EXPECT_EQ(r->get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(r->body, want);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->get("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(h->body, "");

  std::ifstream logIn(logFile);
  const std::string text((std::istreambuf_iterator<char>(logIn)), {});
  const std::string line =
      "The site has no /app/js/jquery.wsReload.js; serving the built-in reload client.";
  const auto first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << "one line per answer: " << text;
  EXPECT_EQ(text.find("Updated websocket address"), std::string::npos) << text;
}

TEST_F(BuiltinClient, TheSitesOwnScriptWinsUnderEitherName) {
  const std::string own = "var own = { url: \"ws://h:1/ws\" };\n";
  const std::string rewritten =
      "var own = { url: \"ws://127.0.0.1:" + std::to_string(port()) + "/wsReload\" };\n";
  // The lower-case form is found by the lookup and served as it is today: as
  // a static file.
  site().put("app/js/jquery.wsreload.js", own);
  auto lower = fetch(port(), get("/app/js/jquery.wsReload.js"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->body, own);
  EXPECT_EQ(lower->get("Accept-Ranges"), "bytes");
  site().put("app/js/jquery.wsReload.js", own);
  auto exact = fetch(port(), get("/app/js/jquery.wsReload.js"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body, rewritten);
  EXPECT_EQ(exact->get("Content-Type"), "text/plain; charset=utf-8");
  std::filesystem::remove(site().root() / "app/js/jquery.wsReload.js");
  std::filesystem::remove(site().root() / "app/js/jquery.wsreload.js");
}

}  // namespace
}  // namespace lumo::srv
