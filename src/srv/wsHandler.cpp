#include "srv/wsHandler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/scheme.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "httpd/asTuple.hpp"
#include "httpd/hostRules.hpp"
#include "httpd/lingeringClose.hpp"
#include "log/log.hpp"
#include "srv/siteServer.hpp"
#include "srv/wsMsg.hpp"

namespace lumo::srv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using httpd::isLoopbackName;
using httpd::parseAuthority;

using httpd::tuple;

// A page only ever sends small JSON texts.
constexpr std::size_t kMaxMessage = 64 * 1024;
// Frames waiting on one page's connection; a page that falls this far behind
// has stopped reading and is dropped rather than buffered without end.
constexpr std::size_t kMaxQueued = 16;

bool hasToken(std::string_view list, std::string_view token) {
  for (auto t : http::token_list(list))
    if (beast::iequals(t, token)) return true;
  return false;
}

// RFC 6455 4.1: the key is 16 random bytes in base64, so 22 digits and "==".
bool validKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (!digit) return false;
  }
  return true;
}

// The answer to a refused handshake; the connection ends with it.
asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status st,
                             const http::request_header<>& req) {
  http::response<http::empty_body> res(st, 11);
  res.set(http::field::connection, "close");
  if (st == http::status::method_not_allowed) res.set(http::field::allow, "GET");
  // RFC 6455 4.4: tell the client which version we speak.
  if (st == http::status::bad_request && req[http::field::sec_websocket_version] != "13")
    res.set(http::field::sec_websocket_version, "13");
  res.content_length(0);
  res.keep_alive(false);
  std::ostringstream text;
  text << res;
  co_await httpd::refuse(stream, text.str());
}

// One page's connection: the receive loop and the sender share it, and each
// holds a reference, so it outlives whichever of them ends last. All of its
// state is touched on the stream's executor only.
class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(beast::tcp_stream&& stream)
      : ws_(std::move(stream)), wake_(ws_.get_executor()) {}

  asio::awaitable<void> run(Server& srv, http::request<http::empty_body> req);

 private:
  using Frame = std::shared_ptr<const std::string>;

  // Leaves the hub however the session ends, also when its frame is
  // destroyed with a stopped executor.
  struct Membership {
    PageHub& hub;
    std::uint64_t id;
    ~Membership() { hub.leave(id); }
  };

  asio::awaitable<void> receive();
  static asio::awaitable<void> send(std::shared_ptr<Session> self);
  void enqueue(Frame frame);
  void shut();

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer wake_;
  std::deque<Frame> queue_;
  bool closed_ = false;
};

asio::awaitable<void> Session::run(Server& srv, http::request<http::empty_body> req) {
  beast::get_lowest_layer(ws_).expires_never();  // the WebSocket keeps its own timeouts
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(kMaxMessage);
  ws_.auto_fragment(false);
  ws_.text(true);
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);

  auto [ec] = co_await ws_.async_accept(req, tuple);
  if (ec) {
    shut();
    co_return;
  }

  auto ex = ws_.get_executor();
  std::weak_ptr<Session> weak = weak_from_this();
  auto deliver = [weak, ex](Frame frame) {
    asio::post(ex, [weak, frame = std::move(frame)]() mutable {
      if (auto self = weak.lock()) self->enqueue(std::move(frame));
    });
  };
  Membership member{srv.data,
                    srv.data.join(deliver, acceptOf(req.target()), loadedOf(req.target()))};
  asio::co_spawn(ex, send(shared_from_this()), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::Warn("Send error (%v)\n", x.what());
    } catch (...) {
      log::Warn("Send error (%v)\n", "unknown exception");
    }
  });
  co_await receive();
  shut();
}

asio::awaitable<void> Session::receive() {
  beast::flat_buffer buf;
  for (;;) {
    // Pings are answered, and a close frame answered and reported as an
    // error, inside the read.
    auto [ec, n] = co_await ws_.async_read(buf, tuple);
    if (ec) co_return;
    const auto data = buf.cdata();
    WsMsg msg;
    if (decode(std::string_view(static_cast<const char*>(data.data()), data.size()), msg))
      co_return;
    buf.consume(buf.size());
  }
}

asio::awaitable<void> Session::send(std::shared_ptr<Session> self) {
  Session& s = *self;
  while (!s.closed_) {
    if (s.queue_.empty()) {
      s.wake_.expires_at(asio::steady_timer::time_point::max());
      co_await s.wake_.async_wait(tuple);
      continue;
    }
    Frame frame = std::move(s.queue_.front());
    s.queue_.pop_front();
    log::Debug("Sending data");
    auto [ec, n] = co_await s.ws_.async_write(asio::buffer(*frame), tuple);
    if (ec) log::Warn("Send error (%v)\n", ec);
  }
}

void Session::enqueue(Frame frame) {
  if (closed_) return;
  if (queue_.size() >= kMaxQueued) {
    shut();
    return;
  }
  queue_.push_back(std::move(frame));
  wake_.cancel();
}

// Ends the connection without a closing frame; the pending read and write
// fail and the reader and sender end.
void Session::shut() {
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  wake_.cancel();
  auto& sock = beast::get_lowest_layer(ws_).socket();
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

}  // namespace

Accept acceptOf(std::string_view target) {
  Accept a;
  auto u = urls::parse_uri_reference(target);
  if (!u) return a;
  for (auto param : u->params()) {
    if (param.key != "accept" || !param.has_value) continue;
    for (auto t : http::token_list(param.value)) {
      if (beast::iequals(t, kStylesheets)) a.stylesheets = true;
      if (beast::iequals(t, kFiles)) a.files = true;
    }
  }
  return a;
}

std::optional<std::int64_t> loadedOf(std::string_view target) {
  // 15 digits reach past the year 30000 and cannot overflow.
  constexpr std::size_t kMaxDigits = 15;
  auto u = urls::parse_uri_reference(target);
  if (!u) return std::nullopt;
  for (auto param : u->params()) {
    if (param.key != "loaded") continue;
    const std::string_view v = param.value;
    if (!param.has_value || v.empty() || v.size() > kMaxDigits) return std::nullopt;
    std::int64_t ms = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return std::nullopt;
      ms = ms * 10 + (c - '0');
    }
    return ms;
  }
  return std::nullopt;
}

http::status handshakeStatus(const http::request_header<>& req) {
  if (req.method() != http::verb::get) return http::status::method_not_allowed;
  const bool ok = req.version() == 11 && req.count(http::field::host) == 1 &&
                  hasToken(req[http::field::connection], "upgrade") &&
                  hasToken(req[http::field::upgrade], "websocket") &&
                  req.count(http::field::sec_websocket_key) == 1 &&
                  validKey(req[http::field::sec_websocket_key]) &&
                  req[http::field::sec_websocket_version] == "13";
  return ok ? http::status::ok : http::status::bad_request;
}

bool originAllowed(std::string_view origin, std::string_view host, std::uint16_t listenPort) {
  // RFC 6454 6.2: an origin is scheme "://" host [":" port] and nothing
  // else; any other shape is refused as a foreign origin would be.
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, sep);
  std::uint16_t dflt = 0;
  if (beast::iequals(scheme, "http")) {
    dflt = 80;
  } else if (beast::iequals(scheme, "https")) {
    dflt = 443;
  } else {
    return false;
  }
  const auto o = parseAuthority(origin.substr(sep + 3));
  const auto h = parseAuthority(host);
  if (!o || !h) return false;
  const std::uint16_t oport = o->port.value_or(dflt);
  // RFC 3986 3.2.2: host names are case-insensitive.
  if (oport == h->port.value_or(80) && beast::iequals(o->host, h->host)) return true;
  // The reload script always dials 127.0.0.1, so a page opened through
  // another loopback name (localhost) comes from another origin: still this
  // server's page when both name this machine and the listening port.
  return isLoopbackName(o->host) && isLoopbackName(h->host) && oport == listenPort;
}

asio::awaitable<void> wsHandler(Server& srv, beast::tcp_stream stream,
                                http::request<http::empty_body> req) {
  if (auto st = handshakeStatus(req); st != http::status::ok) {
    co_await refuse(stream, st, req);
    co_return;
  }
  auto origin = req.find(http::field::origin);
  boost::system::error_code lec;
  const std::uint16_t listenPort = stream.socket().local_endpoint(lec).port();
  if (origin == req.end() || req.count(http::field::origin) != 1 ||
      !originAllowed(origin->value(), req[http::field::host], listenPort)) {
    static constexpr std::string_view kForbidden = "HTTP/1.1 403 Forbidden\r\n\r\n";
    co_await httpd::refuse(stream, kForbidden);
    co_return;
  }
  auto ex = stream.get_executor();
  auto session = std::make_shared<Session>(std::move(stream));
  co_await asio::co_spawn(ex, session->run(srv, std::move(req)), asio::use_awaitable);
}

httpd::Upgrade reloadChannel(Server& srv) {
  return [&srv](beast::tcp_stream stream, http::request<http::empty_body> req) {
    return wsHandler(srv, std::move(stream), std::move(req));
  };
}

}  // namespace lumo::srv
