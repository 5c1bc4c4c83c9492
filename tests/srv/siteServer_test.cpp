#include "srv/siteServer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/eventually.hpp"
#include "log/log.hpp"
#include "srv/testSite.hpp"

namespace lumo::srv {
namespace {

TEST(NewServer, Defaults) {
  const std::pair<std::string, std::string> roots[] = {
      {"", "output"}, {"site", "site"}, {"a/../b", "a/../b"}};
  for (const auto& [rel, want] : roots) {
    auto s = NewServer(rel);
    EXPECT_EQ(s->host, "127.0.0.1");
    EXPECT_EQ(s->port, "7010");
    EXPECT_EQ(s->path, want);  // neither cleaned nor made absolute
    EXPECT_EQ(s->wspath, "/wsReload");
    EXPECT_EQ(s->reloader, "/app/js/jquery.wsReload.js");
    EXPECT_EQ(s->mark, 0);
  }
}

struct ChildResult {
  int status = -1;
  std::string stderrText;
};

// Runs Serve in a child process on an address it cannot bind (a taken port,
// an address the machine lacks); collects its standard error and exit status
// within a bounded time.
ChildResult serveFailing(const std::string& root, const std::string& host, const std::string& port,
                         const std::string& logFile) {
  int pipeFd[2];
  if (::pipe(pipeFd) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFd[1], 2);
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    log::File(logFile);
    log::Levels(log::kDebug, log::kNone);
    auto s = NewServer(root);
    s->host = host;
    s->port = port;
    s->Serve();
    _exit(99);  // Serve never returns
  }
  ::close(pipeFd[1]);
  ChildResult r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{pipeFd[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::read(pipeFd[0], buf, sizeof buf);
    if (n <= 0) break;  // the child has ended
    r.stderrText.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFd[0]);
  // The pipe closes as the child exits; wait (bounded) until it is reaped.
  pid_t done = 0;
  test::eventually([&] { return (done = ::waitpid(pid, &r.status, WNOHANG)) != 0; },
                   deadline - std::chrono::steady_clock::now());
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &r.status, 0);
    r.status = -1;
  }
  return r;
}

TEST(Serve, TakenPortIsFatal) {
  test::TempSite site;
  // A bare listening socket holds the port, with no threads: the child is a
  // fork of this process, and a running server's threads would be missing in
  // it (their memory would count as leaked in sanitizer builds).
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const std::string logFile = (site.dir() / "serve.log").string();

  auto r = serveFailing(site.root().string(), "127.0.0.1", port, logFile);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_NE(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.stderrText,
            "ListenAndServe: listen tcp 127.0.0.1:" + port + ": bind: Address already in use\n");

  std::ifstream in(logFile);
  const std::string logText((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(logText.find("Server starting (127.0.0.1:" + port + ":" + site.root().string() + ")"),
            std::string::npos)
      << logText;
  ::close(holder);
}

// A bind failure other than a taken port reports its own cause. 192.0.2.1 is
// set aside for documentation (RFC 5737): no test machine has it.
TEST(Serve, AddressTheMachineLacksIsFatalWithItsOwnError) {
  test::TempSite site;
  const std::string logFile = (site.dir() / "serve.log").string();
  auto r = serveFailing(site.root().string(), "192.0.2.1", "7010", logFile);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.stderrText,
            "ListenAndServe: listen tcp 192.0.2.1:7010: bind: Cannot assign requested address\n");
}

using test::fetch;
using test::get;

// The site server's HTTP side with the page handler's lookups recorded, and
// their waits short: misses are answered 404 in a few milliseconds.
class LookupRecordingServer : public test::TestServer {
 public:
  explicit LookupRecordingServer(const test::TempSite& site)
      : TestServer(site, LookupWait{std::chrono::milliseconds(1),
                                    [](const std::string& pathname, int) {
                                      std::lock_guard lock(mu_);
                                      missed_.insert(pathname);
                                    }}) {}
  // Whether the page handler looked for pathname and missed.
  static bool missed(const std::string& pathname) {
    std::lock_guard lock(mu_);
    return missed_.contains(pathname);
  }

 private:
  static inline std::mutex mu_;
  static inline std::set<std::string> missed_;
};

// The site server's HTTP side as a whole: the page handler and the reload
// channel behind the HTTP server.
class SiteConnections : public test::SiteSuite<SiteConnections, LookupRecordingServer> {
 protected:
  static void SetUpTestSuite() {
    site().put("index.html", "<html><body>Hi</body></html>");
    site().put("a.css", "a{}");
    startServer();
  }
};

// No target reaches the secret file next to the site root. Each request
// runs on its own connection at once.
TEST_F(SiteConnections, TraversalNeverReachesOutsideRoot) {
  const std::vector<std::string> targets = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/..%2fsecret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/a/../../secret.txt",
      "//../secret.txt",
      "/.%2e/.%2e/secret.txt",
      "/%2e%2e%5c%2e%2e%5csecret.txt",
      "/secret.txt",
      "/..%00/secret.txt",
      "http://127.0.0.1/../secret.txt",
  };
  std::vector<std::future<std::optional<test::Response>>> answers;
  for (const auto& t : targets) {
    answers.push_back(std::async(std::launch::async, [t] {
      auto r = fetch(port(), get(t));
      if (r && r->status == 301) r = fetch(port(), get(r->get("Location")));
      return r;
    }));
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto r = answers[i].get();
    SCOPED_TRACE(targets[i]);
    ASSERT_TRUE(r) << "no answer";
    EXPECT_TRUE(r->status == 400 || r->status == 404) << r->status;
    EXPECT_EQ(r->body.find("SECRET"), std::string::npos);
  }
}

TEST_F(SiteConnections, ManyConnectionsAtOnce) {
  constexpr int kClients = 40;
  std::vector<std::unique_ptr<test::RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<test::RawClient>(port()));
    ASSERT_TRUE(clients.back()->ok());
  }
  for (auto& c : clients) ASSERT_TRUE(c->send(get("/index.html")));
  for (auto& c : clients) {
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get("Content-Length"), "103");
  }
}

// "/wsReload" exactly goes to the reload channel, which refuses a request
// that is no WebSocket handshake (the page handler would look the path up,
// miss it and answer 404).
TEST_F(SiteConnections, ReloadChannelPathIsHandedOver) {
  auto r = fetch(port(), get("/wsReload"));
  ASSERT_TRUE(r);
  EXPECT_NE(r->status, 404);
  EXPECT_GE(r->status, 400);
  EXPECT_FALSE(LookupRecordingServer::missed(rootText() + "/wsReload"));
  // As the page handler would have seen it, had it been asked.
  auto looked = fetch(port(), get("/wsReload/"));
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->status, 404);
  EXPECT_TRUE(LookupRecordingServer::missed(rootText() + "/wsReload"));
}

}  // namespace
}  // namespace lumo::srv
