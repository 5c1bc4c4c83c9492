#pragma once
// The change tracker: whether the site really differs from what the open
// pages were last sent. A generator rewrites most of its output byte for byte
// as it was (static files copied anew, pages of a rebuild that did not change,
// a folder removed and written again); only the paths whose bytes differ are
// a change worth a reload. reloadPolicy.hpp says when a check falls due and
// what it leads to.
//
// One owner: the fingerprints, the pending touches and the holds belong to
// the thread that calls due(), check() and work() (the refresh loop). Other
// threads only post: the watcher its events, page requests what they served
// or found missing. A post never waits on file reading; it tells the poster
// whether the owner sleeps and must be woken. Files are read by a small pool
// of threads, a bounded amount per round, so the owner takes new events and
// a shutdown between any two rounds.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/chan.hpp"
#include "watch/fileReading.hpp"
#include "watch/reloadPolicy.hpp"

namespace lumo::watch {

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

// What the start (or a rebuild) reads as the baseline: bounded, so that a
// site with large media does not read gigabytes. A file left unread is known
// to be there, bytes unknown: any event of it counts as a change.
struct LearnLimits {
  std::size_t entries = 100000;
  std::uint64_t bytes = 1ull << 30;
  std::uint64_t fileMax = 64u << 20;
};

class ContentCheck {
 public:
  // root: the site root as the watcher names it (siteRoot()); Changes name
  // paths under it. Fixed before any poster or owner can see the check.
  explicit ContentCheck(std::string root);
  ~ContentCheck();
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  void setLearnLimits(LearnLimits l);
  const std::string& root() const { return root_; }

  // --- Posts, from any thread. A post that finds the owner asleep wakes it
  // (one value on wakeups(), taken at once by the owner's wait); a page's
  // reports never wake it. Once the owner has closed the check, no post
  // waits.
  // An event about pathname (absolute, as the notifier named it).
  void touched(const std::string& pathname, Event e, Time at = Clock::now());
  // Events were lost: the next check sends a message that names nothing,
  // and the site is read anew. (The root going and coming back are events of
  // the root: DirRemoved, then DirMade.)
  void everything(Time at = Clock::now());
  // A request found nothing at rel (a path under the root, '/'-separated):
  // whatever appears there next is new to the page that asked.
  void seenMissing(std::string_view rel);
  // rel was sent to a page: while events of it wait for their check, that
  // copy may be torn, and the check must not find it "as it was".
  void served(std::string_view rel);
  // Reads the whole site as the baseline, in the owner's background work.
  void learn();

  // --- The owner.
  // When the next check falls due; nullopt when nothing waits.
  std::optional<Time> due(std::int64_t mark, Time now = Clock::now());
  // One round of the check at now, reading at most about budget bytes.
  Checked check(Time now, std::uint64_t budget = kRoundBytes);
  // Background work (reading the site as the baseline): one bounded step;
  // false when none is left.
  bool work(std::uint64_t budget = kRoundBytes);
  // The owner is about to wait (on wakeups() among others): true when nothing
  // is posted, and the next post will wake it; false when there is something
  // to take first, or something was taken since the last due() (ask again).
  bool sleep();
  // The owner has woken by itself (deadline, shutdown): true when a poster
  // is already on its way to wake it, and its wake-up must be taken.
  bool awake();
  util::Chan<bool>& wakeups() { return wake_; }
  // The owner is done: posts no longer wake it (nor wait to).
  void close();

  // Paths that wait for a check (for tests and the log).
  std::size_t pending();
  // Paths known with a fingerprint (for tests).
  std::size_t knownCount();

 private:
  struct Post;
  struct Entry;
  struct Known;
  struct Baseline;

  void post(Post p);
  void drain();
  void apply(Post& p);
  void note(const std::string& pathname, Event e, Time at);
  // Every path under dir that the pages saw or that waits for a check, once
  // each, with whether it is a folder.
  std::vector<std::pair<std::string, bool>> pathsUnder(const std::string& dir) const;
  void siteFolderGone(Time at);
  void untrack(Entry& en);
  void track(Entry& en);
  std::string under(std::string_view rel) const;
  // known_'s keys: a path relative to the root (short: most fit inside the
  // string itself), "" for the root, a name outside it whole.
  std::string keyOf(std::string_view path) const;
  std::string absOf(const std::string& key) const;
  void addTreeFiles(Time now);
  std::optional<Fingerprint> before(const std::string& path) const;
  void startBaseline();
  void rebase(Time at);
  Period period() const;
  std::vector<char> readAll(const std::vector<std::string>& paths, std::vector<Fingerprint>& prints,
                            std::uint64_t budget);

  // Posts.
  std::mutex postMu_;
  std::vector<Post> posts_;
  bool sleeping_ = false;
  util::Chan<bool> wake_;
  bool busy_ = false;  // touches wait for a check: what is served is worth telling

  // Everything below is the owner's.
  bool takenSinceDue_ = false;  // posts taken in since the last due()
  std::string root_;
  LearnLimits limits_;
  std::unordered_map<std::string, Known> known_;  // what the pages last saw, by keyOf
  bool complete_ = false;  // every path of the site is in known_ (absent: not there)
  std::map<std::string, Entry> pending_;
  std::uint64_t gens_ = 0;
  Time latest_{};  // the latest event seen, to tell the clock set back
  // The touches that wait for the period's quiet, and those that wait on
  // their own (open files, streams) by when each is due.
  std::multiset<Time> firsts_, lasts_, ownDues_;
  std::size_t counted_ = 0, notSheet_ = 0;
  std::map<int, HoldSet> holds_;
  int nextHold_ = 0;
  bool everything_ = false;
  std::optional<Time> lastSent_;  // the last message's check
  std::unique_ptr<Baseline> baseline_;
  std::unordered_map<std::string, PartRead> reading_;
  std::unique_ptr<FileReaders> readers_;
};

// pathname (absolute, cleaned) relative to root, '/'-separated; nullopt for
// the root itself or a name not under root.
std::optional<std::string> relPath(const std::string& root, const std::string& pathname);

}  // namespace lumo::watch
