#pragma once
// The HTTP/1.1 layer: a loopback listener, one coroutine per connection, the
// router (the upgrade path or the page handler) and the answer being built
// for one request (`Exchange`), which frames and sends what handlers hand it.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include "httpd/answer.hpp"

namespace lumo::httpd {

// The header fields of an answer, in the order they were last set (setting a
// field again moves it to the end). Held inside the exchange: an answer's
// handful of fields costs no allocation.
class ResponseFields {
 public:
  // Replaces every field of that name (compared without regard to case).
  void set(boost::beast::http::field f, std::string_view value);
  void set(std::string_view name, std::string_view value);
  void erase(boost::beast::http::field f) { erase(boost::beast::http::to_string(f)); }
  void erase(std::string_view name);
  bool has(boost::beast::http::field f) const;

  template <class F>
  void forEach(F&& f) const {
    for (const auto& e : entries_) f(nameOf(e), text(e.value, e.valueLen));
  }

 private:
  struct Entry {
    // A known field's name is the library's static text and is not copied;
    // other names and all values are offsets into text_.
    const char* knownName;
    std::uint32_t name, nameLen, value, valueLen;
  };
  std::string_view text(std::uint32_t off, std::uint32_t len) const {
    return {text_.data() + off, len};
  }
  std::string_view nameOf(const Entry& e) const {
    return e.knownName ? std::string_view(e.knownName, e.nameLen) : text(e.name, e.nameLen);
  }
  // Whether e is a field of that name, whatever the case.
  bool named(const Entry& e, std::string_view name) const;
  std::uint32_t keep(std::string_view s);

  boost::container::small_vector<Entry, 10> entries_;
  boost::container::small_vector<char, 320> text_;  // names and values
};

// One request and the answer being built for it. Handlers set headers on
// res() and hand over the answer with exactly one of send(), write() or
// error(); the exchange frames and sends it (handlers never see the socket).
class Exchange {
 public:
  Exchange(boost::beast::tcp_stream& stream, const boost::beast::http::request_header<>& req,
           std::string_view path, std::string& scratch);

  const boost::beast::http::request_header<>& req() const { return req_; }
  // The percent-decoded path of the target, without query or fragment.
  std::string_view path() const { return path_; }
  ResponseFields& res() { return res_; }
  bool head() const { return head_; }

  // Sends status, headers and the body's pieces in order: no body bytes to
  // HEAD, and no body, Content-Length or Content-Type with 1xx, 204 and
  // 304. Without a Content-Length in res() the body is framed here:
  // Content-Length up to 2048 bytes, beyond that chunked to HTTP/1.1 and
  // close-delimited to HTTP/1.0. Without a Content-Type a non-empty body is
  // sniffed. A body cut short (a file shrank under it) ends the connection.
  boost::asio::awaitable<void> send(boost::beast::http::status st, Body body);
  // send() for a body in memory.
  boost::asio::awaitable<void> write(boost::beast::http::status st, std::string_view body);

  // The plain-text error answer: message plus a line feed, "text/plain;
  // charset=utf-8", "X-Content-Type-Options: nosniff"; other headers already
  // set stay, Content-Length is recomputed.
  boost::asio::awaitable<void> error(boost::beast::http::status st, std::string_view message);

  // The connection ends after this answer (asked by the client, a failed
  // write, a close-delimited body or a body cut short).
  void closeAfter() { close_ = true; }
  bool closing() const { return close_; }
  // A write on the connection failed (the client went away): send no more.
  bool broken() const { return broken_; }
  bool answered() const { return answered_; }

 private:
  // A chunked body's framing around its pieces.
  struct Chunked {
    std::string head;
    boost::container::small_vector<Piece, Body::kInline + 2> pieces;
  };
  // What goes on the wire: the header (in scratch_) and the pieces that
  // follow it (none where no body goes).
  struct Framed {
    std::string_view head;
    std::span<const Piece> body;
  };
  // Decides the framing and writes the header.
  Framed frame(boost::beast::http::status st, std::span<const Piece> pieces, Chunked& chunked);
  void headText(boost::beast::http::status st, std::string_view framing);
  void markBroken() { broken_ = close_ = true; }

  boost::beast::tcp_stream& stream_;
  const boost::beast::http::request_header<>& req_;
  std::string_view path_;
  std::string& scratch_;
  ResponseFields res_;
  bool head_ = false;
  bool close_ = false;
  bool broken_ = false;
  bool answered_ = false;
};

// The page handler: answers every request that is not for the upgrade path.
using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

// Takes over a connection whose request was for the upgrade path (after the
// Host check, before any body is read); the HTTP connection ends with it.
using Upgrade = std::function<boost::asio::awaitable<void>(
    boost::beast::tcp_stream stream,
    boost::beast::http::request<boost::beast::http::empty_body> req)>;

struct ListenResult {
  std::error_code err;
  std::string text;  // "listen tcp 127.0.0.1:7010: bind: Address already in use"
};

// The listener. Serve uses it on the fixed port; tests bind port "0".
class HttpServer {
 public:
  // Requests for upgradePath (the decoded path, exactly) go to upgrade, all
  // others to page; an empty upgradePath routes everything to page.
  HttpServer(Handler page, std::string upgradePath, Upgrade upgrade);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port and listens; "0" picks a free port.
  ListenResult listen(const std::string& host, const std::string& port);
  // The bound port (after a successful listen).
  std::uint16_t port() const;

  // Serves on the calling thread and, with more than 3 cores, more threads
  // (half the cores in all) until stop() or a lasting accept failure, which
  // it returns.
  std::error_code run();
  // Serves on background threads and returns at once.
  void start();
  // Stops accepting and serving; joins the threads that start() made.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::httpd
