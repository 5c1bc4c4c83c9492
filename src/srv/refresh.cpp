#include "srv/refresh.hpp"

#include "log/log.hpp"
#include "srv/siteServer.hpp"
#include "util/chan.hpp"
#include "watch/watcher.hpp"

namespace lumo::srv {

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
  if (!check) check = std::make_shared<watch::ContentCheck>(watch::siteRoot(path));
  // Once the loop is gone, a post no longer waits to wake it.
  struct Closing {
    watch::ContentCheck& c;
    ~Closing() { c.close(); }
  } closing{*check};
  Gathered gathered;
  bool reloadOpen = true;
  std::optional<watch::ReloadRequest> req;
  std::optional<bool> stop, woke;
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
      auto& wake = check->wakeups();
      if (reloadOpen && due) {
        got = util::selectUntil(*due, util::recv(done, stop), util::recv(wake, woke),
                                util::recv(reload, req));
      } else if (reloadOpen) {
        got = util::select(util::recv(done, stop), util::recv(wake, woke), util::recv(reload, req));
      } else if (due) {
        got = util::selectUntil(*due, util::recv(done, stop), util::recv(wake, woke));
      } else {
        got = util::select(util::recv(done, stop), util::recv(wake, woke));
      }
      if (got == 0) return;
      // Woken by the deadline or the reload queue: a post may have set out
      // to wake us meanwhile; its wake-up is taken now, not at our next wait.
      if (got != 1 && check->awake() &&
          util::select(util::recv(done, stop), util::recv(wake, woke)) == 0)
        return;
      if (got == 2 && !req) reloadOpen = false;  // the watcher is gone; keep serving done
      if (got == 2 && req) {
        // A watcher without the check: what it names is posted here.
        if (req->isEverything()) {
          check->everything();
        } else {
          check->touched(check->root() + "/" + req->path, watch::Event::Closed);
        }
      }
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
    // While it waits for a page, what is posted meanwhile is taken in.
    if (!data.handOver(gathered, done, [&] {
          (void)check->due(mark);
          (void)check->work();
        }))
      return;
    log::Debug("Reload check: %v; %v.", c.why, sentLine(gathered, pages));
    mark = unixSeconds(WallClock::now());
  }
}

}  // namespace lumo::srv
