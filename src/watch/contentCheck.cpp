#include "watch/contentCheck.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <vector>

#include "util/file.hpp"
#include "watch/watcher.hpp"

namespace lumo::watch {

namespace {

// A new folder with more files than this is taken as changed unread.
constexpr std::size_t kTreeLimit = 20000;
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
  const std::uint64_t id[3] = {static_cast<std::uint64_t>(st.st_ino),
                               static_cast<std::uint64_t>(st.st_mtime),
                               static_cast<std::uint64_t>(util::mtimeNsec(st))};
  return chunkHash(0, reinterpret_cast<const unsigned char*>(id), sizeof id);
}

// Files under dir, hidden folders skipped as the watcher skips them; false
// when there are more than kTreeLimit or the walk failed.
bool filesUnder(const std::string& dir, std::vector<std::string>& out) {
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    const std::string d = std::move(stack.back());
    stack.pop_back();
    DIR* h = ::opendir(d.c_str());
    if (h == nullptr) continue;  // gone again: its files count as missing
    std::unique_ptr<DIR, int (*)(DIR*)> guard(h, ::closedir);
    while (const dirent* e = ::readdir(h)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string p = d + "/" + name;
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (name.front() != '.') stack.push_back(p);
      } else {
        out.push_back(p);
        if (out.size() > kTreeLimit) return false;
      }
    }
  }
  return true;
}

bool isDirKind(Fingerprint::Kind k) {
  return k == Fingerprint::Kind::Dir;
}

}  // namespace

Fingerprint fingerprintOf(const std::string& pathname) {
  Fingerprint f;
  struct stat st {};
  if (::stat(pathname.c_str(), &st) != 0) return f;
  if (S_ISDIR(st.st_mode)) {
    f.kind = Fingerprint::Kind::Dir;
    return f;
  }
  f.kind = Fingerprint::Kind::File;
  f.size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || f.size > kHashLimit) {
    f.hash = identityHash(st);
    return f;
  }
  // Opened without blocking and asked again: what is there now may be a FIFO
  // put in its place, whose open or read must not hold up the reloads.
  util::OpenedFile in;
  if (util::OpenFile(pathname, in) || !S_ISREG(in.st.st_mode)) {
    // Unreadable or replaced meanwhile: it cannot be told apart from a change.
    f.kind = Fingerprint::Kind::Existed;
    return f;
  }
  thread_local std::vector<char> buf(kChunk);
  std::uint64_t h = 0;
  std::uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    if (util::readAt(in.fd.get(), buf.data(), buf.size(), total, got)) {
      f.kind = Fingerprint::Kind::Existed;
      return f;
    }
    if (got == 0) break;
    h = chunkHash(h, reinterpret_cast<const unsigned char*>(buf.data()), got);
    total += got;
    if (got < buf.size()) break;
  }
  f.size = total;  // what was read, should the file have grown meanwhile
  f.hash = h;
  return f;
}

void ContentCheck::touched(const std::string& pathname, bool removed, bool moved) {
  std::lock_guard lock(mu_);
  const bool first = touched_.insert(pathname).second;
  if (moved) moved_.insert(pathname);
  if (removed && !moved) deleted_.insert(pathname);
  // It was there before the event, whether or not we knew its bytes; unless
  // an earlier event of this period may have made it (a temp file renamed
  // into place).
  if (removed && first && !known_.contains(pathname)) {
    known_[pathname].kind = Fingerprint::Kind::Existed;
  }
}

void ContentCheck::touchedTree(const std::string& dir) {
  std::lock_guard lock(mu_);
  trees_.insert(dir);
}

void ContentCheck::movedAway(const std::string& dir) {
  std::lock_guard lock(mu_);
  const std::string prefix = dir + "/";
  for (const auto& [path, print] : known_) {
    if (path.starts_with(prefix)) {
      touched_.insert(path);
      moved_.insert(path);
    }
  }
}

void ContentCheck::everything() {
  std::lock_guard lock(mu_);
  everything_ = true;
}

void ContentCheck::seenMissing(const std::string& pathname) {
  std::lock_guard lock(mu_);
  known_.erase(pathname);
}

void ContentCheck::setRoot(std::string root) {
  std::lock_guard lock(mu_);
  root_ = std::move(root);
}

Verdict ContentCheck::verdict(bool final, Changes* changes) {
  std::lock_guard lock(mu_);
  std::set<std::string> paths = touched_;
  bool changed = everything_;
  bool unnamed = everything_;
  std::vector<const std::string*> named;  // the changed paths, in name order
  for (const std::string& dir : trees_) {
    std::vector<std::string> files;
    if (!filesUnder(dir, files)) changed = unnamed = true;
    paths.insert(files.begin(), files.end());
  }
  std::size_t goneCount = 0;  // files away that may come back
  std::size_t hadCount = 0;   // files touched that were there before
  std::size_t backCount = 0;  // files deleted and written again
  std::vector<std::pair<std::string, Fingerprint>> now;
  now.reserve(paths.size());
  for (const std::string& p : paths) {
    Fingerprint cur = fingerprintOf(p);
    const auto it = known_.find(p);
    using K = Fingerprint::Kind;
    const K before = it == known_.end() ? K::Missing : it->second.kind;
    // Was there before, as far as anyone saw (not a temp file, not a folder).
    const bool had = before != K::Missing && !isDirKind(before);
    if (had) ++hadCount;
    if (cur.kind != K::Missing && deleted_.contains(p)) ++backCount;
    // Emptied, where it had bytes: a copy that has made the file and not yet
    // written it (a generator copying its static files), as good as still
    // away. A page loaded now would get the empty file.
    const bool emptied =
        cur.kind == K::File && cur.size == 0 && before == K::File && it->second.size > 0;
    // Gone, unless it was never there; renamed away, it will not come back
    // (a change now), else it may still come back.
    const bool away = cur.kind == K::Missing || emptied;
    const bool mayReturn = away && had && !moved_.contains(p);
    bool differs = false;
    if (away) {
      differs = had;
    } else if (isDirKind(cur.kind)) {
      // A folder itself shows nothing; its files are judged by their own.
      differs = before == K::File;
    } else {
      differs = it == known_.end() || !(it->second == cur);
    }
    if (mayReturn) ++goneCount;
    if (differs && !mayReturn) changed = true;
    if (differs) named.push_back(&p);  // paths outlives the loop
    now.emplace_back(p, cur);
  }
  const bool gone = goneCount > 0;
  // A build that cleaned its folder first is not done while what it removed
  // is still away, whatever it has written anew meanwhile: files deleted and
  // written back, or most of what the period touched gone. A few files gone
  // among many replaced in place (a sync deleting what its source no longer
  // has) are gone for good.
  if (gone && !final && (backCount > 0 || goneCount * 2 >= hadCount)) return Verdict::GoneOnly;
  if (changes != nullptr) {
    *changes = Changes{};
    changes->unknown = unnamed;
    for (const std::string* p : named) {
      ReloadRequest req = requestFor(root_, *p, false);
      if (req.isEverything()) {
        changes->unknown = true;  // the root itself, or a name not under it
      } else {
        changes->paths.push_back(std::move(req.path));
      }
    }
  }
  if (everything_) known_.clear();
  for (auto& [p, cur] : now) {
    if (cur.kind == Fingerprint::Kind::Missing || cur.kind == Fingerprint::Kind::Existed) {
      known_.erase(p);
    } else {
      known_[p] = cur;
    }
  }
  touched_.clear();
  moved_.clear();
  deleted_.clear();
  trees_.clear();
  everything_ = false;
  return changed || gone ? Verdict::Changed : Verdict::Same;
}

std::size_t ContentCheck::pending() const {
  std::lock_guard lock(mu_);
  return touched_.size() + trees_.size();
}

std::size_t ContentCheck::knownCount() const {
  std::lock_guard lock(mu_);
  return known_.size();
}

}  // namespace lumo::watch
