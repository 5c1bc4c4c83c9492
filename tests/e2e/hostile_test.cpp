// Hostile input against the real program: malformed and oversized requests,
// injection attempts, absurd ranges and broken WebSocket frames each get
// their expected answer, and the program keeps serving afterwards.
#include <gtest/gtest.h>

#include <future>

#include "e2e/process.hpp"

namespace lumo::test {
namespace {

std::string data100() {
  std::string s;
  for (int i = 0; i < 10; ++i) s += "0123456789";
  return s;
}

struct Answer {
  bool closed = false;  // the program ended the connection
  int status = 0;
  std::string head, body;
};

// Sends raw bytes on a fresh connection and reads until the program closes it.
Answer exchange(const std::string& bytes) {
  Answer a;
  int fd = connectLoopback(kPort);
  if (fd < 0) return a;
  sendAll(fd, bytes);  // the program may answer and close before it has read all
  std::string all;
  a.closed = readUntil(fd, all, 20s);
  close(fd);
  auto split = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) == 0 && split != std::string::npos) {
    a.status = std::atoi(all.c_str() + 9);
    a.head = all.substr(0, split + 2);
    a.body = all.substr(split + 4);
  }
  return a;
}

std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:7010\r\nConnection: close\r\n" + headers +
         "\r\n";
}

class Hostile : public ::testing::Test {
 protected:
  // A program that does not serve fails every test (an assertion here would
  // only mark them skipped).
  static void SetUpTestSuite() {
    program_ = new SiteProgram({}, [](const fs::path& site) {
      writeFile(site / "data.bin", data100());
      writeFile(site / "sub" / "page.html", "<html><body>sub</body></html>");
    });
    serving_ = program_->serving();
  }
  void SetUp() override { ASSERT_TRUE(serving_) << program_->child().err(); }
  static void TearDownTestSuite() {
    program_->child().signal(SIGTERM);
    EXPECT_TRUE(program_->child().wait(10s));
    EXPECT_EQ(program_->child().exitCode(), 0);
    delete program_;
  }
  void TearDown() override {
    // Whatever a case sent, the program still serves.
    auto r = httpGet(kPort, "/data.bin");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, data100());
  }
  static SiteProgram* program_;
  static inline bool serving_ = false;
};
SiteProgram* Hostile::program_ = nullptr;

struct HttpCase {
  std::string name;
  std::string request;
  int status;                  // expected status
  std::string body = {};       // expected body, when not empty
  std::string headLacks = {};  // text that must not appear in the answer's header
};

TEST_F(Hostile, HttpRequestsGetTheirExpectedAnswers) {
  std::string thousandRanges = "bytes=0-0";
  for (int i = 1; i < 1000; ++i)
    thousandRanges += "," + std::to_string(i % 100) + "-" + std::to_string(i % 100);
  std::string manyFields;
  for (int i = 0; i < 10000; ++i) manyFields += "a:1\r\n";
  const std::vector<HttpCase> cases = {
      // Malformed request lines.
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"method only", "GET\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.7\r\nHost: x\r\n\r\n", 400},
      {"extra token", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", 400},
      {"binary bytes", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bare CR in target", "GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"NUL in request line", std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 30), 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"huge Content-Length", get("/", "Content-Length: 99999999999999999999999\r\n"), 400},
      {"Content-Length and chunked",
       get("/", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"unknown transfer coding", get("/", "Transfer-Encoding: gzip\r\n"), 501},
      // Header injection: encoded CR LF never reaches a header raw.
      {"encoded CRLF in a redirect", get("//x%0d%0aX-Injected:%201"), 301, {}, "\r\nX-Injected"},
      {"encoded CRLF in a missing page", get("/x%0d%0aX-Injected:%201"), 404, {}, "\r\nX-Injected"},
      {"encoded CRLF after dot-dot",
       get("/sub/%0d%0aSet-Cookie:%20a=b/../page.html"),
       301,
       {},
       "\r\nSet-Cookie"},
      // Oversized headers (431, RFC 6585 5).
      {"64 KB header", get("/", "X-Big: " + std::string(64 * 1024, 'a') + "\r\n"), 431},
      {"10,000 header fields", get("/", manyFields), 431},
      // NUL and invalid UTF-8 in paths.
      {"encoded NUL", get("/data.bin%00.html"), 400},
      {"encoded NUL in a directory", get("/sub%00/page.html"), 400},
      {"invalid UTF-8", get("/%ff%fe%c0%af.html"), 404},
      {"overlong dot-dot", get("/%c0%ae%c0%ae/%c0%ae%c0%ae/etc/passwd"), 404},
      // Dot-dot never climbs above the root: it is cleaned away (RFC 3986
      // 5.2.4), and the clean path names a file inside the site.
      {"encoded dot-dot",
       get("/sub/%2e%2e/%2e%2e/%2e%2e/etc/passwd"),
       301,
       {},
       "\r\nLocation: /sub"},
      {"dot-dot cleaned away", get("/etc/passwd"), 404},
      // Absurd ranges on a 100-byte file.
      {"suffix range", get("/data.bin", "Range: bytes=-5\r\n"), 206, "56789"},
      // An invalid range set is ignored (RFC 9110 14.2): the whole file.
      {"negative start", get("/data.bin", "Range: bytes=-5-10\r\n"), 200, data100()},
      {"zero suffix", get("/data.bin", "Range: bytes=-0\r\n"), 416},
      {"reversed range", get("/data.bin", "Range: bytes=9-2\r\n"), 200, data100()},
      {"start past the end", get("/data.bin", "Range: bytes=100-\r\n"), 416},
      {"overflowing end", get("/data.bin", "Range: bytes=98-184467440737095516160\r\n"), 206, "89"},
      {"overflowing start", get("/data.bin", "Range: bytes=184467440737095516160-\r\n"), 416},
      {"overflowing suffix", get("/data.bin", "Range: bytes=-184467440737095516160\r\n"), 206,
       data100()},
      {"1,000 ranges", get("/data.bin", "Range: " + thousandRanges + "\r\n"), 200, data100()},
      {"not bytes", get("/data.bin", "Range: lines=1-2\r\n"), 200, data100()},
  };
  // Misses cost the page lookup's waits: run every case at once.
  std::vector<std::future<Answer>> answers;
  for (const auto& c : cases)
    answers.push_back(std::async(std::launch::async, exchange, c.request));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    Answer a = answers[i].get();
    EXPECT_TRUE(a.closed) << "connection left open";
    EXPECT_EQ(a.status, c.status) << a.head;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body);
    }
    if (!c.headLacks.empty()) {
      EXPECT_EQ(a.head.find(c.headLacks), std::string::npos) << a.head;
    }
  }
}

struct WsCase {
  std::string name;
  std::vector<WsFrameSpec> frames;
};

// Reads server frames until the program ends the connection; answers a close
// frame by closing our side (RFC 6455 5.5.1). True when it ended in time.
bool endsConnection(int fd, std::vector<WsFrame>& got) {
  std::string in;
  auto end = std::chrono::steady_clock::now() + 15s;
  bool halfClosed = false;
  while (std::chrono::steady_clock::now() < end) {
    bool closed = readUntil(fd, in, 500ms, [](const std::string& s) { return s.size() >= 2; });
    while (auto f = takeWsFrame(in)) {
      got.push_back(*f);
      if (f->opcode == 8 && !halfClosed) {
        sendAll(fd, wsFrame({8, "", true, true, 0}));
        shutdown(fd, SHUT_WR);
        halfClosed = true;
      }
    }
    if (closed) return true;
  }
  return false;
}

// DNS rebinding: a page of another site whose own name was pointed at
// 127.0.0.1 reaches the program with that name in Host. It gets neither the
// site's files nor the reload channel, and the log names the host once.
TEST_F(Hostile, ForeignHostGetsNeitherFilesNorReloadChannel) {
  const std::string refused =
      "403 Forbidden : this server answers to loopback names only: 127.0.0.1:7010, "
      "localhost:7010, *.localhost:7010, [::1]:7010\n";
  const std::string page =
      "GET /data.bin HTTP/1.1\r\nHost: rebound.example:7010\r\nConnection: close\r\n\r\n";
  std::string upgrade = wsHandshake();
  upgrade.replace(upgrade.find("Host: 127.0.0.1:7010"), 20, "Host: rebound.example:7010");
  upgrade.replace(upgrade.find("Origin: http://127.0.0.1:7010"), 29,
                  "Origin: http://rebound.example:7010");
  for (const auto& request : {page, upgrade, page}) {
    SCOPED_TRACE(request);
    const Answer a = exchange(request);
    EXPECT_TRUE(a.closed);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, refused);
    EXPECT_NE(a.head.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(a.body.find("0123456789"), std::string::npos);
  }
  const std::string line = "Refused requests for Host \"rebound.example:7010\"";
  ASSERT_TRUE(eventually([&] { return program_->log().find(line) != std::string::npos; }, 10s));
  const std::string log = program_->log();
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
}

TEST_F(Hostile, BrokenWebSocketFramesEndTheConnection) {
  const std::string big(64 * 1024 + 1, 'x');
  const std::vector<WsCase> cases = {
      {"message over 64 KB", {{1, big}}},
      {"message over 64 KB in fragments",
       {{1, std::string(40000, 'x'), false}, {0, std::string(40000, 'x'), true}}},
      {"declared 2^63-byte frame", {{2, ""}}},  // length patched below
      {"unmasked frame (RFC 6455 5.1)", {{1, R"({"Cmd":1,"Value":"","Type":""})", true, false}}},
      {"reserved opcode 3", {{3, "x"}}},
      {"reserved control opcode 11", {{11, "x"}}},
      {"reserved bit 1", {{1, "x", true, true, 4}}},
      {"reserved bits 2 and 3", {{1, "x", true, true, 3}}},
      {"ping over 125 bytes", {{9, std::string(126, 'p')}}},
      {"fragmented ping", {{9, "p", false}}},
      {"continuation without a start", {{0, "x"}}},
      {"new message inside a fragmented one", {{1, "a", false}, {1, "b"}}},
      {"invalid UTF-8 text", {{1, "\xff\xfe\xfd"}}},
      {"close with a one-byte body", {{8, "x"}}},
      {"text that is not a message", {{1, "not json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = wsConnect();
    ASSERT_GE(fd, 0);
    std::string bytes;
    for (const auto& f : c.frames) bytes += wsFrame(f);
    if (c.name.rfind("declared", 0) == 0) {
      // A header that announces 2^63 - 1 bytes and sends none of them.
      bytes = std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x12\x34\x56\x78", 14);
    }
    sendAll(fd, bytes);
    std::vector<WsFrame> got;
    EXPECT_TRUE(endsConnection(fd, got)) << "connection left open";
    for (const auto& f : got) EXPECT_EQ(f.opcode, 8) << "only a close frame may come back";
    close(fd);
  }
}

TEST_F(Hostile, WellFormedControlFramesKeepTheConnection) {
  int fd = wsConnect();
  ASSERT_GE(fd, 0);
  // A ping of the largest size, then one split from a fragmented text that
  // is still being sent (RFC 6455 5.4: control frames may interleave).
  sendAll(fd, wsFrame({9, std::string(125, 'p')}));
  sendAll(fd, wsFrame({1, "{\"Cmd\":", false}) + wsFrame({9, "q"}));
  // The rest of that message, then one more ping: still answered.
  sendAll(fd, wsFrame({0, R"(1,"Value":"","Type":""})"}) + wsFrame({9, "r"}));
  std::string in;
  std::vector<WsFrame> got;
  readUntil(fd, in, 10s, [&](const std::string&) {
    while (auto f = takeWsFrame(in)) got.push_back(*f);
    return got.size() >= 3;
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].opcode, 10);
  EXPECT_EQ(got[2].payload, "r");
  EXPECT_EQ(got[0].opcode, 10);
  EXPECT_EQ(got[0].payload, std::string(125, 'p'));
  EXPECT_EQ(got[1].opcode, 10);
  EXPECT_EQ(got[1].payload, "q");
  close(fd);
}

}  // namespace
}  // namespace lumo::test
