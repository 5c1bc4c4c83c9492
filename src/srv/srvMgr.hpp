#pragma once
// The server manager: starts server, watcher and browser, then waits for
// signals and shuts down in order.
#include <memory>
#include <string>

#include "util/chan.hpp"
#include "util/osSignal.hpp"

namespace lumo::watch {
class Watch;
}

namespace lumo::srv {

class Mgr : public util::App {
 public:
  Mgr(std::shared_ptr<watch::Watch> watcher, util::Chan<bool>& done)
      : watcher_(std::move(watcher)), done_(done) {}
  void Reload() override;
  void Shutdown() override;

 private:
  std::shared_ptr<watch::Watch> watcher_;
  util::Chan<bool>& done_;
};

// Returns only after Shutdown has finished.
void SrvMgr(const std::string& relRoot);

}  // namespace lumo::srv
