#pragma once
// When a reload message goes out. A save is often several change events within
// a few milliseconds and a generator writes for a while, so requests are
// gathered until they settle; a steady stream still reloads once a second, and
// every request is followed by a message handed over after it.
#include <chrono>
#include <cstdint>
#include <optional>

namespace lumo::srv {

using WallClock = std::chrono::system_clock;

// Quiet time after the last request before the message goes out.
inline constexpr std::chrono::milliseconds kSettle{20};
// Longest a settle period lasts, counted from its first request.
inline constexpr std::chrono::seconds kMaxSettle{1};

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped.
std::int64_t unixSeconds(WallClock::time_point t);

// Pure state machine over time points that the caller passes in.
class Debounce {
 public:
  using TimePoint = WallClock::time_point;

  // A reload request at `now`; opens a settle period when none is open.
  void onRequest(TimePoint now);

  // When the message of the open period falls due, given `mark`, the second
  // of the last completed hand-over: never in a second at or before mark (it
  // then waits for the next second). nullopt when no period is open.
  std::optional<TimePoint> due(std::int64_t mark) const;

  // The message has been handed over; the period is closed.
  void handedOver() { first_.reset(); }

  bool pending() const { return first_.has_value(); }

 private:
  std::optional<TimePoint> first_;
  TimePoint last_{};
};

}  // namespace lumo::srv
