#include "srv/refresh.hpp"

#include <algorithm>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "httpd/mime.hpp"
#include "log/utf8.hpp"
#include "srv/siteServer.hpp"
#include "srv/wsMsg.hpp"
#include "util/chan.hpp"

namespace lumo::srv {

namespace beast = boost::beast;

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

std::optional<Debounce::TimePoint> Debounce::due(std::int64_t mark, std::size_t files,
                                                 bool sheetsWritten) const {
  if (!first_) return std::nullopt;
  WallClock::duration quiet = kSettle;
  if (goneWaiting_) {
    quiet = kGoneWait;
  } else if (files > kManyFiles) {
    quiet = kBuildQuiet;
  } else if (sheetsWritten) {
    quiet = kSheetQuiet;
  }
  TimePoint t = std::min(last_ + quiet, *first_ + kMaxWait);
  if (unixSeconds(t) <= mark) t = TimePoint(std::chrono::seconds(mark + 1));
  return t;
}

namespace {

// A path that a message can name: UTF-8, as a WebSocket text frame must hold
// nothing else (RFC 6455 section 8.1) and a page fails the connection on
// anything else; no line feed (the separator in the message) or NUL.
bool nameable(const std::string& path) {
  return !path.empty() && path.find_first_of(std::string_view("\n\0", 2)) == std::string::npos &&
         log::validUtf8(path);
}

}  // namespace

bool isSheet(const std::string& path) {
  return beast::iequals(httpd::extOf(path), ".css") && nameable(path);
}

void Gathered::name(const std::string& path) {
  if (unnamed_) return;  // the answer is a reload already
  if (!nameable(path)) {
    unnamed_ = true;
    paths_.clear();
    return;
  }
  if (tooMany_ || std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return;
  if (paths_.size() == kMaxFiles) {
    tooMany_ = true;
    paths_.clear();
    return;
  }
  paths_.push_back(path);
}

void Gathered::add(const watch::ReloadRequest& req) {
  if (req.isEverything()) {
    unnamed_ = true;
    paths_.clear();
    return;
  }
  name(req.path);
  noteBytes(req);
}

void Gathered::noteBytes(const watch::ReloadRequest& req) {
  // Only a period of stylesheets alone has a shorter quiet; once it is
  // anything else it stays so until cleared.
  if (!onlySheets()) return;
  const auto it = std::find(writing_.begin(), writing_.end(), req.path);
  using B = watch::ReloadRequest::Bytes;
  if (req.bytes == B::Whole && it != writing_.end()) writing_.erase(it);
  if (req.bytes == B::Changing && it == writing_.end()) writing_.push_back(req.path);
}

void Gathered::narrow(const watch::Changes& c) {
  if (unnamed_) return;
  paths_.clear();
  tooMany_ = false;
  if (c.unknown || c.paths.empty()) unnamed_ = true;
  for (const std::string& p : c.paths) name(p);
}

void Gathered::clear() {
  paths_.clear();
  writing_.clear();
  tooMany_ = false;
  unnamed_ = false;
}

bool Gathered::onlySheets() const {
  return named() && paths_.size() <= kMaxSheets && std::all_of(paths_.begin(), paths_.end(), isSheet);
}

WsMsg messageFor(const Gathered& g, Accept a) {
  if (a.stylesheets && g.onlySheets()) return stylesheetsMsg(g.paths());
  if (a.files && g.named()) return filesMsg(g.paths());
  return reloadMsg();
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
  Gathered gathered;
  bool reloadOpen = true;
  for (;;) {
    std::optional<watch::ReloadRequest> req;
    std::optional<bool> stop;
    const auto due =
        debounce.due(mark, check ? check->pending() : 0, gathered.sheetsWritten());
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
        gathered.add(*req);
      } else {
        reloadOpen = false;  // the watcher is gone; keep serving done
      }
      continue;
    }
    watch::Changes changes;
    const Verdict v = check ? check->verdict(debounce.finalCheck(), &changes) : Verdict::Changed;
    debounce.checked(v, WallClock::now());
    if (v == Verdict::Same) gathered.clear();  // none of what it named changed
    if (v != Verdict::Changed) continue;
    if (check) gathered.narrow(changes);
    if (!data.handOver([&gathered](Accept a) { return messageFor(gathered, a); }, done)) return;
    mark = unixSeconds(WallClock::now());
    debounce.handedOver();
    gathered.clear();
  }
}

}  // namespace lumo::srv
