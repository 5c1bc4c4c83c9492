/*
 * Answers one request for a file in two stages. planFile decides everything without waiting: it
 * opens the file if need be, checks its type, sets the validators on ex.res(), then weighs
 * preconditions and ranges and returns a FilePlan. The serveFile coroutine carries that plan out
 * as an error, a bare status, one stretch of the file or a multipart answer. Bodies only refer to
 * the open descriptor, so the OpenedFile has to outlive the send.
 */
#include "httpd/fileServer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <span>
#include <vector>

#include "httpd/httpRules.hpp"
#include "httpd/mime.hpp"
#include "httpd/requestPath.hpp"
#include "httpd/sniff.hpp"
#include "util/fd.hpp"
#include "util/file.hpp"

namespace lumo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using util::Fd;

// Each character takes the low four bits of one draw. The generator belongs to the thread, so no
// lock is needed and the seeding happens once per thread.
std::string boundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string b(30, '0');
  for (auto& c : b) c = hex[rng() & 15];
  return b;
}

// The last position is inclusive: start 800 and length 200 in a file of 1000 give "bytes
// 800-999/1000". The length must be at least 1, which parseRange ensures.
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// Several ranges as multipart/byteranges (RFC 7233 4.1, Appendix A): each
// range after a part head of its own, then the closing boundary.
asio::awaitable<void> sendMultipart(Exchange& ex, int fd, const std::vector<ByteRange>& ranges,
                                    std::uint64_t size, std::string_view ctype) {
  const std::string b = boundary();
  std::vector<std::string> heads;
  heads.reserve(ranges.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    // The line break before a later delimiter belongs to the delimiter, not to the file bytes
    // ahead of it; the first part has nothing to end.
    std::string h = i == 0 ? "" : "\r\n";
    h += "--" + b + "\r\nContent-Range: " + contentRange(ranges[i], size) + "\r\n";
    if (!ctype.empty()) h += "Content-Type: " + std::string(ctype) + "\r\n";
    h += "\r\n";
    // Must count exactly the bytes the pieces below will send, since it becomes Content-Length.
    total += h.size() + ranges[i].length;
    heads.push_back(std::move(h));
  }
  const std::string tail = "\r\n--" + b + "--\r\n";
  total += tail.size();
  // Built only once heads is complete: the pieces view its strings, and a vector that grew could
  // move them. The strings, like this list, live in the coroutine's frame until the send is over.
  std::vector<Piece> pieces;
  // A head and a file range for each part, then the tail: two ranges make five pieces, more than
  // Body holds inline, hence the span form below.
  pieces.reserve(2 * ranges.size() + 1);
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    pieces.push_back(Piece::memory(heads[i]));
    pieces.push_back(Piece::file(fd, ranges[i].start, ranges[i].length));
  }
  pieces.push_back(Piece::memory(tail));
  ex.res().set(http::field::content_type, "multipart/byteranges; boundary=" + b);
  ex.res().set(http::field::content_length, std::to_string(total));
  co_await ex.send(http::status::partial_content, Body(std::span<const Piece>(pieces)));
}

// Files are mostly asked for again and again unchanged: each thread keeps
// the text of the last time it formatted.
std::string_view lastModified(std::int64_t mtime) {
  // The returned view is overwritten by this thread's next call with another mtime, so it has to
  // be used before that. The empty check makes a first call format even when mtime is 0, the value
  // last starts with.
  thread_local std::int64_t last = 0;
  thread_local std::string text;
  if (mtime != last || text.empty()) {
    text = httpDate(mtime);
    last = mtime;
  }
  return text;
}

// Reads at offset 0 with pread, so the descriptor's own position does not move. A failed read is
// sniffed as if the file were empty.
std::string sniffFile(int fd) {
  char buf[512];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return std::string(sniffContentType(std::string_view(buf, n > 0 ? n : 0)));
}

}  // namespace

// Keeps the file in this coroutine's frame, so the descriptor stays open until the answer has been
// sent.
asio::awaitable<void> serveFile(Exchange& ex, const std::string& pathname) {
  util::OpenedFile file;
  co_await serveFile(ex, pathname, file);
}

namespace {

// What serving an open file comes to, decided without waiting (so the
// coroutine that carries it out keeps a small frame).
struct FilePlan {
  enum class Step { Error, Bare, Multipart, Body };
  // errorPlan relies on this default and does not set the step itself.
  Step step = Step::Error;
  http::status status = http::status::ok;
  // A view, not a copy: pass string literals or other text that outlives the plan.
  std::string_view message;  // Error
  // Also tells planFile whether to send one range, several or the whole file.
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

// ENOTDIR means that a component in the middle of the path is a file, so the path does not exist
// any more than with ENOENT.
FilePlan openFailedPlan(int err) {
  if (err == ENOENT || err == ENOTDIR)
    return errorPlan(http::status::not_found, "404 page not found");
  if (err == EACCES || err == EPERM) return errorPlan(http::status::forbidden, "403 Forbidden");
  return errorPlan(http::status::internal_server_error, "500 Internal Server Error");
}

// The order of steps matters: the validators are set before the preconditions are checked, so 304
// and 412 carry them, while type and length wait until a file body is certain.
FilePlan planFile(Exchange& ex, const std::string& pathname, util::OpenedFile& file) {
  if (containsDotDot(ex.path())) return errorPlan(http::status::bad_request, "invalid URL path");
  // The status is that of the open file, so a file replaced since the lookup
  // is described and sent consistently.
  if (file.fd.get() < 0) {
    if (auto ec = util::OpenFile(pathname, file)) {
      // With a descriptor in hand the failure came after the open, so its code no longer tells
      // whether the path exists: 500, not 404.
      if (file.fd.get() < 0) return openFailedPlan(ec.value());
      return errorPlan(http::status::internal_server_error, "500 Internal Server Error");
    }
  }
  const struct stat& st = file.st;
  if (S_ISDIR(st.st_mode)) return errorPlan(http::status::not_found, "404 page not found");
  if (!S_ISREG(st.st_mode)) {  // devices and FIFOs never end or block
    return errorPlan(http::status::forbidden, "403 Forbidden");
  }
  util::FileIdentity id;
  if (util::fileIdentity(file, id))
    return errorPlan(http::status::internal_server_error, "500 Internal Server Error");
  const std::int64_t mtime = id.mtimeSec;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto& req = ex.req();
  auto& res = ex.res();
  // An mtime of 0 stands for unknown, as it does in the precondition checks.
  if (mtime != 0) res.set(http::field::last_modified, lastModified(mtime));
  // Whole seconds cannot tell a file from its rewrite within the same second
  // (a generator that empties and refills a stylesheet); the tag can.
  const std::string etag = fileETag(id.device, id.index, size, id.mtimeSec, id.mtimeNsec);
  res.set(http::field::etag, etag);

  // One pass over the request's fields (the first of each name counts).
  ConditionalHeaders cond;
  cond.method = req.method_string();
  std::optional<std::string_view> rangeField, ifRangeField;
  for (const auto& f : req) {
    // The views point into the request's fields and are used only within this function.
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
  // Done before the media type is worked out, so an unchanged file costs no sniffing read.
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
  // ctype may view sniffed, which is therefore declared outside this statement and must live as
  // long as ctype is used.
  if (ctype.empty()) ctype = sniffed = sniffFile(file.fd.get());

  FilePlan plan;
  // Without a Range field, or when If-Range does not match, plan.ranges keeps its default, the
  // same value parseRange returns for a header it ignores, and the whole file goes out.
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
    // Copied into the plan because sniffed ends with this function. It goes into the part heads;
    // the answer's own type is multipart/byteranges.
    plan.ctype = ctype;
    return plan;
  }
  res.set(http::field::content_type, ctype);
  plan.step = FilePlan::Step::Body;
  // Starts as the whole file with status 200. For "bytes=-200" on 1000 bytes it becomes start 800,
  // length 200, with status 206 and Content-Length 200.
  plan.body = ByteRange{0, size};
  if (plan.ranges.status == RangeStatus::Ok) {
    // Never empty here: parseRange reports Ok only with at least one range.
    plan.body = plan.ranges.ranges.front();
    plan.status = http::status::partial_content;
    res.set(http::field::content_range, contentRange(plan.body, size));
  }
  res.set(http::field::content_length, std::to_string(plan.body.length));
  return plan;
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
  // The piece borrows the descriptor; file, held by the caller, keeps it open across the wait.
  const Body body{Piece::file(file.fd.get(), plan.body.start, plan.body.length)};
  co_await ex.send(plan.status, body);
}

}  // namespace lumo::httpd
