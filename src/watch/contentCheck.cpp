#include "watch/contentCheck.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "util/file.hpp"
#include "watch/notifier.hpp"

namespace lumo::watch {

namespace {

// A new folder with more entries than this is taken as changed unread.
constexpr std::size_t kTreeLimit = 20000;
// The system stamps files from a clock that may lag the wall clock by a
// tick: a file stamped this close before a message may have been written
// after it.
constexpr std::chrono::milliseconds kStampLag{10};
// Entries listed, and files read, per step of background work.
constexpr std::size_t kStepEntries = 2000;
constexpr std::size_t kStepFiles = 512;

bool hiddenDir(const std::string& name) {
  return !name.empty() && name.front() == '.';
}

std::int64_t nsOf(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Lists dir: calls fn(path, status) for each entry, links not followed.
template <class Fn>
void listDir(const std::string& d, Fn&& fn) {
  DIR* h = ::opendir(d.c_str());
  if (h == nullptr) return;  // gone again: its files count as missing
  std::unique_ptr<DIR, int (*)(DIR*)> guard(h, ::closedir);
  while (const dirent* e = ::readdir(h)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = d == "/" ? "/" + name : d + "/" + name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    fn(p, name, st);
  }
}

// Calls fn(path, status) for every entry under dir, depth first, hidden
// folders not entered (the watcher does not watch them); false when there
// are more than limit entries.
template <class Fn>
bool walkTree(const std::string& dir, std::size_t limit, Fn&& fn) {
  std::vector<std::string> stack{dir};
  std::size_t seen = 0;
  bool whole = true;
  while (!stack.empty() && whole) {
    const std::string d = std::move(stack.back());
    stack.pop_back();
    listDir(d, [&](const std::string& p, const std::string& name, const struct stat& st) {
      if (!whole || ++seen > limit) {
        whole = false;
        return;
      }
      if (S_ISDIR(st.st_mode) && !hiddenDir(name)) stack.push_back(p);
      fn(p, st);
    });
  }
  return whole;
}

bool isSheetPath(const std::string& p) {
  if (p.size() < 4) return false;
  std::string ext = p.substr(p.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".css";
}

// A few of paths, under root, for the log.
std::string sampleOf(const std::vector<std::string>& paths, const std::string& root) {
  std::string out;
  for (std::size_t i = 0; i < paths.size() && i < 5; ++i) {
    std::string_view p = paths[i];
    if (p.starts_with(root)) p.remove_prefix(root.size());
    out += (i ? " " : "") + std::string(p);
  }
  if (paths.size() > 5) out += " and " + std::to_string(paths.size() - 5) + " more";
  return out;
}

}  // namespace

// A posted event, report or notice, taken by the owner in order.
struct ContentCheck::Post {
  enum class Kind { Touch, Everything, SeenMissing, Served, Learn } kind;
  std::string path;
  Event event = Event::Attrs;
  Time at{};
};

struct ContentCheck::Entry {
  Touch touch;
  std::uint64_t gen = 0;      // its latest event, to see those that came during a round
  bool tree = false;          // a folder that came: its files came with it
  Found found = Found::Same;  // while held: what its last check found
  Fingerprint now;            // while held: what that check read
  int hold = -1;              // its set of deletions, if any
  // Where it counts: nowhere, in the period, or due on its own (an open
  // file or a stream; delays: its writes put off the period's quiet too).
  enum class In { None, Period, Own } in = In::None;
  Time first{}, last{}, ownDue{};
  bool notSheet = false, delays = false;
  // A reading of it done in an earlier round of this check, for gen.
  std::optional<Fingerprint> read;
  std::uint64_t readGen = 0;
};

// What the pages last saw at a path: what the rule compares of a
// Fingerprint, packed (a site may have a hundred thousand paths).
struct ContentCheck::Known {
  std::uint64_t size = 0, hash = 0;
  std::int64_t mtimeNs = 0;
  std::uint32_t mode = 0;
  Fingerprint::Kind kind = Fingerprint::Kind::Missing;
  bool learned = false;  // from the background reading, which may read it on

  Known() = default;
  explicit Known(const Fingerprint& f, bool fromReading = false)
      : size(f.size), hash(f.hash), mtimeNs(f.mtimeNs), mode(f.mode), kind(f.kind),
        learned(fromReading) {}
  Fingerprint print() const {
    Fingerprint f;
    f.kind = kind;
    f.size = size;
    f.hash = hash;
    f.mode = mode;
    f.mtimeNs = mtimeNs;
    return f;
  }
};

// The site read as the baseline, a step at a time: the listing first (every
// path becomes known as there, bytes unknown), then each file's bytes.
struct ContentCheck::Baseline {
  std::vector<std::string> dirs;
  std::size_t entries = 0;
  bool truncated = false;
  std::deque<std::string> toRead;  // keys, as known_'s
  std::uint64_t bytes = 0;
  std::size_t read = 0;
};

ContentCheck::ContentCheck(std::string root)
    : root_(std::move(root)),
      readers_(std::make_unique<FileReaders>(
          std::min(std::max(1u, std::thread::hardware_concurrency()), 4u) - 1)) {}

ContentCheck::~ContentCheck() = default;

void ContentCheck::setLearnLimits(LearnLimits l) {
  limits_ = l;
}

std::optional<std::string> relPath(const std::string& root, const std::string& pathname) {
  if (pathname == root || !pathUnder(pathname, root)) return std::nullopt;
  std::string rel = util::toSlash(pathname.substr(root.size()));
  rel.erase(0, rel.find_first_not_of('/'));
  return rel;
}

// --- Posts

void ContentCheck::post(Post p) {
  bool wakes = false;
  {
    std::lock_guard lock(postMu_);
    if (p.kind == Post::Kind::Touch || p.kind == Post::Kind::Everything) busy_ = true;
    // A page served while nothing waits for a check is no news.
    if (p.kind == Post::Kind::Served && !busy_) return;
    // What pages report matters only at the next check, which a touch
    // brings: it does not wake the owner.
    wakes = p.kind != Post::Kind::Served && p.kind != Post::Kind::SeenMissing &&
            std::exchange(sleeping_, false);
    posts_.push_back(std::move(p));
  }
  // The owner sleeps on this queue and takes it at once; a closed queue
  // (the owner gone) does not wait.
  if (wakes) wake_.send(true);
}

void ContentCheck::touched(const std::string& pathname, Event e, Time at) {
  post({Post::Kind::Touch, pathname, e, at});
}

void ContentCheck::everything(Time at) {
  post({Post::Kind::Everything, {}, Event::Attrs, at});
}

void ContentCheck::seenMissing(std::string_view rel) {
  post({Post::Kind::SeenMissing, std::string(rel), Event::Attrs, {}});
}

void ContentCheck::served(std::string_view rel) {
  post({Post::Kind::Served, std::string(rel), Event::Attrs, {}});
}

void ContentCheck::learn() {
  post({Post::Kind::Learn, {}, Event::Attrs, {}});
}

void ContentCheck::close() {
  wake_.close();
}

bool ContentCheck::sleep() {
  // Posts that background work took in after the owner asked due() (work()
  // takes them first) call for due() again before any wait.
  if (takenSinceDue_) return false;
  std::lock_guard lock(postMu_);
  if (!posts_.empty()) return false;
  sleeping_ = true;
  return true;
}

bool ContentCheck::awake() {
  std::lock_guard lock(postMu_);
  // Still set: nobody was told to wake the owner.
  return !std::exchange(sleeping_, false);
}

// --- The owner

void ContentCheck::drain() {
  std::vector<Post> posts;
  {
    std::lock_guard lock(postMu_);
    posts.swap(posts_);
  }
  for (Post& p : posts) apply(p);
  // Taken after the last due(): the time it gave may be too late.
  if (!posts.empty()) takenSinceDue_ = true;
  if (pending_.empty() && !everything_) {
    std::lock_guard lock(postMu_);
    if (posts_.empty()) busy_ = false;
  }
}

std::string ContentCheck::keyOf(std::string_view path) const {
  if (path == root_) return {};
  if (root_ == "/" && path.size() > 1 && path.front() == '/') return std::string(path.substr(1));
  if (path.size() > root_.size() + 1 && path.starts_with(root_) && path[root_.size()] == '/')
    return std::string(path.substr(root_.size() + 1));
  return std::string(path);  // not under the root: whole, from its "/"
}

std::string ContentCheck::absOf(const std::string& key) const {
  if (key.empty()) return root_;
  return key.front() == '/' ? key : under(key);
}

std::string ContentCheck::under(std::string_view rel) const {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return root_ == "/" ? "/" + std::string(rel) : root_ + "/" + std::string(rel);
}

void ContentCheck::apply(Post& p) {
  switch (p.kind) {
    case Post::Kind::Touch:
      if (p.event == Event::DirMovedAway) {
        // Every path known under it goes with it.
        for (const auto& [path, dir] : pathsUnder(p.path)) note(path, Event::MovedAway, p.at);
        p.event = Event::MovedAway;
      }
      if (p.path == root_ && p.event == Event::DirRemoved) siteFolderGone(p.at);
      note(p.path, p.event, p.at);
      break;
    case Post::Kind::Everything:
      everything_ = true;
      // What was judged may have changed unseen: look at it again.
      for (auto& [path, e] : pending_) {
        if (e.touch.fresh) continue;
        untrack(e);
        e.touch.fresh = true;
        e.touch.burst = e.touch.last = p.at;
        e.gen = ++gens_;
        track(e);
      }
      // What the pages saw is no longer known: read the site anew.
      startBaseline();
      break;
    case Post::Kind::SeenMissing:
      known_[keyOf(under(p.path))] = Known{};
      break;
    case Post::Kind::Served: {
      // A copy sent while its writer has the file open may be torn; where the
      // system does not report closes, any copy sent before the check may be.
      const auto it = pending_.find(under(p.path));
      if (it != pending_.end() && it->second.touch.fresh && (it->second.touch.open || !kClosesReported))
        it->second.touch.untrusted = true;
      break;
    }
    case Post::Kind::Learn:
      startBaseline();
      break;
  }
}

void ContentCheck::untrack(Entry& en) {
  switch (en.in) {
    case Entry::In::Period:
      firsts_.erase(firsts_.find(en.first));
      lasts_.erase(lasts_.find(en.last));
      --counted_;
      if (en.notSheet) --notSheet_;
      break;
    case Entry::In::Own:
      ownDues_.erase(ownDues_.find(en.ownDue));
      if (en.delays) lasts_.erase(lasts_.find(en.last));
      break;
    case Entry::In::None:
      break;
  }
  en.in = Entry::In::None;
  en.delays = false;
}

void ContentCheck::track(Entry& en) {
  const Touch& t = en.touch;
  switch (waitOf(t)) {
    case Wait::Held:
      return;
    case Wait::Open:
    case Wait::Stream:
      en.in = Entry::In::Own;
      en.ownDue = ownDue(t);
      ownDues_.insert(en.ownDue);
      if (delaysPeriod(t)) {
        en.delays = true;
        en.last = t.last;
        lasts_.insert(en.last);
      }
      return;
    case Wait::Period:
      break;
  }
  en.in = Entry::In::Period;
  en.first = t.burst;
  en.last = t.last;
  en.notSheet = !shortQuiet(t);
  firsts_.insert(en.first);
  lasts_.insert(en.last);
  ++counted_;
  if (en.notSheet) ++notSheet_;
}

void ContentCheck::note(const std::string& pathname, Event e, Time at) {
  // The clock set back: what waits starts afresh rather than wait for the
  // old time to come again.
  if (at + kSettle < latest_) rebase(at);
  latest_ = std::max(latest_, at);
  Entry& en = pending_[pathname];
  untrack(en);
  noteEvent(en.touch, e, at, kClosesReported);
  en.gen = ++gens_;
  en.read.reset();
  en.touch.sheet = isSheetPath(pathname);
  if (e == Event::DirMade) en.tree = true;
  track(en);
}

std::vector<std::pair<std::string, bool>> ContentCheck::pathsUnder(const std::string& dir) const {
  // The root's own key is "" and its paths' keys have no prefix; a name
  // outside the root is kept whole.
  const std::string key = keyOf(dir);
  const std::string keyPrefix = key.empty() ? key : key + "/";
  const std::string prefix = dir == "/" ? dir : dir + "/";
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [k, known] : known_) {
    if (k.empty() || k.front() == '/' || !k.starts_with(keyPrefix)) continue;
    if (known.kind == Fingerprint::Kind::Missing) continue;
    std::string path = absOf(k);
    if (!pending_.contains(path)) out.emplace_back(std::move(path), known.kind == Fingerprint::Kind::Dir);
  }
  for (const auto& [path, en] : pending_) {
    if (!path.starts_with(prefix)) continue;
    const auto k = known_.find(keyOf(path));
    out.emplace_back(path, en.touch.dir || (k != known_.end() && k->second.kind == Fingerprint::Kind::Dir));
  }
  return out;
}

void ContentCheck::siteFolderGone(Time at) {
  // A build that removes the site folder cleans it: everything the pages saw
  // under it went with it, and waits for the rebuild as one set.
  for (const auto& [path, dir] : pathsUnder(root_)) note(path, dir ? Event::DirRemoved : Event::Removed, at);
}

void ContentCheck::rebase(Time at) {
  for (auto& [p, e] : pending_) {
    untrack(e);
    e.touch.burst = std::min(e.touch.burst, at);
    e.touch.last = std::min(e.touch.last, at);
    track(e);
  }
  for (auto& [id, h] : holds_) {
    h.lastMove = std::min(h.lastMove, at);
    h.lastGone = std::min(h.lastGone, at);
  }
  latest_ = at;
}

std::optional<Fingerprint> ContentCheck::before(const std::string& path) const {
  if (const auto k = known_.find(keyOf(path)); k != known_.end()) {
    if (k->second.kind == Fingerprint::Kind::Missing) return std::nullopt;
    return k->second.print();
  }
  if (complete_) return std::nullopt;  // the whole site is known: nothing was there
  Fingerprint unknown;
  unknown.kind = Fingerprint::Kind::Unknown;
  return unknown;
}

void ContentCheck::startBaseline() {
  known_.clear();
  complete_ = false;
  baseline_ = std::make_unique<Baseline>();
  if (root_.empty()) return;
  baseline_->dirs.push_back(root_);
  // The root itself, so that its going is a folder going.
  struct stat st {};
  if (!pending_.contains(root_) && ::stat(root_.c_str(), &st) == 0) known_[keyOf(root_)] = Known{statPrint(st)};
}

Period ContentCheck::period() const {
  if (counted_ == 0) return {};
  return Period{counted_, notSheet_, *firsts_.begin(), *lasts_.rbegin()};
}

std::vector<char> ContentCheck::readAll(const std::vector<std::string>& paths,
                                        std::vector<Fingerprint>& prints, std::uint64_t budget) {
  // Each file from where an earlier round left it; a large one in parts.
  std::vector<PartRead> parts(paths.size());
  for (std::size_t k = 0; k < paths.size(); ++k)
    if (const auto r = reading_.find(paths[k]); r != reading_.end()) parts[k] = r->second;
  prints.assign(paths.size(), Fingerprint{});
  std::vector<char> finished(paths.size(), 0);
  std::atomic<std::int64_t> left{static_cast<std::int64_t>(std::min<std::uint64_t>(budget, INT64_MAX))};
  readers_->run(paths.size(), [&](std::size_t k) {
    if (left.load(std::memory_order_relaxed) > 0) finished[k] = readPrint(paths[k], prints[k], left, parts[k]);
  });
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (finished[k]) {
      reading_.erase(paths[k]);
    } else {
      reading_[paths[k]] = parts[k];
    }
  }
  return finished;
}

std::optional<Time> ContentCheck::due(std::int64_t mark, Time now) {
  drain();
  takenSinceDue_ = false;
  std::optional<Time> streams;
  if (!ownDues_.empty()) streams = *ownDues_.begin();
  std::vector<HoldSet> holds;
  holds.reserve(holds_.size());
  for (const auto& [id, h] : holds_) holds.push_back(h);
  return checkDue(period(), streams, holds, everything_, mark, now);
}

void ContentCheck::addTreeFiles(Time now) {
  std::vector<std::pair<std::string, Time>> trees;
  for (auto& [p, e] : pending_) {
    if (e.tree && e.touch.fresh) {
      trees.emplace_back(p, e.touch.last);
      e.tree = false;
    }
  }
  for (const auto& [dir, at] : trees) {
    std::vector<std::string> found;
    const bool whole = walkTree(dir, kTreeLimit, [&](const std::string& p, const struct stat&) {
      found.push_back(p);
    });
    if (!whole) everything_ = true;
    const Time when = std::min(at, now);
    for (const std::string& p : found) {
      if (const auto it = pending_.find(p); it != pending_.end()) {
        // Files with events of their own are judged by those; a held file
        // that came back with the folder, before its watch, has none.
        Entry& en = it->second;
        if (!en.touch.fresh) {
          untrack(en);
          en.touch.fresh = true;
          en.touch.burst = en.touch.last = when;
          en.gen = ++gens_;
          track(en);
        }
        continue;
      }
      Entry& en = pending_[p];
      en.touch.burst = en.touch.last = when;
      en.touch.bytes = true;
      en.touch.sheet = isSheetPath(p);
      en.gen = ++gens_;
      track(en);
    }
  }
}

Checked ContentCheck::check(Time now, std::uint64_t budget) {
  drain();
  addTreeFiles(now);
  // The clock set back with no event since: what waits starts afresh now.
  if (now + kSettle < latest_) rebase(now);

  struct Item {
    std::map<std::string, Entry>::iterator it;
    std::optional<Fingerprint> before;
    Fingerprint now;
    bool bytesKnown = false;  // read through, not a status query alone
  };
  std::vector<Item> items;
  const auto periodEnd = quietEnd(period());
  for (auto it = pending_.begin(); it != pending_.end(); ++it)
    if (settled(it->second.touch, periodEnd, now)) items.push_back({it, before(it->first), {}});

  // A file the pages saw whole is read (one open and its status tell the
  // rest, should it be gone or another kind now); anything else is told by a
  // status query alone.
  std::vector<std::size_t> toRead;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    Entry& en = item.it->second;
    // A held file still away is looked at again: a folder made before its
    // watch brings files back without events.
    if (!en.touch.fresh && en.found != Found::Missing) {
      item.now = en.now;
      item.bytesKnown = true;
    } else if (en.read && en.readGen == en.gen) {
      item.now = *en.read;
      item.bytesKnown = true;
    } else if (readsBytes(item.before, en.touch)) {
      toRead.push_back(i);
    } else {
      item.now = statAt(item.it->first);
    }
  }
  if (!toRead.empty()) {
    std::vector<std::string> paths;
    for (std::size_t i : toRead) paths.push_back(items[i].it->first);
    std::vector<Fingerprint> prints;
    const std::vector<char> finished = readAll(paths, prints, budget);
    bool all = true;
    for (std::size_t k = 0; k < toRead.size(); ++k) {
      Item& item = items[toRead[k]];
      if (!finished[k]) {
        all = false;
        continue;
      }
      item.now = prints[k];
      item.bytesKnown = true;
      item.it->second.read = item.now;
      item.it->second.readGen = item.it->second.gen;
    }
    if (!all) {
      Checked out;
      out.done = false;
      out.why = "reading on";
      return out;
    }
  }

  // Judge, then put deletions into their sets.
  std::vector<int> ids;  // the set ids, in the order given to the rule
  std::vector<HoldSet> holds;
  std::map<int, int> indexOf;
  for (const auto& [id, h] : holds_) {
    indexOf[id] = static_cast<int>(holds.size());
    ids.push_back(id);
    holds.push_back(h);
  }
  std::vector<Judged> judged;
  judged.reserve(items.size());
  for (const Item& item : items) {
    const Entry& en = item.it->second;
    const bool again = en.touch.fresh || en.found == Found::Missing;
    Judged j{en.touch, again ? judge(item.before, item.now, en.touch) : en.found, -1};
    if (en.hold >= 0) j.hold = indexOf.count(en.hold) ? indexOf[en.hold] : -1;
    judged.push_back(j);
  }
  // Members of a set written back and not settled yet are not back yet: the
  // set waits for them, and stays.
  std::set<const Entry*> inCheck;
  for (const Item& item : items) inCheck.insert(&item.it->second);
  std::vector<std::size_t> settling(holds.size(), 0);
  for (const auto& [path, en] : pending_)
    if (en.hold >= 0 && !inCheck.contains(&en) && indexOf.count(en.hold))
      ++settling[static_cast<std::size_t>(indexOf[en.hold])];
  assignHolds(judged, holds, settling);
  while (ids.size() < holds.size()) ids.push_back(nextHold_++);
  const Decision d = decide(judged, holds, now);

  std::size_t counts[3] = {0, 0, 0};  // dropped, sent, held
  std::vector<std::string> sent;
  std::vector<char> member(holds.size(), 0);
  for (std::size_t i = 0; i < settling.size(); ++i) member[i] = settling[i] > 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    Entry& en = item.it->second;
    const Outcome o = d.outcomes[i];
    ++counts[static_cast<int>(o)];
    if (o == Outcome::Hold) {
      en.hold = ids[static_cast<std::size_t>(judged[i].hold)];
      member[static_cast<std::size_t>(judged[i].hold)] = 1;
      untrack(en);
      en.touch.fresh = false;
      en.found = judged[i].found;
      en.now = item.now;
      continue;
    }
    // What the pages see from now on: only bytes read through are known.
    Known k{item.now};
    std::string key = keyOf(item.it->first);
    if (!item.bytesKnown && k.kind == Fingerprint::Kind::File && S_ISREG(k.mode)) {
      // Read in the background, as at the start.
      k.kind = Fingerprint::Kind::Unknown;
      k.learned = true;
      if (baseline_ == nullptr) baseline_ = std::make_unique<Baseline>();
      baseline_->toRead.push_back(key);
    }
    if (k.kind == Fingerprint::Kind::Unread) k.kind = Fingerprint::Kind::Unknown;
    known_[std::move(key)] = k;
    if (o == Outcome::Send) sent.push_back(item.it->first);
    untrack(en);
    reading_.erase(item.it->first);
    pending_.erase(item.it);
  }
  // The sets that still hold a path stay.
  holds_.clear();
  for (std::size_t i = 0; i < holds.size(); ++i)
    if (member[i]) holds_[ids[i]] = holds[i];

  Checked out;
  // Lost events, or the root gone and back: one message that names nothing,
  // once a folder being cleaned is back too.
  if (everything_ && !d.cleaning) {
    out.send = out.changes.unknown = true;
    everything_ = false;
  }
  out.send = out.send || d.send;
  if (out.send) lastSent_ = now;
  for (const std::string& p : sent) {
    if (auto rel = relPath(root_, p)) {
      out.changes.paths.push_back(std::move(*rel));
    } else {
      out.changes.unknown = true;  // the root itself, or a name not under it
    }
  }
  std::sort(out.changes.paths.begin(), out.changes.paths.end());
  out.why = std::to_string(items.size()) + " checked: " + std::to_string(counts[1]) + " changed";
  if (!sent.empty()) out.why += " (" + sampleOf(sent, root_) + ")";
  out.why += ", " + std::to_string(counts[0]) + " as they were";
  if (counts[2] > 0) {
    out.why += ", " + std::to_string(counts[2]) + " deleted held: ";
    out.why += d.cleaning ? "a folder went with them, waiting up to " +
                                std::to_string(kGoneWait.count()) + " s for them to come back"
                          : "waiting " + std::to_string(kGoneQuiet.count()) +
                                " ms for what goes or comes back with them";
  }
  std::size_t open = 0;
  for (const auto& [path, en] : pending_)
    if (waitOf(en.touch) == Wait::Open) ++open;
  if (open > 0) {
    out.why += "; " + std::to_string(open) + " still open by their writers, checked once closed or " +
               std::to_string(kOpenQuiet.count()) + " ms after their last write";
  }
  if (out.changes.unknown) out.why += "; some change cannot be named";
  return out;
}

bool ContentCheck::work(std::uint64_t budget) {
  drain();
  if (!baseline_) return false;
  Baseline& b = *baseline_;
  // The listing: every path known as there, its bytes unknown until read.
  if (!b.dirs.empty()) {
    std::size_t listed = 0;
    while (!b.dirs.empty() && listed < kStepEntries && !b.truncated) {
      const std::string d = std::move(b.dirs.back());
      b.dirs.pop_back();
      listDir(d, [&](const std::string& p, const std::string& name, const struct stat& st) {
        if (b.truncated) return;
        if (++b.entries > limits_.entries) {
          b.truncated = true;
          return;
        }
        ++listed;
        const bool dir = S_ISDIR(st.st_mode);
        if (dir && !hiddenDir(name)) b.dirs.push_back(p);
        std::string key = keyOf(p);
        if (known_.contains(key)) return;  // a check has judged it since
        Fingerprint f = statPrint(st);
        if (S_ISREG(st.st_mode)) {
          f.kind = Fingerprint::Kind::Unknown;
          if (f.size <= limits_.fileMax && b.bytes + f.size <= limits_.bytes) {
            b.bytes += f.size;
            b.toRead.push_back(key);
          }
        }
        known_[std::move(key)] = Known{f, true};
      });
    }
    if (b.truncated) b.dirs.clear();
    if (b.dirs.empty()) complete_ = !b.truncated;
    return true;
  }
  if (b.toRead.empty()) {
    if (b.read > 0 || b.entries > 0) {
      log::Debug("Read the site as the pages see it: %v paths, %v files read, %v bytes.",
                 known_.size(), b.read, b.bytes);
    }
    baseline_.reset();
    return false;
  }
  // Bytes: a batch of files, over the readers.
  std::vector<std::string> keys, files;
  while (!b.toRead.empty() && keys.size() < kStepFiles) {
    keys.push_back(std::move(b.toRead.front()));
    files.push_back(absOf(keys.back()));
    b.toRead.pop_front();
  }
  std::vector<Fingerprint> prints;
  const std::vector<char> finished = readAll(files, prints, budget);
  drain();  // events that came meanwhile win over the reading
  for (std::size_t k = files.size(); k-- > 0;) {
    if (!finished[k]) {
      b.toRead.push_front(keys[k]);
      continue;
    }
    ++b.read;
    const auto it = known_.find(keys[k]);
    // Touched since it was listed, or judged by a check: not this reading's.
    if (pending_.contains(files[k]) || it == known_.end() || !it->second.learned) continue;
    Fingerprint& f = prints[k];
    // Changed since the last message: what the pages saw is not this.
    if (f.kind == Fingerprint::Kind::Unread ||
        (lastSent_ && f.changedNs >= nsOf(*lastSent_ - kStampLag)))
      f.kind = Fingerprint::Kind::Unknown;
    it->second = Known{f, true};
  }
  return true;
}

std::size_t ContentCheck::pending() {
  drain();
  return pending_.size();
}

std::size_t ContentCheck::knownCount() {
  drain();
  std::size_t n = 0;
  for (const auto& [p, k] : known_)
    if (k.kind != Fingerprint::Kind::Missing) ++n;
  return n;
}

}  // namespace lumo::watch
