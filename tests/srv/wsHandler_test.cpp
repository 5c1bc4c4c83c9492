/*
 * Checks the reload channel from its parsing helpers up to whole connections. Table tests call the
 * origin, query and handshake functions directly; the other tests speak raw HTTP and WebSocket
 * bytes over loopback. In the fixture tests a request passes from the client through Endpoint into
 * wsHandler, an accepted page joins the hub in srv.data, and handOver sends a message from the hub
 * to the open pages. The server runs on its own threads, so a test has to wait for the hub's size
 * to change before it relies on a page having joined or left. The last test replaces Endpoint with
 * the real HttpServer to cover the routing too.
 */
#include "srv/wsHandler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.hpp"
#include "httpd/httpServer.hpp"
#include "srv/siteServer.hpp"
#include "srv/wsMsg.hpp"
#include "srv/wsTestClient.hpp"

namespace lumo::srv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using lumo::test::eventually;
using wstest::RawClient;

// The encoded form of WsMsg{10, "", ""}: empty fields are still written out, which gives 10 + 11 +
// 10 = 31 bytes. Tests compare it byte for byte, so field order and spacing count.
const std::string kReload = R"({"Cmd":10,"Value":"","Type":""})";

TEST(OriginAllowed, Table) {
  struct Case {
    const char* origin;
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:7010", "127.0.0.1:7010", true},
      {"HTTP://LOCALHOST:7010", "localhost:7010", true},
      {"http://example.com", "example.com", true},  // both default to 80
      {"http://example.com:80", "example.com", true},
      {"http://example.com", "example.com:80", true},
      {"https://example.com", "example.com:443", true},
      {"https://example.com", "example.com", false},  // 443 against 80
      {"http://[::1]:7010", "[::1]:7010", true},
      {"http://127.0.0.1:7011", "127.0.0.1:7010", false},
      {"http://evil.example:7010", "127.0.0.1:7010", false},
      // A page opened through another loopback name than the script dials:
      // accepted on the listening port, when Host is a loopback name too.
      {"http://localhost:7010", "127.0.0.1:7010", true},
      {"http://site.localhost:7010", "127.0.0.1:7010", true},
      {"http://[::1]:7010", "127.0.0.1:7010", true},
      {"http://127.0.0.1:7010", "localhost:7010", true},
      {"http://localhost:7011", "127.0.0.1:7010", false},  // not the listening port
      {"http://localhost", "127.0.0.1:7010", false},       // port 80
      {"http://localhost:7010", "evil.example:7010", false},
      {"http://evil.example:7010", "localhost:7010", false},
      {"http://localhost.evil.example:7010", "127.0.0.1:7010", false},
      {"ws://127.0.0.1:7010", "127.0.0.1:7010", false},
      {"ftp://127.0.0.1:7010", "127.0.0.1:7010", false},
      {"file:///index.html", "127.0.0.1:7010", false},
      {"null", "127.0.0.1:7010", false},
      {"*", "127.0.0.1:7010", false},
      {"", "127.0.0.1:7010", false},
      {"/index.html", "127.0.0.1:7010", false},
      {"127.0.0.1:7010", "127.0.0.1:7010", false},
      {"http://127.0.0.1:99999", "127.0.0.1:99999", false},
      {"http://127.0.0.1:7010", "", false},
      {"http://127.0.0.1:7010", "user@127.0.0.1:7010", false},
      {"http://127.0.0.1:7010 x", "127.0.0.1:7010", false},
      // Shapes that are no serialized origin, refused like foreign ones.
      {"http://127.0.0.1:7010/", "127.0.0.1:7010", false},            // a path
      {"http://127.0.0.1:7010/index.html", "127.0.0.1:7010", false},
      {"http://127.0.0.1:7010?x=1", "127.0.0.1:7010", false},         // a query
      {"http://127.0.0.1:7010#top", "127.0.0.1:7010", false},         // a fragment
      {"http://user@127.0.0.1:7010", "127.0.0.1:7010", false},        // user info
      {"http://u:p@localhost:7010", "127.0.0.1:7010", false},
      {"http://127.0.0.1:", "127.0.0.1:80", false},                   // empty port
      {"http://127.0.0.1:70a0", "127.0.0.1:70a0", false},             // port not all digits
      {"http://127.0.0.1:+7010", "127.0.0.1:7010", false},
      {"http://:7010", ":7010", false},                               // no host
      {"http://", "127.0.0.1:7010", false},
      {"http://local%68ost:7010", "127.0.0.1:7010", false},           // escapes
      {"http://localhost..:7010", "127.0.0.1:7010", false},
      {"http://[::1:7010", "127.0.0.1:7010", false},
      {"http:/127.0.0.1:7010", "127.0.0.1:7010", false},
      {"http://127.0.0.1:7010\\x", "127.0.0.1:7010", false},
  };
  // The listening port stays 7010 for the whole table, so the example.com rows on ports 80 and 443
  // show that a plain match of name and port does not depend on it.
  for (const Case& c : cases)
    EXPECT_EQ(originAllowed(c.origin, c.host, 7010), c.ok) << c.origin << " / " << c.host;
}

// The accept value is a comma-separated list, compared without regard to case after
// percent-decoding and trimming, so "other,%20stylesheets" yields Stylesheets and the unknown name
// is skipped. Repeated parameters add up: FILES in one and stylesheets in the next give All. Names
// must match whole, and anything not understood falls back to Plain instead of failing.
TEST(AcceptOf, Table) {
  struct Case {
    const char* target;
    Accept want;
  } cases[] = {
      {"/wsReload", Accept::Plain},
      {"/wsReload?", Accept::Plain},
      {"/wsReload?accept=stylesheets", Accept::Stylesheets},
      {"/wsReload?accept=Stylesheets", Accept::Stylesheets},
      {"/wsReload?v=2&accept=other,%20stylesheets", Accept::Stylesheets},
      {"/wsReload?accept=stylesheet", Accept::Plain},
      {"/wsReload?accept", Accept::Plain},
      {"/wsReload?stylesheets", Accept::Plain},
      {"/wsReload?accepts=stylesheets", Accept::Plain},
      {"http://127.0.0.1:7010/wsReload?accept=stylesheets", Accept::Stylesheets},
      {"/wsReload?accept=%zz", Accept::Plain},
      {"/wsReload?accept=files", Accept::Files},
      {"/wsReload?accept=stylesheets,files", Accept::All},
      {"/wsReload?accept=FILES&accept=stylesheets", Accept::All},
      {"/wsReload?accept=file", Accept::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptOf(c.target), c.want) << c.target;
}

// Only plain decimal digits count, at most 15 of them, checked after percent-decoding: %31%32 is
// 12, while %201 starts with a space and is refused. Unlike accept, the first loaded parameter
// decides even when it is malformed, so loaded=x&loaded=34 gives no value rather than 34. Zero is
// a real value, distinct from an absent one.
TEST(LoadedOf, Table) {
  struct Case {
    const char* target;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"/wsReload", std::nullopt},
      {"/wsReload?accept=stylesheets,files", std::nullopt},
      {"/wsReload?accept=stylesheets,files&loaded=1765771506123", 1765771506123},
      {"/wsReload?loaded=0", 0},
      {"/wsReload?loaded=999999999999999", 999999999999999},  // 15 digits
      {"/wsReload?loaded=1000000000000000", std::nullopt},    // 16
      {"/wsReload?loaded=%31%32", 12},
      {"/wsReload?loaded=12&loaded=34", 12},
      {"/wsReload?loaded=x&loaded=34", std::nullopt},
      {"/wsReload?loaded=", std::nullopt},
      {"/wsReload?loaded", std::nullopt},
      {"/wsReload?loaded=-5", std::nullopt},
      {"/wsReload?loaded=+5", std::nullopt},
      {"/wsReload?loaded=1.5", std::nullopt},
      {"/wsReload?loaded=%201", std::nullopt},
      {"/wsReload?Loaded=5", std::nullopt},
      {"/wsReload?loadedAt=5", std::nullopt},
      {"/wsReload?loaded=%zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(loadedOf(c.target), c.want) << c.target;
}

// Each case starts from the same valid request and changes one aspect of it, so the status can be
// put down to that change. The "token lists" row changes two headers but must stay valid.
TEST(HandshakeStatus, Table) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; an edit can depend
    // only on the request it is given.
    void (*edit)(http::request_header<>&);
    http::status want;
  };
  const Case cases[] = {
      {"valid", [](http::request_header<>&) {}, http::status::ok},
      {"token lists",
       [](http::request_header<>& r) {
         // Connection is a list of tokens, so Upgrade has to be found beside keep-alive; the
         // Upgrade value is compared without regard to case.
         r.set(http::field::connection, "keep-alive, Upgrade");
         r.set(http::field::upgrade, "WebSocket");
       },
       http::status::ok},
      {"POST", [](http::request_header<>& r) { r.method(http::verb::post); },
       http::status::method_not_allowed},
      {"HEAD", [](http::request_header<>& r) { r.method(http::verb::head); },
       http::status::method_not_allowed},
      {"HTTP/1.0", [](http::request_header<>& r) { r.version(10); }, http::status::bad_request},
      {"no Host", [](http::request_header<>& r) { r.erase(http::field::host); },
       http::status::bad_request},
      {"no Upgrade", [](http::request_header<>& r) { r.erase(http::field::upgrade); },
       http::status::bad_request},
      {"Upgrade h2c", [](http::request_header<>& r) { r.set(http::field::upgrade, "h2c"); },
       http::status::bad_request},
      {"Connection close",
       [](http::request_header<>& r) { r.set(http::field::connection, "close"); },
       http::status::bad_request},
      {"no key", [](http::request_header<>& r) { r.erase(http::field::sec_websocket_key); },
       http::status::bad_request},
      {"short key",
       [](http::request_header<>& r) { r.set(http::field::sec_websocket_key, "abc="); },
       http::status::bad_request},
      {"version 8",
       [](http::request_header<>& r) { r.set(http::field::sec_websocket_version, "8"); },
       http::status::bad_request},
      {"no version", [](http::request_header<>& r) { r.erase(http::field::sec_websocket_version); },
       http::status::bad_request},
  };
  for (const Case& c : cases) {
    // Built afresh for each case, so that a header erased or replaced by one edit does not carry
    // over into the next.
    http::request_header<> r;
    r.method(http::verb::get);
    r.target("/wsReload");
    // Beast writes the HTTP version as major times ten plus minor: 11 is HTTP/1.1, and the 10 in
    // the table is HTTP/1.0.
    r.version(11);
    r.set(http::field::host, "127.0.0.1:7010");
    r.set(http::field::upgrade, "websocket");
    r.set(http::field::connection, "Upgrade");
    // A valid key is the base64 form of 16 bytes, hence 24 characters. The "short key" case, abc=,
    // is well-formed base64 but decodes to just 2 bytes.
    r.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    r.set(http::field::sec_websocket_version, "13");
    c.edit(r);
    EXPECT_EQ(handshakeStatus(r), c.want) << c.what;
  }
}

// A stand-in for the HTTP layer: reads one request head on loopback and hands
// the connection to wsHandler, as the site server does for the reload path.
class Endpoint {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor ends, so a client can connect at once and port() gives the real number.
  Endpoint() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // Spawned before the threads start: run() returns as soon as the io_context has no work, and
    // the pending accept is what keeps it busy.
    asio::co_spawn(ioc_, acceptLoop(), asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~Endpoint() {
    // The accept loop never finishes by itself, so run() has to be stopped before the joins can
    // return. Joining here also makes sure that no thread still uses the members when they are
    // destroyed.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  Server srv;  // outlives the io_context: sessions leave its hub as they go
  // Handed to handOver by the fixture's tests; none of them sends on it or closes it.
  util::Chan<bool> done;
  // Sessions that ended with an exception. Atomic because either server thread may count one while
  // the test thread reads it.
  std::atomic<int> failures{0};

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      // Each connection gets its own strand. Two threads run the io_context, and the strand keeps
      // handlers of the same connection from running at the same time.
      auto [ec, sock] = co_await acceptor_.async_accept(asio::make_strand(ioc_),
                                                        asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Read in a statement of its own, because the order in which the arguments below are
      // evaluated, including the move of sock, is not fixed.
      auto ex = sock.get_executor();
      // The session is spawned, not awaited, so a long-lived page does not keep the next one from
      // being accepted. The exception pointer is null when serve ended normally.
      asio::co_spawn(ex, serve(std::move(sock)), [this](std::exception_ptr e) {
        if (e) ++failures;
      });
    }
  }

  // Takes the socket by value so that the coroutine's frame owns it for as long as the session
  // needs it.
  asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    http::request_parser<http::empty_body> p;
    // Errors come back as a value, so a client that hangs up before its request head is complete
    // ends the session quietly and does not count in failures. Only the head is parsed; clients
    // must wait for the answer before they send frames.
    auto [ec, n] =
        co_await http::async_read_header(stream, buf, p, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await wsHandler(srv, std::move(stream), p.release());
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Every test gets a new Endpoint, with its own port and an empty hub, which is why the tests can
// compare the hub's size with fixed numbers.
class WsEndpoint : public ::testing::Test {
 protected:
  // Runs while the endpoint is still up, so it sees the failures counted up to the end of the test
  // body.
  void TearDown() override { EXPECT_EQ(ep_.failures.load(), 0); }

  // A page that has completed its handshake and joined the hub.
  std::unique_ptr<RawClient> page(std::string_view target = "/wsReload") {
    // The handshake's answer alone does not prove that the page has joined the hub, so growth past
    // this count is awaited. No other page may leave meanwhile: if one went as this one came, the
    // size would go 1, 0, 1 and never exceed 1. Tests that drop pages therefore wait for the hub
    // to empty before they call page() again.
    const std::size_t before = ep_.srv.data.size();
    auto c = std::make_unique<RawClient>(ep_.port());
    EXPECT_TRUE(c->upgrade(ep_.port(), target));
    EXPECT_TRUE(eventually([&] { return ep_.srv.data.size() > before; }, 10s));
    return c;
  }

  // With no page open this call blocks until one connects, so call it after page() or from a
  // thread of its own.
  bool handOver() { return ep_.srv.data.handOver(WsMsg{10, "", ""}, ep_.done); }

  Endpoint ep_;
};

// The first header byte joins the final-fragment bit, 0x80, with the text opcode, 1. Lengths up to
// 125 fit in the second byte, so 31 bytes need no more header. Only clients mask their frames.
TEST_F(WsEndpoint, ReloadIsOneUnmaskedTextFrameOf31Bytes) {
  auto c = page();
  ASSERT_TRUE(handOver());
  auto f = c->readFrame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->fin);
  EXPECT_EQ(f->opcode, 0x1);
  EXPECT_FALSE(f->masked);
  EXPECT_EQ(f->headerSize, 2u);  // 0x81 0x1f: no extended length
  EXPECT_EQ(f->payload, kReload);
  EXPECT_EQ(f->payload.size(), 31u);
}

TEST_F(WsEndpoint, ForeignOriginsGetTheBare403) {
  const std::string port = std::to_string(ep_.port());
  // nullopt stands for a request with no Origin header at all, a separate case from an empty one.
  const std::optional<std::string> origins[] = {
      std::nullopt,
      "null",
      "*",
      "",
      "http://evil.example:" + port,
      "http://127.0.0.1:1",
      "ws://127.0.0.1:" + port,
      "http://localhost:1",  // a loopback name, but not the listening port
      "http://127.0.0.1:" + port + "/",  // not a serialized origin
      "http://user@127.0.0.1:" + port,
      "/index.html",
  };
  for (const auto& origin : origins) {
    SCOPED_TRACE(origin.value_or("(no Origin)"));
    RawClient c(ep_.port());
    ASSERT_TRUE(c.sendAll(wstest::upgradeRequest(ep_.host(), origin)));
    auto got = c.waitClosed();
    ASSERT_TRUE(got);
    // Compared whole, so an added header or a body would fail the test as well.
    EXPECT_EQ(*got, "HTTP/1.1 403 Forbidden\r\n\r\n");
  }
  // A refused request must not leave an entry in the hub.
  EXPECT_EQ(ep_.srv.data.size(), 0u);
}

TEST_F(WsEndpoint, InvalidHandshakesAreRefusedAndClosed) {
  struct Case {
    std::string request;
    const char* statusLine;
    const char* header;
  };
  const std::string host = ep_.host();
  // Starts from an acceptable request with a matching Origin, so only the version can cause the
  // refusal. "Version: 13" is the 11 characters replaced.
  std::string v8 = wstest::upgradeRequest(host, "http://" + host);
  v8.replace(v8.find("Version: 13"), 11, "Version: 8");
  const Case cases[] = {
      {wstest::upgradeRequest(host, "http://" + host, "POST"), "HTTP/1.1 405 Method Not Allowed\r\n",
       "Allow: GET\r\n"},
      {"GET /wsReload HTTP/1.1\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", ""},
      {v8, "HTTP/1.1 400 Bad Request\r\n", "Sec-WebSocket-Version: 13\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient cl(ep_.port());
    ASSERT_TRUE(cl.sendAll(c.request));
    auto got = cl.waitClosed();
    ASSERT_TRUE(got);
    // A search backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(got->rfind(c.statusLine, 0), 0u) << *got;
    // For the case with no expected header the search text is empty and is found at once, so only
    // the status line is checked there.
    EXPECT_NE(got->find(c.header), std::string::npos) << *got;
  }
  EXPECT_EQ(ep_.srv.data.size(), 0u);
}

TEST_F(WsEndpoint, PingIsAnsweredWithPong) {
  auto c = page();
  EXPECT_TRUE(c->pingPong("p1"));
  EXPECT_TRUE(c->pingPong(""));
}

// Unknown fields, null and lower-case field names all count as decodable. The ping after each
// message is the proof: its pong comes back only if the session has got past the message and is
// still reading.
TEST_F(WsEndpoint, DecodableMessagesKeepTheConnection) {
  auto c = page();
  for (const char* text : {R"({"Cmd":1})", R"({"x":1})", "null", R"({"cmd":2,"value":"v"})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(c->sendAll(wstest::clientFrame(0x1, text)));
    EXPECT_TRUE(c->pingPong());
  }
  ASSERT_TRUE(c->sendAll(wstest::clientFrame(0x2, R"({"Cmd":3})")));  // binary
  EXPECT_TRUE(c->pingPong());
  // A message in two fragments is one message.
  ASSERT_TRUE(
      c->sendAll(wstest::clientFrame(0x1, R"({"Cm)", false) + wstest::clientFrame(0x0, R"(d":1})")));
  // Neither half is valid JSON alone, so a pong here means the fragments were joined before
  // decoding.
  EXPECT_TRUE(c->pingPong());
  EXPECT_EQ(ep_.srv.data.size(), 1u);
}

// The texts fail in different ways: the first is no JSON, 5 and [] are JSON but no objects, and
// the other two give Cmd a string and a fraction where an integer is needed.
TEST_F(WsEndpoint, UndecodableMessagesEndTheConnectionWithoutClosingFrame) {
  for (const char* text : {"not json", "5", R"({"Cmd":"a"})", R"({"Cmd":1.5})", "[]"}) {
    SCOPED_TRACE(text);
    auto c = page();
    ASSERT_TRUE(c->sendAll(wstest::clientFrame(0x1, text)));
    auto got = c->waitClosed();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");  // no closing frame, nothing else
    // Also needed by the next round, whose page() call measures growth from the current size.
    EXPECT_TRUE(eventually([&] { return ep_.srv.data.size() == 0; }, 10s));
  }
}

TEST_F(WsEndpoint, CloseFrameOrHangUpEndsTheConnection) {
  auto c = page();
  // The payload is the status code 1000, normal closure, in network byte order: 3 * 256 + 232. The
  // explicit length gives the two raw bytes.
  ASSERT_TRUE(c->sendAll(wstest::clientFrame(0x8, std::string("\x03\xe8", 2))));
  auto f = c->readFrame();  // the closing handshake is answered (RFC 6455 5.5.1)
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 0x8);
  EXPECT_TRUE(c->waitClosed());
  c.reset();  // the client closes its side after the server's
  EXPECT_TRUE(eventually([&] { return ep_.srv.data.size() == 0; }, 10s));

  auto d = page();
  d.reset();  // the page goes away without a word
  EXPECT_TRUE(eventually([&] { return ep_.srv.data.size() == 0; }, 10s));
}

TEST_F(WsEndpoint, OversizedMessageEndsTheConnection) {
  auto c = page();
  // One byte past the cap of 65536.
  c->sendAll(wstest::clientFrame(0x1, std::string(64 * 1024 + 1, ' ')));  // may fail once closed
  EXPECT_TRUE(c->waitClosed());
  EXPECT_TRUE(eventually([&] { return ep_.srv.data.size() == 0; }, 10s));

  // Exactly at the cap is still fine.
  auto d = page();
  // 65534 spaces and the two braces make exactly 65536 bytes. JSON allows leading white space, so
  // the message still decodes and only its size is being tested.
  ASSERT_TRUE(d->sendAll(wstest::clientFrame(0x1, std::string(64 * 1024 - 2, ' ') + "{}")));
  EXPECT_TRUE(d->pingPong());
}

TEST_F(WsEndpoint, EveryOpenPageGetsEachMessageOnce) {
  auto a = page();
  auto b = page();
  ASSERT_TRUE(handOver());
  // Frames to a page arrive in the order they were written, so a second copy of the message would
  // turn up ahead of the pong.
  for (RawClient* c : {a.get(), b.get()}) {
    auto f = c->readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, kReload);
    EXPECT_TRUE(c->pingPong());  // and nothing more before the pong
  }
}

TEST_F(WsEndpoint, HeldMessageReachesThePageThatConnectsNext) {
  // -1 means that handOver has not returned yet; 0 and 1 are its results.
  std::atomic<int> result{-1};
  // On a thread of its own because the call blocks while the hub has no page, and this test has to
  // open that page.
  std::thread t([&] { result = handOver() ? 1 : 0; });
  // Without this wait the page could join first, and the message would be delivered directly
  // without ever being held.
  ASSERT_TRUE(eventually([&] { return ep_.srv.data.holding(); }, 10s));
  auto c = page();
  auto f = c->readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, kReload);
  t.join();
  EXPECT_EQ(result.load(), 1);

  auto later = page();  // the message went to the first page only
  EXPECT_TRUE(later->pingPong());
}

// A page that connects after a message, saying it was loaded before it, gets
// it at once in the form it asked for; any other page gets nothing.
TEST_F(WsEndpoint, PageLoadedBeforeTheLastMessageGetsItWhenItConnects) {
  // Gives the message someone to go to. With no page open it would be held for the next one to
  // connect, which is a different path.
  auto there = page();
  const std::string beforeIt = std::to_string(wallClockMs());  // the server had started
  // Lets the clock move on by at least a millisecond, so that the message's time is strictly later
  // than beforeIt. With equal times the test would hang on how a tie is decided.
  ASSERT_TRUE(eventually([&] { return std::to_string(wallClockMs()) != beforeIt; }, 10s));
  // The hub is given a function from what a page accepts to its message, so a page that connects
  // later can still get the form it asked for.
  ASSERT_TRUE(ep_.srv.data.handOver(
      [](Accept a) { return a.files ? filesMsg({"index.html"}) : reloadMsg(); }, ep_.done));
  ASSERT_TRUE(there->readFrame());
  const std::string files = R"({"Cmd":10,"Value":"/index.html","Type":"files"})";
  struct Case {
    std::string target;
    std::optional<std::string> gets;
  } cases[] = {
      {"/wsReload", std::nullopt},
      {"/wsReload?accept=stylesheets,files", std::nullopt},
      {"/wsReload?accept=stylesheets,files&loaded=" + beforeIt, files},
      {"/wsReload?loaded=" + beforeIt, kReload},
      // Served before this server started: a reload, whatever it takes.
      {"/wsReload?accept=stylesheets,files&loaded=1", kReload},
      {"/wsReload?accept=stylesheets,files&loaded=999999999999999", std::nullopt},
      {"/wsReload?accept=stylesheets,files&loaded=soon", std::nullopt},
  };
  std::vector<std::unique_ptr<RawClient>> pages;  // kept, so the hub's count only grows
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto& late = pages.emplace_back(page(c.target));
    if (c.gets) {
      auto f = late->readFrame();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->payload, *c.gets);
    }
    EXPECT_TRUE(late->pingPong());  // nothing (more) before the pong
  }
  // The page that had the message from the start must not get it again when the late ones connect.
  EXPECT_TRUE(there->pingPong());
}

TEST_F(WsEndpoint, StalledPageIsDroppedWithoutHoldingUpOthers) {
  auto good = page();
  const std::size_t before = ep_.srv.data.size();
  // Opened by hand rather than through page(), which does not pass the constructor's second
  // argument. This client reads nothing until the end of the test.
  auto stalled = std::make_unique<RawClient>(ep_.port(), 2048);
  ASSERT_TRUE(stalled->upgrade(ep_.port()));
  ASSERT_TRUE(eventually([&] { return ep_.srv.data.size() > before; }, 10s));

  // Each message reaches the good page while the stalled one's buffers fill
  // up; once its queue overflows it is dropped. Large messages fill the
  // kernel's buffers in tens of messages rather than tens of thousands.
  const WsMsg big{10, std::string(32 * 1024, 'x'), ""};
  const std::string bigText = encode(big);
  const auto deadline = wstest::TestClock::now() + std::chrono::seconds(60);
  int sent = 0;
  // Ends as soon as the hub drops a page. The deadline turns a page that is never dropped into a
  // failed size check instead of an endless loop.
  while (ep_.srv.data.size() == 2 && wstest::TestClock::now() < deadline) {
    ASSERT_TRUE(ep_.srv.data.handOver(big, ep_.done));
    ++sent;
    // Reading each round keeps the good page's own queue from filling, and shows that delivery to
    // it goes on while the other page is stuck.
    auto f = good->readFrame();
    ASSERT_TRUE(f) << "after " << sent;
    // Compared inside ASSERT_TRUE so that a mismatch does not print two texts of over 32 KB each.
    ASSERT_TRUE(f->payload == bigText) << "after " << sent;
  }
  ASSERT_EQ(ep_.srv.data.size(), 1u) << "after " << sent;
  std::printf("stalled page dropped after %d messages\n", sent);
  ASSERT_TRUE(handOver());
  auto f = good->readFrame();
  ASSERT_TRUE(f);
  EXPECT_TRUE(good->pingPong());
  // The client starts reading only now, so it has the backlog to get through before it sees the
  // close.
  EXPECT_TRUE(stalled->waitClosed(std::chrono::seconds(30)));
}

// The site server's own HTTP layer routes the reload path here.
TEST(WsThroughHttpServer, ReloadPathReachesTheChannel) {
  // Declared before the HTTP server, so it is destroyed after it. The path is set by hand because
  // this Server does not come from NewServer.
  Server srv;
  srv.wspath = "/wsReload";
  util::Chan<bool> done;
  // The page handler writes no answer, so a reload request routed to it by mistake could not
  // complete its upgrade below.
  httpd::HttpServer http([](httpd::Exchange&) -> asio::awaitable<void> { co_return; }, srv.wspath,
                         reloadChannel(srv));
  ASSERT_FALSE(http.listen("127.0.0.1", "0").err);
  http.start();
  {
    // The clients live in this inner block, so their connections are closed before http.stop()
    // runs.
    RawClient c(http.port());
    ASSERT_TRUE(c.upgrade(http.port()));
    ASSERT_TRUE(eventually([&] { return srv.data.size() == 1; }, 10s));
    ASSERT_TRUE(srv.data.handOver(WsMsg{10, "", ""}, done));
    auto f = c.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, kReload);

    // A query on the reload path still routes here; the page asked for
    // stylesheet messages and gets them, the plain page beside it its 31 bytes.
    RawClient capable(http.port());
    ASSERT_TRUE(capable.upgrade(http.port(), "/wsReload?accept=stylesheets"));
    ASSERT_TRUE(eventually([&] { return srv.data.size() == 2; }, 10s));
    // Two forms of one message: the first for plain pages, the second for those that accept
    // stylesheets. The path gains a leading slash on its way into the message.
    ASSERT_TRUE(srv.data.handOver(reloadMsg(), stylesheetsMsg({"css/site.css"}), done));
    f = capable.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, R"({"Cmd":10,"Value":"/css/site.css","Type":"stylesheets"})");
    f = c.readFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, kReload);

    RawClient refused(http.port());
    ASSERT_TRUE(
        refused.sendAll(wstest::upgradeRequest("127.0.0.1:" + std::to_string(http.port()), "null")));
    auto got = refused.waitClosed();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "HTTP/1.1 403 Forbidden\r\n\r\n");

    // A page opened through localhost: its Origin names the port the
    // connection came in on.
    const std::string p = std::to_string(http.port());
    RawClient viaLocalhost(http.port());
    ASSERT_TRUE(viaLocalhost.sendAll(wstest::upgradeRequest("127.0.0.1:" + p, "http://localhost:" + p)));
    // Origin and Host name different loopback hosts here, so acceptance depends on the port
    // HttpServer really listens on being passed to the origin check.
    EXPECT_EQ(viaLocalhost.readHead().rfind("HTTP/1.1 101 ", 0), 0u);
    RawClient otherPort(http.port());
    ASSERT_TRUE(otherPort.sendAll(wstest::upgradeRequest("127.0.0.1:" + p, "http://localhost:1")));
    auto refusedToo = otherPort.waitClosed();
    ASSERT_TRUE(refusedToo);
    EXPECT_EQ(*refusedToo, "HTTP/1.1 403 Forbidden\r\n\r\n");
  }
  http.stop();
}

}  // namespace
}  // namespace lumo::srv
