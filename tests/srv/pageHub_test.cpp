#include "srv/pageHub.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "srv/wsTestClient.hpp"

namespace lumo::srv {
namespace {

using test::eventually;

const WsMsg kMsg{10, "", ""};

// A page that records what is delivered to it.
struct Page {
  std::mutex mu;
  std::vector<std::shared_ptr<const std::string>> got;

  PageHub::Deliver deliver() {
    return [this](std::shared_ptr<const std::string> f) {
      std::lock_guard lock(mu);
      got.push_back(std::move(f));
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return got.size();
  }
};

// Runs handOver on a thread of its own, as the refresh loop does.
struct HandOver {
  std::atomic<int> result{-1};
  std::thread t;
  HandOver(PageHub& hub, util::Chan<bool>& done)
      : t([&] { result = hub.handOver(kMsg, done) ? 1 : 0; }) {}
  ~HandOver() {
    if (t.joinable()) t.join();
  }
  bool finished() const { return result.load() != -1; }
};

TEST(PageHub, EveryConnectedPageGetsTheMessageOnce) {
  PageHub hub;
  util::Chan<bool> done;
  Page a, b;
  const auto ida = hub.join(a.deliver());
  hub.join(b.deliver());
  EXPECT_EQ(hub.size(), 2u);
  ASSERT_TRUE(hub.handOver(kMsg, done));
  ASSERT_EQ(a.count(), 1u);
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(*a.got[0], R"({"Cmd":10,"Value":"","Type":""})");
  EXPECT_EQ(a.got[0], b.got[0]);  // one shared payload

  hub.leave(ida);
  EXPECT_EQ(hub.size(), 1u);
  ASSERT_TRUE(hub.handOver(kMsg, done));
  EXPECT_EQ(a.count(), 1u);
  EXPECT_EQ(b.count(), 2u);
}

TEST(PageHub, WithNoPageTheMessageWaitsForTheNextToJoin) {
  PageHub hub;
  util::Chan<bool> done;
  Page gone;
  hub.leave(hub.join(gone.deliver()));  // a page that has left counts for nothing

  HandOver h(hub, done);
  ASSERT_TRUE(eventually([&] { return hub.holding(); }));
  EXPECT_FALSE(h.finished());
  Page first, second;
  hub.join(first.deliver());
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_EQ(h.result.load(), 1);
  EXPECT_FALSE(hub.holding());
  EXPECT_EQ(first.count(), 1u);

  hub.join(second.deliver());  // the held message went out once only
  EXPECT_EQ(second.count(), 0u);
  EXPECT_EQ(gone.count(), 0u);
}

TEST(PageHub, DoneWhileWaitingDropsTheMessage) {
  PageHub hub;
  util::Chan<bool> done;
  HandOver h(hub, done);
  ASSERT_TRUE(eventually([&] { return hub.holding(); }));
  ASSERT_EQ(
      util::selectUntil(test::TestClock::now() + std::chrono::seconds(10), util::send(done, true)),
      0);
  ASSERT_TRUE(eventually([&] { return h.finished(); }));
  EXPECT_EQ(h.result.load(), 0);
  EXPECT_FALSE(hub.holding());
  Page late;
  hub.join(late.deliver());
  EXPECT_EQ(late.count(), 0u);
}

// Pages come and go on other threads while messages are handed over: a page
// that stays connected throughout gets every message exactly once.
TEST(PageHub, ConcurrentJoinsAndLeaves) {
  PageHub hub;
  util::Chan<bool> done;
  Page steady;
  hub.join(steady.deliver());
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i) {
    churn.emplace_back([&] {
      while (!stop) {
        // A delivery copied out before leave() may still come: the page's
        // state is shared with it, as a connection's is.
        auto seen = std::make_shared<std::atomic<int>>(0);
        const auto id = hub.join([seen](std::shared_ptr<const std::string>) { ++*seen; });
        hub.leave(id);
      }
    });
  }
  constexpr int kMessages = 500;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(hub.handOver(kMsg, done));
  stop = true;
  for (auto& t : churn) t.join();
  EXPECT_EQ(steady.count(), std::size_t(kMessages));
}

}  // namespace
}  // namespace lumo::srv
