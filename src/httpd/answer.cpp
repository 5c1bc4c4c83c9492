#include "httpd/answer.hpp"

#if __has_include(<netinet/tcp.h>)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "httpd/asTuple.hpp"
#include "httpd/sendNow.hpp"
#include "util/file.hpp"

namespace lumo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

constexpr std::size_t kSendChunk = 4 << 20;  // bytes per sendfile call; others get a turn between
// File bytes up to this size are copied in with their header: cheaper than
// sending them apart from the page cache.
constexpr std::size_t kCopySmall = 4 * 1024;
// A body above this size leaves in full segments only (TCP_CORK, as sendfile
// servers do) while it goes out in bursts as the client drains the socket;
// the last bytes leave when the cork comes off, at the end of the answer.
// Measured over loopback: 4-10 % less of our CPU per 64 MB download.
// So does a file range that other bytes follow (a page around its tag,
// multipart ranges): sendfile pushes what it has at its end, and the bytes
// after it would leave as a small segment of their own, which the client's
// side of the connection pays for: measured, some 5 % more 100 KB pages a
// second under wrk.
constexpr std::uint64_t kCorkAbove = 256 * 1024;
constexpr std::size_t kGather = 16;  // pieces per gathered send

// Copies with pread and write where sendfile cannot be used.
asio::awaitable<Sent> copyRange(beast::tcp_stream& stream, int fd, off_t off, std::uint64_t len) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, 64 * 1024)));
  while (len > 0) {
    ssize_t n = ::pread(fd, buf.data(), std::min<std::uint64_t>(len, buf.size()), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return n == 0 ? Sent::Short : Sent::Failed;
    auto [ec, w] = co_await asio::async_write(stream, asio::buffer(buf.data(), n), tuple);
    if (ec) co_return Sent::Failed;
    off += n;
    len -= static_cast<std::uint64_t>(n);
  }
  co_return Sent::All;
}

// Streams len bytes from off with sendfile(2): the bytes go from the page
// cache to the socket without passing through us.
asio::awaitable<Sent> sendRange(beast::tcp_stream& stream, int fd, off_t off, std::uint64_t len) {
  auto& sock = stream.socket();
  boost::system::error_code ec;
  // Asio has usually made the socket non-blocking already; skip the ioctl.
  if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
  if (ec) {
    const Sent copied = co_await copyRange(stream, fd, off, len);
    co_return copied;
  }
  bool first = true;
  while (len > 0) {
    const long long n = sendFileSome(sock, fd, &off, std::min<std::uint64_t>(len, kSendChunk));
    if (n > 0) {
      first = false;
      len -= static_cast<std::uint64_t>(n);
      if (len > 0 && static_cast<std::size_t>(n) == kSendChunk) {
        auto exec = co_await asio::this_coro::executor;
        co_await asio::post(exec, asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) co_return Sent::Short;  // the file shrank under us
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, tuple);
      if (wec) co_return Sent::Failed;
      continue;
    }
    if (first && (errno == EINVAL || errno == ENOSYS)) {
      const Sent copied = co_await copyRange(stream, fd, off, len);
      co_return copied;
    }
    co_return Sent::Failed;  // the client went away
  }
  co_return Sent::All;
}

// Sends what the socket takes now, without waiting (most bodies fit); true
// when the whole range went. Whatever is left, and any error, is for the
// asynchronous send.
bool sendfileNow(tcp::socket& sock, int fd, off_t& off, std::uint64_t& len) {
  if (!sock.native_non_blocking()) return false;
  std::uint64_t budget = kSendChunk;  // then others get a turn
  while (len > 0 && budget > 0) {
    const long long n = sendFileSome(sock, fd, &off, std::min(len, budget));
    if (n > 0) {
      len -= static_cast<std::uint64_t>(n);
      budget -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return len == 0;
}

}  // namespace

Body::Body(std::initializer_list<Piece> pieces) {
  count_ = std::min(pieces.size(), kInline);
  std::copy_n(pieces.begin(), count_, inline_.begin());
}

std::string_view bodyStart(std::span<const Piece> body, std::span<char> buf) {
  if (!body.empty() && !body[0].inFile() &&
      (body[0].bytes.size() >= buf.size() || body.size() == 1)) {
    return body[0].bytes.substr(0, buf.size());
  }
  std::size_t have = 0;
  for (const Piece& p : body) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(p.size(), buf.size() - have));
    if (want == 0) continue;
    if (!p.inFile()) {
      std::memcpy(buf.data() + have, p.bytes.data(), want);
      have += want;
      continue;
    }
    std::size_t got = 0;
    // An error reads as the end: the sniff sees fewer bytes.
    (void)util::readAt(p.fd, buf.data() + have, want, p.offset, got);
    have += got;
    if (got < want) break;
  }
  return {buf.data(), have};
}

AnswerWriter::AnswerWriter(beast::tcp_stream& stream, std::string_view head,
                           std::span<const Piece> body)
    : stream_(stream), head_(head), body_(body) {
  std::uint64_t size = 0;
  bool fileThenMore = false;  // a file range that other bytes follow
  for (const Piece& p : body_) {
    if (p.size() > 0 && fileBytes_ > 0) fileThenMore = true;
    if (p.inFile()) fileBytes_ += p.length;
    size += p.size();
  }
  if (size > kCorkAbove || (fileThenMore && fileBytes_ > kCopySmall)) cork(1);
}

AnswerWriter::~AnswerWriter() {
  if (corked_) cork(0);
}

void AnswerWriter::cork([[maybe_unused]] int on) {
  corked_ = on != 0;
#ifdef TCP_CORK
  auto& sock = stream_.socket();
  if (sock.is_open()) ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
#endif
}

void AnswerWriter::advance(std::uint64_t n) {
  while (next_ < count()) {
    const std::uint64_t left = at(next_).size() - done_;
    if (n < left) {
      done_ += n;
      return;
    }
    n -= left;
    ++next_;
    done_ = 0;
  }
}

// The file pieces read whole into buf, in order, when together they are small
// (and there are some); false otherwise, or when a file came up short (then
// they go the usual way, which finds out what happened).
bool AnswerWriter::copySmallFiles(std::span<char> buf) const {
  if (fileBytes_ == 0 || fileBytes_ > buf.size()) return false;
  std::size_t have = 0;
  for (const Piece& p : body_) {
    if (!p.inFile() || p.length == 0) continue;
    const auto len = static_cast<std::size_t>(p.length);
    std::size_t got = 0;
    if (util::readAt(p.fd, buf.data() + have, len, p.offset, got) || got != len) return false;
    have += len;
  }
  return true;
}

bool AnswerWriter::sendNow() {
  char small[kCopySmall];
  const bool copied = copySmallFiles(small);
  std::array<asio::const_buffer, kGather> bufs;
  std::size_t n = 0;
  std::size_t copyAt = 0;
  bool more = false;  // a piece follows that is not in this send
  for (std::size_t i = 0; i < count(); ++i) {
    const Piece p = at(i);
    if (p.size() == 0) continue;
    if (n == kGather || (p.inFile() && !copied)) {
      more = true;
      break;
    }
    if (p.inFile()) {
      bufs[n++] = asio::buffer(small + copyAt, static_cast<std::size_t>(p.length));
      copyAt += static_cast<std::size_t>(p.length);
    } else {
      bufs[n++] = asio::buffer(p.bytes);
    }
  }
  advance(httpd::sendNow(stream_.socket(), std::span(bufs.data(), n), more));
  return next_ == count();
}

asio::awaitable<Sent> AnswerWriter::sendRest() {
  // The socket has just refused more: wait for room before sending again,
  // until a file piece has gone.
  bool full = true;
  while (next_ < count()) {
    const Piece p = at(next_);
    if (p.inFile()) {
      auto off = static_cast<off_t>(p.offset + done_);
      std::uint64_t len = p.length - done_;
      ++next_;
      done_ = 0;
      full = false;
      if (len == 0 || sendfileNow(stream_.socket(), p.fd, off, len)) continue;
      const Sent sent = co_await sendRange(stream_, p.fd, off, len);
      if (sent != Sent::All) co_return sent;
      continue;
    }
    // A run of pieces in memory, in one gathered write.
    std::array<asio::const_buffer, kGather> bufs;
    std::size_t n = 0;
    std::uint64_t runBytes = 0;
    std::size_t i = next_;
    std::uint64_t skip = done_;
    for (; i < count() && n < kGather; ++i) {
      const Piece q = at(i);
      if (q.inFile()) break;
      if (q.bytes.size() > skip) bufs[n++] = asio::buffer(q.bytes.substr(skip));
      runBytes += q.bytes.size() - skip;
      skip = 0;
    }
    std::uint64_t after = 0;  // bytes that follow the run
    for (std::size_t j = i; j < count() && after == 0; ++j) after = at(j).size();
    std::span<asio::const_buffer> rest(bufs.data(), n);
    std::size_t sent = full ? 0 : httpd::sendNow(stream_.socket(), rest, after != 0);
    while (!rest.empty() && sent >= rest.front().size()) {
      sent -= rest.front().size();
      rest = rest.subspan(1);
    }
    if (!rest.empty()) {
      rest.front() += sent;
      auto [ec, w] = co_await asio::async_write(stream_, rest, tuple);
      if (ec) co_return Sent::Failed;
    }
    advance(runBytes);
  }
  co_return Sent::All;
}

}  // namespace lumo::httpd
