#include "httpd/httpServer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <vector>
#ifdef __linux__
#include <sched.h>
#endif

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "httpd/asTuple.hpp"
#include "httpd/hostRules.hpp"
#include "httpd/httpRules.hpp"
#include "httpd/lingeringClose.hpp"
#include "httpd/requestPath.hpp"
#include "httpd/sniff.hpp"
#include "log/log.hpp"

namespace lumo::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFieldLimit = 10000;
constexpr std::size_t kSmallBody = 2048;  // bodies up to this size get a Content-Length

// A request body is read off the connection and dropped as it arrives: no
// handler looks at it, and nothing is held in memory.
struct DiscardBody {
  struct value_type {};
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return asio::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// "Date" changes once a second; each io thread formats it once per second.
std::string_view dateNow() {
  thread_local std::int64_t last = -1;
  thread_local std::string text;
  const std::int64_t now = std::time(nullptr);
  if (now != last) {
    text = httpDate(now);
    last = now;
  }
  return text;
}

bool bodyAllowed(http::status st) {
  const auto code = static_cast<unsigned>(st);
  return !(code < 200 || code == 204 || code == 304);
}

std::string hexSize(std::size_t n) {
  char buf[20];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

bool isPeerGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec.category() != http::make_error_code(http::error::end_of_stream).category();
}

// RFC 7230 3.3.1: the only transfer coding we decode is a single "chunked".
bool unsupportedCoding(const http::request_header<>& req) {
  auto it = req.find(http::field::transfer_encoding);
  if (it == req.end()) return false;
  std::string_view v = it->value();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return !beast::iequals(v, "chunked");
}

// Reads until the parser holds a whole request header, with plain receives
// on the socket (no composed operation and no timer layer per read).
asio::awaitable<beast::error_code> readHeader(tcp::socket& sock, beast::flat_buffer& buf,
                                              http::request_parser<DiscardBody>& p) {
  for (;;) {
    if (buf.size() != 0) {
      beast::error_code ec;
      buf.consume(p.put(buf.data(), ec));
      if (ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await sock.async_read_some(buf.prepare(beast::read_size(buf, 65536)), tuple);
    if (ec == asio::error::eof) {
      // Between requests the client is done; within one it went away.
      co_return p.got_some() ? http::error::partial_message : http::error::end_of_stream;
    }
    if (ec) co_return ec;
    buf.commit(n);
  }
}

}  // namespace

// ---- ResponseFields ----

std::uint32_t ResponseFields::keep(std::string_view s) {
  const auto off = static_cast<std::uint32_t>(text_.size());
  text_.resize(off + s.size(), boost::container::default_init);
  if (!s.empty()) std::memcpy(text_.data() + off, s.data(), s.size());
  return off;
}

bool ResponseFields::named(const Entry& e, std::string_view name) const {
  return e.nameLen == name.size() &&
         (e.knownName == name.data() || beast::iequals(nameOf(e), name));
}

void ResponseFields::set(http::field f, std::string_view value) {
  const std::string_view name = http::to_string(f);
  erase(name);
  const std::uint32_t v = keep(value);
  entries_.push_back(Entry{name.data(), 0, static_cast<std::uint32_t>(name.size()), v,
                           static_cast<std::uint32_t>(value.size())});
}

void ResponseFields::set(std::string_view name, std::string_view value) {
  erase(name);
  const std::uint32_t n = keep(name);
  const std::uint32_t v = keep(value);
  entries_.push_back(Entry{nullptr, n, static_cast<std::uint32_t>(name.size()), v,
                           static_cast<std::uint32_t>(value.size())});
}

void ResponseFields::erase(std::string_view name) {
  // The bytes of erased fields stay in text_ until the answer is done.
  auto gone = std::remove_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return named(e, name); });
  entries_.erase(gone, entries_.end());
}

bool ResponseFields::has(http::field f) const {
  const std::string_view name = http::to_string(f);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return named(e, name); });
}

// ---- Exchange ----

Exchange::Exchange(beast::tcp_stream& stream, const http::request_header<>& req,
                   std::string_view path, std::string& scratch)
    : stream_(stream), req_(req), path_(path), scratch_(scratch) {
  head_ = req.method() == http::verb::head;
}

void Exchange::headText(http::status st, std::string_view framing) {
  using namespace std::string_view_literals;
  const std::string_view reason = http::obsolete_reason(st);
  const std::string_view date = dateNow();
  const std::string_view connection = close_                ? "Connection: close\r\n"sv
                                      : req_.version() < 11 ? "Connection: keep-alive\r\n"sv
                                                            : std::string_view();
  // Sized once and filled in place: this runs for every answer.
  std::size_t len = "HTTP/1.1 200 "sv.size() + reason.size() + 2;
  res_.forEach([&len](std::string_view name, std::string_view value) {
    len += name.size() + value.size() + 4;
  });
  len += "Date: "sv.size() + date.size() + 2 + framing.size() + connection.size() + 2;
  std::string& h = scratch_;
  h.resize(len);
  char* out = h.data();
  auto put = [&out](std::string_view s) {
    if (s.empty()) return;  // an empty view may have no data pointer
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  const auto code = static_cast<unsigned>(st);
  put("HTTP/1.1 "sv);
  *out++ = static_cast<char>('0' + code / 100 % 10);
  *out++ = static_cast<char>('0' + code / 10 % 10);
  *out++ = static_cast<char>('0' + code % 10);
  *out++ = ' ';
  put(reason);
  put("\r\n"sv);
  res_.forEach([&put](std::string_view name, std::string_view value) {
    put(name);
    put(": "sv);
    put(value);
    put("\r\n"sv);
  });
  put("Date: "sv);
  put(date);
  put("\r\n"sv);
  put(framing);
  put(connection);
  put("\r\n"sv);
}

asio::awaitable<void> Exchange::write(http::status st, std::string_view body) {
  return send(st, Body{Piece::memory(body)});
}

Exchange::Framed Exchange::frame(http::status st, std::span<const Piece> pieces,
                                Chunked& chunked) {
  answered_ = true;
  std::uint64_t size = 0;
  for (const Piece& p : pieces) size += p.size();
  char framingText[48];
  std::string_view framing;
  bool chunk = false;
  if (!bodyAllowed(st)) {
    res_.erase(http::field::content_length);
    res_.erase(http::field::content_type);
    pieces = {};
    size = 0;
  } else {
    if (size != 0 && !res_.has(http::field::content_type)) {
      std::array<char, kSniffLen> start;
      res_.set(http::field::content_type, sniffContentType(bodyStart(pieces, start)));
    }
    if (!res_.has(http::field::content_length)) {
      if (size <= kSmallBody) {
        const int len = std::snprintf(framingText, sizeof framingText,
                                      "Content-Length: %llu\r\n",
                                      static_cast<unsigned long long>(size));
        framing = std::string_view(framingText, static_cast<std::size_t>(len));
      } else if (head_) {
        // A HEAD answer of unknown length carries neither framing header.
      } else if (req_.version() >= 11) {
        framing = "Transfer-Encoding: chunked\r\n";
        chunk = true;
      } else {
        close_ = true;  // the end of the body is the end of the connection
      }
    }
  }
  headText(st, framing);
  if (head_) return {scratch_, {}};
  if (!chunk) return {scratch_, pieces};
  // The body goes as one chunk: its size is known, only not announced.
  chunked.head = hexSize(size) + "\r\n";
  chunked.pieces.push_back(Piece::memory(chunked.head));
  chunked.pieces.insert(chunked.pieces.end(), pieces.begin(), pieces.end());
  chunked.pieces.push_back(Piece::memory("\r\n0\r\n\r\n"));
  return {scratch_, chunked.pieces};
}

asio::awaitable<void> Exchange::send(http::status st, Body body) {
  Chunked chunked;
  const Framed framed = frame(st, body.pieces(), chunked);
  AnswerWriter writer(stream_, framed.head, framed.body);
  if (writer.sendNow()) co_return;
  const Sent sent = co_await writer.sendRest();
  if (sent == Sent::Failed) markBroken();
  if (sent == Sent::Short) closeAfter();
}

asio::awaitable<void> Exchange::error(http::status st, std::string_view message) {
  res_.erase(http::field::content_length);
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  res_.set("X-Content-Type-Options", "nosniff");
  std::string body;
  body.reserve(message.size() + 1);
  body += message;
  body += '\n';
  co_await write(st, body);
}

// ---- connections ----

namespace {

// An answer to a request that could not be read as one; the connection ends.
asio::awaitable<void> refuseRequest(beast::tcp_stream& stream, std::string& scratch,
                                    http::status st) {
  http::request_header<> none;
  none.version(11);
  Exchange ex(stream, none, {}, scratch);
  ex.closeAfter();
  co_await ex.error(
      st, std::to_string(static_cast<unsigned>(st)) + " " + std::string(http::obsolete_reason(st)));
  co_await lingeringClose(stream);
}

asio::awaitable<void> redirect(Exchange& ex, const std::string& location) {
  const std::string loc = percentEncode(location, isHeaderSafe);
  ex.res().set(http::field::location, loc);
  const auto method = ex.req().method();
  if (method == http::verb::get || method == http::verb::head) {
    ex.res().set(http::field::content_type, "text/html; charset=utf-8");
  }
  if (method == http::verb::get) {
    co_await ex.write(http::status::moved_permanently,
                      "<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n");
  } else {
    co_await ex.write(http::status::moved_permanently, {});
  }
}

// The first Host field that names no loopback host or another port than the
// one the request came in on; none when every one passes or there is none
// (HTTP/1.0 clients may send none, and are served as ever).
std::optional<std::string_view> foreignHost(const http::request_header<>& req,
                                            std::uint16_t listenPort) {
  auto [it, end] = req.equal_range(http::field::host);
  for (; it != end; ++it) {
    if (!hostAllowed(it->value(), listenPort)) return it->value();
  }
  return std::nullopt;
}

}  // namespace

struct HttpServer::Impl {
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;

  Handler page;
  std::string upgradePath;
  Upgrade upgrade;
  // One io_context per serving thread: a connection lives on one thread, so
  // its handlers need no strand and the scheduler no cross-thread hand-offs.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<Work> work;  // keeps the contexts without a listener running
  std::size_t next = 0;    // round-robin choice of context for a connection
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::error_code acceptErr;
  std::mutex mu;
  // Refused Host values already logged: each is logged once, and only the
  // first few, so that a page trying names cannot grow this without end.
  std::set<std::string, std::less<>> refusedHosts;
  std::mutex refusedMu;
  // The port listen() bound, for the Host rule: known once, not asked of
  // every request's socket.
  std::uint16_t listenPort = 0;

  Impl(Handler h, std::string path, Upgrade u, unsigned nThreads)
      : page(std::move(h)),
        upgradePath(std::move(path)),
        upgrade(std::move(u)),
        iocs(makeContexts(nThreads)),
        acceptor(*iocs.front()) {
    for (std::size_t i = 1; i < iocs.size(); ++i) work.emplace_back(iocs[i]->get_executor());
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    for (unsigned i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  asio::io_context& nextContext() {
    asio::io_context& c = *iocs[next];
    next = (next + 1) % iocs.size();
    return c;
  }
  void stopAll() {
    for (auto& c : iocs) c->stop();
  }

  asio::awaitable<void> session(tcp::socket sock);
  asio::awaitable<bool> route(beast::tcp_stream& stream, http::request_parser<DiscardBody>& p,
                              beast::flat_buffer& buf, std::string& scratch,
                              std::optional<Exchange>& slot);
  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> refuseHost(beast::tcp_stream& stream, const http::request_header<>& req,
                                   std::string& scratch, std::string_view host,
                                   std::uint16_t listenPort);
  bool firstRefusal(std::string_view host);
};

asio::awaitable<void> HttpServer::Impl::session(tcp::socket sock) {
  beast::error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  std::string scratch;
  // The answer being built lives here, not in each request's coroutine
  // frame: a frame that small is recycled rather than allocated anew.
  std::optional<Exchange> ex;
  for (;;) {
    // A fresh parser per request (RFC 7230 6.3: requests follow one another
    // on a persistent connection and are answered in order).
    std::optional<http::request_parser<DiscardBody>> p(std::in_place);
    p->header_limit(kHeaderLimit);
    p->body_limit(boost::none);
    const beast::error_code ec = co_await readHeader(stream.socket(), buf, *p);
    if (ec == http::error::header_limit) {
      co_await refuseRequest(stream, scratch, http::status::request_header_fields_too_large);
      co_return;
    }
    if (ec) {
      if (!isPeerGone(ec)) co_await refuseRequest(stream, scratch, http::status::bad_request);
      co_return;
    }
    const bool more = co_await route(stream, *p, buf, scratch, ex);
    ex.reset();
    if (!more) co_return;
  }
}

// Answers one request; false when the connection has ended or was handed over.
asio::awaitable<bool> HttpServer::Impl::route(beast::tcp_stream& stream,
                                              http::request_parser<DiscardBody>& p,
                                              beast::flat_buffer& buf, std::string& scratch,
                                              std::optional<Exchange>& slot) {
  auto& req = p.get();
  std::size_t fields = 0;
  for (auto it = req.begin(); it != req.end() && fields <= kFieldLimit; ++it) ++fields;
  if (fields > kFieldLimit) {
    co_await refuseRequest(stream, scratch, http::status::request_header_fields_too_large);
    co_return false;
  }
  if (unsupportedCoding(req)) {
    co_await refuseRequest(stream, scratch, http::status::not_implemented);
    co_return false;
  }
  // Before any route, the upgrade path's included: a page of another site
  // must not read this one through a name of its own that points here.
  if (auto host = foreignHost(req, listenPort)) {
    co_await refuseHost(stream, req, scratch, *host, listenPort);
    co_return false;
  }
  const std::string_view target = req.target();
  std::optional<Target> t;
  if (target != "*") t = parseTarget(target);

  if (t && upgrade && !upgradePath.empty() && t->path == upgradePath) {
    // The upgrade handler takes the connection over; it ends with it.
    http::request<http::empty_body> head(std::move(req));
    co_await upgrade(std::move(stream), std::move(head));
    co_return false;
  }

  if (!p.is_done()) {
    // RFC 7231 5.1.1: a client waiting for "100 Continue" gets it before we
    // read (and drop) the body.
    auto expect = req.find(http::field::expect);
    if (req.version() >= 11 && expect != req.end() &&
        beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(cont), tuple);
      if (wec) co_return false;
    }
    auto [ec, n] = co_await http::async_read(stream, buf, p, tuple);
    if (ec) {
      if (!isPeerGone(ec)) co_await refuseRequest(stream, scratch, http::status::bad_request);
      co_return false;
    }
  }

  Exchange& ex =
      slot.emplace(stream, req, t ? std::string_view(t->path) : std::string_view(), scratch);
  if (!req.keep_alive()) ex.closeAfter();
  if (!t) {
    co_await ex.error(http::status::bad_request, "400 Bad Request");
  } else if (t->path.find('\0') != std::string::npos) {
    // No file name holds a NUL; the system calls would cut the name there.
    co_await ex.error(http::status::bad_request, "invalid URL path");
  } else if (auto loc = cleanRedirect(*t)) {
    co_await redirect(ex, *loc);
  } else {
    co_await page(ex);
    if (!ex.answered()) co_await ex.write(http::status::ok, {});
  }
  if (ex.closing()) {
    co_await lingeringClose(stream);
    co_return false;
  }
  co_return true;
}

bool HttpServer::Impl::firstRefusal(std::string_view host) {
  constexpr std::size_t kMaxLogged = 64;
  std::lock_guard lock(refusedMu);
  if (refusedHosts.size() >= kMaxLogged || refusedHosts.contains(host)) return false;
  refusedHosts.emplace(host);
  return true;
}

asio::awaitable<void> HttpServer::Impl::refuseHost(beast::tcp_stream& stream,
                                                   const http::request_header<>& req,
                                                   std::string& scratch, std::string_view host,
                                                   std::uint16_t listenPort) {
  constexpr std::size_t kShown = 200;
  host = host.substr(0, kShown);
  if (firstRefusal(host)) {
    log::Warn("Refused requests for Host %q: only loopback names are served (port %v).\n", host,
              listenPort);
  }
  Exchange ex(stream, req, {}, scratch);
  ex.closeAfter();  // the body, if any, is read off by the lingering close
  co_await ex.error(http::status::forbidden, hostRefusedText(listenPort));
  co_await lingeringClose(stream);
}

asio::awaitable<void> HttpServer::Impl::acceptLoop() {
  for (;;) {
    auto [ec, sock] = co_await acceptor.async_accept(nextContext(), tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Running out of descriptors or memory passes; wait a moment and go on
      // rather than end the listener.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted || ec == asio::error::try_again) {
        asio::steady_timer t(acceptor.get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(tuple);
        continue;
      }
      {
        std::lock_guard lock(mu);
        acceptErr = ec;
      }
      stopAll();
      co_return;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log::Error("Connection failed (%v).\n", x.what());
      } catch (...) {
        log::Error("Connection failed (%v).\n", "unknown exception");
      }
    });
  }
}

namespace {
// The cores this process may run on: fewer than the machine's under taskset
// or a container's cpuset, where threads for every core would only queue.
unsigned usableCores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
#endif
  return std::thread::hardware_concurrency();
}

// One thread serves a preview's load with room to spare; more threads on a
// small machine only take turns with the browser (measured: one thread gives
// the same throughput and a lower p99 on two cores).
unsigned ioThreads() {
  return std::max(1u, usableCores() / 2);
}
}  // namespace

HttpServer::HttpServer(Handler page, std::string upgradePath, Upgrade upgrade)
    : impl_(std::make_unique<Impl>(std::move(page), std::move(upgradePath), std::move(upgrade),
                                   ioThreads())) {}

HttpServer::~HttpServer() {
  stop();
}

ListenResult HttpServer::listen(const std::string& host, const std::string& port) {
  // Writes to a socket the peer has closed must fail with EPIPE, not kill
  // the process (sendfile has no MSG_NOSIGNAL).
  static std::once_flag sigpipe;
  std::call_once(sigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  const std::string addr = host + ":" + port;
  ListenResult r;
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    r.err = std::error_code(ec.value(), std::system_category());
    r.text = "listen tcp " + addr + ": " + std::string(op) + ": " + ec.message();
    return r;
  };
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail("address", ec);
  unsigned long portNo = 0;
  try {
    std::size_t used = 0;
    portNo = std::stoul(port, &used);
    if (used != port.size() || portNo > 65535) throw std::out_of_range(port);
  } catch (const std::exception&) {
    return fail("port", asio::error::invalid_argument);
  }
  tcp::endpoint ep(ip, static_cast<unsigned short>(portNo));
  auto& a = impl_->acceptor;
  a.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(ep, ec);
  if (ec) {
    // Closing must not overwrite the bind error: it is what the user needs
    // to see (port taken, an address this machine lacks, no permission).
    boost::system::error_code ignored;
    a.close(ignored);
    return fail("bind", ec);
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return fail("listen", ec);
  }
  impl_->listenPort = this->port();
  asio::co_spawn(*impl_->iocs.front(), impl_->acceptLoop(), [](std::exception_ptr e) {
    if (e) log::Error("Listener failed (%v).\n", "exception");
  });
  return r;
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::error_code HttpServer::run() {
  std::vector<std::thread> more;
  for (std::size_t i = 1; i < impl_->iocs.size(); ++i) {
    more.emplace_back([this, i] { impl_->iocs[i]->run(); });
  }
  impl_->iocs.front()->run();
  impl_->stopAll();
  for (auto& t : more) t.join();
  std::lock_guard lock(impl_->mu);
  return impl_->acceptErr;
}

void HttpServer::start() {
  for (std::size_t i = 0; i < impl_->iocs.size(); ++i) {
    impl_->threads.emplace_back([this, i] { impl_->iocs[i]->run(); });
  }
}

void HttpServer::stop() {
  impl_->stopAll();
  for (auto& t : impl_->threads) {
    if (t.joinable()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace lumo::httpd
