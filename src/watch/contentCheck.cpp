#include "watch/contentCheck.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

#include "log/log.hpp"
#include "util/file.hpp"
#include "watch/notifier.hpp"
#include "watch/watcher.hpp"

namespace lumo::watch {

namespace {

// A new folder with more entries than this is taken as changed unread.
constexpr std::size_t kTreeLimit = 20000;
// What the start reads as the baseline: bounded, so that a site with large
// media does not make the start read gigabytes. A file left unread there is
// new to the check, and its first write counts as a change.
constexpr std::size_t kLearnEntries = 100000;
constexpr std::uint64_t kLearnBytes = 1ull << 30;
constexpr std::uint64_t kLearnFileMax = 64u << 20;
// Bytes read and hashed at a time; every read but a file's last fills it, so
// the same bytes always hash alike.
constexpr std::size_t kChunk = 256 * 1024;

// A word-at-a-time hash: four lanes over 32-byte stripes keep the multiplier
// busy. A large site's build leaves some hundred megabytes to compare before
// its reload, which a byte-at-a-time hash makes the page wait for.
constexpr std::uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kP3 = 0x165667B19E3779F9ull;

std::uint64_t rotl(std::uint64_t x, int r) {
  return (x << r) | (x >> (64 - r));
}

std::uint64_t word(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint64_t lane(std::uint64_t acc, std::uint64_t w) {
  return rotl(acc + w * kP2, 31) * kP1;
}

std::uint64_t avalanche(std::uint64_t h) {
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

std::uint64_t chunkHash(std::uint64_t seed, const unsigned char* p, std::size_t n) {
  std::uint64_t a = seed + kP1 + kP2, b = seed + kP2, c = seed, d = seed - kP1;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a = lane(a, word(p + i));
    b = lane(b, word(p + i + 8));
    c = lane(c, word(p + i + 16));
    d = lane(d, word(p + i + 24));
  }
  std::uint64_t h = rotl(a, 1) + rotl(b, 7) + rotl(c, 12) + rotl(d, 18) + n;
  for (; i + 8 <= n; i += 8) h = rotl(h ^ lane(0, word(p + i)), 27) * kP1 + kP3;
  for (; i < n; ++i) h = rotl(h ^ (p[i] * kP3), 11) * kP1;
  return avalanche(h);
}

std::uint64_t identityHash(const struct stat& st) {
  const std::uint64_t id[2] = {static_cast<std::uint64_t>(st.st_ino),
                               static_cast<std::uint64_t>(st.st_rdev)};
  return chunkHash(0, reinterpret_cast<const unsigned char*>(id), sizeof id);
}

std::int64_t mtimeOf(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtime) * 1'000'000'000 + util::mtimeNsec(st);
}

// What a status query tells; the bytes are read apart.
Fingerprint statPrint(const struct stat& st) {
  Fingerprint f;
  f.kind = S_ISDIR(st.st_mode) ? Fingerprint::Kind::Dir : Fingerprint::Kind::File;
  f.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  f.mode = static_cast<std::uint32_t>(st.st_mode);
  f.mtimeNs = mtimeOf(st);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) f.hash = identityHash(st);
  return f;
}

bool hiddenDir(const std::string& name) {
  return !name.empty() && name.front() == '.';
}

// Calls fn(path, status) for every entry under dir, depth first, hidden
// folders not entered (the watcher does not watch them), links not followed;
// false when there are more than limit entries.
template <class Fn>
bool walkTree(const std::string& dir, std::size_t limit, Fn&& fn) {
  std::vector<std::string> stack{dir};
  std::size_t seen = 0;
  while (!stack.empty()) {
    const std::string d = std::move(stack.back());
    stack.pop_back();
    DIR* h = ::opendir(d.c_str());
    if (h == nullptr) continue;  // gone again: its files count as missing
    std::unique_ptr<DIR, int (*)(DIR*)> guard(h, ::closedir);
    while (const dirent* e = ::readdir(h)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string p = d == "/" ? "/" + name : d + "/" + name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (++seen > limit) return false;
      if (S_ISDIR(st.st_mode) && !hiddenDir(name)) stack.push_back(p);
      fn(p, st);
    }
  }
  return true;
}

}  // namespace

namespace {

// Reads on where the last round stopped (r); true once all of the file is
// read (out is then its fingerprint), false when the budget ran out first.
bool readPrint(const std::string& pathname, Fingerprint& out, std::uint64_t& budget, PartRead& r) {
  // Opened without blocking: what is there may be a FIFO, whose open or read
  // must not hold up the reloads.
  util::OpenedFile in;
  if (util::OpenFile(pathname, in)) {
    struct stat st {};
    // Gone, or (Windows) a folder the C library does not open.
    if (::stat(pathname.c_str(), &st) != 0) {
      out = Fingerprint{};
      return true;
    }
    out = statPrint(st);
    if (S_ISREG(st.st_mode)) out.kind = Fingerprint::Kind::Unread;  // cannot be told from a change
    return true;
  }
  out = statPrint(in.st);
  if (!S_ISREG(in.st.st_mode)) return true;
  // The write time to the system's own precision (100 ns on Windows, where
  // stat has whole seconds) and the file index, from what is open already.
  std::uint64_t ino = static_cast<std::uint64_t>(in.st.st_ino);
  if (util::FileIdentity id; !util::fileIdentity(in, id)) {
    out.mtimeNs = id.mtimeSec * 1'000'000'000 + id.mtimeNsec;
    ino = id.index;
  }
  if (r.ino != ino || r.size != out.size || r.mtimeNs != out.mtimeNs) {
    r = PartRead{ino, out.size, out.mtimeNs};  // not the file the last round read: start over
  }
  thread_local std::vector<char> buf(kChunk);
  for (;;) {
    std::size_t got = 0;
    if (util::readAt(in.fd.get(), buf.data(), buf.size(), r.offset, got)) {
      out.kind = Fingerprint::Kind::Unread;
      return true;
    }
    if (got > 0) r.hash = chunkHash(r.hash, reinterpret_cast<const unsigned char*>(buf.data()), got);
    r.offset += got;
    budget -= std::min<std::uint64_t>(budget, got);
    if (got < buf.size()) break;
    if (budget == 0) return false;
  }
  out.size = r.offset;  // what was read, should the file have grown meanwhile
  out.hash = r.hash;
  return true;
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

Fingerprint fingerprintOf(const std::string& pathname) {
  Fingerprint f;
  std::uint64_t budget = UINT64_MAX;
  PartRead r;
  readPrint(pathname, f, budget, r);
  return f;
}

bool ContentCheck::readOn(const std::string& pathname, Fingerprint& out, std::uint64_t& budget) {
  const bool done = readPrint(pathname, out, budget, reading_[pathname]);
  if (done) reading_.erase(pathname);
  return done;
}

Found judge(const std::optional<Fingerprint>& before, const Fingerprint& now, const Touch& t) {
  using K = Fingerprint::Kind;
  const bool had = before && before->kind != K::Missing;
  if (now.kind == K::Missing) return had ? Found::Missing : Found::Same;
  // New, unreadable, or a copy the browser may hold torn.
  if (!had || now.kind == K::Unread || t.untrusted) return Found::Changed;
  bool same = false;
  if (now.kind == K::Dir && before->kind == K::Dir) {
    // A folder shows nothing itself; its files are judged by their own events.
    same = t.bytes || (now.mode == before->mode && now.mtimeNs == before->mtimeNs);
  } else if (!t.bytes) {
    same = now.sameAttrs(*before);
  } else {
    same = now.sameBytes(*before);
    // A write that nobody closed and that left the bytes as they were is
    // `touch -m`, which the system reports as a write: a change of times.
    if (same && kClosesReported && t.open && !t.removed && now.mtimeNs != before->mtimeNs)
      same = false;
  }
  if (!same) return Found::Changed;
  return t.removed ? Found::Back : Found::Same;
}

void ContentCheck::setRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}

void ContentCheck::touched(const std::string& pathname, Event e, Time at) {
  std::lock_guard lock(mu_);
  if (e == Event::DirMovedAway) {
    const std::string prefix = pathname + "/";
    std::vector<std::string> under;
    for (const auto& [path, print] : known_)
      if (path.starts_with(prefix)) under.push_back(path);
    for (const std::string& p : under) note(p, Event::MovedAway, at);
    e = Event::MovedAway;
  }
  note(pathname, e, at);
}

void ContentCheck::note(const std::string& pathname, Event e, Time at) {
  if (learning_) touchedWhileLearning_.insert(pathname);
  Entry& en = pending_[pathname];
  Touch& t = en.touch;
  if (en.gen == 0 || !t.fresh || at - t.last >= kSettle) t.burst = at;
  t.last = std::max(t.last, at);
  t.fresh = true;
  ++en.gen;
  t.sheet = isSheetPath(pathname);
  switch (e) {
    case Event::Written:
      t.bytes = t.open = true;
      break;
    case Event::Closed:
      t.bytes = true;
      t.open = false;
      break;
    case Event::MovedAway:
    case Event::DirMovedAway:  // touched() gives each path under it its own MovedAway
      t.bytes = true;
      t.open = false;
      break;
    case Event::Attrs:
      break;
    case Event::Removed:
    case Event::DirRemoved:
      t.bytes = t.removed = true;
      t.dir = e == Event::DirRemoved;
      t.open = false;
      break;
    case Event::DirMade:
      t.bytes = true;
      en.tree = true;
      break;
  }
  // A deleted file that comes back, or another going, keeps a cleaned
  // folder's wait alive.
  if (cleanLast_ && t.removed) cleanLast_ = std::max(*cleanLast_, at);
}

void ContentCheck::everything(Time at) {
  std::lock_guard lock(mu_);
  everything_ = true;
  // What was judged may have changed unseen: look at it again.
  for (auto& [p, e] : pending_) {
    if (e.touch.fresh) continue;
    e.touch.fresh = true;
    e.touch.burst = e.touch.last = at;
    ++e.gen;
  }
}

std::string ContentCheck::under(std::string_view rel) const {
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  return root_ == "/" ? "/" + std::string(rel) : root_ + "/" + std::string(rel);
}

void ContentCheck::seenMissing(std::string_view rel) {
  std::lock_guard lock(mu_);
  known_.erase(under(rel));
}

void ContentCheck::served(std::string_view rel) {
  std::lock_guard lock(mu_);
  if (pending_.empty()) return;
  // A copy sent while its writer has the file open may be torn; where the
  // system does not report closes, any copy sent before the check may be.
  if (const auto it = pending_.find(under(rel));
      it != pending_.end() && it->second.touch.fresh && (it->second.touch.open || !kClosesReported))
    it->second.touch.untrusted = true;
}

void ContentCheck::learn() {
  std::string root;
  {
    std::lock_guard lock(mu_);
    root = root_;
    learning_ = true;
  }
  std::uint64_t total = 0;
  walkTree(root, kLearnEntries, [&](const std::string& p, const struct stat& st) {
    Fingerprint f;
    if (S_ISREG(st.st_mode)) {
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > kLearnFileMax || total + size > kLearnBytes) return;
      total += size;
      f = fingerprintOf(p);
      if (f.kind == Fingerprint::Kind::Unread || f.kind == Fingerprint::Kind::Missing) return;
    } else {
      f = statPrint(st);
    }
    std::lock_guard lock(mu_);
    // What changed since the walk began is judged by its events against what
    // the pages saw before it, which this reading may not be.
    if (!pending_.contains(p) && !touchedWhileLearning_.contains(p)) known_.emplace(p, f);
  });
  std::lock_guard lock(mu_);
  learning_ = false;
  touchedWhileLearning_.clear();
  log::Debug("Read the site as the pages see it: %v paths, %v bytes.", known_.size(), total);
}

std::optional<Time> ContentCheck::due(std::int64_t mark, Time now) const {
  std::lock_guard lock(mu_);
  std::vector<Touch> touches;
  touches.reserve(pending_.size());
  for (const auto& [p, e] : pending_) touches.push_back(e.touch);
  auto d = checkDue(touches, cleanLast_, mark);
  // Lost events go out at once, unless writes still settle or a cleaned
  // folder is waited for: then with those.
  if (everything_ && !d) d = std::max(now, Time(std::chrono::seconds(mark + 1)));
  return d;
}

void ContentCheck::addTreeFiles(Time now) {
  std::vector<std::pair<std::string, Time>> trees;
  {
    std::lock_guard lock(mu_);
    for (auto& [p, e] : pending_) {
      if (e.tree && e.touch.fresh) {
        trees.emplace_back(p, e.touch.last);
        e.tree = false;
      }
    }
  }
  for (const auto& [dir, at] : trees) {
    std::vector<std::pair<std::string, bool>> found;  // path, is a folder
    const bool whole = walkTree(dir, kTreeLimit, [&](const std::string& p, const struct stat& st) {
      found.emplace_back(p, S_ISDIR(st.st_mode));
    });
    std::lock_guard lock(mu_);
    if (!whole) everything_ = true;
    for (const auto& [p, isDir] : found) {
      if (const auto it = pending_.find(p); it != pending_.end()) {
        // Files with events of their own are judged by those; a held file
        // that came back with the folder, before its watch, has none.
        Touch& t = it->second.touch;
        if (!t.fresh) {
          t.fresh = true;
          t.burst = t.last = std::min(at, now);
          ++it->second.gen;
        }
        continue;
      }
      Entry& en = pending_[p];
      en.touch.burst = en.touch.last = std::min(at, now);
      en.touch.bytes = true;
      en.gen = 1;
      (void)isDir;
    }
  }
}

Checked ContentCheck::check(Time now, std::uint64_t budget) {
  addTreeFiles(now);
  struct Item {
    std::string path;
    Entry entry;
    std::optional<Fingerprint> before;
    Fingerprint now;
  };
  std::vector<Item> items;
  std::optional<Time> cleanLast;
  std::string root;
  {
    std::lock_guard lock(mu_);
    std::vector<Touch> all;
    all.reserve(pending_.size());
    for (const auto& [p, e] : pending_) all.push_back(e.touch);
    const auto periodEnd = quietEnd(all);
    for (const auto& [p, e] : pending_) {
      if (!settled(e.touch, periodEnd, now)) continue;
      const auto k = known_.find(p);
      items.push_back({p, e, k == known_.end() ? std::nullopt : std::optional(k->second), {}});
    }
    cleanLast = cleanLast_;
    root = root_;
  }
  Checked out;
  // Read outside the lock: neither the watcher nor a page request waits on it.
  for (Item& it : items) {
    // A held file still away is looked at again: a folder made before its
    // watch brings files back without events.
    if (!it.entry.touch.fresh && it.entry.found != Found::Missing) {
      it.now = it.entry.now;
    } else if (!readOn(it.path, it.now, budget)) {
      out.done = false;
      out.why = "reading on";
      return out;
    }
  }
  std::vector<Judged> judged;
  judged.reserve(items.size());
  for (const Item& it : items) {
    const bool again = it.entry.touch.fresh || it.entry.found == Found::Missing;
    const Found f = again ? judge(it.before, it.now, it.entry.touch) : it.entry.found;
    judged.push_back({it.entry.touch, f});
  }
  const Decision d = decide(judged, cleanLast, now);

  std::size_t counts[3] = {0, 0, 0};  // dropped, sent, held
  std::vector<std::string> sent;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      const Outcome o = d.outcomes[i];
      ++counts[static_cast<int>(o)];
      const auto p = pending_.find(it.path);
      // Events that came while the round read: judged again next time.
      const bool newer = p == pending_.end() || p->second.gen != it.entry.gen;
      if (o == Outcome::Hold) {
        if (!newer) {
          p->second.touch.fresh = false;
          p->second.found = judged[i].found;
          p->second.now = it.now;
        }
        continue;
      }
      // What the pages see from now on.
      if (it.now.kind == Fingerprint::Kind::Missing || it.now.kind == Fingerprint::Kind::Unread) {
        known_.erase(it.path);
      } else {
        known_[it.path] = it.now;
      }
      if (!newer) pending_.erase(p);
      if (o == Outcome::Send) sent.push_back(it.path);
    }
    if (d.cleaning) {
      Time last = cleanLast.value_or(Time{});
      for (const Judged& j : judged)
        if (j.touch.removed) last = std::max(last, j.touch.last);
      cleanLast_ = std::max(cleanLast_.value_or(Time{}), last);
    } else {
      cleanLast_.reset();
    }
    // Lost events, or the root gone and back: one message that names
    // nothing, once a folder being cleaned is back too.
    if (everything_ && !d.cleaning) {
      out.send = out.changes.unknown = true;
      everything_ = false;
    }
  }
  out.send = out.send || d.send;
  for (const std::string& p : sent) {
    ReloadRequest req = requestFor(root, p, false);
    if (req.isEverything()) {
      out.changes.unknown = true;  // the root itself, or a name not under it
    } else {
      out.changes.paths.push_back(std::move(req.path));
    }
  }
  std::sort(out.changes.paths.begin(), out.changes.paths.end());
  out.why = std::to_string(items.size()) + " checked: " + std::to_string(counts[1]) +
            " changed";
  if (!sent.empty()) out.why += " (" + sampleOf(sent, root) + ")";
  out.why += ", " + std::to_string(counts[0]) + " as they were";
  if (counts[2] > 0) out.why += ", " + std::to_string(counts[2]) + " held";
  if (d.cleaning) {
    out.why += "; " + std::to_string(d.missing) +
               " deleted paths may be a folder being cleaned: waiting up to " +
               std::to_string(kGoneWait.count()) + " s for them to come back";
  }
  if (out.changes.unknown) out.why += "; some change cannot be named";
  return out;
}

std::size_t ContentCheck::pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::size_t ContentCheck::knownCount() const {
  std::lock_guard lock(mu_);
  return known_.size();
}

}  // namespace lumo::watch
