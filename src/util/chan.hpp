#pragma once
// A Go-like rendezvous queue: no buffer, a send waits until a receiver takes
// the value. Receivers that wait are served in FIFO order; select() waits on
// several cases and takes one ready case at random. Safe from any thread.
//
//   util::Chan<int> c;
//   std::optional<int> v;
//   switch (util::select(util::recv(c, v), util::recv(done, d))) { ... }
//
// (Implementation details are the implementer's; the API below is what the
// rest of the program uses.)
#include <chrono>
#include <optional>

namespace lumo::util {

// Placeholder until the real queue lands: a complete type so records can hold one.
template <class T>
class Chan {
 public:
  Chan() = default;
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;
  bool send(T) { return false; }
  std::optional<T> receive() { return std::nullopt; }
  void close() {}
  bool closed() const { return true; }
};

// Cases for select(). A receive case stores the value in `out` (nullopt when
// the queue was closed). A send case offers `value`.
template <class T>
struct RecvCase;
template <class T>
struct SendCase;

template <class T>
RecvCase<T> recv(Chan<T>& c, std::optional<T>& out);
template <class T>
SendCase<T> send(Chan<T>& c, T value);

// Blocks until one case proceeds; returns its index (0-based, in argument order).
template <class... Cases>
int select(Cases&&... cases);
// As select(), but gives up at `deadline` and returns -1.
template <class Clock, class Dur, class... Cases>
int selectUntil(std::chrono::time_point<Clock, Dur> deadline, Cases&&... cases);
// Takes a ready case at once or returns -1 (Go's select with default).
template <class... Cases>
int trySelect(Cases&&... cases);

// class Chan<T> {
//  public:
//   bool send(T v);             // waits for a receiver; false if the queue is closed
//   std::optional<T> receive(); // waits for a sender; nullopt once closed
//   void close();               // idempotent; wakes every waiter
//   bool closed() const;
// };

}  // namespace lumo::util
