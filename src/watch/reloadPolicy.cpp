#include "watch/reloadPolicy.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace lumo::watch {

namespace {

// The pause that ends a run of writes: kSettle, or kOpenQuiet while the
// writer still has the file open (its fsync or its next piece may take longer).
Clock::duration runPause(const Touch& t) {
  return t.open ? Clock::duration(kOpenQuiet) : Clock::duration(kSettle);
}

}  // namespace

void noteEvent(Touch& t, Event e, Time at, bool closes) {
  if (!t.fresh || at - t.last >= runPause(t)) t.burst = at;
  t.last = std::max(t.last, at);
  t.fresh = true;
  switch (e) {
    case Event::Written:
      t.bytes = true;
      t.open = closes;
      t.gone = false;
      break;
    case Event::Closed:
    case Event::MovedAway:
    case Event::DirMovedAway:
      t.bytes = true;
      t.open = t.gone = false;
      break;
    case Event::Attrs:
      break;
    case Event::Removed:
    case Event::DirRemoved:
      t.bytes = t.removed = t.gone = true;
      t.dir = e == Event::DirRemoved;
      t.open = false;
      break;
    case Event::DirMade:
      t.bytes = true;
      t.gone = false;
      break;
  }
}

Wait waitOf(const Touch& t) {
  if (!t.fresh) return Wait::Held;
  if (t.open) return Wait::Open;
  return t.last - t.burst >= kStream ? Wait::Stream : Wait::Period;
}

Time ownDue(const Touch& t) {
  return std::min(t.last + runPause(t), t.burst + kMaxWait);
}

bool delaysPeriod(const Touch& t) {
  return waitOf(t) == Wait::Open && t.last - t.burst < kStream;
}

std::optional<Time> quietEnd(const Period& p) {
  if (p.count == 0) return std::nullopt;
  Clock::duration quiet = kSettle;
  if (p.count > kManyFiles) {
    quiet = kBuildQuiet;
  } else if (p.notSheet == 0) {
    quiet = kSheetQuiet;
  }
  // A period that never pauses is checked all the same.
  return std::min(p.last + quiet, p.first + kMaxWait);
}

std::int64_t unixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool settled(const Touch& t, std::optional<Time> periodEnd, Time now) {
  switch (waitOf(t)) {
    case Wait::Held:
      return true;
    case Wait::Open:
    case Wait::Stream:
      return now >= ownDue(t);
    case Wait::Period:
      break;
  }
  return t.gone || (periodEnd && now >= *periodEnd);
}

Found judge(const std::optional<Fingerprint>& before, const Fingerprint& now, const Touch& t) {
  using K = Fingerprint::Kind;
  const bool had = before && before->kind != K::Missing;
  if (now.kind == K::Missing) return had ? Found::Missing : Found::Same;
  // New, unknown, unreadable, or a copy the browser may hold torn.
  if (!had || before->kind == K::Unknown || now.kind == K::Unread || now.kind == K::Unknown ||
      t.untrusted)
    return Found::Changed;
  bool same = false;
  if (now.kind == K::Dir && before->kind == K::Dir) {
    // A folder shows nothing itself: its files are judged by their own
    // events, and its times follow them (a build writing into it, its own
    // attributes touched meanwhile); only its permissions count.
    same = t.bytes || now.mode == before->mode;
  } else if (!t.bytes) {
    same = now.sameAttrs(*before);
  } else {
    same = now.sameBytes(*before);
    // A write that nobody closed (where the system reports closes) and that
    // left the bytes as they were is `touch -m`, which the system reports as
    // a write: a change of times.
    if (same && t.open && !t.removed && now.mtimeNs != before->mtimeNs)
      same = false;
  }
  if (!same) return Found::Changed;
  return t.removed ? Found::Back : Found::Same;
}

bool readsBytes(const std::optional<Fingerprint>& before, const Touch& t) {
  return before && before->kind == Fingerprint::Kind::File && S_ISREG(before->mode) &&
         !t.untrusted;
}

bool shortQuiet(const Touch& t) {
  return t.sheet && t.bytes && !t.open;
}

Time holdEnd(const HoldSet& h) {
  return h.lastMove + (h.folder ? Clock::duration(kGoneWait) : Clock::duration(kGoneQuiet));
}

bool holding(const HoldSet& h, Time now) {
  return h.away > 0 && now < holdEnd(h);
}

void assignHolds(std::vector<Judged>& paths, std::vector<HoldSet>& holds,
                 const std::vector<std::size_t>& settling) {
  // Deletions in the order they happened, so that a set gathers those close
  // to its last one.
  std::vector<std::size_t> gone;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const Judged& j = paths[i];
    if (j.hold < 0 && j.touch.removed && j.touch.fresh && j.found == Found::Missing) gone.push_back(i);
  }
  std::stable_sort(gone.begin(), gone.end(),
                   [&](std::size_t a, std::size_t b) { return paths[a].touch.last < paths[b].touch.last; });
  for (std::size_t i : gone) {
    Judged& j = paths[i];
    // A clean of any length is one set: each deletion chains onto the last.
    const bool joins = !holds.empty() && j.touch.last < holds.back().lastGone + kGoneQuiet &&
                       j.touch.last + kGoneQuiet > holds.back().lastGone;
    if (joins) {
      holds.back().lastGone = std::max(holds.back().lastGone, j.touch.last);
    } else {
      holds.push_back(HoldSet{j.touch.last, j.touch.last, false, 0});
    }
    j.hold = static_cast<int>(holds.size()) - 1;
  }
  for (std::size_t i = 0; i < holds.size(); ++i) holds[i].away = i < settling.size() ? settling[i] : 0;
  for (const Judged& j : paths) {
    if (j.hold < 0) continue;
    HoldSet& h = holds[static_cast<std::size_t>(j.hold)];
    // A member that went or came back since moves its set; the clock may
    // have been set back meanwhile.
    if (j.touch.fresh) h.lastMove = std::max(h.lastMove, j.touch.last);
    if (j.touch.dir) {
      // A folder still away holds nothing by itself: its files do, when they
      // are watched (a hidden folder's are not, and it may never come back).
      h.folder = true;
    } else if (j.found == Found::Missing) {
      ++h.away;
    }
  }
}

Decision decide(const std::vector<Judged>& paths, const std::vector<HoldSet>& holds, Time now) {
  Decision d;
  d.outcomes.reserve(paths.size());
  for (const Judged& j : paths) {
    const HoldSet* h = j.hold >= 0 ? &holds[static_cast<std::size_t>(j.hold)] : nullptr;
    Outcome o = Outcome::Send;
    if (h && holding(*h, now) && (j.found == Found::Missing || j.found == Found::Changed)) {
      // Still away, or back with other bytes: it waits for the rest of its set.
      o = Outcome::Hold;
      d.cleaning = d.cleaning || h->folder;
      ++d.held;
    } else if (j.found == Found::Same || j.found == Found::Back) {
      o = Outcome::Drop;
    }
    d.send = d.send || o == Outcome::Send;
    d.outcomes.push_back(o);
  }
  return d;
}

std::optional<Time> checkDue(const Period& period, std::optional<Time> own,
                             const std::vector<HoldSet>& holds, bool lost, std::int64_t mark,
                             Time now) {
  std::optional<Time> due = quietEnd(period);
  auto earliest = [&due](Time t) { due = due ? std::min(*due, t) : t; };
  if (own) earliest(*own);
  // A set whose files are all back is judged at once; one still waiting at
  // its end.
  for (const HoldSet& h : holds) earliest(h.away > 0 ? holdEnd(h) : now);
  if (lost && !due) due = now;
  if (!due) return due;
  // Nothing legitimately waits longer than this: a time further off is the
  // clock set back, and the check that comes takes the paths afresh.
  if (*due > now + kMaxWait + kGoneWait) return now;
  // At most one message a wall-clock second; a mark ahead of now is the clock
  // set back, and that message lies in the past.
  const Time next{std::chrono::seconds(mark + 1)};
  if (next > now + std::chrono::seconds(1)) return due;
  return std::max(*due, next);
}

}  // namespace lumo::watch
