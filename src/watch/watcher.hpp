#pragma once
// Watches every directory of the site root and turns each change into a
// reload request, naming the changed file, on the reload queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "util/chan.hpp"
#include "watch/reloadRequest.hpp"

namespace lumo::watch {

class Notifier;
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
  friend std::shared_ptr<Watch> Start(const std::string& relRoot, util::Chan<ReloadRequest>& reload);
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

  util::Chan<ReloadRequest>* reload_ = nullptr;
  util::Chan<bool> stop_;  // closed by Stop, so a pending reload send gives up
  std::atomic<bool> stopped_{false};
  std::mutex joinMu_;
  std::thread loop_;
  std::atomic<int> rootWd_{-1};  // the root's own watch, -1 while it has none

  // Owned by the event loop.
  bool waiting_ = false;  // the root is gone
  std::string waitDir_;   // the ancestor watched meanwhile
};

// Never fails: problems are logged and the Watch is returned all the same.
// A relative root is taken under the working directory, an absolute one as
// it is.
std::shared_ptr<Watch> Start(const std::string& relRoot, util::Chan<ReloadRequest>& reload);

// Adds every directory of the tree under w.root to the notifier: depth first,
// lexical order, hidden directories skipped with their subtree, links not
// followed. Failures are logged and the walk goes on; gives the first one.
std::error_code dirsWalk(Watch& w);

// Converts one notifier event; nullopt when its name cannot be made absolute.
std::optional<WatchEvent> eventConv(const NotifyEvent& ev);

// The request for a change to pathname (absolute, cleaned) under root: its
// path relative to root, '/'-separated; everything for the root itself, a
// directory (its files' own changes were never reported) or a name not under
// root.
ReloadRequest requestFor(const std::string& root, const std::string& pathname, bool isDir);

// True when every bit of op is set in the event's operation bits.
bool ifOp(const NotifyEvent& ev, std::uint32_t op);

}  // namespace lumo::watch
