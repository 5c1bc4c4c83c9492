#pragma once
// Where the system's change notification can be trusted, and where a folder
// is polled instead or as well: one rule, from the file system under the
// folder, whether the notifier took the folder, and the polling switch.
//
// Network and shared file systems (9p, NFS, SMB, FUSE, hypervisor shares)
// report a change made through this machine's mount, but none made by the
// other side (the Windows editor on WSL2's /mnt/c, the host of a virtual
// machine, another machine on the share, a process writing below a FUSE
// mount): such folders get both.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace lumo::watch {

enum class Source {
  Events,  // the notifier only
  Poll,    // the poller only
  Both,    // the notifier, and the poller for what it misses
};

// A file system known to miss changes: statfs's f_type on Linux.
struct FsRow {
  std::uint64_t type;
  std::string_view name;
  std::string_view why;
};

// Not a statfs type: what the Windows build reports for a network drive or
// share, where ReadDirectoryChangesW misses what other machines change.
inline constexpr std::uint64_t kWindowsRemote = 0x57494e524d54ULL;  // "WINRMT"

// Every row, in one place.
std::span<const FsRow> eventlessFileSystems();

// The facts the rule takes.
struct FolderFacts {
  std::optional<std::uint64_t> fsType;  // nullopt: the file system could not be told
  bool watched = true;                  // the notifier took the folder
  bool pollAll = false;                 // the polling switch is on
};

struct Verdict {
  Source source = Source::Events;
  std::string why;  // for the log: what decided it
};

// The rule: the switch polls everything; a folder the notifier did not take
// (the watch limit) is polled; a file system of the table is both watched
// and polled; anything else is watched.
Verdict watchingOf(const FolderFacts& f);

// The notifier refused a folder that is there and may be read (a share
// where the system's change notification fails, the watch limit): poll it.
// A folder that is gone, not a folder, or not ours to read is not polled.
bool pollWhenRefused(const std::error_code& addErr);

// "watched", "polled" or "watched and polled".
std::string_view sourceName(Source s);

// The type of the file system that holds dir (fsType.cpp, fsTypeWin.cpp);
// nullopt when the system cannot tell.
std::optional<std::uint64_t> fsTypeOf(const std::string& dir);

}  // namespace lumo::watch
