/*
 * Talks to a running server over real connections and checks what comes back: the order of
 * answers, when a connection stays open, how broken requests and foreign hosts are refused, and
 * which redirects are sent. The Connections tests share one server and one small site, set up
 * before the first of them runs, so a test must leave both as it found them. Bind failures and
 * refusal logging get a site and server of their own. The response field test needs no server at
 * all and works on the container alone.
 */
#include "httpd/httpServer.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>

#include "log/log.hpp"
#include "httpd/hostRules.hpp"

#include "httpd/testHttp.hpp"

namespace lumo::httpd {
namespace {

using test::fetch;
using test::get;

class Connections : public test::SiteSuite<Connections, test::StubServer> {
 protected:
  // GoogleTest calls this once for the whole suite, not once per test. The three style sheets have
  // different bodies, so a body alone tells which request an answer belongs to.
  static void SetUpTestSuite() {
    site().put("index.html", "<html><body>Hi</body></html>");
    site().put("a.css", "a{}");
    site().put("b.css", "b{}");
    site().put("c.css", "c{}");
    startServer();
  }
};

TEST_F(Connections, PipelinedRequestsAnsweredInOrder) {
  test::RawClient c(port());
  // All three requests leave in one send before anything is read, so the server may find the
  // second and third already waiting while it answers the first. HTTP/1.1 wants the answers in
  // request order.
  ASSERT_TRUE(c.send(get("/a.css") + get("/b.css") + get("/c.css")));
  for (auto want : {"a{}", "b{}", "c{}"}) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, want);
    EXPECT_EQ(r->version, "HTTP/1.1");
  }
}

// A request is answered once its header is whole, however it was split; one
// cut short by the client ends the connection without an answer.
TEST_F(Connections, RequestsInPiecesOrCutShort) {
  test::RawClient c(port());
  // The cuts fall inside the path, between CR and LF of the request line, and inside the blank
  // line that ends the header. Joined, the pieces are one plain GET of /b.css.
  for (std::string_view piece : {"GET /b.c", "ss HTTP/1.1\r", "\nHost: 127.0.0.1\r\n", "\r", "\n"}) {
    ASSERT_TRUE(c.send(piece));
    ASSERT_TRUE(c.waitSent());  // each piece reaches the server on its own
  }
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "b{}");

  test::RawClient cut(port());
  // The header stops in the middle of a field name. Shutting down just the sending side gives the
  // server an end of stream while this client can still read whatever it might answer.
  ASSERT_TRUE(cut.send("GET /a.css HTTP/1.1\r\nHo"));
  ::shutdown(cut.fd(), SHUT_WR);
  // An empty result means that not even a 400 was sent.
  EXPECT_EQ(cut.readAll(), "");
  // A new request shows that the aborted one did not disturb the server for others.
  auto after = test::fetch(port(), get("/a.css"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "a{}");
}

TEST_F(Connections, Http10ClosesUnlessKeepAliveAsked) {
  {
    // HTTP/1.0 closes after each answer unless asked otherwise, and it does not require a Host
    // field.
    test::RawClient c(port());
    ASSERT_TRUE(c.send("GET /a.css HTTP/1.0\r\n\r\n"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "a{}");
    EXPECT_TRUE(c.waitClosed());
  }
  test::RawClient c(port());
  ASSERT_TRUE(c.send("GET /a.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  // The answer has to say keep-alive too, since an HTTP/1.0 client otherwise expects the
  // connection to close.
  EXPECT_EQ(r->get("Connection"), "keep-alive");
  // Only a second answer on the same connection proves that it was really kept open.
  ASSERT_TRUE(c.send("GET /b.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r2 = c.read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "b{}");
}

TEST_F(Connections, Http11ClosesWhenAsked) {
  test::RawClient c(port());
  // HTTP/1.1 connections persist by default, so it is this field that makes the server close.
  // Extra fields handed to get() bring their own CRLF.
  ASSERT_TRUE(c.send(get("/a.css", "Connection: close\r\n")));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get("Connection"), "close");
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(Connections, RequestBodiesAreReadAndIgnored) {
  test::RawClient c(port());
  // Each body must be consumed to its exact end, or its bytes would run into the next request:
  // five bytes left unread would make the next request line start with "helloPOST". The chunked
  // body is one chunk of 3 bytes, "abc", then the zero chunk and an empty line that end it.
  ASSERT_TRUE(c.send("GET /a.css HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello" +
                     std::string("POST /b.css HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
                                 "\r\n3\r\nabc\r\n0\r\n\r\n") +
                     get("/c.css")));
  for (auto want : {"a{}", "b{}", "c{}"}) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, want);
  }
}

TEST_F(Connections, ExpectContinueGetsInterimAnswer) {
  test::RawClient c(port());
  // The two body bytes are held back here. A server that waited for them before sending its
  // interim answer would leave both sides waiting.
  ASSERT_TRUE(c.send(
      "PUT /a.css HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("ok"));
  // The 100 does not complete the exchange; the final answer to the same request follows once the
  // body has arrived.
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "a{}");
}

struct BadCase {
  std::string name;
  std::string raw;
  int status;
  // False where the request was well framed and just its target is refused, so the next request
  // can be found. True where the header is malformed or too large, or the body's coding is
  // unknown, so that the start of a next request is uncertain.
  bool closes;
};

TEST_F(Connections, BadRequestsGetClearAnswers) {
  // The two oversized cases carry 70 * 1024 = 71680 bytes against a limit of 65536, one in a field
  // and one in the target; both give 431.
  const std::vector<BadCase> cases = {
      {"bad %-escape", get("/%zz.css"), 400, false},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, false},
      {"NUL byte", get("/a.css%00.png"), 400, false},
      {"malformed request line", "GARBAGE\r\n\r\n", 400, true},
      {"malformed header", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, true},
      {"headers over 64 KB", get("/", "X-Big: " + std::string(70 * 1024, 'a') + "\r\n"), 431, true},
      {"overlong target", get("/" + std::string(70 * 1024, 'a')), 431, true},
      {"unsupported coding", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case, since some of the cases end theirs.
    test::RawClient cl(port());
    ASSERT_TRUE(cl.send(c.raw));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get("Content-Type"), "text/plain; charset=utf-8");
    if (c.closes) {
      EXPECT_EQ(r->get("Connection"), "close");
      EXPECT_TRUE(cl.waitClosed());
    } else {
      ASSERT_TRUE(cl.send(get("/a.css")));  // the connection stays usable
      auto next = cl.read();
      ASSERT_TRUE(next);
      EXPECT_EQ(next->body, "a{}");
    }
  }
}

TEST_F(Connections, RedirectOfPathsNotClean) {
  // The site has no /a/b.css and no /x/y/, yet both are redirected: the answer depends on the
  // path's form, not on whether a file exists. The query is carried over.
  const std::pair<std::string, std::string> cases[] = {
      {"/a//b.css", "/a/b.css"},
      {"/x/./y/", "/x/y/"},
      {"/x/../a.css?v=1", "/a.css?v=1"},
  };
  for (const auto& [target, loc] : cases) {
    auto r = fetch(port(), get(target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301) << target;
    EXPECT_EQ(r->get("Location"), loc) << target;
    // None of these locations holds a character that HTML would escape, so the expected link can
    // be built by plain joining.
    EXPECT_EQ(r->body, "<a href=\"" + loc + "\">Moved Permanently</a>.\n\n");
  }
}

// Fields are replaced by name whatever the case and whichever way the name
// was given, and a field set again moves to the end.
TEST(ResponseFieldsTest, ReplaceEraseAndOrder) {
  namespace http = boost::beast::http;
  // Traced: Cache-Control=a, X-One and content-type are added in turn; setting Content-Type drops
  // the lower-case entry and appends a new one; CACHE-CONTROL then drops the first entry and goes
  // last, followed by Last-Modified. The spelling given last is the one kept.
  ResponseFields f;
  f.set(http::field::cache_control, "a");
  f.set("X-One", "1");
  f.set("content-type", "text/plain");
  f.set(http::field::content_type, "text/html");  // replaces the lower-case one
  f.set("CACHE-CONTROL", "b");                    // replaces and moves to the end
  f.set(http::field::last_modified, "c");         // same length as Cache-Control
  std::string all;
  f.forEach([&](std::string_view n, std::string_view v) {
    all.append(n).append("=").append(v).append(";");
  });
  EXPECT_EQ(all, "X-One=1;Content-Type=text/html;CACHE-CONTROL=b;Last-Modified=c;");
  // Lookup and erase by enum must also find a field that was set by text in another case.
  EXPECT_TRUE(f.has(http::field::cache_control));
  f.erase(http::field::cache_control);
  f.erase("x-one");
  EXPECT_FALSE(f.has(http::field::cache_control));
  all.clear();
  f.forEach([&](std::string_view n, std::string_view v) {
    all.append(n).append("=").append(v).append(";");
  });
  EXPECT_EQ(all, "Content-Type=text/html;Last-Modified=c;");
}

// A bind failure reports its own cause: the port taken, or an address this
// machine does not have (192.0.2.1 is set aside for documentation, RFC 5737).
TEST(HttpServerListen, BindFailuresSayWhatFailed) {
  test::TempSite site;
  // Holds its port until the test ends, so that the first case below finds it taken.
  test::StubServer first(site);
  const std::string taken = std::to_string(first.port());
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1:" + taken + ": bind: Address already in use"},
      {"192.0.2.1", "listen tcp 192.0.2.1:" + taken + ": bind: Cannot assign requested address"},
  };
  for (const auto& [host, want] : cases) {
    // The handler exists only to satisfy the constructor: listen() fails, so no request reaches
    // it. The co_return is what makes the lambda a coroutine.
    HttpServer second([](Exchange&) -> boost::asio::awaitable<void> { co_return; }, {}, {});
    auto r = second.listen(host, taken);
    EXPECT_TRUE(r.err) << host;
    EXPECT_EQ(r.text, want);
  }
}

// DNS rebinding: a page whose own name was pointed at 127.0.0.1 sends that
// name in Host. Only loopback names on the listening port are answered; a
// request without Host (HTTP/1.0) is served as ever.
TEST_F(Connections, ForeignHostIsRefused) {
  const std::string p = std::to_string(port());
  const std::string refused = hostRefusedText(port()) + "\n";
  struct Case {
    std::string raw;
    int status;
  };
  // The cases cover a foreign name with and without the port, a loopback address with the wrong
  // port, and a foreign Host added after a good one: a valid first Host does not excuse a second.
  // The POST shows that a refusal also holds for a request with a body.
  const Case cases[] = {
      {"GET /a.css HTTP/1.1\r\nHost: rebound.example:" + p + "\r\n\r\n", 403},
      {"GET /a.css HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 403},
      {"GET /a.css HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},  // another port
      {"GET /a.css HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n\r\n", 403},
      {"POST /a.css HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 3\r\n\r\nabc", 403},
      {"GET /a.css HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200},
      {"GET /a.css HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", 200},
      {"GET /a.css HTTP/1.1\r\nHost: site.localhost:" + p + "\r\n\r\n", 200},
      {"GET /a.css HTTP/1.1\r\nHost: [::1]:" + p + "\r\n\r\n", 200},
      {"GET /a.css HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    test::RawClient cl(port());
    ASSERT_TRUE(cl.send(c.raw));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // A refusal ends the connection, unlike the refused targets in BadRequestsGetClearAnswers.
    if (c.status == 403) {
      EXPECT_EQ(r->body, refused);
      EXPECT_EQ(r->get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r->get("Connection"), "close");
      EXPECT_TRUE(cl.waitClosed());
    } else {
      EXPECT_EQ(r->body, "a{}");
    }
  }
}

// Each refused host is logged once at Warn, so that a user who mapped a name
// of their own sees why its pages do not load.
TEST(HostCheck, RefusalLoggedOncePerHost) {
  test::TempSite site;
  site.put("a.css", "a{}");
  test::StubServer server(site);
  const auto logFile = (site.dir() / "warn.log").string();
  ASSERT_FALSE(log::File(logFile));
  log::Levels(log::kWarn, log::kNone);
  // The order matters: "one.example" comes back after another host and then again directly, so
  // remembering just the last refused host would log it twice and fail.
  for (const char* host : {"one.example", "two.example", "one.example", "one.example"}) {
    auto r = fetch(server.port(), "GET /a.css HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
  }
  log::Levels(log::kWarn, log::kWarn);
  log::File("");
  std::ifstream in(logFile);
  // The empty braces stand for a default-constructed iterator, which marks the end of the stream,
  // so the whole file is read.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // Counts every place where the text occurs, moving on one character after each hit.
  auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string tail =
      ": only loopback names are served (port " + std::to_string(server.port()) + ").";
  // The host is matched with its quotes and the message up to its final period, so a longer name
  // or port cannot count as a hit. On failure the whole log is printed.
  EXPECT_EQ(count("Refused requests for Host \"one.example\"" + tail), 1u) << text;
  EXPECT_EQ(count("Refused requests for Host \"two.example\"" + tail), 1u) << text;
}

}  // namespace
}  // namespace lumo::httpd
