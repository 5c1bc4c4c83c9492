/*
 * Sends answers made of a head and a list of pieces over a loopback TCP connection and compares
 * what arrives with the bytes the pieces name. writeOver runs the writer on a server thread while
 * the calling thread reads to the end of the stream, and concat builds the expected text from the
 * copy TestFile keeps in memory. The last test calls bodyStart directly, with no socket, to check
 * how a body's first bytes are gathered into a small buffer.
 */
#include "httpd/answer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <netinet/tcp.h>
#endif

#include <array>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/tempDir.hpp"
#include "httpd/rawSocket.hpp"

namespace lumo::httpd {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The stated length is not that of the bodies sent after it; the client takes raw bytes up to the
// end of the stream and does not go by the head.
constexpr std::string_view kHead = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A client that keeps everything the writer sent, up to the end of stream.
class Reader : public test::RawSocket {
 public:
  using RawSocket::RawSocket;
  std::string readToEnd() {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (fillMore(deadline)) {
    }
    return buf_;
  }
};

// A file of distinct bytes, open for the pieces that name it.
class TestFile {
 public:
  explicit TestFile(std::size_t size) {
    std::mt19937 rng(7);
    text_.resize(size);
    for (auto& c : text_) c = static_cast<char>('a' + rng() % 26);
    const auto path = dir_.path() / "f";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is opened for reading.
    std::ofstream(path, std::ios::binary) << text_;
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~TestFile() { ::close(fd_); }
  // The object owns the descriptor; a copy would close it a second time.
  TestFile(const TestFile&) = delete;
  TestFile& operator=(const TestFile&) = delete;

  Piece piece(std::uint64_t off, std::uint64_t len) const { return Piece::file(fd_, off, len); }
  const std::string& text() const { return text_; }

 private:
  test::TempDir dir_;
  std::string text_;
  int fd_ = -1;
};

struct Outcome {
  std::optional<Sent> sent;
  std::string received;
  int corkedAfter = -1;  // a socket left corked holds the next answer's last bytes
};

// Writes head and body with AnswerWriter on a real loopback connection and
// closes it; the client reads meanwhile.
Outcome writeOver(std::string_view head, std::span<const Piece> body) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Reader client(acceptor.local_endpoint().port());
  EXPECT_TRUE(client.connected());
  boost::beast::tcp_stream stream(acceptor.accept());
  Outcome out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        {
          // The inner block destroys the writer before the cork option is read, so the value is
          // the state it leaves behind.
          AnswerWriter writer(stream, head, body);
          out.sent = Sent::All;
          if (!writer.sendNow()) out.sent = co_await writer.sendRest();
        }
#ifdef TCP_CORK
        socklen_t len = sizeof out.corkedAfter;
        ::getsockopt(stream.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &out.corkedAfter, &len);
#else
        out.corkedAfter = 0;
#endif
        // Closing ends the stream, which is what lets the client's read finish.
        stream.socket().close();
      },
      asio::detached);
  // The client has to read while the server writes, or a body larger than the socket buffers would
  // hold up the writer. The join below comes before the return because the coroutine fills in
  // locals by reference.
  std::thread server([&io] { io.run(); });
  out.received = client.readToEnd();
  server.join();
  return out;
}

std::string concat(const TestFile& f, std::string_view head, std::span<const Piece> body) {
  std::string s(head);
  for (const Piece& p : body) {
    s += p.inFile() ? f.text().substr(p.offset, p.length) : std::string(p.bytes);
  }
  return s;
}

TEST(AnswerWriter, PiecesArriveInOrderWhateverPathTheyTake) {
  const TestFile f(600 * 1024);
  const std::string tag = "<script src=\"/livereload.js\"></script>";
  std::vector<Piece> manySmall, manyLarge;
  // Twenty rounds give 40 pieces in each list: 20 * (1 + 7) = 160 bytes in the first, 20 * (1 +
  // 1000) = 20020 in the second.
  for (std::uint64_t i = 0; i < 20; ++i) {
    manySmall.push_back(Piece::memory("|"));
    manySmall.push_back(f.piece(i * 7, 7));
    manyLarge.push_back(Piece::memory("|"));
    manyLarge.push_back(f.piece(i * 1000, 1000));
  }
  struct Case {
    const char* name;
    std::vector<Piece> body;
  };
  const Case cases[] = {
      {"head only", {}},
      {"memory, empty pieces skipped", {Piece::memory("a"), Piece::memory(""), Piece::memory("bc")}},
      {"small file ranges copied in", {f.piece(0, 10), Piece::memory(tag), f.piece(10, 20)}},
      {"empty file range", {f.piece(5, 0), Piece::memory("x")}},
      {"page around its tag", {f.piece(0, 70000), Piece::memory(tag), f.piece(70000, 30000)}},
      {"large body, corked", {f.piece(0, f.text().size())}},
      {"more pieces than one send gathers, copied", manySmall},
      {"more pieces than one send gathers, from the file", manyLarge},
  };
  for (const auto& c : cases) {
    const Outcome out = writeOver(kHead, c.body);
    EXPECT_EQ(out.sent, Sent::All) << c.name;
    EXPECT_EQ(out.corkedAfter, 0) << c.name;
    EXPECT_TRUE(out.received == concat(f, kHead, c.body))
        << c.name << ": " << out.received.size() << " bytes";
  }
}

TEST(AnswerWriter, FileShorterThanItsPieceEndsShort) {
  const TestFile f(10000);
  // The file has 10000 bytes, so 100 are left from offset 9900 and both lengths ask for more. The
  // memory piece after the gap must not be sent.
  for (std::uint64_t len : {std::uint64_t{200}, std::uint64_t{30000}}) {  // copied, sent from file
    const std::array body{f.piece(9900, len), Piece::memory("never")};
    const Outcome out = writeOver(kHead, body);
    EXPECT_EQ(out.sent, Sent::Short) << len;
    EXPECT_EQ(out.received, std::string(kHead) + f.text().substr(9900)) << len;
  }
}

TEST(BodyStart, FirstBytesOfTheBody) {
  const TestFile f(100);
  const std::string text = f.text();
  std::array<char, 8> buf{};
  struct Case {
    const char* name;
    std::vector<Piece> body;
    std::string want;
  };
  // The buffer caps the result at 8 bytes: 2 + 2 leave room for 4 of the 7 in "xyz1234". A file
  // piece that ends early ends the result too, so "z" does not follow the file's last 2 bytes.
  const Case cases[] = {
      {"empty", {}, ""},
      {"short memory", {Piece::memory("abc")}, "abc"},
      {"long memory", {Piece::memory("0123456789")}, "01234567"},
      {"across pieces", {Piece::memory("ab"), f.piece(3, 2), Piece::memory("xyz1234")},
       "ab" + text.substr(3, 2) + "xyz1"},
      {"file first", {f.piece(10, 50)}, text.substr(10, 8)},
      {"past the file's end", {f.piece(98, 10), Piece::memory("z")}, text.substr(98)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bodyStart(c.body, buf), c.want) << c.name;
  }
  // A first piece long enough is looked at where it is.
  const std::array one{Piece::memory("0123456789"), Piece::memory("x")};
  // A copy in buf would hold equal text, so the address is compared to tell the two apart.
  EXPECT_EQ(bodyStart(one, buf).data(), one[0].bytes.data());
}

}  // namespace
}  // namespace lumo::httpd
