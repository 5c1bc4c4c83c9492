#pragma once
// Whether the site really differs from what the open pages last saw. A
// generator rewrites most of its output byte for byte as it was (static files
// copied anew, pages of a rebuild that did not change, a folder removed and
// written again); only the files whose bytes differ are a change worth a
// reload. The watcher names each path an event touched; the refresh loop asks
// for the verdict when a quiet period ends.
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace lumo::watch {

enum class Verdict {
  Same,      // every touched file is as it was: no reload
  Changed,   // a file has other bytes, is new, or cannot be told apart
  GoneOnly,  // files are missing that may still come back (a build that cleans
             // its folder first is not done before they are back): some
             // deleted files are back, or at least half of the touched files
             // that were there before are missing
};

// A file's state as far as a page can see it.
struct Fingerprint {
  enum class Kind { Missing, File, Dir, Existed /* was there, content unknown */ };
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;  // of the bytes; for files above kHashLimit, of identity and time
  bool operator==(const Fingerprint&) const = default;
};

// Files up to this size are compared by their bytes; larger ones by inode,
// size and modification time (a rewrite of a large file always counts).
inline constexpr std::uint64_t kHashLimit = 4 << 20;

// The state of pathname now.
Fingerprint fingerprintOf(const std::string& pathname);

// What a verdict found changed, so that a page can tell whether it shows any
// of it.
struct Changes {
  // Some change cannot be named: events were lost, the root went, a new
  // folder too large to read, a path outside the root.
  bool unknown = false;
  // The changed files under the root, '/'-separated ("css/site.css"), each
  // once, in name order.
  std::vector<std::string> paths;
};

// Thread-safe: the watcher's loop touches, the refresh loop asks.
class ContentCheck {
 public:
  // The site root as the watcher names it; Changes name paths under it.
  void setRoot(std::string root);
  // An event named pathname. removed: the event said the entry went away or
  // moved away (so it existed before, even when we never saw it). moved: it
  // was renamed away, which no build undoes by writing it back (an editor's
  // temp file renamed into place, a page renamed): its absence is a change,
  // not a file still to come back.
  void touched(const std::string& pathname, bool removed = false, bool moved = false);
  // A directory came into being or moved in: files under it may have come
  // without events of their own.
  void touchedTree(const std::string& dir);
  // A directory moved away: every file known under it is gone.
  void movedAway(const std::string& dir);
  // Events were lost: the next verdict is Changed.
  void everything();
  // A request found nothing at pathname: whatever appears there next is new
  // to the page that asked, even bytes the last reload showed.
  void seenMissing(const std::string& pathname);

  // Compares every touched path with the state the last reload showed.
  // Changed (and, with final, GoneOnly) makes the current state the new
  // baseline; GoneOnly without final keeps the touched paths for the next
  // ask; Same forgets them. On Changed, changes (when given) says what.
  Verdict verdict(bool final, Changes* changes = nullptr);

  // Paths and new folders touched since the last verdict that forgot them.
  std::size_t pending() const;

  // Paths known with a fingerprint (for tests).
  std::size_t knownCount() const;

 private:
  mutable std::mutex mu_;
  std::string root_;
  std::unordered_map<std::string, Fingerprint> known_;  // what the last reload showed
  std::set<std::string> touched_;
  std::set<std::string> moved_;    // renamed away since the last verdict
  std::set<std::string> deleted_;  // removed (not renamed) since the last verdict
  std::set<std::string> trees_;
  bool everything_ = false;
};

}  // namespace lumo::watch
