#include "srv/htmlHandler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "httpd/asTuple.hpp"
#include "httpd/fileServer.hpp"
#include "httpd/httpRules.hpp"
#include "httpd/mime.hpp"
#include "httpd/requestPath.hpp"
#include "httpd/sniff.hpp"
#include "log/log.hpp"
#include "srv/builtinClient.hpp"
#include "srv/pageHub.hpp"
#include "srv/pageRewrite.hpp"
#include "srv/siteServer.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace lumo::srv {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using httpd::acceptsHtml;
using httpd::Body;
using httpd::containsDotDot;
using httpd::Exchange;
using httpd::extOf;
using httpd::Handler;
using httpd::htmlEscape;
using httpd::Piece;
using httpd::relName;
using httpd::serveFile;
using httpd::sniffContentType;

namespace {

constexpr int kAttempts = 4;
constexpr std::string_view kNoCache = "no-cache, must-revalidate";
constexpr std::string_view kJavaScript = "text/javascript; charset=utf-8";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr off_t kReadWhole = 64 * 1024;  // pages up to this size are sent from memory

std::error_code lastError() {
  return {errno, std::system_category()};
}

// A buffer each thread keeps for the pages it reads, so a page costs no
// allocation; it is lent to one answer at a time.
struct ThreadBuffer {
  static constexpr std::size_t kSize = kReadWhole + 1;
  std::unique_ptr<char[]> data;
  bool lent = false;
};

// A file's bytes, in a buffer that is not zero-filled before the read: the
// thread's own when it is free and large enough (an earlier answer still
// being written may hold it), else one of their own.
class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes() { giveBack(); }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // Room for n bytes, keeping the first `keep` bytes read so far.
  char* room(std::size_t n, std::size_t keep) {
    if (n <= cap_) return data_;
    thread_local ThreadBuffer threadBuf;
    if (cap_ == 0 && n <= ThreadBuffer::kSize && !threadBuf.lent) {
      if (!threadBuf.data)
        threadBuf.data = std::make_unique_for_overwrite<char[]>(ThreadBuffer::kSize);
      threadBuf.lent = true;
      lent_ = &threadBuf;
      data_ = threadBuf.data.get();
      cap_ = ThreadBuffer::kSize;
      return data_;
    }
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (keep > 0) std::memcpy(bigger.get(), data_, keep);
    giveBack();
    own_ = std::move(bigger);
    data_ = own_.get();
    cap_ = n;
    return data_;
  }
  std::size_t capacity() const { return cap_; }
  void setSize(std::size_t n) { size_ = n; }
  std::string_view view() const { return {data_, size_}; }

 private:
  void giveBack() {
    if (lent_ != nullptr) lent_->lent = false;
    lent_ = nullptr;
  }
  ThreadBuffer* lent_ = nullptr;
  std::unique_ptr<char[]> own_;
  char* data_ = nullptr;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

asio::awaitable<void> readFailed(Exchange& ex, const std::string& pathname, std::error_code ec) {
  co_await ex.error(http::status::internal_server_error,
                    "500 Internal Error : read " + pathname + ": " + ec.message());
}

// Only regular files are read: a FIFO or a device in the site would block or
// never end.
std::error_code checkReadable(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  return {};
}

// Reads the whole file from its start; st is its status at the open.
std::error_code readAll(int fd, const struct stat& st, FileBytes& out) {
  if (auto ec = checkReadable(st)) return ec;
  // One byte of room past the size: a read that comes back short has met the
  // end, so the usual case is one read call.
  std::size_t have = 0;
  char* buf = out.room(static_cast<std::size_t>(st.st_size) + 1, 0);
  for (;;) {
    if (have == out.capacity()) {  // the file grew meanwhile
      buf = out.room(have + std::max<std::size_t>(4096, have / 2), have);
    }
    const std::size_t want = out.capacity() - have;
    ssize_t n = ::pread(fd, buf + have, want, static_cast<off_t>(have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return lastError();
    }
    have += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < want) break;
  }
  out.setSize(have);
  return {};
}

// The offset of the last "</body>" in the first `size` bytes of the file,
// read backwards from the end in chunks (the tag is nearly always in the
// last one); npos when there is none.
std::error_code findCloseBody(int fd, std::uint64_t size, std::uint64_t& at) {
  constexpr std::size_t kChunk = 8 * 1024;
  char buf[kChunk];
  at = std::string_view::npos;
  std::uint64_t hi = size;
  while (hi >= kCloseBody.size()) {
    const std::uint64_t lo = hi > kChunk ? hi - kChunk : 0;
    std::size_t got = 0;
    if (auto ec = util::readAt(fd, buf, static_cast<std::size_t>(hi - lo), lo, got)) return ec;
    const std::size_t pos = std::string_view(buf, got).rfind(kCloseBody);
    if (pos != std::string_view::npos) {
      at = lo + pos;
      return {};
    }
    if (lo == 0) break;
    hi = lo + kCloseBody.size() - 1;  // a tag across the chunk boundary is still found
  }
  return {};
}

// Tells a page that gets the reload script when it was served.
void stampServed(Exchange& ex, std::int64_t servedMs) {
  ex.res().set(kServedField, servedTiming(servedMs));
}

struct Ctx {
  Server& srv;
  std::string tag;           // script tag for pages
  std::string reloaderName;  // reloader without its leading "/"
  LookupWait wait;
};

// Whether a page without "</body>" gets the tag at its end (tagAtEnd),
// logged with its reason.
bool appendsTag(const TagAtEnd& atEnd) {
  log::Debug("No </body> in the page; %v: %v",
             atEnd.append ? "the reload script goes at its end" : "served as it is", atEnd.why);
  return atEnd.append;
}

// A page without "</body>" answered to a browser's tab: the page, then the
// tag, so that a tab that loads a page still being written hears of the
// whole one.
asio::awaitable<void> sendTagAtEnd(const Ctx& ctx, Exchange& ex, Piece page,
                                   std::int64_t servedMs) {
  ex.res().set(http::field::content_length, std::to_string(page.size() + ctx.tag.size()));
  stampServed(ex, servedMs);
  log::Info("Injected reload script at the end of the page...");
  ex.res().set(http::field::cache_control, kNoCache);
  // A sniff of such a page's start may well say text, and the tag only runs
  // in HTML; the name says HTML.
  ex.res().set(http::field::content_type, kHtml);
  const Body body{page, Piece::memory(ctx.tag)};
  co_await ex.send(http::status::ok, body);
}

// A page read into memory, answered with the tag before its last "</body>";
// one without goes unchanged, or with the tag at its end when atEnd says so.
asio::awaitable<void> servePageBytes(const Ctx& ctx, Exchange& ex, std::string_view page,
                                     const TagAtEnd& atEnd, std::int64_t servedMs) {
  const auto parts = injectBeforeBody(page, ctx.tag);
  if (!parts) {
    if (appendsTag(atEnd)) {
      co_await sendTagAtEnd(ctx, ex, Piece::memory(page), servedMs);
      co_return;
    }
    log::Error("Failed to find closing body tag; serving the file anyway.");
    ex.res().set(http::field::cache_control, kNoCache);
    co_await ex.write(http::status::ok, page);
    co_return;
  }
  ex.res().set(http::field::content_length, std::to_string(page.size() + ctx.tag.size()));
  stampServed(ex, servedMs);
  log::Info("Injected reload script...");
  ex.res().set(http::field::cache_control, kNoCache);
  // The tag goes out between the page's two parts: no joined copy.
  const auto& [before, tag, after] = *parts;
  const Body body{Piece::memory(before), Piece::memory(tag), Piece::memory(after)};
  co_await ex.send(http::status::ok, body);
}

// The page or reload script found by the lookup, opened here if the lookup
// could not; answers the request itself (400, 500) and returns false when it
// cannot be read.
asio::awaitable<bool> openForAnswer(Exchange& ex, const std::string& pathname,
                                    util::OpenedFile& file) {
  if (containsDotDot(ex.path())) {
    co_await ex.error(http::status::bad_request, "invalid URL path");
    co_return false;
  }
  if (file.fd.get() < 0) {
    if (auto ec = util::OpenFile(pathname, file)) {
      if (file.fd.get() < 0) {
        co_await ex.error(http::status::internal_server_error,
                          "500 Internal Error : Unexpected failure opening " + pathname);
      } else {
        co_await readFailed(ex, pathname, ec);
      }
      co_return false;
    }
  }
  co_return true;
}

asio::awaitable<bool> readForAnswer(Exchange& ex, const std::string& pathname,
                                    util::OpenedFile& file, FileBytes& out) {
  const bool open = co_await openForAnswer(ex, pathname, file);
  if (!open) co_return false;
  if (auto ec = readAll(file.fd.get(), file.st, out)) {
    co_await readFailed(ex, pathname, ec);
    co_return false;
  }
  co_return true;
}

// The page as first 512 bytes of the body that will go out, for the sniff.
std::string sniffedType(int fd, std::uint64_t at, std::string_view tag, std::error_code& ec) {
  constexpr std::size_t kSniffLen = 512;
  char buf[kSniffLen];
  std::size_t got = 0;
  ec = util::readAt(fd, buf, kSniffLen, 0, got);
  std::string head(buf, got);
  if (at < head.size()) head.insert(at, tag);
  head.resize(std::min(head.size(), kSniffLen));
  return std::string(sniffContentType(head));
}

// A large page: answered with the file before the tag, the tag and the rest
// of the file, which is not read here.
asio::awaitable<void> streamPage(const Ctx& ctx, Exchange& ex, const std::string& pathname,
                                 util::OpenedFile& file, const TagAtEnd& atEnd,
                                 std::int64_t servedMs) {
  const int fd = file.fd.get();
  const auto size = static_cast<std::uint64_t>(file.st.st_size);
  std::uint64_t at = 0;
  std::error_code ec = findCloseBody(fd, size, at);
  std::string ctype;
  if (!ec && at != std::string_view::npos) ctype = sniffedType(fd, at, ctx.tag, ec);
  if (ec) {
    co_await readFailed(ex, pathname, ec);
    co_return;
  }
  if (at == std::string_view::npos) {
    // The file, then the tag; a page served as it is goes the way of a
    // small one, which logs the decision.
    if (atEnd.append && appendsTag(atEnd)) {
      co_await sendTagAtEnd(ctx, ex, Piece::file(fd, 0, size), servedMs);
      co_return;
    }
    FileBytes content;
    if (auto rec = readAll(fd, file.st, content)) {
      co_await readFailed(ex, pathname, rec);
      co_return;
    }
    co_await servePageBytes(ctx, ex, content.view(), atEnd, servedMs);
    co_return;
  }
  ex.res().set(http::field::content_length, std::to_string(size + ctx.tag.size()));
  stampServed(ex, servedMs);
  log::Info("Injected reload script...");
  ex.res().set(http::field::cache_control, kNoCache);
  ex.res().set(http::field::content_type, ctype);
  // The page's bytes go from the page cache to the socket around the tag,
  // never through our memory.
  const Body body{Piece::file(fd, 0, at), Piece::memory(ctx.tag), Piece::file(fd, at, size - at)};
  co_await ex.send(http::status::ok, body);
}

asio::awaitable<void> servePage(const Ctx& ctx, Exchange& ex, const std::string& pathname,
                                util::OpenedFile& file, std::int64_t servedMs) {
  const bool open = co_await openForAnswer(ex, pathname, file);
  if (!open) co_return;
  if (auto ec = checkReadable(file.st)) {
    co_await readFailed(ex, pathname, ec);
    co_return;
  }
  const TagAtEnd atEnd = tagAtEnd(ex.req()["Sec-Fetch-Mode"], ex.req()["Sec-Fetch-Dest"]);
  // Small pages are read and sent from memory: one read beats the extra
  // calls of streaming them.
  if (file.st.st_size > kReadWhole) {
    co_await streamPage(ctx, ex, pathname, file, atEnd, servedMs);
    co_return;
  }
  FileBytes content;
  if (auto ec = readAll(file.fd.get(), file.st, content)) {
    co_await readFailed(ex, pathname, ec);
    co_return;
  }
  co_await servePageBytes(ctx, ex, content.view(), atEnd, servedMs);
}

asio::awaitable<void> serveReloader(const Ctx& ctx, Exchange& ex, const std::string& pathname,
                                    util::OpenedFile& found) {
  FileBytes file;
  const bool read = co_await readForAnswer(ex, pathname, found, file);
  if (!read) co_return;
  const std::string content =
      rewriteReloader(file.view(), addressText(ctx.srv.host, ctx.srv.port, ctx.srv.wspath));
  log::Info("Updated websocket address in reload script...");
  ex.res().set(http::field::content_length, std::to_string(content.size()));
  ex.res().set(http::field::cache_control, kNoCache);
  co_await ex.write(http::status::ok, content);
}

// A site without a reload script of its own gets the one the program
// carries, at once: its pages load as fast as those of a site that has one.
asio::awaitable<void> serveBuiltinClient(const Ctx& ctx, Exchange& ex) {
  const std::string content = rewriteReloader(
      builtinClient(), addressText(ctx.srv.host, ctx.srv.port, ctx.srv.wspath));
  log::Info("The site has no %v; serving the built-in reload client.", ctx.srv.reloader);
  ex.res().set(http::field::content_type, kJavaScript);
  ex.res().set(http::field::content_length, std::to_string(content.size()));
  ex.res().set(http::field::cache_control, kNoCache);
  co_await ex.write(http::status::ok, content);
}

// The 404 answer. A tab that lands on it (a generator cleaned the folder, or
// a build outlasted the lookup) gets the same text in a page that carries the
// reload script, so it comes back by itself once the page is there; every
// other client gets the plain text.
asio::awaitable<void> notFound(const Ctx& ctx, Exchange& ex, const std::string& rel,
                               const std::string& pathname, std::int64_t servedMs) {
  // Whatever is written there next is news to this client.
  if (ctx.srv.check) ctx.srv.check->seenMissing(rel);
  const std::string message = "404 Not Found : Looking for " + pathname;
  std::optional<std::string_view> accept;
  if (auto it = ex.req().find(http::field::accept); it != ex.req().end()) accept = it->value();
  if (!acceptsHtml(accept)) {
    co_await ex.error(http::status::not_found, message);
    co_return;
  }
  const std::string body =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>404 Not Found</title></head>\n"
      "<body><pre>" +
      htmlEscape(message) + "\n</pre>\n" + ctx.tag + "</body></html>\n";
  ex.res().set(http::field::content_type, kHtml);
  ex.res().set("X-Content-Type-Options", "nosniff");
  ex.res().set(http::field::cache_control, kNoCache);
  stampServed(ex, servedMs);
  co_await ex.write(http::status::not_found, body);
}

asio::awaitable<void> pageRequest(const Ctx& ctx, Exchange& ex) {
  const std::string_view reqPath = ex.path();
  const std::string& root = ctx.srv.path;

  std::string rel = relName(reqPath);
  // rel is clean already; only a backslash could make Clean change it.
  const std::string ext(rel.find('\\') == std::string::npos ? extOf(rel) : extOf(util::Clean(rel)));
  std::string pathname = util::joinSlash(root, rel);
  log::Debug("Requested [%v] %v", reqPath, pathname);

  // A file that is being written may appear a moment later: look again after
  // each miss. Only this request's coroutine waits.
  bool found = false;
  std::string lwrName;
  util::OpenedFile file;
  std::optional<asio::steady_timer> timer;
  std::int64_t servedMs = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    // Before the look that finds the file: the page shows the site as it was
    // at this moment or later, never earlier.
    servedMs = wallClockMs();
    if (util::OpenIfFile(pathname, file)) {
      found = true;
      break;
    }
    if (lwrName.empty()) lwrName = util::lowerUtf8(rel);
    std::string lwrPath = util::joinSlash(root, lwrName);
    if (util::OpenIfFile(lwrPath, file)) {
      rel = lwrName;
      pathname = std::move(lwrPath);
      found = true;
      break;
    }
    if (attempt == 1 && ext == ".js" && rel == ctx.reloaderName) {
      co_await serveBuiltinClient(ctx, ex);
      co_return;
    }
    if (ctx.wait.missed) ctx.wait.missed(pathname, attempt);
    if (!timer) timer.emplace(co_await asio::this_coro::executor);
    timer->expires_after(ctx.wait.pause);
    co_await timer->async_wait(httpd::tuple);
  }
  if (!found) {
    co_await notFound(ctx, ex, rel, pathname, servedMs);
    co_return;
  }
  log::Debug("Serving [%v] %v", reqPath, pathname);
  // A copy sent while the file is being written may be torn.
  if (ctx.srv.check) ctx.srv.check->served(rel);

  if (ext == ".js" && rel == ctx.reloaderName) {
    co_await serveReloader(ctx, ex, pathname, file);
  } else if (ext == ".htm" || ext == ".html") {
    co_await servePage(ctx, ex, pathname, file, servedMs);
  } else {
    ex.res().set(http::field::cache_control, kNoCache);
    co_await serveFile(ex, pathname, file);
  }
}

}  // namespace

Handler htmlHandler(Server& srv, LookupWait wait) {
  std::string_view name = srv.reloader;
  name.remove_prefix(std::min(name.find_first_not_of('/'), name.size()));
  auto ctx = std::make_shared<const Ctx>(
      Ctx{srv, scriptTag(srv.reloader), std::string(name), std::move(wait)});
  return [ctx](Exchange& ex) { return pageRequest(*ctx, ex); };
}

}  // namespace lumo::srv
