// Raw bytes on a live connection. One HttpServer with the page handler runs
// in this process over a temporary site; each input is written to a fresh
// loopback connection, read back until the server closes or a short deadline
// passes. Property: the server stays alive and answers a normal request
// after every input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "check.hpp"
#include "httpd/httpServer.hpp"
#include "srv/htmlHandler.hpp"
#include "srv/siteServer.hpp"
#include "srv/wsHandler.hpp"
#include "util/fd.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A missing file is looked for during 1.5 s; the answer is not waited for.
constexpr auto kInputDeadline = std::chrono::milliseconds(250);
constexpr auto kProbeDeadline = std::chrono::seconds(10);
constexpr std::string_view kProbe =
    "GET /probe.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr std::string_view kProbeBody = "probe-body";

struct Site {
  fs::path root;
  std::shared_ptr<lumo::srv::Server> srv;
  std::unique_ptr<lumo::httpd::HttpServer> http;
};
Site* site = nullptr;  // lives as long as the process

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

using lumo::util::Fd;

// A fresh client socket, closed on every way out.
Fd newSocket() {
  return Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

bool connectTo(const Fd& s, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s.get() >= 0 && ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Writes what the server takes and reads what it sends, until it closes or
// the deadline passes; returns what was read.
std::string exchange(const Fd& s, std::string_view out, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  std::string in;
  bool shut = false;
  for (;;) {
    if (out.empty() && !shut) {
      ::shutdown(s.get(), SHUT_WR);  // the end of the input is part of it
      shut = true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return in;
    pollfd p{s.get(), static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[16384];
      const ssize_t n = ::recv(s.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return in;
      if (n > 0) in.append(buf, static_cast<std::size_t>(n));
    }
    if (!out.empty() && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(s.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) out = {};  // the server closed: fine
      if (n > 0) out.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/lumo-fuzz-http-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  site = new Site;  // never freed: the server runs until the process ends
  site->root = tmpl;
  put(site->root / "index.html", "<html><body>index</body></html>");
  put(site->root / "probe.txt", kProbeBody);
  put(site->root / "page.html", "<p>page</p></body>");
  put(site->root / "app/js/jquery.wsReload.js", "var c = { url: \"ws://localhost:1/ws\" };\n");
  put(site->root / "big.bin", std::string(100000, 'b'));
  site->srv = lumo::srv::NewServer(site->root.string());
  site->http = std::make_unique<lumo::httpd::HttpServer>(
      lumo::srv::htmlHandler(*site->srv), site->srv->wspath, lumo::srv::reloadChannel(*site->srv));
  auto r = site->http->listen("127.0.0.1", "0");
  if (r.err) {
    std::fprintf(stderr, "listen: %s\n", r.text.c_str());
    std::abort();
  }
  site->srv->port = std::to_string(site->http->port());
  site->http->start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    Fd s = newSocket();
    LUMO_FUZZ_CHECK(connectTo(s, site->http->port()));
    exchange(s, std::string_view(reinterpret_cast<const char*>(data), size), kInputDeadline);
  }
  Fd probe = newSocket();
  LUMO_FUZZ_CHECK(connectTo(probe, site->http->port()));
  const std::string answer = exchange(probe, kProbe, kProbeDeadline);
  LUMO_FUZZ_CHECK(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  LUMO_FUZZ_CHECK(answer.ends_with(kProbeBody));
  return 0;
}
