#pragma once
// Watches every directory of the site root and passes each change on: to
// the content check, which holds what changed and wakes its owner (the
// refresh loop) itself, or, without one, as a reload request naming the
// changed file on the reload queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "util/chan.hpp"
#include "watch/reloadRequest.hpp"

namespace lumo::watch {

class ContentCheck;
class Notifier;
class Poller;
struct NotifyEvent;

struct WatchEvent {
  std::chrono::system_clock::time_point Mark;
  std::string Err;
  std::string Type;  // "create", "modify", "rename", "delete" or "<unknown>"
  bool RenameType = false;
  std::string Pathname;
  std::string Path;
  std::string Name;
  std::string Ext;
};

// The notifier reported an event with none of the known operation bits.
extern const std::error_code ErrUnknownOp;

class Watch {
 public:
  Watch() = default;
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Closes the notifier; the event loop ends. A second call does nothing.
  // Never waits for a page: a pending reload request is dropped.
  void Stop();

  std::string root;
  std::shared_ptr<Notifier> watcher;

 private:
  friend std::shared_ptr<Watch> Start(const std::string& relRoot,
                                      util::Chan<ReloadRequest>& reload,
                                      std::shared_ptr<ContentCheck> check);
  friend std::error_code dirsWalk(Watch& w);

  void loop();
  // Closes the notifier and abandons a pending reload send; safe from the loop.
  void halt();
  void handle(const NotifyEvent& ev);
  void handleWaiting(const NotifyEvent& ev);
  void onOverflow();
  // Adds top and every directory under it that is not hidden.
  std::error_code walk(const std::string& top);
  // The root went away: watch the nearest existing ancestor until it is back.
  void rootGone();
  void seekRoot();
  void comeBack();
  // Hands the request to the reload queue; false when stopped first.
  bool sendReload(ReloadRequest req);
  // The program's own log file (or console file), which may lie in the
  // site: its lines are no change of the site (each would be logged, and be
  // a change again).
  bool isOwnFile(const std::string& pathname) const;
  void findOwnFiles();

  // Posts what an event touched to the content check.
  void record(const NotifyEvent& ev, bool rootLeft);
  // Something changed that cannot be named (lost events; without a check,
  // the root back).
  void everything();

  util::Chan<ReloadRequest>* reload_ = nullptr;
  std::shared_ptr<ContentCheck> check_;
  // Folders whose changes the system does not report (poller.hpp); posts
  // into the notifier's event stream.
  std::unique_ptr<Poller> poller_;
  util::Chan<bool> stop_;  // closed by Stop, so a pending reload send gives up
  std::atomic<bool> stopped_{false};
  std::mutex joinMu_;
  std::thread loop_;
  std::atomic<int> rootWd_{-1};  // the root's own watch, -1 while it has none
  // Files the program itself writes: the log file (by name, and by identity
  // for a root reached through a link) and a console redirected to a file.
  struct OwnFile {
    std::string path;                // absolute and clean; empty when known by identity only
    std::uint64_t dev = 0, ino = 0;  // ino 0: identity unknown
  };
  std::vector<OwnFile> own_;
  std::string logName_;  // the log file's last element

  // Owned by the event loop.
  bool waiting_ = false;  // the root is gone
  std::string waitDir_;   // the ancestor watched meanwhile
};

// The site root as the watcher names it: a relative root under the working
// directory, an absolute one as it is; cleaned, '/'-separated.
std::string siteRoot(const std::string& relRoot);

// Never fails: problems are logged and the Watch is returned all the same.
// The root is siteRoot(relRoot). check, when given, was made for that root
// and learns every path a request is about.
std::shared_ptr<Watch> Start(const std::string& relRoot, util::Chan<ReloadRequest>& reload,
                             std::shared_ptr<ContentCheck> check = nullptr);

// Adds every directory of the tree under w.root to the notifier: depth first,
// lexical order, hidden directories skipped with their subtree, links not
// followed. Failures are logged and the walk goes on; gives the first one.
std::error_code dirsWalk(Watch& w);

// Backup, lock and swap files of editors (name~, .#name, #name#, *.swp,
// *.swx, *.swo): they come and go while a file is edited, and are no change
// of the site. name is the entry's last element.
bool editorScratch(std::string_view name);

// Converts one notifier event; nullopt when its name cannot be made absolute.
std::optional<WatchEvent> eventConv(const NotifyEvent& ev);

// The request for a change to pathname when no content check holds the
// changes: its path under root; everything for the root itself, a directory
// (its files' own changes were never reported) or a name not under root.
ReloadRequest requestFor(const std::string& root, const std::string& pathname, bool isDir);

// True when every bit of op is set in the event's operation bits.
bool ifOp(const NotifyEvent& ev, std::uint32_t op);

}  // namespace lumo::watch
