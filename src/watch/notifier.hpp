#pragma once
// RAII over the system's change notification (an inotify instance on Linux,
// notifierWin.cpp for Windows): directories are added one by one (their
// entries are reported, not deeper), and a reader thread turns the system's
// events into a stream of NotifyEvent values plus a stream of errors.
//
// The streams are rendezvous queues: the reader waits until each event is
// taken, and the system holds what comes in the meantime (on Linux,
// IN_Q_OVERFLOW when its queue runs full). The reader sleeps until the system
// has events or close() wakes it (poll() on the inotify fd and an eventfd on
// Linux), so an idle notifier costs no CPU.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/chan.hpp"

namespace lumo::watch {

// Operation bits of a NotifyEvent; one event may carry several.
inline constexpr std::uint32_t kOpCreate = 1;
inline constexpr std::uint32_t kOpWrite = 2;
inline constexpr std::uint32_t kOpRemove = 4;
inline constexpr std::uint32_t kOpRename = 8;
inline constexpr std::uint32_t kOpChmod = 16;

struct NotifyEvent {
  // The added directory's path joined with the entry name; the directory's
  // own path for events about the directory itself. Empty for an overflow.
  std::string name;
  std::uint32_t op = 0;
  bool isDir = false;     // the entry is a directory (IN_ISDIR)
  bool overflow = false;  // the kernel dropped events (IN_Q_OVERFLOW)
  bool ignored = false;   // the watch is gone (IN_IGNORED)
  // The watched directory itself was removed or moved away (IN_DELETE_SELF,
  // IN_MOVE_SELF); op says which. Its other events are about its entries.
  bool selfGone = false;
  // The entry's bytes are whole: its writer closed it (IN_CLOSE_WRITE) or it
  // was moved into place (IN_MOVED_TO). Windows cannot tell; always false there.
  bool complete = false;
  int wd = -1;  // the watch the event came from
};

// Whether the system tells when a writer closes a file (NotifyEvent::complete).
#ifdef _WIN32
inline constexpr bool kClosesReported = false;
#else
inline constexpr bool kClosesReported = true;
#endif

// Maps an inotify mask to operation bits (the Linux notifier's mapping).
std::uint32_t opFromMask(std::uint32_t mask);

// path is dir or lies below it (by name only; separators as the platform's).
bool pathUnder(const std::string& path, const std::string& dir);

class Notifier {
 public:
  struct Created {
    std::shared_ptr<Notifier> notifier;
    std::error_code err;
  };
  // Opens the system's change notification and starts the reader thread.
  static Created create();

 private:
  struct Token {
    explicit Token() = default;
  };
  // The system's side: descriptors on Linux, handles on Windows.
  struct Native;

 public:
  // Use create(); public only for make_shared.
  Notifier(Token, std::unique_ptr<Native> native);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Reports changes to the entries of dir from now on. Adding a directory
  // again (or under a new name) keeps one watch. wd, when given, receives the
  // watch descriptor. Fails with operation_canceled once closed.
  std::error_code add(const std::string& dir, int* wd = nullptr);
  // Ends the watch on dir (and, for removeTree, on everything under it).
  // Pending events of those watches are dropped.
  void remove(const std::string& dir);
  void removeTree(const std::string& dir);
  void removeAll();
  // The directories watched now, sorted.
  std::vector<std::string> watched() const;

  // Ends watching and both streams; idempotent, from any thread; joins the
  // reader unless called from it.
  void close();
  bool closed() const { return closing_.load(); }

  util::Chan<NotifyEvent>& events() { return events_; }
  util::Chan<std::error_code>& errors() { return errors_; }

 private:
  void run();
  // Names the event after its watch and hands it to the stream; false once
  // the stream is closed. name is the entry's, null for the directory itself.
  bool deliver(NotifyEvent ev, const char* name);
  void removeLocked(int wd);
  // Wakes the reader thread so that it sees the notifier closing.
  void wakeReader();

  std::unique_ptr<Native> native_;
  std::atomic<bool> closing_{false};
  mutable std::mutex mu_;  // guards the two maps
  std::unordered_map<int, std::string> paths_;
  std::unordered_map<std::string, int> wds_;
  std::mutex joinMu_;
  std::thread reader_;
  util::Chan<NotifyEvent> events_;
  util::Chan<std::error_code> errors_;
};

}  // namespace lumo::watch
