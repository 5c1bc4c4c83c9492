// The parts of the notifier that do not depend on the platform: the mapping
// of change masks to operation bits, and the book of watched directories.
#include "watch/notifier.hpp"

#include <sys/inotify.h>

#include <algorithm>

namespace lumo::watch {

std::uint32_t opFromMask(std::uint32_t mask) {
  std::uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kOpCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) op |= kOpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= kOpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= kOpRename;
  if (mask & IN_ATTRIB) op |= kOpChmod;
  return op;
}

void Notifier::remove(const std::string& dir) {
  std::lock_guard g(mu_);
  if (auto it = wds_.find(dir); it != wds_.end()) removeLocked(it->second);
}

void Notifier::removeAll() {
  std::lock_guard g(mu_);
  std::vector<int> gone;
  for (const auto& entry : paths_) gone.push_back(entry.first);
  for (int wd : gone) removeLocked(wd);
}

std::vector<std::string> Notifier::watched() const {
  std::vector<std::string> out;
  {
    std::lock_guard g(mu_);
    for (const auto& entry : wds_) out.push_back(entry.first);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace lumo::watch
