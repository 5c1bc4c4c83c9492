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

namespace {
bool isSep(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}
}  // namespace

bool pathUnder(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  // A dir that ends in a separator is a root ("/", "C:/").
  return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (isSep(path[dir.size()]) || isSep(dir.back()));
}

void Notifier::close() {
  if (!closing_.exchange(true)) {
    wakeReader();
    events_.close();
    errors_.close();
  }
  std::lock_guard g(joinMu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void Notifier::removeTree(const std::string& dir) {
  std::lock_guard g(mu_);
  std::vector<int> gone;
  for (const auto& [wd, path] : paths_) {
    if (pathUnder(path, dir)) gone.push_back(wd);
  }
  for (int wd : gone) removeLocked(wd);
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
