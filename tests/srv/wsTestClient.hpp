#pragma once
// A small raw WebSocket/HTTP client for tests: plain POSIX sockets on
// loopback, every read bounded by a deadline, frames built and parsed by hand
// so that tests see the exact bytes the server sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "httpd/rawSocket.hpp"

namespace lumo::srv::wstest {

using namespace std::chrono_literals;
using TestClock = std::chrono::steady_clock;

// A masked client frame (RFC 6455 5.2, 5.3).
inline std::string clientFrame(int opcode, std::string_view payload, bool fin = true) {
  std::string f;
  f.push_back(char((fin ? 0x80 : 0) | (opcode & 0x0f)));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(char(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(char(0x80 | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n & 0xff));
  } else {
    f.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((n >> (8 * i)) & 0xff));
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  for (unsigned char m : mask) f.push_back(char(m));
  for (std::size_t i = 0; i < n; ++i) f.push_back(char(payload[i] ^ mask[i % 4]));
  return f;
}

// An opening handshake for target; origin nullopt leaves the header out.
inline std::string upgradeRequest(const std::string& host, const std::optional<std::string>& origin,
                                  std::string_view method = "GET",
                                  std::string_view target = "/wsReload") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host +
                  "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  if (origin) r += "Origin: " + *origin + "\r\n";
  if (method != "GET") r += "Content-Length: 0\r\n";
  return r + "\r\n";
}

struct Frame {
  bool fin = false;
  int opcode = -1;
  bool masked = false;
  std::size_t headerSize = 0;
  std::string payload;
};

class RawClient : public lumo::test::RawSocket {
 public:
  using RawSocket::RawSocket;

  // The status line and headers up to the empty line; empty on time-out or
  // end of stream. Bytes after the head stay buffered for readFrame().
  std::string readHead(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = TestClock::now() + timeout;
    for (;;) {
      if (auto end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        std::string head = buf_.substr(0, end + 4);
        buf_.erase(0, end + 4);
        return head;
      }
      if (!fillMore(deadline)) return {};
    }
  }

  // Handshake with an Origin that matches the Host; true on "101".
  bool upgrade(std::uint16_t port, std::string_view target = "/wsReload") {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    if (!sendAll(upgradeRequest(host, "http://" + host, "GET", target))) return false;
    return readHead().rfind("HTTP/1.1 101 ", 0) == 0;
  }

  std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = TestClock::now() + timeout;
    if (!need(2, deadline)) return std::nullopt;
    Frame f;
    const auto b0 = static_cast<unsigned char>(buf_[0]);
    const auto b1 = static_cast<unsigned char>(buf_[1]);
    f.fin = b0 & 0x80;
    f.opcode = b0 & 0x0f;
    f.masked = b1 & 0x80;
    std::uint64_t n = b1 & 0x7f;
    std::size_t h = 2;
    const std::size_t ext = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (!need(h + ext, deadline)) return std::nullopt;
    if (ext) {
      n = 0;
      for (std::size_t i = 0; i < ext; ++i) n = (n << 8) | static_cast<unsigned char>(buf_[h + i]);
      h += ext;
    }
    if (f.masked) h += 4;
    if (!need(h + n, deadline)) return std::nullopt;
    f.headerSize = h;
    f.payload = buf_.substr(h, n);
    buf_.erase(0, h + n);
    return f;
  }

  // Waits for the server to end the connection (end of stream or reset);
  // gives the bytes that came before, or nullopt on time-out.
  std::optional<std::string> waitClosed(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = TestClock::now() + timeout;
    while (!eof_) {
      if (!fillMore(deadline) && !eof_) return std::nullopt;
    }
    return std::exchange(buf_, {});
  }

  // Sends a ping and expects its pong as the next frame: proves the server
  // still reads this connection and sent nothing before the pong.
  bool pingPong(std::string_view payload = "are you there") {
    if (!sendAll(clientFrame(0x9, payload))) return false;
    auto f = readFrame();
    return f && f->opcode == 0xA && f->payload == payload;
  }

};

}  // namespace lumo::srv::wstest
