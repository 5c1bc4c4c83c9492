// Bounded load on loopback against the real program: 1,000 concurrent
// keep-alive connections carrying 100,000 mixed requests, every answer
// checked, then 200 pages on the reload channel through many reload cycles;
// memory comes back and nothing goes unanswered.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/resource.h>

#include <cstdio>

#include "e2e/process.hpp"

namespace lumo::test {
namespace {

constexpr int kConnections = 1000;
// Under AddressSanitizer every request costs several times as much: a fifth
// of them still keeps every connection busy through many requests.
constexpr int kRequests = kAddressSanitizer ? 20000 : 100000;
constexpr int kMisses = 20;  // each costs the lookup's 2 s; all run at once
constexpr int kPages = 200;
constexpr int kCycles = 20;  // one reload per wall-clock second at most

struct Expected {
  std::string request;
  int status;
  std::string body;
};

std::string keepAliveGet(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:7010\r\n" + headers + "\r\n";
}

// The program's open descriptors; with sockets only, its sockets.
std::size_t openFds(pid_t pid, bool socketsOnly = false) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code linkEc;
    if (!socketsOnly || fs::read_symlink(it->path(), linkEc).string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// One keep-alive connection working through its list of requests in turn.
struct Conn {
  int fd = -1;
  std::vector<const Expected*> todo;
  std::size_t next = 0;
  std::string in;
  bool waiting = false;
};

struct Tally {
  long answered = 0, wrong = 0, lost = 0;
};

// Parses one whole answer off the front of c.in; false when incomplete.
bool takeAnswer(Conn& c, Tally& t) {
  auto split = c.in.find("\r\n\r\n");
  if (split == std::string::npos) return false;
  auto cl = c.in.find("\r\nContent-Length: ");
  if (cl == std::string::npos || cl > split) {
    ++t.wrong;  // every answer here has a length
    c.in.clear();
    return true;
  }
  const std::size_t len = std::strtoull(c.in.c_str() + cl + 18, nullptr, 10);
  if (c.in.size() < split + 4 + len) return false;
  const Expected& e = *c.todo[c.next];
  const int status = std::atoi(c.in.c_str() + 9);
  if (status != e.status || c.in.compare(split + 4, len, e.body) != 0 || len != e.body.size())
    ++t.wrong;
  ++t.answered;
  c.in.erase(0, split + 4 + len);
  ++c.next;
  c.waiting = false;
  return true;
}

// Runs until every request is answered, or until no answer at all has come
// for stall: a lost answer shows as a stall, while a slow machine (or a
// sanitizer's) only takes longer.
Tally runHttp(std::vector<Conn>& conns, std::chrono::seconds stall) {
  Tally t;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (std::size_t i = 0; i < conns.size(); ++i) {
    fcntl(conns[i].fd, F_SETFL, O_NONBLOCK);
    epoll_event ev{EPOLLIN, {.u64 = i}};
    epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
  }
  auto sendNext = [](Conn& c) {
    if (c.next >= c.todo.size()) return;
    // Requests are small: the socket's buffer always takes one whole.
    sendAll(c.fd, c.todo[c.next]->request);
    c.waiting = true;
  };
  for (auto& c : conns) sendNext(c);
  std::size_t open = conns.size();
  auto progress = std::chrono::steady_clock::now();
  std::vector<epoll_event> evs(256);
  char buf[65536];
  while (open > 0 && std::chrono::steady_clock::now() - progress < stall) {
    int n = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 500);
    for (int k = 0; k < n; ++k) {
      Conn& c = conns[evs[k].data.u64];
      for (;;) {
        ssize_t r = recv(c.fd, buf, sizeof buf, 0);
        if (r > 0) {
          c.in.append(buf, static_cast<std::size_t>(r));
          continue;
        }
        if (r < 0 && errno == EAGAIN) break;
        epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);  // closed by the program
        break;
      }
      while (c.waiting && takeAnswer(c, t)) {
        progress = std::chrono::steady_clock::now();
        sendNext(c);
        if (c.next == c.todo.size()) --open;
      }
    }
  }
  close(ep);
  for (auto& c : conns) t.lost += static_cast<long>(c.todo.size() - c.next);
  return t;
}

TEST(Load, ConnectionsRequestsAndPagesUnderLoad) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < 2 * kConnections + 200) GTEST_SKIP() << "descriptor limit " << lim.rlim_cur;

  std::string blob;
  for (int i = 0; i < 70000; ++i) blob += static_cast<char>('a' + (i * 7) % 26);
  // The program starts with a soft descriptor limit of 512 and must raise
  // it itself to hold 1,000 connections.
  SiteProgram p({"-n"},
                [&](const fs::path& site) {
                  for (int i = 0; i < 50; ++i) {
                    writeFile(site / "s" / (std::to_string(i) + ".txt"),
                              "static " + std::to_string(i) + "\n");
                    writeFile(site / "p" / (std::to_string(i) + ".html"),
                              "<html><body>page " + std::to_string(i) + "</body></html>");
                  }
                  writeFile(site / "blob.bin", blob);
                },
                {"/bin/sh", "-c", R"(ulimit -Sn 512 && exec "$0" "$@")"});
  ASSERT_TRUE(p.serving()) << p.child().err();
  const pid_t pid = p.child().pid();
  const long rssStart = vmRssKb(pid);
  // Each serving thread opens its poller when it gets its first connection
  // (on a machine with many cores, several): one connection for each first,
  // so that the count to come back to holds them.
  const std::size_t socketsIdle = openFds(pid, true);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(httpGet(kPort, "/s/0.txt")) << "warm-up " << i;
  ASSERT_TRUE(eventually([&] { return openFds(pid, true) <= socketsIdle; }, 20s));
  const std::size_t fdsStart = openFds(pid);

  // Every kind of answer, each with its expected status and body.
  std::vector<Expected> kinds;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    kinds.push_back({keepAliveGet("/s/" + n + ".txt"), 200, "static " + n + "\n"});
    auto page = httpGet(kPort, "/p/" + n + ".html");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->body.rfind("<html><body>page " + n + "<script", 0), 0u);
    kinds.push_back({keepAliveGet("/p/" + n + ".html"), 200, page->body});
    kinds.push_back({keepAliveGet("/blob.bin", "Range: bytes=" + std::to_string(i * 1000) + "-" +
                                          std::to_string(i * 1000 + 999 + i) + "\r\n"),
                     206, blob.substr(i * 1000, 1000 + i)});
    auto moved = httpGet(kPort, "/p//" + n + ".html");
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->status, 301);
    ASSERT_NE(moved->head.find("\r\nLocation: /p/" + n + ".html"), std::string::npos);
    kinds.push_back({keepAliveGet("/p//" + n + ".html"), 301, moved->body});
  }
  kinds.push_back({keepAliveGet("/blob.bin"), 200, blob});
  std::vector<Expected> misses;
  for (int i = 0; i < kMisses; ++i) {
    misses.push_back({keepAliveGet("/missing/" + std::to_string(i)), 404,
                      "404 Not Found : Looking for output/missing/" + std::to_string(i) + "\n"});
  }

  std::vector<Conn> conns(kConnections + kMisses);
  for (int i = 0; i < kConnections + kMisses; ++i) {
    conns[i].fd = connectLoopback(kPort);
    ASSERT_GE(conns[i].fd, 0) << "connection " << i;
  }
  for (int r = 0; r < kRequests; ++r)
    conns[r % kConnections].todo.push_back(&kinds[r % kinds.size()]);
  for (int i = 0; i < kMisses; ++i) conns[kConnections + i].todo.push_back(&misses[i]);
  // The start count may include a connection of the readiness probe that the
  // server was still closing gracefully; allow for a few of those.
  constexpr std::size_t kSlack = 8;
  ASSERT_TRUE(
      eventually([&] { return openFds(pid) + kSlack >= fdsStart + kConnections + kMisses; }, 20s))
      << openFds(pid) << " descriptors open in the program";

  const auto t0 = std::chrono::steady_clock::now();
  // The misses take 2 s each, all at once: no answer for that long is normal.
  Tally t = runHttp(conns, std::chrono::seconds(30));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long rssPeak = vmRssKb(pid);
  for (auto& c : conns) close(c.fd);
  EXPECT_EQ(t.answered, kRequests + kMisses);
  EXPECT_EQ(t.wrong, 0);
  EXPECT_EQ(t.lost, 0);

  // Pages on the reload channel: every page gets every message.
  std::vector<int> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(wsConnect());
    ASSERT_GE(pages.back(), 0) << "page " << i;
  }
  std::vector<std::string> in(kPages);
  std::vector<int> got(kPages, 0);
  long frames = 0, badFrames = 0;
  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    writeFile(p.site() / "p" / "0.html", "<html><body>" + std::to_string(cycle) + "</body></html>");
    const bool all = eventually(
        [&] {
          std::vector<pollfd> fds;
          for (int fd : pages) fds.push_back({fd, POLLIN, 0});
          ::poll(fds.data(), fds.size(), 50);
          char buf[4096];
          for (int i = 0; i < kPages; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            ssize_t n = recv(pages[i], buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) in[i].append(buf, static_cast<std::size_t>(n));
            while (auto f = takeWsFrame(in[i])) {
              ++frames;
              if (f->payload != R"({"Cmd":10,"Value":"","Type":""})") ++badFrames;
              ++got[i];
            }
          }
          return std::all_of(got.begin(), got.end(), [&](int g) { return g >= cycle; });
        },
        10s);
    ASSERT_TRUE(all) << "cycle " << cycle;
  }
  for (int g : got) EXPECT_EQ(g, kCycles);
  EXPECT_EQ(badFrames, 0);
  for (int fd : pages) close(fd);

  // Everything closed: the program's descriptors and memory come back.
  EXPECT_TRUE(eventually([&] { return openFds(pid) <= fdsStart + 2; }, 20s)) << openFds(pid);
  const long rssEnd = vmRssKb(pid);
  std::printf(
      "load: %d connections, %ld answers (%ld wrong, %ld lost) in %.1f s; %d pages x %d reloads, "
      "%ld frames; VmRSS start %ld kB, peak %ld kB, end %ld kB\n",
      kConnections + kMisses, t.answered, t.wrong, t.lost, secs, kPages, kCycles, frames, rssStart,
      rssPeak, rssEnd);
  if (!kAddressSanitizer) {
    EXPECT_LT(rssEnd - rssStart, 8 * 1024);
  }
  p.child().signal(SIGTERM);
  ASSERT_TRUE(p.child().wait(10s));
  EXPECT_EQ(p.child().exitCode(), 0);
}

}  // namespace
}  // namespace lumo::test
