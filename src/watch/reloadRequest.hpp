#pragma once
// A reload request: what the watcher hands the refresh loop for one change.
#include <string>

namespace lumo::watch {

// With a content check (the program) the request is only a wake-up and
// carries nothing: the check holds what changed. Without one (a watcher on
// its own) it names the change.
struct ReloadRequest {
  // The changed file relative to the site root, '/'-separated ("css/site.css");
  // empty when everything counts as changed, or for a wake-up.
  std::string path;

  // An overflow, the root gone or back, a directory, a name we cannot place
  // under the root: pages cannot be told what changed, only that something did.
  static ReloadRequest everything() { return {}; }
  bool isEverything() const { return path.empty(); }
};

}  // namespace lumo::watch
