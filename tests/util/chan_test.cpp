/*
 * Exercises Chan, a queue without a buffer in which a send completes only when a receiver takes
 * the value, together with the select calls that wait on several queues at once. A select returns
 * the index of the case that fired, or -1 when none did, and a closed queue counts as ready. Most
 * tests put a thread into a blocking call, wait until waitingSenders or waitingReceivers shows it
 * queued, and only then act from the main thread, so that the outcome does not hang on scheduling.
 * Results written by those threads are read after join.
 */
#include "util/chan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "common/eventually.hpp"

namespace lumo::util {
namespace {

using test::eventually;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Joins its threads even when an assertion returns early.
struct Threads {
  // A list never moves its elements, so adding a thread leaves the others in place.
  std::list<std::thread> ts;  // (vector<thread> trips a false g++ 12 -Warray-bounds)
  template <class F>
  void start(F&& f) {
    ts.emplace_back(std::forward<F>(f));
  }
  // Skips threads already joined, so a test may join, start more threads and join again, and the
  // destructor can still run afterwards.
  void join() {
    for (auto& t : ts)
      if (t.joinable()) t.join();
  }
  // Declare Threads after the queues and variables its threads capture: locals die in reverse
  // order, so the join then comes before they go away.
  ~Threads() { join(); }
};

TEST(Chan, HandoverDeliversTheValueToTheReceiver) {
  Chan<std::string> c;
  std::atomic<bool> sent{false};
  Threads th;
  th.start([&] { sent = c.send("hello"); });
  std::optional<std::string> got = c.receive();
  th.join();
  EXPECT_EQ(got, "hello");
  EXPECT_TRUE(sent);
  EXPECT_EQ(c.waitingSenders(), 0u);
  EXPECT_EQ(c.waitingReceivers(), 0u);
}

TEST(Chan, NoBufferASendWithoutReceiverIsNotReady) {
  Chan<int> c;
  EXPECT_EQ(trySelect(send(c, 1)), -1);
  // The offer must be withdrawn at the deadline, or the receive below would take the value 2.
  EXPECT_EQ(selectUntil(Clock::now() + 20ms, send(c, 2)), -1);
  // The timed-out offer left nothing behind that a receiver could take.
  std::optional<int> v;
  EXPECT_EQ(trySelect(recv(c, v)), -1);
  EXPECT_EQ(c.waitingSenders(), 0u);
}

TEST(Chan, SenderWaitsUntilAReceiverTakesTheValue) {
  Chan<int> c;
  std::atomic<bool> returned{false};
  Threads th;
  th.start([&] {
    EXPECT_TRUE(c.send(7));
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return c.waitingSenders() == 1; }, 20s, 0s));
  // The sender is queued by now, and with no receiver yet its send cannot have returned.
  EXPECT_FALSE(returned);
  std::optional<int> v;
  // Polling is enough here, because the waiting sender makes case 0 ready at once.
  EXPECT_EQ(trySelect(recv(c, v)), 0);
  EXPECT_EQ(v, 7);
  th.join();
  EXPECT_TRUE(returned);
}

// Receivers that wait are served longest-waiting first, whether they wait in
// a plain receive or inside a select.
TEST(Chan, WaitingReceiversAreServedInArrivalOrder) {
  for (bool viaSelect : {false, true}) {
    SCOPED_TRACE(viaSelect ? "select receivers" : "plain receivers");
    Chan<int> c;
    Chan<int> other;
    std::array<std::optional<int>, 3> got;
    Threads th;
    for (int i = 0; i < 3; ++i) {
      th.start([&, i] {
        // Only the middle receiver uses a select, so the second pass mixes both kinds of waiter in
        // one line.
        if (viaSelect && i == 1) {
          std::optional<int> v, w;
          EXPECT_EQ(select(recv(other, w), recv(c, v)), 1);
          got[i] = v;
        } else {
          got[i] = c.receive();
        }
      });
      // The next thread starts only once this one is queued. Without this wait the threads would
      // race and arrival order would be unknown.
      ASSERT_TRUE(eventually([&] { return c.waitingReceivers() == std::size_t(i) + 1; }, 20s, 0s));
    }
    // Values go out in order 100, 101, 102, so receiver i must hold 100 + i if the longest waiter
    // is served first.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.send(100 + i));
    th.join();
    EXPECT_EQ(got[0], 100);
    EXPECT_EQ(got[1], 101);
    EXPECT_EQ(got[2], 102);
  }
}

// Of several ready cases each is chosen a fair share of the time.
TEST(Chan, SelectChoosesFairlyBetweenReadyQueues) {
  constexpr int kRounds = 2000;
  // With 2000 fair choices the deviation is sqrt(2000 * 0.5 * 0.5), about 22.4, so 800 lies some
  // nine deviations below the mean and a fair choice practically never fails.
  constexpr int kMinShare = 800;  // expected 1000, standard deviation about 22

  // Closed queues are always ready: pure test of the choice.
  {
    Chan<int> a, b;
    a.close();
    b.close();
    std::array<int, 2> hits{};
    for (int i = 0; i < kRounds; ++i) {
      std::optional<int> va, vb;
      int k = trySelect(recv(a, va), recv(b, vb));
      ASSERT_GE(k, 0);
      ++hits[k];
    }
    EXPECT_GE(hits[0], kMinShare);
    EXPECT_GE(hits[1], kMinShare);
  }

  // Live senders on both queues, both waiting before each select.
  {
    Chan<int> a, b;
    Threads th;
    th.start([&] {
      // Runs until close makes send return false.
      while (a.send(1)) {
      }
    });
    th.start([&] {
      while (b.send(2)) {
      }
    });
    std::array<int, 2> hits{};
    for (int i = 0; i < kRounds; ++i) {
      // Both senders must be queued before each choice. Otherwise the select would take whichever
      // thread came back first, and the counts would measure speed rather than fairness.
      ASSERT_TRUE(
          eventually([&] { return a.waitingSenders() == 1 && b.waitingSenders() == 1; }, 20s, 0s));
      std::optional<int> va, vb;
      int k = select(recv(a, va), recv(b, vb));
      ASSERT_GE(k, 0);
      // Queue a carries 1 and b carries 2, so case k must deliver k + 1.
      EXPECT_EQ(k == 0 ? va : vb, k + 1);
      ++hits[k];
    }
    // The sender loops end only when their queue closes, so both closes must come before the join.
    a.close();
    b.close();
    th.join();
    EXPECT_GE(hits[0], kMinShare);
    EXPECT_GE(hits[1], kMinShare);
  }
}

// A select waiting on two queues takes one value; the other sender keeps its
// value until someone else receives it.
TEST(Chan, SelectIsClaimedByOnePartnerOnly) {
  for (int round = 0; round < 50; ++round) {
    Chan<int> a, b;
    std::optional<int> va, vb;
    int chosen = -1;
    Threads th;
    th.start([&] { chosen = select(recv(a, va), recv(b, vb)); });
    // The select has to be queued on both sides before any sender starts, so that both senders
    // find the same waiter and compete for it.
    ASSERT_TRUE(eventually([&] { return a.waitingReceivers() == 1 && b.waitingReceivers() == 1; },
                           20s, 0s));
    std::atomic<bool> aSent{false}, bSent{false};
    th.start([&] { aSent = a.send(1); });
    th.start([&] { bSent = b.send(2); });
    // Exactly one sender completes with the select; the other waits.
    ASSERT_TRUE(eventually([&] { return a.waitingSenders() + b.waitingSenders() == 1; }, 20s, 0s));
    // Receives from the queue whose sender is still waiting. This also frees that thread, without
    // which the join below would hang.
    std::optional<int> rest = a.waitingSenders() == 1 ? a.receive() : b.receive();
    th.join();
    EXPECT_TRUE(aSent);
    EXPECT_TRUE(bSent);
    ASSERT_TRUE(chosen == 0 || chosen == 1);
    // The chosen case and the leftover value complement each other: if the select took 1 from a,
    // then b still held 2, and the variable of the other case stays empty.
    if (chosen == 0) {
      EXPECT_EQ(va, 1);
      EXPECT_FALSE(vb.has_value());
      EXPECT_EQ(rest, 2);
    } else {
      EXPECT_EQ(vb, 2);
      EXPECT_FALSE(va.has_value());
      EXPECT_EQ(rest, 1);
    }
  }
}

// A select that sends and receives on one queue, or names one queue twice,
// neither deadlocks nor pairs with itself.
TEST(Chan, SameQueueTwiceInOneSelect) {
  // The blocks share this one queue, so each has to leave it without waiters for the next.
  Chan<int> c;
  {
    std::optional<int> in;
    bool ok = false;
    int k = -1;
    Threads th;
    th.start([&] { k = select(send(c, 1, ok), recv(c, in)); });
    // One select shows up here as both a sender and a receiver, and the two stay queued instead of
    // completing each other.
    ASSERT_TRUE(
        eventually([&] { return c.waitingSenders() == 1 && c.waitingReceivers() == 1; }, 20s, 0s));
    // An outside receiver takes the 1 offered by case 0, so the receive case must be dropped and
    // its variable left empty.
    EXPECT_EQ(c.receive(), 1);
    th.join();
    EXPECT_EQ(k, 0);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(in.has_value());
  }
  {
    std::optional<int> in;
    bool ok = false;
    int k = -1;
    Threads th;
    th.start([&] { k = select(send(c, 1, ok), recv(c, in)); });
    ASSERT_TRUE(eventually([&] { return c.waitingReceivers() == 1; }, 20s, 0s));
    EXPECT_TRUE(c.send(5));
    th.join();
    EXPECT_EQ(k, 1);
    // The send case lost, so its flag keeps the false it started with.
    EXPECT_FALSE(ok);
    EXPECT_EQ(in, 5);
  }
  {
    std::optional<int> x, y;
    int k = -1;
    Threads th;
    th.start([&] { k = select(recv(c, x), recv(c, y)); });
    // A select that names a queue twice counts as two waiting receivers, though one value
    // satisfies it.
    ASSERT_TRUE(eventually([&] { return c.waitingReceivers() == 2; }, 20s, 0s));
    EXPECT_TRUE(c.send(9));
    th.join();
    ASSERT_TRUE(k == 0 || k == 1);
    EXPECT_EQ(k == 0 ? x : y, 9);
    EXPECT_FALSE((k == 0 ? y : x).has_value());
    // The losing case must leave the queue too, or a later send could pair with a select that has
    // already returned.
    EXPECT_EQ(c.waitingReceivers(), 0u);
  }
  std::optional<int> in;
  // Offering and asking on the same empty queue in one poll is not a match, hence -1.
  EXPECT_EQ(trySelect(send(c, 3), recv(c, in)), -1);
}

// Several senders and receivers, some through selects over two queues: every
// value arrives exactly once.
TEST(Chan, StressNoValueLostOrDuplicated) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 1500;
  Chan<int> a, b;
  // Guards got while the receivers append. The final check reads it without the lock, which is
  // sound only after receivers.join().
  std::mutex gotMu;
  std::vector<int> got;
  auto keep = [&](int v) {
    std::lock_guard<std::mutex> g(gotMu);
    got.push_back(v);
  };

  Threads receivers;
  receivers.start([&] {
    while (auto v = a.receive()) keep(*v);
  });
  receivers.start([&] {
    while (auto v = b.receive()) keep(*v);
  });
  for (int r = 0; r < 2; ++r) {
    receivers.start([&] {
      bool aOpen = true, bOpen = true;
      // Leaves the loop as soon as one queue is closed. A closed queue stays ready, so further
      // selects would keep returning it with nothing in it.
      while (aOpen && bOpen) {
        std::optional<int> va, vb;
        int k = select(recv(a, va), recv(b, vb));
        // An empty variable of the chosen case means that queue was closed, since a delivered
        // value always fills it.
        std::optional<int>& v = k == 0 ? va : vb;
        if (v) {
          keep(*v);
        } else {
          (k == 0 ? aOpen : bOpen) = false;
        }
      }
      // The queue not yet seen as closed may still carry values, so it is drained by plain
      // receives until it closes as well.
      Chan<int>& rest = aOpen ? a : b;
      while (auto v = rest.receive()) keep(*v);
    });
  }

  Threads senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.start([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        // Gives each sender its own range of 1500 numbers: sender 2 at i = 3 sends 3003. Together
        // they cover 0 to 5999 without overlap.
        int v = s * kPerSender + i;
        if (s % 2 == 0) {
          EXPECT_TRUE((i % 2 ? a : b).send(v));
        } else {
          // Odd senders offer the same value on both queues. If both cases went through, the value
          // would turn up twice in got.
          bool okA = false, okB = false;
          int k = select(send(a, v, okA), send(b, v, okB));
          EXPECT_TRUE(k == 0 ? okA : okB);
        }
      }
    });
  }
  // The order matters: closing before the senders finish would make their sends fail, and joining
  // the receivers before the close would wait for ever.
  senders.join();
  a.close();
  b.close();
  receivers.join();

  // After sorting, a lost value leaves a gap and a duplicate adds an entry, so equality with 0 to
  // 5999 catches both.
  std::vector<int> want(kSenders * kPerSender);
  std::iota(want.begin(), want.end(), 0);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

TEST(Chan, CloseWakesEveryWaiter) {
  Chan<int> r;      // receivers wait here
  Chan<int> s;      // senders wait here
  Chan<int> never;  // a second case that never fires
  // Results start out as the opposite of what is expected, here and below, so the checks pass only
  // if close really made the calls write them.
  std::array<std::optional<int>, 2> plainGot{std::optional<int>(1), std::optional<int>(1)};
  std::array<bool, 2> plainSent{true, true};
  int selRecvCase = -1, selSendCase = -1;
  std::optional<int> selRecvVal = 1, unused;
  bool selSendOk = true;

  Threads th;
  for (int i = 0; i < 2; ++i) {
    th.start([&, i] { plainGot[i] = r.receive(); });
    th.start([&, i] { plainSent[i] = s.send(i); });
  }
  th.start([&] { selRecvCase = select(recv(never, unused), recv(r, selRecvVal)); });
  th.start([&] { selSendCase = select(recv(never, unused), send(s, 5, selSendOk)); });
  // Two plain calls and one select wait on each queue, hence 3. Closing earlier would test calls
  // on a closed queue instead of waking waiters.
  ASSERT_TRUE(
      eventually([&] { return r.waitingReceivers() == 3 && s.waitingSenders() == 3; }, 20s, 0s));

  r.close();
  s.close();
  th.join();

  EXPECT_FALSE(plainGot[0].has_value());
  EXPECT_FALSE(plainGot[1].has_value());
  EXPECT_FALSE(plainSent[0]);
  EXPECT_FALSE(plainSent[1]);
  EXPECT_EQ(selRecvCase, 1);
  EXPECT_FALSE(selRecvVal.has_value());
  EXPECT_EQ(selSendCase, 1);
  EXPECT_FALSE(selSendOk);
  EXPECT_EQ(never.waitingReceivers(), 0u);  // the selects cleaned up after themselves
}

TEST(Chan, ClosedQueueFailsAtOnce) {
  Chan<int> c;
  EXPECT_FALSE(c.closed());
  c.close();
  c.close();  // idempotent
  EXPECT_TRUE(c.closed());
  EXPECT_FALSE(c.send(1));
  EXPECT_EQ(c.receive(), std::nullopt);

  std::optional<int> v = 3;
  // Being closed makes a case ready: the poll returns index 0, not -1, and the old 3 is cleared to
  // show that no value came.
  EXPECT_EQ(trySelect(recv(c, v)), 0);
  EXPECT_FALSE(v.has_value());
  bool ok = true;
  EXPECT_EQ(trySelect(send(c, 1, ok)), 0);
  EXPECT_FALSE(ok);
}

TEST(Chan, SelectUntilTimesOut) {
  Chan<int> a, b;
  std::optional<int> va, vb;
  const auto deadline = Clock::now() + 50ms;
  EXPECT_EQ(selectUntil(deadline, recv(a, va), recv(b, vb)), -1);
  EXPECT_GE(Clock::now(), deadline);
  EXPECT_FALSE(va.has_value());
  EXPECT_FALSE(vb.has_value());
  // Nothing stays queued: a later sender finds no receiver.
  EXPECT_EQ(a.waitingReceivers(), 0u);
  EXPECT_EQ(trySelect(send(a, 1)), -1);

  // Other clocks work too, and a deadline in the past polls once.
  EXPECT_EQ(selectUntil(std::chrono::system_clock::now() + 10ms, recv(a, va)), -1);
  EXPECT_EQ(selectUntil(Clock::now() - 1s, recv(a, va)), -1);
  using CoarseSteady = std::chrono::time_point<Clock, std::chrono::seconds>;
  // The smallest count of seconds would overflow if scaled to a finer tick such as nanoseconds,
  // yet it must still be taken as a past deadline.
  EXPECT_EQ(selectUntil(CoarseSteady::min(), recv(a, va)), -1);
}

TEST(Chan, SelectUntilTakesAValueBeforeTheDeadline) {
  Chan<int> a, b;
  Threads th;
  th.start([&] { EXPECT_TRUE(b.send(4)); });
  std::optional<int> va, vb;
  // The sender may arrive before or after the select begins; both lead to case 1. The 60 s only
  // bound a failure.
  EXPECT_EQ(selectUntil(Clock::now() + 60s, recv(a, va), recv(b, vb)), 1);
  EXPECT_EQ(vb, 4);
  th.join();
  a.close();
  // With a closed, case 0 is ready at once, even under the latest deadline the clock can express.
  EXPECT_EQ(selectUntil(std::chrono::system_clock::time_point::max(), recv(a, va)), 0);
  using CoarseSteady = std::chrono::time_point<Clock, std::chrono::seconds>;
  EXPECT_EQ(selectUntil(CoarseSteady::max(), recv(a, va)), 0);
}

TEST(Chan, TrySelectTakesOnlyWhatIsReadyNow) {
  Chan<int> a, b;
  std::optional<int> va, vb;
  EXPECT_EQ(trySelect(recv(a, va), recv(b, vb)), -1);

  Threads th;
  th.start([&] { EXPECT_TRUE(b.send(8)); });
  ASSERT_TRUE(eventually([&] { return b.waitingSenders() == 1; }, 20s, 0s));
  EXPECT_EQ(trySelect(recv(a, va), recv(b, vb)), 1);
  EXPECT_EQ(vb, 8);
  th.join();

  // Now the roles are reversed: a waiting receiver is what makes the send case ready. No join
  // follows, so the destructor of th waits for this thread while a and b still exist.
  th.start([&] { EXPECT_EQ(a.receive(), 6); });
  ASSERT_TRUE(eventually([&] { return a.waitingReceivers() == 1; }, 20s, 0s));
  EXPECT_EQ(trySelect(send(a, 6), recv(b, vb)), 0);
}

// Values that only move still pass through.
TEST(Chan, MoveOnlyValues) {
  Chan<std::unique_ptr<int>> c;
  Threads th;
  th.start([&] { EXPECT_TRUE(c.send(std::make_unique<int>(11))); });
  auto v = c.receive();
  // Checks the optional and then the pointer inside it, since the next line dereferences both.
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 11);
}

}  // namespace
}  // namespace lumo::util
