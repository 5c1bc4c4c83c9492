#include "httpd/fileServer.hpp"

#include <fcntl.h>
#if __has_include(<netinet/tcp.h>)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "httpd/asTuple.hpp"
#include "httpd/httpRules.hpp"
#include "httpd/mime.hpp"
#include "httpd/requestPath.hpp"
#include "httpd/sendNow.hpp"
#include "httpd/sniff.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"

namespace lumo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kSendChunk = 4 << 20;  // bytes per sendfile call; others get a turn between
// Bodies up to this size are copied in with their header.
constexpr std::size_t kCopySmall = 4 * 1024;

using util::Fd;

std::string boundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string b(30, '0');
  for (auto& c : b) c = hex[rng() & 15];
  return b;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

enum class Sent { All, Short, Failed };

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

// True when the whole range went out. A body cut short cannot honour its
// Content-Length: the connection ends after it.
asio::awaitable<bool> sendBody(Exchange& ex, int fd, off_t off, std::uint64_t len) {
  const Sent sent = co_await sendRange(ex.stream(), fd, off, len);
  if (sent == Sent::Failed) ex.markBroken();
  if (sent == Sent::Short) ex.closeAfter();
  co_return sent == Sent::All;
}

asio::awaitable<bool> sendText(Exchange& ex, std::string_view s) {
  auto [ec, n] = co_await asio::async_write(ex.stream(), asio::buffer(s), tuple);
  if (ec) ex.markBroken();
  co_return !ec;
}

// Several ranges as multipart/byteranges (RFC 7233 4.1, Appendix A).
asio::awaitable<void> sendMultipart(Exchange& ex, int fd, const std::vector<ByteRange>& ranges,
                                    std::uint64_t size, std::string_view ctype) {
  const std::string b = boundary();
  std::vector<std::string> heads;
  heads.reserve(ranges.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::string h = i == 0 ? "" : "\r\n";
    h += "--" + b + "\r\nContent-Range: " + contentRange(ranges[i], size) + "\r\n";
    if (!ctype.empty()) h += "Content-Type: " + std::string(ctype) + "\r\n";
    h += "\r\n";
    total += h.size() + ranges[i].length;
    heads.push_back(std::move(h));
  }
  const std::string tail = "\r\n--" + b + "--\r\n";
  total += tail.size();
  ex.res().set(http::field::content_type, "multipart/byteranges; boundary=" + b);
  ex.res().set(http::field::content_length, std::to_string(total));
  co_await ex.writeHead(http::status::partial_content);
  if (ex.head() || ex.broken()) co_return;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const bool ok = co_await sendText(ex, heads[i]);
    if (!ok) co_return;
    const bool whole =
        co_await sendBody(ex, fd, static_cast<off_t>(ranges[i].start), ranges[i].length);
    if (!whole) co_return;
  }
  co_await sendText(ex, tail);
}

// Files are mostly asked for again and again unchanged: each thread keeps
// the text of the last time it formatted.
std::string_view lastModified(std::int64_t mtime) {
  thread_local std::int64_t last = 0;
  thread_local std::string text;
  if (mtime != last || text.empty()) {
    text = httpDate(mtime);
    last = mtime;
  }
  return text;
}

std::string sniffFile(int fd) {
  char buf[512];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return std::string(sniffContentType(std::string_view(buf, n > 0 ? n : 0)));
}

}  // namespace

asio::awaitable<bool> sendFileRange(Exchange& ex, int fd, off_t off, std::uint64_t len) {
  return sendBody(ex, fd, off, len);
}

asio::awaitable<void> serveFile(Exchange& ex, const std::string& pathname) {
  util::OpenedFile file;
  co_await serveFile(ex, pathname, file);
}

namespace {

// What serving an open file comes to, decided without waiting (so the
// coroutine that carries it out keeps a small frame).
struct FilePlan {
  enum class Step { Error, Bare, Multipart, Body };
  Step step = Step::Error;
  http::status status = http::status::ok;
  std::string_view message;  // Error
  RangeResult ranges;        // Multipart
  std::string ctype;         // Multipart
  ByteRange body{0, 0};      // Body
};

FilePlan errorPlan(http::status st, std::string_view message) {
  FilePlan plan;
  plan.status = st;
  plan.message = message;
  return plan;
}

FilePlan barePlan(http::status st) {
  FilePlan plan;
  plan.step = FilePlan::Step::Bare;
  plan.status = st;
  return plan;
}

FilePlan openFailedPlan(int err) {
  if (err == ENOENT || err == ENOTDIR)
    return errorPlan(http::status::not_found, "404 page not found");
  if (err == EACCES || err == EPERM) return errorPlan(http::status::forbidden, "403 Forbidden");
  return errorPlan(http::status::internal_server_error, "500 Internal Server Error");
}

FilePlan planFile(Exchange& ex, const std::string& pathname, util::OpenedFile& file) {
  if (containsDotDot(ex.path())) return errorPlan(http::status::bad_request, "invalid URL path");
  // The status is that of the open file, so a file replaced since the lookup
  // is described and sent consistently.
  if (file.fd.get() < 0) {
    if (auto ec = util::OpenFile(pathname, file)) {
      if (file.fd.get() < 0) return openFailedPlan(ec.value());
      return errorPlan(http::status::internal_server_error, "500 Internal Server Error");
    }
  }
  const struct stat& st = file.st;
  if (S_ISDIR(st.st_mode)) return errorPlan(http::status::not_found, "404 page not found");
  if (!S_ISREG(st.st_mode)) {  // devices and FIFOs never end or block
    return errorPlan(http::status::forbidden, "403 Forbidden");
  }
  const std::int64_t mtime = st.st_mtime;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto& req = ex.req();
  auto& res = ex.res();
  if (mtime != 0) res.set(http::field::last_modified, lastModified(mtime));
  // Whole seconds cannot tell a file from its rewrite within the same second
  // (a generator that empties and refills a stylesheet); the tag can.
  const std::string etag =
      fileETag(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), size,
               mtime, util::mtimeNsec(st));
  res.set(http::field::etag, etag);

  // One pass over the request's fields (the first of each name counts).
  ConditionalHeaders cond;
  cond.method = req.method_string();
  std::optional<std::string_view> rangeField, ifRangeField;
  for (const auto& f : req) {
    auto take = [&f](std::optional<std::string_view>& into) {
      if (!into) into = std::string_view(f.value());
    };
    switch (f.name()) {
      case http::field::if_modified_since:
        take(cond.ifModifiedSince);
        break;
      case http::field::if_unmodified_since:
        take(cond.ifUnmodifiedSince);
        break;
      case http::field::if_none_match:
        take(cond.ifNoneMatch);
        break;
      case http::field::if_match:
        take(cond.ifMatch);
        break;
      case http::field::range:
        take(rangeField);
        break;
      case http::field::if_range:
        take(ifRangeField);
        break;
      default:
        break;
    }
  }
  switch (checkPreconditions(cond, mtime, etag)) {
    case Precondition::NotModified:
      return barePlan(http::status::not_modified);
    case Precondition::Failed:
      return barePlan(http::status::precondition_failed);
    case Precondition::Proceed:
      break;
  }

  std::string sniffed;
  std::string_view ctype = mediaTypeByExt(extOf(pathname));
  if (ctype.empty()) ctype = sniffed = sniffFile(file.fd.get());

  FilePlan plan;
  if (rangeField && ifRangeAllows(ifRangeField, mtime, etag))
    plan.ranges = parseRange(*rangeField, size);
  if (plan.ranges.status == RangeStatus::Unsatisfiable) {
    res.set(http::field::content_range, "bytes */" + std::to_string(size));
    return errorPlan(http::status::range_not_satisfiable, "invalid range: failed to overlap");
  }
  res.set(http::field::accept_ranges, "bytes");
  if (plan.ranges.status == RangeStatus::Ok && plan.ranges.ranges.size() > 1) {
    plan.step = FilePlan::Step::Multipart;
    plan.status = http::status::partial_content;
    plan.ctype = ctype;
    return plan;
  }
  res.set(http::field::content_type, ctype);
  plan.step = FilePlan::Step::Body;
  plan.body = ByteRange{0, size};
  if (plan.ranges.status == RangeStatus::Ok) {
    plan.body = plan.ranges.ranges.front();
    plan.status = http::status::partial_content;
    res.set(http::field::content_range, contentRange(plan.body, size));
  }
  res.set(http::field::content_length, std::to_string(plan.body.length));
  return plan;
}

constexpr std::uint64_t kCorkAbove = 256 * 1024;

// A large body leaves in full segments only (TCP_CORK, as sendfile servers
// do) while it goes out in bursts as the client drains the socket; the last
// bytes leave when the cork comes off, at the end of the answer. Measured
// over loopback: 4-10 % less of our CPU per 64 MB download.
class CorkBig {
 public:
  CorkBig(tcp::socket& sock, bool on) : sock_(on ? &sock : nullptr) { set(1); }
  ~CorkBig() { set(0); }
  CorkBig(const CorkBig&) = delete;
  CorkBig& operator=(const CorkBig&) = delete;

 private:
  void set([[maybe_unused]] int v) {
#ifdef TCP_CORK
    if (sock_ != nullptr && sock_->is_open())
      ::setsockopt(sock_->native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
#endif
  }
  tcp::socket* sock_;
};

// Sends the header and a small body in one go, copied in: cheaper than
// sending them apart from the page cache. False when the body is not small
// or could not be read whole (the caller sends it the usual way); what the
// socket did not take of it is left in off and len.
bool sendSmallNow(Exchange& ex, int fd, http::status status, off_t& off, std::uint64_t& len,
                  bool& headDone) {
  if (len == 0 || len > kCopySmall) return false;
  char small[kCopySmall];
  const ssize_t n = ::pread(fd, small, len, off);
  if (n != static_cast<ssize_t>(len)) return false;
  std::size_t bodySent = 0;
  headDone = ex.headNow(status, std::string_view(small, len), bodySent);
  off += static_cast<off_t>(bodySent);
  len -= bodySent;
  return true;
}

}  // namespace

asio::awaitable<void> serveFile(Exchange& ex, const std::string& pathname, util::OpenedFile& file) {
  FilePlan plan = planFile(ex, pathname, file);
  switch (plan.step) {
    case FilePlan::Step::Error:
      co_await ex.error(plan.status, plan.message);
      co_return;
    case FilePlan::Step::Bare:
      co_await ex.write(plan.status, {});
      co_return;
    case FilePlan::Step::Multipart:
      co_await sendMultipart(ex, file.fd.get(), plan.ranges.ranges,
                             static_cast<std::uint64_t>(file.st.st_size), plan.ctype);
      co_return;
    case FilePlan::Step::Body:
      break;
  }
  const int fd = file.fd.get();
  auto off = static_cast<off_t>(plan.body.start);
  std::uint64_t len = plan.body.length;
  CorkBig cork(ex.stream().socket(), !ex.head() && len > kCorkAbove);
  bool headDone = false;
  if (ex.head() || !sendSmallNow(ex, fd, plan.status, off, len, headDone)) {
    headDone = ex.headNow(plan.status, !ex.head() && len > 0);
  }
  if (!headDone) co_await ex.finishHead();
  if (ex.head() || ex.broken() || len == 0) co_return;
  if (sendfileNow(ex.stream().socket(), fd, off, len)) co_return;
  co_await sendBody(ex, fd, off, len);
}

}  // namespace lumo::httpd
