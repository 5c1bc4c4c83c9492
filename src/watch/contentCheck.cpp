#include "watch/contentCheck.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "util/file.hpp"

namespace lumo::watch {

namespace {

constexpr std::uint64_t kFnvBasis = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
// A new folder with more files than this is taken as changed unread.
constexpr std::size_t kTreeLimit = 20000;

std::uint64_t fnv(std::uint64_t h, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= kFnvPrime;
  }
  return h;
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
    const std::uint64_t id[3] = {static_cast<std::uint64_t>(st.st_ino),
                                 static_cast<std::uint64_t>(st.st_mtime),
                                 static_cast<std::uint64_t>(util::mtimeNsec(st))};
    f.hash = fnv(kFnvBasis, reinterpret_cast<const unsigned char*>(id), sizeof id);
    return f;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(pathname.c_str(), "rb"),
                                                     std::fclose);
  if (!in) {
    // Unreadable now: it cannot be told apart from a change.
    f.kind = Fingerprint::Kind::Existed;
    return f;
  }
  unsigned char buf[64 * 1024];
  std::uint64_t h = kFnvBasis;
  std::uint64_t total = 0;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, in.get())) > 0;) {
    h = fnv(h, buf, n);
    total += n;
  }
  f.size = total;  // what was read, should the file have grown meanwhile
  f.hash = h;
  return f;
}

void ContentCheck::touched(const std::string& pathname, bool removed, bool moved) {
  std::lock_guard lock(mu_);
  const bool first = touched_.insert(pathname).second;
  if (moved) moved_.insert(pathname);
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

Verdict ContentCheck::verdict(bool final) {
  std::lock_guard lock(mu_);
  std::set<std::string> paths = touched_;
  bool changed = everything_;
  for (const std::string& dir : trees_) {
    std::vector<std::string> files;
    if (!filesUnder(dir, files)) changed = true;
    paths.insert(files.begin(), files.end());
  }
  bool gone = false;
  std::vector<std::pair<std::string, Fingerprint>> now;
  now.reserve(paths.size());
  for (const std::string& p : paths) {
    Fingerprint cur = fingerprintOf(p);
    const auto it = known_.find(p);
    const Fingerprint::Kind before =
        it == known_.end() ? Fingerprint::Kind::Missing : it->second.kind;
    using K = Fingerprint::Kind;
    if (cur.kind == K::Missing) {
      // Gone, unless it was never there as far as anyone saw (a temp file).
      // Renamed away, it will not come back: that is a change now.
      if (before != K::Missing && !isDirKind(before)) (moved_.contains(p) ? changed : gone) = true;
    } else if (isDirKind(cur.kind)) {
      // A folder itself shows nothing; its files are judged by their own.
      if (before == K::File) changed = true;
    } else if (it == known_.end() || !(it->second == cur)) {
      changed = true;
    }
    now.emplace_back(p, cur);
  }
  // A build that cleaned its folder first is not done while what it removed
  // is still away, whatever it has written anew meanwhile.
  if (gone && !final) return Verdict::GoneOnly;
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
