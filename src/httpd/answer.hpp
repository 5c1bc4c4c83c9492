#pragma once
// An answer's body as data (pieces of memory or ranges of open files), and
// the writer that puts a header and such a body on a connection: the one
// place that knows about MSG_MORE, the small-body copy, sendfile and its
// copy fallback, and the cork for large bodies.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace lumo::httpd {

// One piece of a body: bytes in memory, or length bytes of an open file from
// offset. Neither is owned: both stay valid until the answer has gone.
struct Piece {
  std::string_view bytes;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static Piece memory(std::string_view s) { return Piece{s, -1, 0, 0}; }
  static Piece file(int fd, std::uint64_t offset, std::uint64_t length) {
    return Piece{{}, fd, offset, length};
  }
  bool inFile() const { return fd >= 0; }
  std::uint64_t size() const { return inFile() ? length : bytes.size(); }
};

// The pieces of a body in the order they go out: up to three held here (a
// file, a page around its tag), or the caller's own longer list (multipart),
// which must outlive the answer. Make it a named value before the co_await
// that sends it: g++ 12 rejects a braced temporary in a co_await expression
// ("array used as initializer").
class Body {
 public:
  static constexpr std::size_t kInline = 3;

  Body() = default;
  Body(std::initializer_list<Piece> pieces);  // at most kInline
  explicit Body(std::span<const Piece> many) : many_(many) {}

  std::span<const Piece> pieces() const {
    return count_ != 0 ? std::span<const Piece>(inline_.data(), count_) : many_;
  }

 private:
  std::array<Piece, kInline> inline_{};
  std::size_t count_ = 0;
  std::span<const Piece> many_;
};

// The first buf.size() bytes of a body (fewer when it is shorter), as a sniff
// reads them; copied into buf only when the first piece does not hold them.
std::string_view bodyStart(std::span<const Piece> body, std::span<char> buf);

// How a body went: all of it, cut short because a file shrank under it (the
// announced length cannot be kept), or not, because the client went away.
enum class Sent { All, Short, Failed };

// Sends a header and its body, already framed.
class AnswerWriter {
 public:
  AnswerWriter(boost::beast::tcp_stream& stream, std::string_view head,
               std::span<const Piece> body);
  ~AnswerWriter();
  AnswerWriter(const AnswerWriter&) = delete;
  AnswerWriter& operator=(const AnswerWriter&) = delete;

  // Sends what the socket takes at once, in one gathered send, small file
  // pieces copied in; true when that was the whole answer (the usual case:
  // no coroutine of its own, no trip through the scheduler).
  bool sendNow();
  // Sends the rest, waiting as the client drains the socket.
  boost::asio::awaitable<Sent> sendRest();

 private:
  std::size_t count() const { return body_.size() + 1; }
  // Piece i of the answer; the head is piece 0.
  Piece at(std::size_t i) const { return i == 0 ? Piece::memory(head_) : body_[i - 1]; }
  void advance(std::uint64_t n);
  bool copySmallFiles(std::span<char> buf) const;
  void cork(int on);

  boost::beast::tcp_stream& stream_;
  std::string_view head_;
  std::span<const Piece> body_;
  std::uint64_t fileBytes_ = 0;  // the body's bytes in file ranges
  std::size_t next_ = 0;    // the first piece not yet all gone
  std::uint64_t done_ = 0;  // its bytes gone
  bool corked_ = false;
};

}  // namespace lumo::httpd
