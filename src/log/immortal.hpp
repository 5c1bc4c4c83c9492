#pragma once
// Holds a value that is built on first use and never destroyed. The log must
// keep working for static destructors and detached threads at process exit.
#include <utility>

namespace lumo::log {

template <class T>
class Immortal {
 public:
  template <class... A>
  explicit Immortal(A&&... a) : value_(std::forward<A>(a)...) {}
  ~Immortal() {}  // deliberately leaves value_ alive
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& get() { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace lumo::log
