#include "watch/reloadPolicy.hpp"

#include <algorithm>

namespace lumo::watch {

namespace {

Time streamDue(const Touch& t) {
  return std::min(t.last + kSettle, t.burst + kMaxWait);
}

}  // namespace

std::optional<Time> quietEnd(const std::vector<Touch>& all) {
  std::size_t count = 0;
  bool sheets = true;
  Time last{};
  Time first = Time::max();
  for (const Touch& t : all) {
    if (!t.fresh || isStream(t)) continue;
    ++count;
    sheets = sheets && t.sheet && t.bytes && !t.open;
    last = std::max(last, t.last);
    first = std::min(first, t.burst);
  }
  if (count == 0) return std::nullopt;
  Clock::duration quiet = kSettle;
  if (count > kManyFiles) {
    quiet = kBuildQuiet;
  } else if (sheets) {
    quiet = kSheetQuiet;
  }
  // A period that never pauses is checked all the same.
  return std::min(last + quiet, first + kMaxWait);
}

std::int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool isStream(const Touch& t) {
  return t.fresh && t.last - t.burst >= kStream;
}

std::optional<Time> checkDue(const std::vector<Touch>& touches, std::optional<Time> cleanLast,
                             std::int64_t mark) {
  std::optional<Time> due = quietEnd(touches);
  auto earliest = [&due](Time t) { due = due ? std::min(*due, t) : t; };
  for (const Touch& t : touches) {
    if (isStream(t)) {
      earliest(streamDue(t));
    } else if (!t.fresh) {
      // Judged already and waiting for a cleaned folder to come back.
      earliest(cleanLast ? *cleanLast + kGoneWait : t.last);
    }
  }
  if (!due) return due;
  // At most one message a wall-clock second.
  const Time next{std::chrono::seconds(mark + 1)};
  return std::max(*due, next);
}

bool settled(const Touch& t, std::optional<Time> periodEnd, Time now) {
  if (!t.fresh) return true;
  if (isStream(t)) return now >= streamDue(t);
  return periodEnd && now >= *periodEnd;
}

Decision decide(const std::vector<Judged>& paths, std::optional<Time> cleanLast, Time now) {
  Decision d;
  std::size_t removed = 0;
  Time lastRemoval = cleanLast.value_or(Time{});
  for (const Judged& j : paths) {
    if (!j.touch.removed) continue;
    // A temp file that came and went is none; a folder goes with its files.
    if (j.found != Found::Same && !j.touch.dir) ++removed;
    lastRemoval = std::max(lastRemoval, j.touch.last);
    // A folder still away holds nothing by itself: its files do, when they
    // are watched (a hidden folder's are not, and it may never come back).
    if (j.found == Found::Missing && !j.touch.dir) ++d.missing;
  }
  // Two files or more deleted at once may be a build cleaning its folder: it
  // is not done before they are back. One deleted file is just gone.
  const bool cleaning = cleanLast.has_value() || removed >= 2;
  d.cleaning = cleaning && d.missing > 0 && now < lastRemoval + kGoneWait;
  d.outcomes.reserve(paths.size());
  for (const Judged& j : paths) {
    Outcome o = Outcome::Send;
    if (j.found == Found::Same || j.found == Found::Back) {
      o = Outcome::Drop;
    } else if (d.cleaning && j.touch.removed) {
      o = Outcome::Hold;
    }
    d.send = d.send || o == Outcome::Send;
    d.outcomes.push_back(o);
  }
  return d;
}

}  // namespace lumo::watch
