#pragma once
// Test helpers for the HTTP server: a temporary site, a listener on a free
// loopback port with a stand-in page handler, and a raw-socket HTTP/1.x
// client that shows the exact bytes (status line, headers, framing) of each
// answer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/tempDir.hpp"
#include "httpd/fileServer.hpp"
#include "httpd/httpServer.hpp"
#include "httpd/rawSocket.hpp"
#include "httpd/requestPath.hpp"
#include "util/file.hpp"

namespace lumo::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(15);

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  bool chunked = false;
  bool closeDelimited = false;

  bool has(std::string_view name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return h.first == lower(name); });
  }
  std::string get(std::string_view name) const {
    for (const auto& h : headers)
      if (h.first == lower(name)) return h.second;
    return {};
  }
};

// One client connection with its own read buffer; every wait is bounded.
class RawClient : public RawSocket {
 public:
  using RawSocket::RawSocket;
  bool ok() const { return connected(); }
  bool send(std::string_view data) { return sendAll(data); }

  // Reads one answer; `head` for the answer to a HEAD request (no body).
  std::optional<Response> read(bool head = false) {
    const auto deadline = Clock::now() + kDeadline;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fillMore(deadline)) return std::nullopt;
    }
    Response r;
    if (!parseHead(std::string_view(buf_).substr(0, end), r)) return std::nullopt;
    buf_.erase(0, end + 4);
    if (head || r.status == 304 || r.status == 204 || r.status / 100 == 1) return r;
    if (r.has("content-length")) {
      const auto len = std::stoull(r.get("content-length"));
      while (buf_.size() < len)
        if (!fillMore(deadline)) return std::nullopt;
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    } else if (lower(r.get("transfer-encoding")) == "chunked") {
      r.chunked = true;
      if (!readChunked(r, deadline)) return std::nullopt;
    } else {
      r.closeDelimited = true;
      while (fillMore(deadline)) {
      }
      if (!eof_) return std::nullopt;
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // True when the server closes the connection (EOF or reset) in time.
  bool waitClosed() {
    const auto deadline = Clock::now() + kDeadline;
    while (fillMore(deadline)) {
    }
    return eof_;
  }

  // Everything received until the server closes the connection.
  std::string readAll() {
    waitClosed();
    return std::exchange(buf_, {});
  }

 private:
  static bool parseHead(std::string_view head, Response& r) {
    auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos) return false;
    r.version = line.substr(0, sp1);
    r.status = std::atoi(std::string(line.substr(sp1 + 1, 3)).c_str());
    if (line.size() > sp1 + 5) r.reason = line.substr(sp1 + 5);
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      std::string_view f = head.substr(0, lineEnd);
      auto colon = f.find(':');
      if (colon == std::string_view::npos) return false;
      std::string_view v = f.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.emplace_back(lower(f.substr(0, colon)), std::string(v));
    }
    return true;
  }

  bool readChunked(Response& r, Clock::time_point deadline) {
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos)
        if (!fillMore(deadline)) return false;
      const auto size = std::stoull(buf_.substr(0, eol), nullptr, 16);
      buf_.erase(0, eol + 2);
      while (buf_.size() < size + 2)
        if (!fillMore(deadline)) return false;
      if (size == 0) {
        buf_.erase(0, 2);  // no trailers
        return true;
      }
      r.body += buf_.substr(0, size);
      buf_.erase(0, size + 2);
    }
  }

};

// A request on its own connection.
inline std::optional<Response> fetch(std::uint16_t port, std::string_view raw, bool head = false) {
  RawClient c(port);
  if (!c.ok() || !c.send(raw)) return std::nullopt;
  return c.read(head);
}

inline std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
         "\r\n";
}

// A temporary directory holding the site root "site" and, next to it, a
// secret file that no request may reach.
class TempSite {
 public:
  TempSite() {
    fs::create_directories(root());
    put("../secret.txt", "TOP SECRET\n");
  }

  fs::path dir() const { return dir_.path(); }
  fs::path root() const { return dir_.path() / "site"; }

  // Writes a file under the site root (parents created).
  void put(const std::string& rel, std::string_view content) const {
    const fs::path p = root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(root() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  TempDir dir_;
};

// The HTTP server on a free loopback port with a stand-in page handler: a
// path names the file under the site root (cleaned, "/" is "index.html"),
// served as a static file with the no-cache header the site sets; no
// lookup, no retries and no upgrade path.
class StubServer {
 public:
  explicit StubServer(const TempSite& site)
      : http_(std::make_unique<httpd::HttpServer>(stubPage(site.root().string()), std::string(),
                                                  httpd::Upgrade())) {
    auto r = http_->listen("127.0.0.1", "0");
    listenText_ = r.text;
    if (!r.err) http_->start();
  }
  ~StubServer() { http_->stop(); }

  std::uint16_t port() const { return http_->port(); }
  const std::string& listenText() const { return listenText_; }

 private:
  // The file's name is owned by the coroutine: serveFile keeps a reference.
  static boost::asio::awaitable<void> serveStub(httpd::Exchange& ex, std::string pathname) {
    ex.res().set(boost::beast::http::field::cache_control, "no-cache, must-revalidate");
    co_await httpd::serveFile(ex, pathname);
  }
  static httpd::Handler stubPage(std::string root) {
    return [root = std::move(root)](httpd::Exchange& ex) {
      return serveStub(ex, util::joinSlash(root, httpd::relName(ex.path())));
    };
  }

  std::unique_ptr<httpd::HttpServer> http_;
  std::string listenText_;
};

// A site and a server on it (Server: StubServer, or the site server's own),
// shared by the tests of one suite (Suite, the fixture deriving from this).
// The suite's SetUpTestSuite fills site() and then calls startServer().
template <class Suite, class Server>
class SiteSuite : public ::testing::Test {
 protected:
  static TempSite& site() {
    if (!site_) site_ = std::make_unique<TempSite>();
    return *site_;
  }
  static void startServer() { server_ = std::make_unique<Server>(site()); }
  static void TearDownTestSuite() {
    server_.reset();
    site_.reset();
  }
  static std::uint16_t port() { return server_->port(); }
  static std::string rootText() { return site().root().string(); }

 private:
  static inline std::unique_ptr<TempSite> site_;
  static inline std::unique_ptr<Server> server_;
};

}  // namespace lumo::test
