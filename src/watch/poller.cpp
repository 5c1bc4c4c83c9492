#include "watch/poller.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>

#include "log/log.hpp"
#include "util/file.hpp"

namespace lumo::watch {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::string entryPath(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// "/a/b" -> "/a"; "/a" -> "/".
std::string folderOf(const std::string& p) {
  const auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

std::size_t depthOf(const std::string& p) {
  return static_cast<std::size_t>(std::count(p.begin(), p.end(), '/'));
}

EntryState stateOf(const struct stat& st) {
  EntryState s;
  s.dir = S_ISDIR(st.st_mode);
  s.mode = static_cast<std::uint32_t>(st.st_mode);
  s.size = s.dir ? 0 : static_cast<std::uint64_t>(st.st_size);
  s.dev = static_cast<std::uint64_t>(st.st_dev);
  s.ino = static_cast<std::uint64_t>(st.st_ino);
  s.mtimeNs = util::mtimeNsec(st);
  s.ctimeNs = util::ctimeNsec(st);
  return s;
}

// The status of an entry of the open folder d: relative to the folder
// where the system can (no walk of the whole path for each entry).
std::optional<EntryState> stateIn([[maybe_unused]] DIR* d, [[maybe_unused]] const std::string& dir,
                                  const std::string& name) {
#ifdef _WIN32
  return entryState(entryPath(dir, name));
#else
  struct stat st {};
  if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return stateOf(st);
#endif
}

struct FolderListing {
  int err = 0;  // 0: listed
  EntryState self;
  FolderEntries entries;
};

// The folder open for listing, its own status in out.self; null with
// out.err set when it is gone, no folder, or unreadable.
DIR* openFolder(const std::string& dir, FolderListing& out) {
  struct stat st {};
#ifdef _WIN32
  if (::stat(dir.c_str(), &st) != 0) {
    out.err = errno;
    return nullptr;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.err = ENOTDIR;
    return nullptr;
  }
  out.self = stateOf(st);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) out.err = errno;
  return d;
#else
  // One lookup of the path for the folder's status and its listing: a round
  // walks every polled folder, and the lookups are most of its cost.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.err = errno;
    return nullptr;
  }
  DIR* d = nullptr;
  if (::fstat(fd, &st) != 0 || (d = ::fdopendir(fd)) == nullptr) {
    out.err = errno;
    ::close(fd);
    return nullptr;
  }
  out.self = stateOf(st);
  return d;
#endif
}

FolderListing listFolder(const std::string& dir) {
  FolderListing out;
  DIR* d = openFolder(dir, out);
  if (d == nullptr) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) out.err = errno;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // An entry gone between the listing and its status is left for the
    // next round, which finds it gone.
    if (auto s = stateIn(d, dir, name)) out.entries.emplace_back(std::move(name), *s);
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

NotifyEvent pollEvent(std::string path, std::uint32_t op, bool isDir, bool complete = false) {
  NotifyEvent ev;
  ev.name = std::move(path);
  ev.op = op;
  ev.isDir = isDir;
  ev.complete = complete;
  ev.wd = kPollWd;
  return ev;
}

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

PollSetting pollSetting(const char* value) {
  PollSetting s;
  if (value == nullptr) return s;
  const std::string_view v(value);
  if (v.empty() || v == "0" || v == "off") return s;
  s.all = true;
  double n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  const std::string_view unit(end, static_cast<std::size_t>(v.data() + v.size() - end));
  double ms = 0;
  if (ec == std::errc() && (unit.empty() || unit == "s")) {
    ms = n * 1000;
  } else if (ec == std::errc() && unit == "ms") {
    ms = n;
  } else {
    s.err = "LUMO_POLL=" + std::string(v) +
            " is not an interval (such as 1s or 500ms); polling every " +
            std::to_string(kPollInterval.count()) + " ms";
    return s;
  }
  if (!std::isfinite(ms) || ms < static_cast<double>(kPollMin.count())) {
    s.interval = kPollMin;
    s.note = "LUMO_POLL=" + std::string(v) + " is shorter than " +
             std::to_string(kPollMin.count()) + " ms; polling every " +
             std::to_string(kPollMin.count()) + " ms";
  } else if (ms > static_cast<double>(std::chrono::milliseconds(kPollMax).count())) {
    s.interval = kPollMax;
    s.note = "LUMO_POLL=" + std::string(v) + " is longer than an hour; polling every hour";
  } else {
    s.interval = std::chrono::milliseconds(std::llround(ms));
  }
  return s;
}

std::optional<EntryState> entryState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return stateOf(st);
}

bool sameEntry(const EntryState& a, const EntryState& b) {
  return a.dir == b.dir && a.dev == b.dev && a.ino == b.ino;
}

std::uint32_t changeOf(const EntryState& before, const EntryState& now) {
  if (now.dir) return now.mode != before.mode ? kOpChmod : 0;
  if (now.size != before.size || now.mtimeNs != before.mtimeNs) return kOpWrite;
  if (now.mode != before.mode || now.ctimeNs != before.ctimeNs) return kOpChmod;
  return 0;
}

// What one round found, before renames are told from removals.
struct Poller::Found {
  struct Item {
    std::string path;
    EntryState state;
  };
  std::vector<Item> gone, come;
  std::vector<Item> replaced;  // files another took the name of: gone only if moved
  std::vector<std::pair<Item, std::uint32_t>> changed;
  std::vector<Item> atRest;                 // posted as written before, now whole
  std::vector<std::string> lost;            // polled folders no longer there as they were
  std::vector<std::string> back;            // polled tops there again
};

Poller::Poller(util::Chan<NotifyEvent>& out, PollSetting setting)
    : out_(out), setting_(std::move(setting)) {}

Poller::~Poller() {
  stop();
}

void Poller::consider(const std::string& dir, bool watched) {
  const Verdict v = watchingOf({fsTypeOf(dir), watched, setting_.all});
  log::Debug("Folder %v is %v: %v.", dir, sourceName(v.source), v.why);
  if (v.source == Source::Events) return;
  {
    std::lock_guard g(runMu_);
    auto& r = reasons_[v.why];
    if (r.second++ == 0) r.first = dir;
  }
  add(dir);
}

void Poller::add(const std::string& dir) {
  {
    // Walked again (lost events, the root back): a folder polled already
    // keeps its baseline, so that what changed since its last round is
    // still found.
    std::lock_guard g(mu_);
    const auto it = folders_.find(dir);
    struct stat st {};
    if (it != folders_.end() && it->second.present && ::stat(dir.c_str(), &st) == 0 &&
        sameEntry(it->second.self, stateOf(st)))
      return;
  }
  FolderListing l = listFolder(dir);
  Folder f;
  f.self = l.self;
  f.present = l.err == 0;
  f.entries = std::move(l.entries);
  {
    std::lock_guard g(mu_);
    folders_[dir] = std::move(f);
  }
  {
    std::lock_guard g(seenMu_);
    polled_.insert(dir);
  }
  ensureRunning();
}

void Poller::seen(const std::string& path) {
  {
    std::lock_guard g(seenMu_);
    if (polled_.count(folderOf(path)) == 0) return;
  }
  auto now = entryState(path);
  std::lock_guard g(seenMu_);
  seen_[path] = Seen{std::move(now), gen_};
}

bool Poller::seenAs(const std::string& path, const std::optional<EntryState>& now) {
  std::lock_guard g(seenMu_);
  const auto it = seen_.find(path);
  if (it == seen_.end()) return false;
  const auto& was = it->second.state;
  // A folder's times move with its entries, which are told one by one.
  const bool same = was && now ? (now->dir ? sameEntry(*was, *now) && was->mode == now->mode
                                           : *was == *now)
                               : !was && !now;
  if (!same) return false;
  seen_.erase(it);
  return true;
}

std::size_t Poller::folders() const {
  std::lock_guard g(mu_);
  return folders_.size();
}

void Poller::start(const std::string& root) {
  std::string why;
  std::size_t total = 0;
  {
    std::lock_guard g(runMu_);
    armed_ = true;
    for (const auto& [reason, first] : reasons_) {
      if (!why.empty()) why += "; ";
      why += first.second == 1 ? first.first
                               : first.first + " and " + plural(first.second - 1, "other", "others");
      why += " (" + reason + ")";
      total += first.second;
    }
  }
  if (!setting_.err.empty()) log::Error("%v.\n", setting_.err);
  if (!setting_.note.empty()) log::Warn("%v.\n", setting_.note);
  if (total > 0) {
    log::Info("Polling %v under %v every %v ms: %v.\n",
              plural(total, "folder", "folders"), root, setting_.interval.count(), why);
  }
  ensureRunning();
}

void Poller::ensureRunning() {
  std::lock_guard g(runMu_);
  if (!armed_ || stopped_ || thread_.joinable()) return;
  {
    std::lock_guard f(mu_);
    if (folders_.empty()) return;
  }
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    log::Error("Could not start polling (%v); changes in polled folders will not reload.\n",
               e.code());
  }
}

void Poller::stop() {
  std::thread t;
  {
    std::lock_guard g(runMu_);
    stopped_ = true;
    t = std::move(thread_);
  }
  stop_.close();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  if (t.joinable()) t.detach();  // only the poller itself gets here, and it is ending
}

void Poller::run() {
  for (;;) {
    std::vector<NotifyEvent> events = round();
    // The listing's time: the wait for files to rest is no cost of the share's.
    const auto took = listed_;
    if (took > setting_.interval && !warned_) {
      warned_ = true;
      log::Warn(
          "A round of polling took %v ms, longer than its interval of %v ms: changes in polled "
          "folders reach the page later; fewer polled folders or a longer LUMO_POLL help.\n",
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
          setting_.interval.count());
    }
    if (!post(events)) return;
    std::optional<bool> stopped;
    if (util::selectUntil(Steady::now() + setting_.interval, util::recv(stop_, stopped)) == 0) {
      return;
    }
  }
}

bool Poller::post(std::vector<NotifyEvent>& events) {
  for (NotifyEvent& ev : events) {
    bool ok = false;
    std::optional<bool> stopped;
    if (util::select(util::send(out_, std::move(ev), ok), util::recv(stop_, stopped)) != 0 || !ok) {
      return false;
    }
  }
  return true;
}

void Poller::diff(const std::string& path, Folder& f, Found& found) {
  FolderListing now = listFolder(path);
  if (now.err == ENOENT || now.err == ENOTDIR || (now.err == 0 && f.present && !sameEntry(f.self, now.self))) {
    if (f.present) found.lost.push_back(path);
    return;
  }
  // Unreadable for now (permissions, a share that does not answer): what
  // was there stays the baseline.
  if (now.err != 0) return;
  if (!f.present) {
    found.back.push_back(path);
    f.present = true;
    f.self = now.self;
    f.entries = std::move(now.entries);
    f.open.clear();
    return;
  }
  auto old = f.entries.begin();
  auto cur = now.entries.begin();
  auto item = [&path](const auto& it) { return Found::Item{entryPath(path, it->first), it->second}; };
  while (old != f.entries.end() || cur != now.entries.end()) {
    if (cur == now.entries.end() || (old != f.entries.end() && old->first < cur->first)) {
      found.gone.push_back(item(old));
      f.open.erase(old->first);
      ++old;
    } else if (old == f.entries.end() || cur->first < old->first) {
      found.come.push_back(item(cur));
      ++cur;
    } else {
      if (!sameEntry(old->second, cur->second)) {
        // Replaced: a file moved over it (an editor's save) is new there, as
        // the notifier reports it; a folder went and another came.
        (old->second.dir || cur->second.dir ? found.gone : found.replaced).push_back(item(old));
        found.come.push_back(item(cur));
        f.open.erase(old->first);
      } else if (const std::uint32_t op = changeOf(old->second, cur->second)) {
        found.changed.push_back({item(cur), op});
        f.open.erase(cur->first);  // told again now, whole or not
      } else if (f.open.erase(cur->first) > 0) {
        found.atRest.push_back(item(cur));
      }
      ++old;
      ++cur;
    }
  }
  f.self = now.self;
  f.entries = std::move(now.entries);
}

std::vector<NotifyEvent> Poller::round() {
  std::vector<NotifyEvent> events;
  Found found;
  const auto began = Steady::now();
  std::unique_lock lock(mu_);
  {
    std::lock_guard g(seenMu_);
    ++gen_;
  }
  for (auto& [path, f] : folders_) diff(path, f, found);

  // A removal and a creation of one inode in one round is a rename.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> cameByIdentity;
  for (std::size_t i = 0; i < found.come.size(); ++i) {
    const EntryState& s = found.come[i].state;
    if (s.ino != 0) cameByIdentity.emplace(std::make_pair(s.dev, s.ino), i);
  }
  std::vector<bool> moved(found.come.size(), false);
  std::vector<std::string> movedDirs;
  std::vector<NotifyEvent> removals, renames;
  const std::size_t goneCount = found.gone.size();
  found.gone.insert(found.gone.end(), found.replaced.begin(), found.replaced.end());
  for (std::size_t i = 0; i < found.gone.size(); ++i) {
    const Found::Item& g = found.gone[i];
    const auto it = g.state.ino != 0 ? cameByIdentity.find({g.state.dev, g.state.ino})
                                     : cameByIdentity.end();
    if (it != cameByIdentity.end() && !moved[it->second]) {
      moved[it->second] = true;
      const Found::Item& c = found.come[it->second];
      if (g.state.dir) movedDirs.push_back(g.path);
      if (!seenAs(g.path, std::nullopt)) renames.push_back(pollEvent(g.path, kOpRename, g.state.dir));
      if (!seenAs(c.path, c.state)) {
        renames.push_back(pollEvent(c.path, kOpCreate, c.state.dir, !c.state.dir));
      }
    } else if (i < goneCount && !seenAs(g.path, std::nullopt)) {
      removals.push_back(pollEvent(g.path, kOpRemove, g.state.dir));
    }
  }
  // A polled folder that went: moved with a folder above it, it is polled
  // again under its new name once the watcher walks that; removed, each of
  // its entries went with it, as the system reports a removal of a tree.
  // Tops as the round found them: a folder whose parent went too is no top.
  std::vector<bool> tops;
  for (const std::string& path : found.lost) tops.push_back(folders_.count(folderOf(path)) == 0);
  for (std::size_t i = 0; i < found.lost.size(); ++i) {
    const std::string& path = found.lost[i];
    const bool wasMoved = std::any_of(movedDirs.begin(), movedDirs.end(),
                                      [&](const std::string& m) { return pathUnder(path, m); });
    Folder& f = folders_[path];
    if (!wasMoved) {
      for (const auto& [name, s] : f.entries) {
        const std::string p = entryPath(path, name);
        if (!seenAs(p, std::nullopt)) removals.push_back(pollEvent(p, kOpRemove, s.dir));
      }
    }
    if (tops[i]) {
      // Watched for its coming back.
      f = Folder{};
      f.present = false;
    } else {
      folders_.erase(path);
      std::lock_guard g(seenMu_);
      polled_.erase(path);
    }
  }
  // The deepest first, as the system reports a tree removed.
  std::stable_sort(removals.begin(), removals.end(), [](const NotifyEvent& a, const NotifyEvent& b) {
    return depthOf(a.name) > depthOf(b.name);
  });
  events = std::move(removals);
  events.insert(events.end(), renames.begin(), renames.end());
  // A top back: the watcher walks it, which polls its folders anew.
  for (const std::string& path : found.back) events.push_back(pollEvent(path, kOpCreate, true));
  std::vector<NotifyEvent> files;  // new and changed files, to be told one by one
  for (std::size_t i = 0; i < found.come.size(); ++i) {
    const Found::Item& c = found.come[i];
    if (moved[i] || seenAs(c.path, c.state)) continue;
    (c.state.dir ? events : files).push_back(pollEvent(c.path, kOpCreate, c.state.dir));
  }
  for (const auto& [c, op] : found.changed) {
    if (!seenAs(c.path, c.state)) (c.state.dir ? events : files).push_back(pollEvent(c.path, op, false));
  }
  // A folder with more than kFolderBurst of them in one round (a build
  // writing it, an archive unpacked) is told as a folder that came with its
  // files, which the check reads as a whole, rather than as thousands of
  // events handed on one at a time. Not a top: its tree is all it holds.
  std::map<std::string, std::size_t> perFolder;
  for (const NotifyEvent& ev : files) ++perFolder[folderOf(ev.name)];
  std::set<std::string> bursts;
  for (const auto& [dir, n] : perFolder) {
    if (n > kFolderBurst && folders_.count(folderOf(dir)) > 0) {
      bursts.insert(dir);
      events.push_back(pollEvent(dir, kOpCreate, true));
    }
  }
  std::vector<std::size_t> toSettle;
  for (NotifyEvent& ev : files) {
    if (bursts.count(folderOf(ev.name)) > 0) continue;
    if (ev.op != kOpChmod) toSettle.push_back(events.size());
    events.push_back(std::move(ev));
  }
  for (const Found::Item& c : found.atRest) {
    if (!seenAs(c.path, c.state)) events.push_back(pollEvent(c.path, kOpWrite, false, true));
  }
  {
    // What the notifier reported before this round is settled by it.
    std::lock_guard g(seenMu_);
    std::erase_if(seen_, [this](const auto& e) { return e.second.gen < gen_; });
  }
  lock.unlock();
  listed_ = Steady::now() - began;
  if (toSettle.empty()) return events;

  // Whole when it rests for kWholeAfter; else written, and the round that
  // finds it at rest says whole.
  std::optional<bool> stopped;
  util::selectUntil(Steady::now() + kWholeAfter, util::recv(stop_, stopped));
  std::vector<std::string> stillOpen;
  for (std::size_t i : toSettle) {
    NotifyEvent& ev = events[i];
    std::optional<EntryState> before;
    {
      std::lock_guard g(mu_);
      const auto f = folders_.find(folderOf(ev.name));
      if (f != folders_.end()) {
        const auto& entries = f->second.entries;
        const std::string name = ev.name.substr(ev.name.find_last_of('/') + 1);
        const auto e = std::lower_bound(entries.begin(), entries.end(), name,
                                        [](const auto& a, const std::string& n) { return a.first < n; });
        if (e != entries.end() && e->first == name) before = e->second;
      }
    }
    ev.complete = before && entryState(ev.name) == before;
    if (!ev.complete) stillOpen.push_back(ev.name);
  }
  std::lock_guard g(mu_);
  for (const std::string& p : stillOpen) {
    const auto f = folders_.find(folderOf(p));
    if (f != folders_.end()) f->second.open.insert(p.substr(p.find_last_of('/') + 1));
  }
  return events;
}

}  // namespace lumo::watch
