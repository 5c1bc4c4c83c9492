#include "srv/refresh.hpp"

#include <algorithm>

#include "srv/siteServer.hpp"
#include "srv/wsMsg.hpp"
#include "util/chan.hpp"

namespace lumo::srv {

std::int64_t unixSeconds(WallClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

void Debounce::onRequest(TimePoint now) {
  // A clock set back restarts the period at the new time rather than leaving
  // it due an arbitrary while ahead.
  if (!first_ || now < *first_) first_ = now;
  last_ = now;
  goneWaiting_ = false;  // something was written: check again once it settles
}

std::optional<Debounce::TimePoint> Debounce::due(std::int64_t mark, std::size_t files) const {
  if (!first_) return std::nullopt;
  using D = WallClock::duration;
  D quiet = std::chrono::duration_cast<D>(files > kManyFiles ? kBuildQuiet : kSettle);
  if (goneWaiting_) quiet = std::chrono::duration_cast<D>(kGoneWait);
  TimePoint t = std::min(last_ + quiet, *first_ + kMaxWait);
  if (unixSeconds(t) <= mark) t = TimePoint(std::chrono::seconds(mark + 1));
  return t;
}

void Debounce::checked(Verdict v, TimePoint now) {
  switch (v) {
    case Verdict::Same:
      first_.reset();
      goneWaiting_ = false;
      break;
    case Verdict::GoneOnly:
      // The longest wait counts anew from here, so that a check capped by it
      // is not due again at once.
      first_ = now;
      goneWaiting_ = true;
      break;
    case Verdict::Changed:
      break;
  }
}

void Debounce::handedOver() {
  first_.reset();
  goneWaiting_ = false;
}

void Server::refresh() {
  Debounce debounce;
  bool reloadOpen = true;
  for (;;) {
    std::optional<int> req;
    std::optional<bool> stop;
    const auto due = debounce.due(mark, check ? check->pending() : 0);
    int got = -1;
    // Past due means hand over now: a fast stream of requests must not keep a
    // ready reload case ahead of the deadline forever.
    if (!due || *due > WallClock::now()) {
      if (reloadOpen && due) {
        got = util::selectUntil(*due, util::recv(done, stop), util::recv(reload, req));
      } else if (reloadOpen) {
        got = util::select(util::recv(done, stop), util::recv(reload, req));
      } else if (due) {
        got = util::selectUntil(*due, util::recv(done, stop));
      } else {
        got = util::select(util::recv(done, stop));
      }
    }
    if (got == 0) return;
    if (got == 1) {
      if (req) {
        debounce.onRequest(WallClock::now());
      } else {
        reloadOpen = false;  // the watcher is gone; keep serving done
      }
      continue;
    }
    const Verdict v = check ? check->verdict(debounce.finalCheck()) : Verdict::Changed;
    debounce.checked(v, WallClock::now());
    if (v != Verdict::Changed) continue;
    if (!data.handOver(WsMsg{10, "", ""}, done)) return;
    mark = unixSeconds(WallClock::now());
    debounce.handedOver();
  }
}

}  // namespace lumo::srv
