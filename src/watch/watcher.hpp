#pragma once
// Watches every directory of the site root and turns each change into a
// reload request (the value 10) on the reload queue.
#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "util/chan.hpp"

namespace lumo::watch {

class Notifier;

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

class Watch {
 public:
  ~Watch();
  // Closes the notifier; the event loop ends. A second call does nothing.
  void Stop();

  std::string root;
  std::shared_ptr<Notifier> watcher;
  // (implementation state: event-loop thread etc.)
};

// Never fails: problems are logged and the Watch is returned all the same.
std::shared_ptr<Watch> Start(const std::string& relRoot, util::Chan<int>& reload);

}  // namespace lumo::watch
