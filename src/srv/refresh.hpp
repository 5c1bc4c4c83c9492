#pragma once
// When a reload message goes out. A save is often several change events within
// a few milliseconds and a generator writes for a while, so requests are
// gathered until they settle; a steady stream still reloads once a second, and
// every request is followed by a message handed over after it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "srv/wsMsg.hpp"
#include "watch/reloadRequest.hpp"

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

// More changed stylesheets than this in one settle period reload the page:
// a build of the whole site, not an edit.
inline constexpr std::size_t kMaxSheets = 32;

// The changes of one settle period, as far as the message choice needs them.
class Gathered {
 public:
  void add(const watch::ReloadRequest& req);
  void clear();

  // Every change of the period was to one of sheets() (at least one).
  bool onlySheets() const { return !other_ && !sheets_.empty(); }
  // The changed stylesheets, each once, in the order first seen.
  const std::vector<std::string>& sheets() const { return sheets_; }

 private:
  std::vector<std::string> sheets_;
  bool other_ = false;  // a change that is not a nameable stylesheet
};

// A path that a stylesheet message can name: a ".css" file (any case) whose
// name is UTF-8 and holds no line feed (the separator in the message) or NUL.
bool isSheet(const std::string& path);

// The message for pages that take stylesheet messages: the changed sheets when
// every change was one, the plain reload message otherwise. Pages that did not
// ask get reloadMsg() whatever changed.
WsMsg fineMessage(const Gathered& g);

}  // namespace lumo::srv
