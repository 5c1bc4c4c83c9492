#pragma once
// Whether the site really differs from what the open pages last saw. A
// generator rewrites most of its output byte for byte as it was (static files
// copied anew, pages of a rebuild that did not change, a folder removed and
// written again); only the paths whose bytes differ are a change worth a
// reload. The watcher tells each event; the refresh loop asks for a check when
// one falls due (reloadPolicy.hpp says when, and what the check leads to).
//
// Files are read and hashed outside the lock, a bounded amount per round, so
// neither the watcher nor a page request ever waits on the reading.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "watch/reloadPolicy.hpp"

namespace lumo::watch {

// What an event says happened to a path.
enum class Event {
  Written,       // bytes written; the writer may not be done
  Closed,        // the writer closed it, or it was moved into place: its bytes are whole
  Attrs,         // permissions, times or owner changed
  Removed,       // deleted
  DirRemoved,    // a folder deleted (its files went first, each with its own event)
  MovedAway,     // renamed away: no build writes it back
  DirMade,       // a folder came into being or moved in, files and all
  DirMovedAway,  // a folder moved away, with every file under it
};

// A path's state as far as a page can see it.
struct Fingerprint {
  enum class Kind { Missing, File, Dir, Unread /* there, but could not be read */ };
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;  // of the bytes, whatever the size
  std::uint32_t mode = 0;
  std::int64_t mtimeNs = 0;

  bool sameBytes(const Fingerprint& o) const {
    return kind == o.kind && kind != Kind::Unread && size == o.size && hash == o.hash;
  }
  bool sameAttrs(const Fingerprint& o) const {
    return sameBytes(o) && mode == o.mode && mtimeNs == o.mtimeNs;
  }
};

// The state of pathname now, all of it read.
Fingerprint fingerprintOf(const std::string& pathname);

// A file read in part, across a check's rounds: which file (index, size,
// write time) and how far; started anew when the file is another.
struct PartRead {
  std::uint64_t ino = 0, size = 0;
  std::int64_t mtimeNs = 0;
  std::uint64_t offset = 0, hash = 0;
};

// What a check found changed, so that a page can tell whether it shows any of it.
struct Changes {
  // Some change cannot be named: events were lost, the root went, a path
  // outside the root.
  bool unknown = false;
  // The changed paths under the root, '/'-separated ("css/site.css"), each
  // once, in name order.
  std::vector<std::string> paths;
};

// One round of a check.
struct Checked {
  bool done = true;   // false: files remain to be read; ask again
  bool send = false;  // a message goes out
  Changes changes;
  std::string why;  // what the check found and decided, for the log
};

// Bytes read per round of a check.
inline constexpr std::uint64_t kRoundBytes = 32u << 20;

// Thread-safe: the watcher touches, page requests report, the refresh loop
// checks (one thread at a time).
class ContentCheck {
 public:
  // The site root as the watcher names it; Changes name paths under it.
  void setRoot(std::string root);
  // An event about pathname (absolute, as the notifier named it).
  void touched(const std::string& pathname, Event e, Time at = Clock::now());
  // Events were lost, or the root went or came back: the next check sends a
  // message that names nothing.
  void everything(Time at = Clock::now());
  // A request found nothing at rel (a path under the root, '/'-separated):
  // whatever appears there next is new to the page that asked, even bytes the
  // last message showed.
  void seenMissing(std::string_view rel);
  // rel was sent to a page: while events of it wait for their check, that
  // copy may be torn, and the check must not find it "as it was".
  void served(std::string_view rel);
  // Reads the whole site as the baseline, so that the first build after the
  // start is judged like every later one. Runs on the caller's thread.
  void learn();

  // When the next check falls due; nullopt when nothing waits.
  std::optional<Time> due(std::int64_t mark, Time now = Clock::now()) const;
  // One round of the check at now, reading at most about budget bytes.
  Checked check(Time now, std::uint64_t budget = kRoundBytes);

  // Paths that wait for a check (for tests and the log).
  std::size_t pending() const;
  // Paths known with a fingerprint (for tests).
  std::size_t knownCount() const;

 private:
  struct Entry {
    Touch touch;
    std::uint64_t gen = 0;  // counts its events, to see those that came during a round
    bool tree = false;      // a folder that came: its files came with it
    Found found = Found::Same;  // while held: what its last check found
    Fingerprint now;            // while held: what that check read
  };

  void note(const std::string& pathname, Event e, Time at);
  std::string under(std::string_view rel) const;
  void addTreeFiles(Time now);
  bool readOn(const std::string& pathname, Fingerprint& out, std::uint64_t& budget);

  mutable std::mutex mu_;
  std::string root_;
  std::unordered_map<std::string, Fingerprint> known_;  // what the pages last saw
  std::map<std::string, Entry> pending_;
  std::optional<Time> cleanLast_;  // a folder being cleaned: its last deletion or return
  bool everything_ = false;
  bool learning_ = false;
  std::set<std::string> touchedWhileLearning_;

  // The refresh loop's own.
  std::unordered_map<std::string, PartRead> reading_;
};

// What a check finds at a path, given what the pages saw (before), what is
// there now, and what its events said.
Found judge(const std::optional<Fingerprint>& before, const Fingerprint& now, const Touch& t);

}  // namespace lumo::watch
