#include "util/osSignal.hpp"

// Asio's atomic_thread_fence draws a g++ warning under ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.hpp"

namespace lumo::util {
namespace {

using test::eventually;

using namespace std::chrono_literals;

class FakeApp : public App {
 public:
  void Reload() override { add("Reload"); }
  void Shutdown() override {
    add("Shutdown");
    if (onShutdown) onShutdown();
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  std::function<void()> onShutdown;

 private:
  void add(const char* what) {
    std::lock_guard<std::mutex> g(mu_);
    calls_.push_back(what);
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

bool handlerInstalled(int sig) {
  struct sigaction sa {};
  if (::sigaction(sig, nullptr, &sa) != 0) return false;
  return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN;
}

// True once the listener's handlers are installed for all four signals.
// The listener's thread installs them and a raised signal runs them on ours;
// the kernel orders the two, but ThreadSanitizer cannot see that. Making a
// signal_set takes asio's signal-state lock, which orders them for it too.
bool allRegistered() {
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT})
    if (!handlerInstalled(sig)) return false;
  boost::asio::io_context ioc;
  boost::asio::signal_set probe(ioc);
  return true;
}

// Runs SignalListener on its own thread.
class Listener {
 public:
  explicit Listener(App& app)
      : done_(std::async(std::launch::async, [&app] { SignalListener(app); })) {}
  ~Listener() {
    // Never leave the thread stuck in its wait: that would hang the runner.
    if (!returned(0s)) ::kill(::getpid(), SIGTERM);
  }
  bool returned(std::chrono::seconds limit = 20s) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::future<void> done_;
};

using Calls = std::vector<std::string>;

TEST(SignalListener, HangUpReloadsAndKeepsWaitingTerminateShutsDown) {
  FakeApp app;
  Listener listener(app);
  ASSERT_TRUE(eventually(allRegistered, 20s, 0s));

  ::kill(::getpid(), SIGHUP);
  ASSERT_TRUE(eventually([&] { return app.calls().size() == 1; }, 20s, 0s));
  EXPECT_FALSE(listener.returned(0s));
  ::raise(SIGHUP);
  ASSERT_TRUE(eventually([&] { return app.calls().size() == 2; }, 20s, 0s));
  EXPECT_FALSE(listener.returned(0s));

  ::kill(::getpid(), SIGTERM);
  ASSERT_TRUE(listener.returned());
  EXPECT_EQ(app.calls(), (Calls{"Reload", "Reload", "Shutdown"}));
}

TEST(SignalListener, EachTerminatingSignalShutsDownOnce) {
  for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(::strsignal(sig));
    FakeApp app;
    Listener listener(app);
    ASSERT_TRUE(eventually(allRegistered, 20s, 0s));
    ::raise(sig);
    ASSERT_TRUE(listener.returned());
    EXPECT_EQ(app.calls(), Calls{"Shutdown"});
  }
}

// Terminating signals that arrive while Shutdown runs neither end the process
// nor get lost: they wait, queued, for a later listener.
TEST(SignalListener, SignalsDuringShutdownAreQueuedNotFatal) {
  FakeApp app;
  app.onShutdown = [] {
    ::raise(SIGTERM);
    ::raise(SIGINT);
  };
  {
    Listener listener(app);
    ASSERT_TRUE(eventually(allRegistered, 20s, 0s));
    ::raise(SIGQUIT);
    ASSERT_TRUE(listener.returned());
  }
  EXPECT_EQ(app.calls(), Calls{"Shutdown"});

  // Still alive; the two queued signals each end one more listener at once.
  for (int i = 0; i < 2; ++i) {
    FakeApp later;
    Listener listener(later);
    ASSERT_TRUE(listener.returned());
    EXPECT_EQ(later.calls(), Calls{"Shutdown"});
  }
}

}  // namespace
}  // namespace lumo::util
