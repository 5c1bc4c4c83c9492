#include "watch/notifier.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "util/fd.hpp"

namespace lumo::watch {

namespace {

constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVE_SELF | IN_ATTRIB |
                                IN_ONLYDIR;

std::error_code sysErr(int e) {
  return {e, std::system_category()};
}

std::string joinName(const std::string& dir, const char* name) {
  if (name == nullptr || *name == '\0') return dir;
  if (dir == "/") return dir + name;
  return dir + "/" + name;
}

NotifyEvent eventOf(int wd, std::uint32_t mask) {
  NotifyEvent ev;
  ev.wd = wd;
  ev.op = opFromMask(mask);
  ev.isDir = (mask & IN_ISDIR) != 0;
  ev.overflow = (mask & IN_Q_OVERFLOW) != 0;
  ev.ignored = (mask & IN_IGNORED) != 0;
  ev.selfGone = (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
  ev.complete = (mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
  return ev;
}

}  // namespace

std::uint32_t opFromMask(std::uint32_t mask) {
  std::uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= kOpCreate;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) op |= kOpWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= kOpRemove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) op |= kOpRename;
  if (mask & IN_ATTRIB) op |= kOpChmod;
  return op;
}

struct Notifier::Native {
  util::Fd inotify;
  util::Fd wake;  // an eventfd that close() writes to, so poll() returns
};

Notifier::Created Notifier::create() {
  auto native = std::make_unique<Native>();
  native->inotify = util::Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (native->inotify.get() < 0) return {nullptr, sysErr(errno)};
  native->wake = util::Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (native->wake.get() < 0) return {nullptr, sysErr(errno)};
  auto n = std::make_shared<Notifier>(Token{}, std::move(native));
  try {
    n->reader_ = std::thread([p = n.get()] { p->run(); });
  } catch (const std::system_error& e) {
    return {nullptr, e.code()};
  }
  return {n, {}};
}

Notifier::Notifier(Token, std::unique_ptr<Native> native) : native_(std::move(native)) {}

Notifier::~Notifier() {
  close();  // the reader is done with the descriptors before they close
}

std::error_code Notifier::add(const std::string& dir, int* wdOut) {
  if (closing_.load()) return std::make_error_code(std::errc::operation_canceled);
  int wd = ::inotify_add_watch(native_->inotify.get(), dir.c_str(), kMask);
  if (wd < 0) return sysErr(errno);
  std::lock_guard g(mu_);
  // The same inode under a new name (a moved directory) keeps its watch.
  if (auto old = paths_.find(wd); old != paths_.end() && old->second != dir) {
    wds_.erase(old->second);
  }
  // Another inode held this name before: its watch would report under a
  // name that is no longer its own.
  if (auto prev = wds_.find(dir); prev != wds_.end() && prev->second != wd) {
    removeLocked(prev->second);
  }
  paths_[wd] = dir;
  wds_[dir] = wd;
  if (wdOut != nullptr) *wdOut = wd;
  return {};
}

void Notifier::removeLocked(int wd) {
  // Fails harmlessly when the kernel dropped the watch already.
  ::inotify_rm_watch(native_->inotify.get(), wd);
  if (auto it = paths_.find(wd); it != paths_.end()) {
    if (auto w = wds_.find(it->second); w != wds_.end() && w->second == wd) wds_.erase(w);
    paths_.erase(it);
  }
}

void Notifier::wakeReader() {
  const std::uint64_t one = 1;
  if (::write(native_->wake.get(), &one, sizeof one) < 0) {
    // Cannot fail for a fresh eventfd; closing the streams still ends a
    // reader that waits at a send.
  }
}

bool Notifier::deliver(NotifyEvent ev, const char* name) {
  if (!ev.overflow) {
    std::lock_guard g(mu_);
    auto it = paths_.find(ev.wd);
    // A watch removed on purpose: its late events name nothing we watch.
    if (it == paths_.end()) return true;
    ev.name = joinName(it->second, name);
    if (ev.ignored) {
      if (auto w = wds_.find(it->second); w != wds_.end() && w->second == ev.wd) wds_.erase(w);
      paths_.erase(it);
    }
  }
  return events_.send(std::move(ev));
}

void Notifier::run() {
  // Room for many events per read; every event fits (NAME_MAX + 1 bytes of name).
  alignas(inotify_event) char buf[64 * 1024];
  const int fd = native_->inotify.get();
  pollfd fds[2] = {{fd, POLLIN, 0}, {native_->wake.get(), POLLIN, 0}};
  auto fail = [this](int e) { errors_.send(sysErr(e)); };
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (closing_.load() || fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return fail(EIO);
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (!deliver(eventOf(ev->wd, ev->mask), ev->len > 0 ? ev->name : nullptr)) return;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace lumo::watch
