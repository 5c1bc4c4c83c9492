#pragma once
// Test helpers for running the real program: a child process with its output
// in files, bounded waits, and a tiny HTTP client.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <poll.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/eventually.hpp"
#include "common/tempDir.hpp"

extern char** environ;

namespace lumo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Where the program always listens.
constexpr int kPort = 7010;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A child process with stdout and stderr in files of `dir`.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& cwd,
        const std::map<std::string, std::string>& env = {})
      : out_(cwd / ".child-stdout"), err_(cwd / ".child-stderr") {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t def;
    sigfillset(&def);
    posix_spawnattr_setsigdefault(&attr, &def);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  // True once the process has a handler installed for `sig` (SigCgt in /proc).
  bool catches(int sig) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("SigCgt:", 0) == 0) {
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return (mask >> (sig - 1)) & 1;
      }
    }
    return false;
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or nullopt while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    eventually([&] { return poll(); }, limit);
    return status_;
  }
  bool running() { return !poll(); }
  // Exit code; 128+N when killed by signal N.
  int exitCode() const {
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  bool poll() {
    if (status_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_.has_value();
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
};

struct HttpReply {
  int status = 0;
  std::string head;
  std::string body;
};

// One HTTP/1.0-style request on a fresh connection; reads until close.
inline std::optional<HttpReply> httpGet(int port, const std::string& target,
                                        const std::string& extraHeaders = "") {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return std::nullopt;
  }
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, n);
  close(fd);
  auto split = all.find("\r\n\r\n");
  if (all.size() < 12 || split == std::string::npos) return std::nullopt;
  HttpReply r;
  r.status = std::atoi(all.c_str() + 9);
  r.head = all.substr(0, split);
  r.body = all.substr(split + 4);
  return r;
}

inline std::string binaryPath() { return LUMO_BINARY; }
inline fs::path sourceDir() { return LUMO_SOURCE_DIR; }

// ---- raw connections (fault, load and hostile-input tests) ----

// A blocking TCP connection to 127.0.0.1:port, or -1.
inline int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads into `into` until the peer closes (true), `stop` holds on what has
// been read, or `limit` passes (false).
inline bool readUntil(int fd, std::string& into, std::chrono::milliseconds limit,
                      const std::function<bool(const std::string&)>& stop = nullptr) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    if (stop && stop(into)) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;  // closed or reset
    into.append(buf, static_cast<std::size_t>(n));
  }
}

// Whether the program runs under AddressSanitizer (built with the tests):
// freed memory then waits in quarantine, and its resident memory says nothing
// of what it keeps. g++ says so with __SANITIZE_ADDRESS__, clang with
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The resident memory of a process in kB, from /proc/<pid>/status.
inline long vmRssKb(pid_t pid) {
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The real program on a site of its own in a temp working directory, with a
// stand-in for xdg-open first on PATH (so no real browser starts).
class SiteProgram {
 public:
  explicit SiteProgram(std::vector<std::string> args = {},
                       const std::function<void(const fs::path& site)>& fill = nullptr,
                       std::vector<std::string> prefix = {}) {
    writeFile(site() / "index.html", "<html><body>Hi</body></html>");
    if (fill) fill(site());
    writeFile(dir_.path() / "bin" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir_.path() / "bin" / "xdg-open", fs::perms::owner_all);
    std::string path = (dir_.path() / "bin").string() + ":" + std::getenv("PATH");
    args.insert(args.begin(), binaryPath());
    args.insert(args.begin(), prefix.begin(), prefix.end());
    child_ = std::make_unique<Child>(args, dir_.path(),
                                     std::map<std::string, std::string>{{"PATH", path}});
  }
  // Waits until the program answers on port 7010 and catches SIGTERM.
  bool serving() {
    return eventually([] { return httpGet(kPort, "/").has_value(); }, 15s) &&
           eventually([&] { return child_->catches(SIGTERM); }, 15s);
  }
  // Waits until the program has read the whole site as it was at the start
  // (its Debug log says so; run it with -d): a file it has not read yet
  // counts as changed when written, whatever its bytes.
  bool readTheSite() const {
    return eventually(
        [&] { return log().find("Read the site as the pages see it") != std::string::npos; }, 15s);
  }
  Child& child() { return *child_; }
  fs::path dir() const { return dir_.path(); }
  fs::path site() const { return dir_.path() / "output"; }
  std::string log() const { return readFile(dir_.path() / "lumoServer.log"); }

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
};

// ---- WebSocket client pieces (RFC 6455) ----

inline std::string wsHandshakeFor(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1:7010\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:7010\r\n\r\n";
}

inline const std::string& wsHandshake() {
  static const std::string h = wsHandshakeFor("/wsReload");
  return h;
}

// A connection on the reload channel after a 101 answer, or -1.
inline int wsConnect(int port = kPort, const std::string& target = "/wsReload") {
  int fd = connectLoopback(port);
  if (fd < 0) return -1;
  std::string head;
  if (!sendAll(fd, wsHandshakeFor(target)) ||
      readUntil(fd, head, 10s, [](const std::string& s) {
        return s.find("\r\n\r\n") != std::string::npos;
      }) ||
      head.rfind("HTTP/1.1 101", 0) != 0 || head.size() != head.find("\r\n\r\n") + 4) {
    close(fd);
    return -1;
  }
  return fd;
}

struct WsFrameSpec {
  int opcode = 1;
  std::string payload;
  bool fin = true;
  bool masked = true;
  int rsv = 0;  // the three reserved bits, 0-7
};

inline std::string wsFrame(const WsFrameSpec& f) {
  std::string out;
  out += static_cast<char>((f.fin ? 0x80 : 0) | ((f.rsv & 7) << 4) | (f.opcode & 15));
  const std::uint64_t n = f.payload.size();
  const char mask = f.masked ? char(0x80) : 0;
  if (n < 126) {
    out += static_cast<char>(mask | static_cast<char>(n));
  } else if (n < 65536) {
    out += static_cast<char>(mask | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 255);
  } else {
    out += static_cast<char>(mask | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 255);
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (f.masked) out.append(key, 4);
  for (std::size_t i = 0; i < n; ++i) out += f.masked ? char(f.payload[i] ^ key[i % 4]) : f.payload[i];
  return out;
}

// Splits server frames (never masked) off the front of `in`.
struct WsFrame {
  int opcode = 0;
  std::string payload;
};
inline std::optional<WsFrame> takeWsFrame(std::string& in) {
  if (in.size() < 2) return std::nullopt;
  std::size_t len = static_cast<unsigned char>(in[1]) & 127, at = 2;
  if (len == 126) {
    if (in.size() < 4) return std::nullopt;
    len = (std::size_t(static_cast<unsigned char>(in[2])) << 8) | static_cast<unsigned char>(in[3]);
    at = 4;
  } else if (len == 127) {
    if (in.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(in[i]);
    at = 10;
  }
  if (in.size() < at + len) return std::nullopt;
  WsFrame f{static_cast<unsigned char>(in[0]) & 15, in.substr(at, len)};
  in.erase(0, at + len);
  return f;
}

// The next frame the server sends on fd within `limit`; `in` keeps what came
// after it for the next call.
inline std::optional<WsFrame> nextWsFrame(int fd, std::string& in,
                                          std::chrono::milliseconds limit = 10s) {
  std::optional<WsFrame> f;
  readUntil(fd, in, limit, [&](const std::string&) { return (f = takeWsFrame(in)).has_value(); });
  return f;
}

// A page on the reload channel that takes file messages: each frame names the
// files that changed, so a frame tells which writes it answers, and a later
// write (a marker) proves that every frame of the writes before it has come.
class FilesPage {
 public:
  FilesPage() : fd_(wsConnect(kPort, "/wsReload?accept=files")) {}
  ~FilesPage() {
    if (fd_ >= 0) close(fd_);
  }
  FilesPage(const FilesPage&) = delete;
  FilesPage& operator=(const FilesPage&) = delete;
  bool ok() const { return fd_ >= 0; }
  // The next frame's text; "" when none comes within 10 s.
  std::string next() {
    const auto f = nextWsFrame(fd_, in_);
    return f ? f->payload : std::string();
  }

 private:
  int fd_;
  std::string in_;
};

// The frame that names these files (in name order, each with its leading /).
inline std::string filesFrame(const std::string& names) {
  return R"({"Cmd":10,"Value":")" + names + R"(","Type":"files"})";
}

}  // namespace lumo::test
