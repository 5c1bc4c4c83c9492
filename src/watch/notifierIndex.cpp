// The parts of the notifier that do not depend on the platform: the book of
// watched directories.
#include "watch/notifier.hpp"

#include <algorithm>

#include "util/file.hpp"

namespace lumo::watch {

bool pathUnder(const std::string& path, const std::string& dir) {
  if (path == dir) return true;
  // A dir that ends in a separator is a root ("/", "C:/").
  return !dir.empty() && path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (util::isPathSeparator(path[dir.size()]) || util::isPathSeparator(dir.back()));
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
