#include "watch/notifier.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace lumo::watch {

namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_SIZE |
                          FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_CREATION;
constexpr ULONG_PTR kWakeKey = 0;

// The usual errno for the failures callers tell apart; others as they are.
std::error_code winErr(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return {ENOENT, std::generic_category()};
    case ERROR_ACCESS_DENIED:
      return {EACCES, std::generic_category()};
    case ERROR_DIRECTORY:
      return {ENOTDIR, std::generic_category()};
    default:
      return {static_cast<int>(e), std::system_category()};
  }
}

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const wchar_t* w, int len) {
  if (len <= 0) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

std::string joinName(const std::string& dir, const std::string& name) {
  if (name.empty()) return dir;
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
  return dir + "/" + name;
}

// The operation bits of a change, as the Linux notifier gives them for the
// same change (a rename's old name is a rename, its new name a create).
std::uint32_t opOf(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
      return kOpCreate;
    case FILE_ACTION_REMOVED:
      return kOpRemove;
    case FILE_ACTION_MODIFIED:
      return kOpWrite;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return kOpRename;
    case FILE_ACTION_RENAMED_NEW_NAME:
      return kOpCreate;
    default:
      return 0;
  }
}

struct RawEvent {
  NotifyEvent ev;
  std::string name;  // the entry's own name; empty for the directory itself
};

RawEvent watchEnded(int wd) {
  RawEvent e;
  e.ev.wd = wd;
  e.ev.ignored = true;
  return e;
}

RawEvent overflowed() {
  RawEvent e;
  e.ev.overflow = true;
  return e;
}

RawEvent changed(int wd, std::uint32_t op, std::string name) {
  RawEvent e;
  e.ev.wd = wd;
  e.ev.op = op;
  e.name = std::move(name);
  return e;
}

}  // namespace

// One watched directory. Its buffer and OVERLAPPED stay alive until the
// read on them has completed, also after the handle is closed.
struct DirWatch {
  HANDLE handle = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  alignas(DWORD) std::array<char, 64 * 1024> buf{};
  std::string path;
  bool live = true;
  bool pending = false;

  void shut() {
    live = false;
    if (handle != INVALID_HANDLE_VALUE) {
      CancelIoEx(handle, &ov);
      CloseHandle(handle);
      handle = INVALID_HANDLE_VALUE;
    }
  }
  bool issue() {
    ov = OVERLAPPED{};
    pending = ReadDirectoryChangesW(handle, buf.data(), static_cast<DWORD>(buf.size()), FALSE,
                                    kFilter, nullptr, &ov, nullptr) != 0;
    return pending;
  }
};

// One directory handle per watch, read through a completion port.
struct Notifier::Native {
  HANDLE port = nullptr;
  int nextWd = 1;
  std::unordered_map<int, std::unique_ptr<DirWatch>> dirs;  // guarded by mu_
};

Notifier::Created Notifier::create() {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return {nullptr, winErr(GetLastError())};
  auto native = std::make_unique<Native>();
  native->port = port;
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
  close();
  for (auto& [wd, d] : native_->dirs) d->shut();
  if (native_->port != nullptr) CloseHandle(native_->port);
}

std::error_code Notifier::add(const std::string& dir, int* wdOut) {
  if (closing_.load()) return std::make_error_code(std::errc::operation_canceled);
  std::lock_guard g(mu_);
  if (auto it = wds_.find(dir); it != wds_.end()) {
    if (wdOut != nullptr) *wdOut = it->second;
    return {};
  }
  auto d = std::make_unique<DirWatch>();
  d->path = dir;
  d->handle =
      CreateFileW(wide(dir).c_str(), FILE_LIST_DIRECTORY,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (d->handle == INVALID_HANDLE_VALUE) return winErr(GetLastError());
  const int wd = native_->nextWd++;
  if (CreateIoCompletionPort(d->handle, native_->port, static_cast<ULONG_PTR>(wd), 0) == nullptr ||
      !d->issue()) {
    const auto err = winErr(GetLastError());
    d->shut();
    return err;
  }
  native_->dirs[wd] = std::move(d);
  paths_[wd] = dir;
  wds_[dir] = wd;
  if (wdOut != nullptr) *wdOut = wd;
  return {};
}

void Notifier::removeLocked(int wd) {
  if (auto d = native_->dirs.find(wd); d != native_->dirs.end()) d->second->shut();
  if (auto it = paths_.find(wd); it != paths_.end()) {
    if (auto w = wds_.find(it->second); w != wds_.end() && w->second == wd) wds_.erase(w);
    paths_.erase(it);
  }
}

void Notifier::wakeReader() {
  PostQueuedCompletionStatus(native_->port, 0, kWakeKey, nullptr);
}

bool Notifier::deliver(NotifyEvent ev, const char* name) {
  if (!ev.overflow) {
    std::lock_guard g(mu_);
    auto it = paths_.find(ev.wd);
    // A watch removed on purpose: its late events name nothing we watch.
    if (it == paths_.end()) return true;
    ev.name = joinName(it->second, name != nullptr ? name : "");
    // The system does not say whether the entry is a directory: a new one is
    // looked at, a gone one is a directory when we watched it.
    if (ev.op & kOpCreate) {
      const DWORD attrs = GetFileAttributesW(wide(ev.name).c_str());
      ev.isDir = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    } else if (ev.op & (kOpRemove | kOpRename)) {
      ev.isDir = wds_.count(ev.name) != 0;
    }
    if (ev.ignored) removeLocked(ev.wd);
  }
  return events_.send(std::move(ev));
}

void Notifier::run() {
  for (;;) {
    DWORD n = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(native_->port, &n, &key, &ov, INFINITE);
    if (ov == nullptr) {
      if (!ok) errors_.send(winErr(GetLastError()));
      return;  // the wake-up of close(), or the port failed
    }
    if (closing_.load()) return;
    const int wd = static_cast<int>(key);
    std::vector<RawEvent> raw;
    {
      std::lock_guard g(mu_);
      auto it = native_->dirs.find(wd);
      if (it == native_->dirs.end()) continue;
      DirWatch& d = *it->second;
      d.pending = false;
      if (!d.live) {
        native_->dirs.erase(it);  // its read is over: the buffer can go
        continue;
      }
      if (!ok) {
        // The directory went away (or can no longer be read): the watch ends.
        raw.push_back(watchEnded(wd));
      } else if (n == 0) {
        raw.push_back(overflowed());  // more changes than the buffer held
      } else {
        for (DWORD off = 0;;) {
          const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(d.buf.data() + off);
          const int len = static_cast<int>(info->FileNameLength / sizeof(WCHAR));
          if (const std::uint32_t op = opOf(info->Action); op != 0) {
            raw.push_back(changed(wd, op, utf8(info->FileName, len)));
          }
          if (info->NextEntryOffset == 0) break;
          off += info->NextEntryOffset;
        }
      }
      // Read again before handing anything over, so the system keeps
      // collecting changes while we wait for a taker.
      if (ok && !d.issue()) raw.push_back(watchEnded(wd));
    }
    for (auto& e : raw) {
      if (!deliver(std::move(e.ev), e.name.empty() ? nullptr : e.name.c_str())) return;
    }
  }
}

}  // namespace lumo::watch
