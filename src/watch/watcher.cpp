#include "watch/watcher.hpp"
namespace lumo::watch {
Watch::~Watch() = default;
void Watch::Stop() {}
std::shared_ptr<Watch> Start(const std::string& relRoot, util::Chan<int>&) {
  auto w = std::make_shared<Watch>();
  w->root = relRoot;
  return w;
}
}  // namespace lumo::watch
