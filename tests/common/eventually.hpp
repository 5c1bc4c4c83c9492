#pragma once
// The one way tests wait: poll a condition until it holds or the bound passes.
// Every wait has a bound, and none sleeps in place of a condition.
#include <chrono>
#include <thread>

namespace lumo::test {

// True as soon as cond() holds; false when it has not held within bound.
// Between looks it sleeps poll; a zero poll only yields, for waits on another
// thread that is about to block, where a sleep would cost more than the wait.
template <class Cond>
bool eventually(Cond&& cond, std::chrono::steady_clock::duration bound,
                std::chrono::steady_clock::duration poll = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (poll == poll.zero()) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(poll);
    }
  }
}

}  // namespace lumo::test
