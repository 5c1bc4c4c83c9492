#pragma once
// A Go-like rendezvous queue: no buffer, a send waits until a receiver takes
// the value. Receivers that wait are served in FIFO order; select() waits on
// several cases and takes one ready case at random. Safe from any thread.
//
//   util::Chan<int> c;
//   std::optional<int> v;
//   switch (util::select(util::recv(c, v), util::recv(done, d))) { ... }
//
// Closing: a closed queue makes every receive ready with "closed" (nullopt)
// and every send ready with failure: Chan::send returns false, and a send case
// is chosen like any ready case and reports false through its `ok` (Go panics
// there instead; we want the caller to decide). Close wakes every waiter.
//
// How it works (the scheme of Go's runtime, with threads): each queue keeps a
// FIFO of waiting receivers and one of waiting senders. A waiter records its
// select's shared state, the case index and where the value lives. A partner
// that finds a waiter claims its select under the select's own mutex; a select
// waiting on several queues is claimed once, and its entries left on the other
// queues are skipped as stale until their owner removes them. A partner copies
// the value itself, under the queue's lock, so nothing is left "in flight".
// Lock order: queues by address, then at most one select state.
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <type_traits>
#include <utility>

namespace lumo::util {

template <class T>
class Chan;

namespace detail {

inline constexpr int kWaiting = -1;  // SelectState::fired: nothing chosen yet
inline constexpr int kGaveUp = -2;   // the select timed out

// One blocked select (a plain send or receive is a select of one case).
struct SelectState {
  std::mutex m;
  std::condition_variable cv;
  int fired = kWaiting;  // guarded by m: the case index that completed
};

// A select's entry on one queue.
struct Waiter {
  SelectState* st;
  int index;   // case index in its select
  void* slot;  // receiver: std::optional<T>*; sender: T*
  bool* ok;    // sender only, may be null: set true on delivery, false on close
};

struct ChanCore;

// A case of a select, with its type erased.
struct CaseRef {
  ChanCore* chan;
  bool isSend;
  void* slot;                             // receive: std::optional<T>*; send: T*
  bool* ok;                               // send only, may be null
  void (*deliver)(void* from, void* to);  // moves *(T*)from into *(optional<T>*)to
};

// The untyped part of a queue.
struct ChanCore {
  std::mutex m;
  bool closed = false;
  std::deque<Waiter> recvq;
  std::deque<Waiter> sendq;

  // Takes the longest-waiting live waiter off q. On success, `lk` holds its
  // select's mutex, so the caller can complete it with finish().
  static bool claimFront(std::deque<Waiter>& q, Waiter& w, std::unique_lock<std::mutex>& lk) {
    while (!q.empty()) {
      Waiter cand = q.front();
      q.pop_front();
      std::unique_lock<std::mutex> l(cand.st->m);
      if (cand.st->fired == kWaiting) {
        w = cand;
        lk = std::move(l);
        return true;
      }
      // Stale: its select already completed elsewhere or gave up.
    }
    return false;
  }

  // Wakes a claimed waiter. Notifying before unlocking keeps the state alive
  // until we are done with it (its owner cannot return before it re-locks).
  static void finish(const Waiter& w, std::unique_lock<std::mutex>& lk) {
    w.st->fired = w.index;
    w.st->cv.notify_one();
    lk.unlock();
  }

  // Caller holds m. Completes c at once if it can.
  bool tryCase(const CaseRef& c, void (*clearRecv)(void*)) {
    Waiter w{};
    std::unique_lock<std::mutex> lk;
    if (c.isSend) {
      if (closed) {
        if (c.ok) *c.ok = false;
        return true;
      }
      if (!claimFront(recvq, w, lk)) return false;
      c.deliver(c.slot, w.slot);
      if (c.ok) *c.ok = true;
      finish(w, lk);
      return true;
    }
    if (closed) {
      clearRecv(c.slot);
      return true;
    }
    if (!claimFront(sendq, w, lk)) return false;
    c.deliver(w.slot, c.slot);
    if (w.ok) *w.ok = true;
    finish(w, lk);
    return true;
  }

  // Closes the queue and completes every live waiter with "closed".
  void close(void (*clearRecv)(void*)) {
    std::lock_guard<std::mutex> g(m);
    if (closed) return;
    closed = true;
    Waiter w{};
    std::unique_lock<std::mutex> lk;
    while (claimFront(recvq, w, lk)) {
      clearRecv(w.slot);
      finish(w, lk);
    }
    while (claimFront(sendq, w, lk)) {
      if (w.ok) *w.ok = false;
      finish(w, lk);
    }
  }

  // Caller holds m. Waiters in q whose select is still open.
  static std::size_t live(const std::deque<Waiter>& q) {
    std::size_t n = 0;
    for (const Waiter& w : q) {
      std::lock_guard<std::mutex> l(w.st->m);
      if (w.st->fired == kWaiting) ++n;
    }
    return n;
  }

  // Removes the entries of st (stale or not) from both queues.
  void forget(const SelectState* st) {
    std::lock_guard<std::mutex> g(m);
    auto mine = [st](const Waiter& w) { return w.st == st; };
    recvq.erase(std::remove_if(recvq.begin(), recvq.end(), mine), recvq.end());
    sendq.erase(std::remove_if(sendq.begin(), sendq.end(), mine), sendq.end());
  }
};

inline std::mt19937& selectRng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

// Locks a set of queues in address order, each once.
template <std::size_t N>
class LockAll {
 public:
  explicit LockAll(const std::array<CaseRef, N>& cases) {
    for (std::size_t i = 0; i < N; ++i) chans_[i] = cases[i].chan;
    std::sort(chans_.begin(), chans_.end(), std::less<ChanCore*>());
    n_ = static_cast<std::size_t>(std::unique(chans_.begin(), chans_.end()) - chans_.begin());
    for (std::size_t i = 0; i < n_; ++i) chans_[i]->m.lock();
    locked_ = true;
  }
  ~LockAll() { unlock(); }
  LockAll(const LockAll&) = delete;
  LockAll& operator=(const LockAll&) = delete;

  void unlock() {
    if (!locked_) return;
    for (std::size_t i = n_; i > 0; --i) chans_[i - 1]->m.unlock();
    locked_ = false;
  }
  ChanCore* at(std::size_t i) const { return chans_[i]; }
  std::size_t size() const { return n_; }

 private:
  std::array<ChanCore*, N> chans_{};
  std::size_t n_ = 0;
  bool locked_ = false;
};

enum class Wait { Never, Forever, Until };

// The select algorithm: poll the cases in random order (so each ready case
// is equally likely); if none is ready, queue a waiter on every case and
// sleep until a partner completes one, or the deadline passes.
template <std::size_t N>
int selectImpl(const std::array<CaseRef, N>& cases, const std::array<void (*)(void*), N>& clearRecv,
               Wait wait, std::chrono::steady_clock::time_point deadline) {
  static_assert(N > 0, "select needs at least one case");
  std::array<int, N> order;
  for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), selectRng());

  LockAll<N> locks(cases);
  for (int i : order) {
    if (cases[i].chan->tryCase(cases[i], clearRecv[i])) return i;
  }
  if (wait == Wait::Never) return -1;

  SelectState st;
  for (std::size_t i = 0; i < N; ++i) {
    const CaseRef& c = cases[i];
    Waiter w{&st, static_cast<int>(i), c.slot, c.ok};
    (c.isSend ? c.chan->sendq : c.chan->recvq).push_back(w);
  }
  locks.unlock();

  int fired;
  {
    std::unique_lock<std::mutex> lk(st.m);
    auto chosen = [&st] { return st.fired != kWaiting; };
    if (wait == Wait::Forever) {
      st.cv.wait(lk, chosen);
    } else if (!st.cv.wait_until(lk, deadline, chosen)) {
      st.fired = kGaveUp;  // from now on partners skip our entries
    }
    fired = st.fired;
  }
  for (std::size_t i = 0; i < locks.size(); ++i) locks.at(i)->forget(&st);
  return fired >= 0 ? fired : -1;
}

template <class T>
void clearOptional(void* out) {
  *static_cast<std::optional<T>*>(out) = std::nullopt;
}

inline void clearNothing(void*) {}

template <class T>
void deliverValue(void* from, void* to) {
  *static_cast<std::optional<T>*>(to) = std::move(*static_cast<T*>(from));
}

template <class... Cases>
int selectCases(Wait wait, std::chrono::steady_clock::time_point deadline, Cases&... cs) {
  constexpr std::size_t n = sizeof...(Cases);
  std::array<CaseRef, n> refs{cs.ref()...};
  std::array<void (*)(void*), n> clears{cs.clearFn()...};
  return selectImpl<n>(refs, clears, wait, deadline);
}

template <class Clock, class Dur>
std::chrono::steady_clock::time_point toSteady(std::chrono::time_point<Clock, Dur> t) {
  using Steady = std::chrono::steady_clock;
  if constexpr (std::is_same_v<Clock, Steady> && std::is_same_v<Dur, Steady::duration>) {
    return t;
  } else {
    // Seconds as double: a far deadline (time_point::max()) saturates
    // instead of overflowing in a conversion.
    using Secs = std::chrono::duration<double>;
    const Secs left = Secs(t.time_since_epoch()) - Secs(Clock::now().time_since_epoch());
    const auto now = Steady::now();
    if (left <= Secs::zero()) return now;
    if (left >= Secs(Steady::time_point::max() - now)) return Steady::time_point::max();
    return now + std::chrono::duration_cast<Steady::duration>(left);
  }
}

}  // namespace detail

// A receive case: on success `out` holds the value, or nullopt when the
// queue was closed.
template <class T>
struct RecvCase {
  Chan<T>* chan;
  std::optional<T>* out;

  detail::CaseRef ref() { return {&chan->core_, false, out, nullptr, &detail::deliverValue<T>}; }
  auto clearFn() const { return &detail::clearOptional<T>; }
};

// A send case: offers `value`. When chosen, *ok (if given) tells whether a
// receiver took it (true) or the queue was closed (false).
template <class T>
struct SendCase {
  Chan<T>* chan;
  T value;
  bool* ok;

  detail::CaseRef ref() { return {&chan->core_, true, &value, ok, &detail::deliverValue<T>}; }
  auto clearFn() const { return &detail::clearNothing; }
};

// A queue must outlive every send, receive and select that uses it.
template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits until a receiver takes v. False if the queue is or becomes closed;
  // v is then not delivered.
  bool send(T v) {
    bool ok = false;
    SendCase<T> c{this, std::move(v), &ok};
    detail::selectCases(detail::Wait::Forever, {}, c);
    return ok;
  }

  // Waits for a sender. nullopt once the queue is closed.
  std::optional<T> receive() {
    std::optional<T> out;
    RecvCase<T> c{this, &out};
    detail::selectCases(detail::Wait::Forever, {}, c);
    return out;
  }

  // Idempotent, from any thread. Waiting receivers get nullopt, waiting
  // senders false; later sends and receives fail at once.
  void close() { core_.close(&detail::clearOptional<T>); }

  bool closed() const {
    std::lock_guard<std::mutex> g(core_.m);
    return core_.closed;
  }

  // How many receivers / senders wait on this queue right now (selects
  // included). For diagnostics and tests: the answer may be stale at once.
  std::size_t waitingReceivers() const {
    std::lock_guard<std::mutex> g(core_.m);
    return detail::ChanCore::live(core_.recvq);
  }
  std::size_t waitingSenders() const {
    std::lock_guard<std::mutex> g(core_.m);
    return detail::ChanCore::live(core_.sendq);
  }

 private:
  friend struct RecvCase<T>;
  friend struct SendCase<T>;
  mutable detail::ChanCore core_;
};

// Cases for select(). A receive case stores the value in `out` (nullopt when
// the queue was closed). A send case offers `value`; pass `ok` to learn
// whether it was delivered (true) or the queue was closed (false).
template <class T>
RecvCase<T> recv(Chan<T>& c, std::optional<std::type_identity_t<T>>& out) {
  return {&c, &out};
}
template <class T>
SendCase<T> send(Chan<T>& c, std::type_identity_t<T> value) {
  return {&c, std::move(value), nullptr};
}
template <class T>
SendCase<T> send(Chan<T>& c, std::type_identity_t<T> value, bool& ok) {
  return {&c, std::move(value), &ok};
}

// Blocks until one case proceeds; returns its index (0-based, in argument
// order). Of several ready cases one is chosen uniformly at random.
template <class... Cases>
int select(Cases&&... cases) {
  return detail::selectCases(detail::Wait::Forever, {}, cases...);
}

// As select(), but gives up at `deadline` and returns -1.
template <class Clock, class Dur, class... Cases>
int selectUntil(std::chrono::time_point<Clock, Dur> deadline, Cases&&... cases) {
  return detail::selectCases(detail::Wait::Until, detail::toSteady(deadline), cases...);
}

// Takes a ready case at once or returns -1 (Go's select with default).
template <class... Cases>
int trySelect(Cases&&... cases) {
  return detail::selectCases(detail::Wait::Never, {}, cases...);
}

}  // namespace lumo::util
