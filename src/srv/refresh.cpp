#include "srv/refresh.hpp"

#include <algorithm>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "httpd/mime.hpp"
#include "log/log.hpp"
#include "log/utf8.hpp"
#include "srv/siteServer.hpp"
#include "srv/wsMsg.hpp"
#include "util/chan.hpp"

namespace lumo::srv {

namespace beast = boost::beast;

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

namespace {

std::string joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) {
    if (out.size() > 200) return out + " ...";
    out += (out.empty() ? "/" : " /") + p;
  }
  return out;
}

// One line that says what went out and why, for "why did my page reload".
std::string sentLine(const Gathered& g, std::size_t pages) {
  std::string what = !g.named()       ? "a reload (the change cannot be named)"
                     : g.onlySheets() ? "stylesheets " + joined(g.paths())
                                      : "files " + joined(g.paths());
  if (pages == 0) return "sent " + what + " to the first page that connected";
  return "sent " + what + " to " + std::to_string(pages) + " page(s)";
}

}  // namespace

void Server::refresh() {
  if (!check) check = std::make_shared<watch::ContentCheck>();
  Gathered gathered;
  bool reloadOpen = true;
  std::optional<watch::ReloadRequest> req;
  std::optional<bool> stop;
  // A shutdown is taken between any two steps of work.
  auto stopped = [&] { return util::trySelect(util::recv(done, stop)) == 0; };
  for (;;) {
    const auto due = check->due(mark);  // takes what was posted first
    if (!due || *due > WallClock::now()) {
      // Nothing falls due yet: read the site in the background meanwhile.
      if (check->work()) {
        if (stopped()) return;
        continue;
      }
      if (!check->sleep()) continue;  // posted meanwhile: take it first
      int got = -1;
      if (reloadOpen && due) {
        got = util::selectUntil(*due, util::recv(done, stop), util::recv(reload, req));
      } else if (reloadOpen) {
        got = util::select(util::recv(done, stop), util::recv(reload, req));
      } else if (due) {
        got = util::selectUntil(*due, util::recv(done, stop));
      } else {
        got = util::select(util::recv(done, stop));
      }
      if (got == -1 && check->awake() && reloadOpen) {
        // A poster was told to wake us just as the deadline came: take it.
        got = util::select(util::recv(done, stop), util::recv(reload, req));
      }
      if (got == 0) return;
      if (got == 1 && !req) reloadOpen = false;  // the watcher is gone; keep serving done
      continue;
    }
    const watch::Checked c = check->check(WallClock::now());
    if (!c.done) {  // more to read: take what came meanwhile first
      if (stopped()) return;
      continue;
    }
    if (!c.send) {
      log::Debug("Reload check: %v; nothing sent.", c.why);
      continue;
    }
    gathered.clear();
    gathered.narrow(c.changes);
    const std::size_t pages = data.size();
    if (!data.handOver([&gathered](Accept a) { return messageFor(gathered, a); }, done)) return;
    log::Debug("Reload check: %v; %v.", c.why, sentLine(gathered, pages));
    mark = unixSeconds(WallClock::now());
  }
}

}  // namespace lumo::srv
