// Faults around the real program: clients that vanish or stall, files that
// change under a transfer, a log file that cannot be written, the inotify
// watch limit, and termination in the middle of work.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <future>

#include "e2e/process.hpp"

namespace lumo::test {
namespace {

constexpr std::size_t kBig = 64u << 20;

// 64 MB in which every offset is told apart from its neighbours' blocks.
const std::string& bigContent() {
  static const std::string s = [] {
    std::string out(kBig, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : out) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    return out;
  }();
  return s;
}

void abortConnection(int fd) {
  linger l{1, 0};  // close with a reset, as a killed client does
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// A GET whose answer is read piece by piece.
class Download {
 public:
  explicit Download(const std::string& target) : fd_(connectLoopback(kPort)) {
    sendAll(fd_,
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:7010\r\nConnection: close\r\n\r\n");
    readUntil(fd_, in_, 10s,
              [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
    auto split = in_.find("\r\n\r\n");
    if (split == std::string::npos) return;
    head_ = in_.substr(0, split);
    in_.erase(0, split + 4);
    auto cl = head_.find("Content-Length: ");
    if (cl != std::string::npos) length_ = std::strtoull(head_.c_str() + cl + 16, nullptr, 10);
  }
  ~Download() {
    if (fd_ >= 0) close(fd_);
  }
  int status() const { return head_.size() > 12 ? std::atoi(head_.c_str() + 9) : 0; }
  std::size_t length() const { return length_; }
  const std::string& body() const { return in_; }
  // Reads until `n` body bytes have arrived; false if the connection ended first.
  bool readAtLeast(std::size_t n) {
    return !readUntil(fd_, in_, 20s, [n](const std::string& s) { return s.size() >= n; }) ||
           in_.size() >= n;
  }
  // Reads to the end; true when the program closed the connection in time.
  bool readToEnd() { return readUntil(fd_, in_, 30s); }
  void abort() {
    abortConnection(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string head_, in_;
  std::size_t length_ = 0;
};

bool bigIsWhole() {
  Download d("/big.bin");
  return d.status() == 200 && d.readToEnd() && d.body() == bigContent();
}

void fillBig(const fs::path& site) {
  writeFile(site / "big.bin", bigContent());
}

void stopCleanly(SiteProgram& p) {
  p.child().signal(SIGTERM);
  ASSERT_TRUE(p.child().wait(10s)) << "still running after SIGTERM";
  EXPECT_EQ(p.child().exitCode(), 0);  // 141 would be a death by SIGPIPE
}

TEST(Faults, ClientsThatVanishMidDownloadDoNotStopTheServer) {
  SiteProgram p({}, fillBig);
  ASSERT_TRUE(p.serving()) << p.child().err();
  for (bool reset : {false, true, false, true}) {
    Download d("/big.bin");
    ASSERT_EQ(d.status(), 200);
    ASSERT_EQ(d.length(), kBig);
    ASSERT_TRUE(d.readAtLeast(1 << 20));
    if (reset) d.abort();  // else the destructor closes with unread data: a reset too, later
  }
  EXPECT_TRUE(bigIsWhole());
  EXPECT_TRUE(p.child().running());
  stopCleanly(p);
}

TEST(Faults, PagesThatVanishMidMessageDoNotStopTheOthers) {
  SiteProgram p;
  ASSERT_TRUE(p.serving());
  int keeper = wsConnect();
  ASSERT_GE(keeper, 0);
  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    std::vector<int> leavers;
    for (int i = 0; i < 20; ++i) leavers.push_back(wsConnect());
    writeFile(p.site() / "index.html", "<html><body>" + std::to_string(cycle) + "</body></html>");
    // Gone while the message is on its way to them.
    for (int fd : leavers) {
      ASSERT_GE(fd, 0);
      abortConnection(fd);
    }
    std::string in;
    const auto f = nextWsFrame(keeper, in);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->payload, R"({"Cmd":10,"Value":"","Type":""})");
  }
  close(keeper);
  EXPECT_EQ(httpGet(kPort, "/").value_or(HttpReply{}).status, 200);
  stopCleanly(p);
}

TEST(Faults, FilesChangedUnderATransfer) {
  SiteProgram p({}, fillBig);
  ASSERT_TRUE(p.serving());
  {
    // Replaced by rename: the open file keeps its bytes; the answer is the
    // old file, whole.
    Download d("/big.bin");
    ASSERT_TRUE(d.readAtLeast(1 << 20));
    writeFile(p.dir() / "small.bin", "new");
    fs::rename(p.dir() / "small.bin", p.site() / "big.bin");
    ASSERT_TRUE(d.readToEnd());
    EXPECT_EQ(d.body().size(), kBig);
    EXPECT_TRUE(d.body() == bigContent());
    EXPECT_EQ(httpGet(kPort, "/big.bin").value_or(HttpReply{}).body, "new");
  }
  fillBig(p.site());
  {
    // Truncated in place: the answer cannot keep its Content-Length, so the
    // connection ends early instead of hanging; what came is the file's start.
    Download d("/big.bin");
    ASSERT_EQ(d.length(), kBig);
    ASSERT_TRUE(d.readAtLeast(1 << 20));
    fs::resize_file(p.site() / "big.bin", 2 << 20);
    ASSERT_TRUE(d.readToEnd()) << "connection left open";
    EXPECT_LT(d.body().size(), kBig);
    EXPECT_TRUE(std::string_view(bigContent()).substr(0, d.body().size()) == d.body());
  }
  EXPECT_TRUE(p.child().running());
  stopCleanly(p);
}

TEST(Faults, FilesThatCannotBeReadOrAppearLate) {
  SiteProgram p({"-d"}, [](const fs::path& site) {
    // Root reads any file whatever its mode, so unreadable files here are
    // ones that would block a reader: FIFOs without a writer.
    mkfifo((site / "pipe.bin").c_str(), 0644);
    mkfifo((site / "pipe.html").c_str(), 0644);
    fs::create_directories(site / "dir.bin");
  });
  ASSERT_TRUE(p.serving());
  auto late = std::async(std::launch::async, [] { return httpGet(kPort, "/late.html"); });
  auto pipeBin = std::async(std::launch::async, [] { return httpGet(kPort, "/pipe.bin"); });
  auto pipeHtml = std::async(std::launch::async, [] { return httpGet(kPort, "/pipe.html"); });
  auto dir = std::async(std::launch::async, [] { return httpGet(kPort, "/dir.bin"); });
  // The page appears after the lookup has first missed it. Moved in whole:
  // written in place, the lookup's next try could find it made and still empty.
  ASSERT_TRUE(
      eventually([&] { return p.log().find("Requested [/late.html]") != std::string::npos; }, 10s));
  writeFile(p.dir() / "late.html", "<html><body>late</body></html>");
  fs::rename(p.dir() / "late.html", p.site() / "late.html");
  auto r = late.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind("<html><body>late<script", 0), 0u) << r->body;
  EXPECT_EQ(pipeBin.get().value_or(HttpReply{}).status, 403);
  EXPECT_EQ(pipeHtml.get().value_or(HttpReply{}).status, 500);
  EXPECT_EQ(dir.get().value_or(HttpReply{}).status, 404);
  stopCleanly(p);
}

TEST(Faults, APageThatGrowsWhileReadIsServedConsistently) {
  SiteProgram p;
  ASSERT_TRUE(p.serving());
  const fs::path page = p.site() / "grow.html";
  writeFile(page, "<html><body>start</body>");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::ofstream out(page, std::ios::binary | std::ios::app);
    const std::string chunk = "<!-- " + std::string(4000, 'g') + " -->\n";
    for (std::size_t n = 0; !stop && n < (4u << 20); n += chunk.size()) out << chunk << std::flush;
  });
  for (int i = 0; i < 20; ++i) {
    auto r = httpGet(kPort, "/grow.html");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    auto cl = r->head.find("Content-Length: ");
    ASSERT_NE(cl, std::string::npos);
    EXPECT_EQ(std::strtoull(r->head.c_str() + cl + 16, nullptr, 10), r->body.size());
    EXPECT_EQ(r->body.rfind("<html><body>start<script", 0), 0u);
  }
  stop = true;
  writer.join();
  stopCleanly(p);
}

TEST(Faults, ALogFileOnAReadOnlyFileSystemShowsOnTheConsole) {
  // A read-only bind mount of the working directory in a mount namespace of
  // our own: root cannot write there either, and nothing outside changes.
  if (system("unshare -U -r -m true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces";
  SiteProgram p({"-d"}, nullptr,
                {"/usr/bin/unshare", "-U", "-r", "-m", "/bin/sh", "-c",
                 R"(mount --bind -o ro "$PWD" "$PWD" && cd "$PWD" && exec "$0" "$@")"});
  ASSERT_TRUE(p.serving()) << p.child().err();
  EXPECT_NE(p.child().out().find("Log file open failed for "), std::string::npos)
      << p.child().out();
  EXPECT_NE(p.child().out().find("Read-only file system)"), std::string::npos) << p.child().out();
  EXPECT_FALSE(fs::exists(p.dir() / "lumoServer.log"));
  EXPECT_EQ(httpGet(kPort, "/").value_or(HttpReply{}).status, 200);
  stopCleanly(p);
}

TEST(Faults, TheInotifyWatchLimitIsReportedAndServingGoesOn) {
  // The limit is per user namespace: lowered in one of our own, it leaves the
  // system's setting alone.
  if (system("unshare -U -r true 2>/dev/null") != 0) GTEST_SKIP() << "no user namespaces";
  SiteProgram p({"-d"},
                [](const fs::path& site) {
                  for (const char* d : {"a", "b", "c", "d"}) writeFile(site / d / "x.html", "x");
                },
                {"/usr/bin/unshare", "-U", "-r", "/bin/sh", "-c",
                 R"(echo 2 > /proc/sys/user/max_inotify_watches && exec "$0" "$@")"});
  ASSERT_TRUE(p.serving()) << p.child().err();
  EXPECT_TRUE(eventually(
      [&] {
        return p.child().out().find("the limit of inotify watches is reached") != std::string::npos;
      },
      10s))
      << p.child().out();
  EXPECT_EQ(httpGet(kPort, "/a/x.html").value_or(HttpReply{}).status, 200);
  stopCleanly(p);
}

TEST(Faults, TerminationDuringALargeTransferIsPrompt) {
  SiteProgram p({}, fillBig);
  ASSERT_TRUE(p.serving());
  Download d("/big.bin");  // read a little, then stall: the transfer waits on us
  ASSERT_TRUE(d.readAtLeast(1 << 20));
  const auto start = std::chrono::steady_clock::now();
  p.child().signal(SIGTERM);
  ASSERT_TRUE(p.child().wait(5s)) << "still running 5 s after SIGTERM";
  EXPECT_EQ(p.child().exitCode(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Faults, TerminationWithAReloadPendingForAStalledPageIsPrompt) {
  SiteProgram p;
  ASSERT_TRUE(p.serving());
  int stalled = wsConnect();
  ASSERT_GE(stalled, 0);
  writeFile(p.site() / "index.html", "<html><body>changed</body></html>");
  p.child().signal(SIGTERM);
  ASSERT_TRUE(p.child().wait(5s));
  EXPECT_EQ(p.child().exitCode(), 0);
  close(stalled);
}

// A page that never reads: pongs to its pings fill the connection and the
// reload messages behind them pile up (past the cap the page is dropped),
// while another page keeps getting every message and memory stays bounded.
TEST(Faults, APageThatNeverReadsHoldsUpNoOne) {
  SiteProgram p;
  ASSERT_TRUE(p.serving());
  int stalled = wsConnect();
  ASSERT_GE(stalled, 0);
  int rcv = 4096;
  setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  fcntl(stalled, F_SETFL, O_NONBLOCK);
  const std::string ping = wsFrame({9, std::string(125, 'p')});
  // Pings until our own send buffer is full: the program has stopped reading
  // because its answers cannot go out.
  auto pingUntilFull = [&] {
    for (int i = 0; i < 1000; ++i) {
      if (send(stalled, ping.data(), ping.size(), MSG_NOSIGNAL) < 0) return errno == EAGAIN;
    }
    return false;
  };
  ASSERT_TRUE(eventually(pingUntilFull, 20s));
  int reader = wsConnect();
  ASSERT_GE(reader, 0);
  const long rssBefore = vmRssKb(p.child().pid());
  auto dropped = [&] {
    pollfd q{stalled, POLLIN, 0};
    return ::poll(&q, 1, 0) == 1 && (q.revents & (POLLHUP | POLLERR));
  };
  int cycles = 0;
  std::string in;
  // Whether the stalled page is dropped within these rounds depends on how
  // much the kernel buffers on both sides before the program's writes block
  // (the exact cap is a unit test of the handler); what must hold here is
  // that it holds up no one and costs bounded memory.
  for (; cycles < 20 && !dropped(); ++cycles) {
    pingUntilFull();
    writeFile(p.site() / "index.html", "<html><body>" + std::to_string(cycles) + "</body></html>");
    ASSERT_TRUE(nextWsFrame(reader, in)) << "reload " << cycles << " did not reach the reading page";
  }
  std::printf("stalled page %s after %d reloads\n", dropped() ? "dropped" : "still connected",
              cycles);
  if (!kAddressSanitizer) {
    EXPECT_LT(vmRssKb(p.child().pid()) - rssBefore, 8 * 1024);
  }
  close(stalled);
  // The reading page still gets the next message.
  writeFile(p.site() / "index.html", "<html><body>after</body></html>");
  EXPECT_TRUE(nextWsFrame(reader, in));
  close(reader);
  stopCleanly(p);
}

}  // namespace
}  // namespace lumo::test
