#pragma once
// Polling, for folders whose changes the system does not report (fsKind.hpp
// says which): each round lists every polled folder and compares what a
// change leaves behind (an entry's type, size, modification and change times,
// inode and permissions; never the access time, which reading changes, and
// never a folder's own times, which its entries change) with the round
// before. What differs is posted as the notifier's own events, into the
// notifier's event stream, so that the watcher treats it as it treats the
// system's: a poll is one more source of the same events.
//
// A round starts a fixed interval after the last one ended, so a slow share
// lengthens the cycle instead of piling rounds up.
//
// Closes cannot be seen. A file found written or new is looked at again
// kWholeAfter later: at rest, its event says its bytes are whole, as a close
// does; still changing, it says written, and the round that finds it at rest
// says whole. A rename is an entry gone and one come with the same inode in
// the same round (the system then gives no inode, on Windows, a removal and
// a creation).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/chan.hpp"
#include "watch/fsKind.hpp"
#include "watch/notifier.hpp"

namespace lumo::watch {

// The watch of every event a poller posts: no notifier watch has it.
inline constexpr int kPollWd = -2;
inline constexpr std::chrono::milliseconds kPollInterval{1000};
// Shorter rounds cost CPU and find changes no sooner than a person notices.
inline constexpr std::chrono::milliseconds kPollMin{100};
inline constexpr std::chrono::hours kPollMax{1};
// How long a file found changed must stay as it is to count as whole.
inline constexpr std::chrono::milliseconds kWholeAfter{50};
// More new or changed files than this in one folder in one round are told as
// the folder, files and all (a build, an archive unpacked).
inline constexpr std::size_t kFolderBurst = 256;

// The polling switch: the environment variable LUMO_POLL.
struct PollSetting {
  bool all = false;  // poll the whole site, in place of the system's notification
  std::chrono::milliseconds interval = kPollInterval;
  std::string err;  // the value was not understood (then polled at the default)
  std::string note;  // the value was taken, but changed (out of range)
};

// LUMO_POLL's value: unset or empty is off; "1", "1s", "1.5s", "500ms" poll
// the whole site at that interval; anything else polls at the default and
// says why in err.
PollSetting pollSetting(const char* value);

// What a change leaves behind on one entry (lstat: links not followed).
struct EntryState {
  bool dir = false;
  std::uint32_t mode = 0;
  std::uint64_t size = 0, dev = 0, ino = 0;
  std::int64_t mtimeNs = 0, ctimeNs = 0;
  bool operator==(const EntryState&) const = default;
};

std::optional<EntryState> entryState(const std::string& path);

// A folder's entries by name, sorted: a vector, as a round lists every
// folder anew (a map's nodes cost more than the stat calls).
using FolderEntries = std::vector<std::pair<std::string, EntryState>>;

// The operation bits for an entry found in two rounds under one name, the
// same entry (sameEntry); 0 when nothing a change leaves differs. A folder
// counts only its permissions: its times change with its entries, which are
// compared one by one (watching them would find a change each round).
std::uint32_t changeOf(const EntryState& before, const EntryState& now);

// The same entry: type and identity, where the system gives one.
bool sameEntry(const EntryState& a, const EntryState& b);

class Poller {
 public:
  Poller(util::Chan<NotifyEvent>& out, PollSetting setting);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // The watcher's walk met dir; watched: the notifier took it. Applies the
  // rule (fsKind.hpp), logs it at Debug, and polls dir when it says so.
  void consider(const std::string& dir, bool watched);
  // With the switch on, the notifier watches only the site root itself (to
  // see it go and come back) and the poller reports everything in it.
  bool pollAll() const { return setting_.all; }

  // Polls dir from now on; what is in it now is the baseline. Again for a
  // folder polled already: nothing, unless it is another folder by now.
  void add(const std::string& dir);
  // The notifier reported path: what is there now is known, and a round
  // that finds it so posts nothing for it.
  void seen(const std::string& path);

  // Logs which folders are polled and why (one line, if any) and starts the
  // rounds; a folder added later starts them then.
  void start(const std::string& root);
  // Ends the rounds and waits for them. From any thread but the poller's;
  // a second call does nothing.
  void stop();

  // One round: what changed since the last, as events. The thread posts
  // them; tests call it directly.
  std::vector<NotifyEvent> round();

  std::size_t folders() const;
  std::chrono::milliseconds interval() const { return setting_.interval; }

 private:
  struct Folder {
    EntryState self;
    bool present = true;
    FolderEntries entries;
    std::set<std::string> open;  // posted as written, not yet found at rest
  };
  struct Seen {
    std::optional<EntryState> state;
    std::uint64_t gen = 0;
  };
  struct Found;

  void run();
  void ensureRunning();
  // Found and posted: false when the stream or the poller was closed.
  bool post(std::vector<NotifyEvent>& events);
  void diff(const std::string& path, Folder& f, Found& found);
  void settle(std::vector<NotifyEvent>& events, const Found& found);
  bool seenAs(const std::string& path, const std::optional<EntryState>& now);

  util::Chan<NotifyEvent>& out_;
  const PollSetting setting_;
  util::Chan<bool> stop_;  // closed by stop()

  mutable std::mutex mu_;  // guards the folders; held through a round's listing
  std::map<std::string, Folder> folders_;

  std::mutex seenMu_;  // guards what follows; never held while listing
  std::unordered_set<std::string> polled_;
  std::unordered_map<std::string, Seen> seen_;
  std::uint64_t gen_ = 0;

  std::mutex runMu_;  // guards what follows
  bool armed_ = false, stopped_ = false;
  // Why folders are polled: each reason with its first folder and a count.
  std::map<std::string, std::pair<std::string, std::size_t>> reasons_;
  std::thread thread_;
  bool warned_ = false;                    // the poller's thread's
  std::chrono::steady_clock::duration listed_{};  // the last round's listing; round()'s
};

}  // namespace lumo::watch
