/*
 * Turns the facts about a folder into a choice of events, polling or both, with a reason for the
 * log. The choice rests on a scan of one constant table, keyed by file system type; a type without
 * a row counts as local. A separate check sorts the notifier's errors into those worth polling for
 * and those that are not. Nothing here keeps state or asks the system.
 */
#include "watch/fsKind.hpp"

#include <array>
#include <cstdio>

namespace lumo::watch {

namespace {

// Types from linux/magic.h and the file systems' own sources (CIFS, vboxsf,
// prl_fs and others keep theirs outside that header).
constexpr std::array<FsRow, 16> kRows{{
    {0x01021997, "9p",
     "WSL2's Windows drives and virtual machine shares: changes made on the other side send no "
     "event"},
    {0x6969, "nfs", "changes made by other machines send no event"},
    {0xFF534D42, "cifs", "changes made by other machines send no event"},
    {0xFE534D42, "smb2", "changes made by other machines send no event"},
    {0x517B, "smb", "changes made by other machines send no event"},
    {0x65735546, "fuse",
     "sshfs, bindfs, rclone, virtiofs and other FUSE file systems: changes made below the mount "
     "or by the other side send no event"},
    {0x786f4256, "vboxsf", "VirtualBox shared folders: changes made by the host send no event"},
    {0x7C7C6673, "prl_fs", "Parallels shared folders: changes made by the host send no event"},
    {0xBACBACBC, "vmhgfs", "VMware shared folders: changes made by the host send no event"},
    {0x00C36400, "ceph", "changes made by other machines send no event"},
    {0x5346414F, "afs", "changes made by other machines send no event"},
    {0x73757245, "coda", "changes made by other machines send no event"},
    {0x0BD00BD0, "lustre", "changes made by other machines send no event"},
    {0x01161970, "gfs2", "changes made by other machines send no event"},
    {0x47504653, "gpfs", "changes made by other machines send no event"},
    {kWindowsRemote, "network drive",
     "changes made by other machines are missed or not reported at all"},
}};

// Null means no row matched. A found row points into the constant table, so it stays valid for the
// whole run.
const FsRow* rowOf(std::uint64_t type) {
  for (const FsRow& r : kRows) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

std::string hex(std::uint64_t v) {
  // The longest result is 19 bytes: "0x", 16 digits and the terminator.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

std::span<const FsRow> eventlessFileSystems() {
  return kRows;
}

// The order of the tests matters: type 0x6969 gives Both when watched, but Poll when the notifier
// did not take the folder. The type is dereferenced only after the test for nullopt.
Verdict watchingOf(const FolderFacts& f) {
  if (f.pollAll) return {Source::Poll, "LUMO_POLL is set"};
  if (!f.watched) return {Source::Poll, "the system's change notification did not take it"};
  if (!f.fsType) return {Source::Events, "its file system could not be told; taken as local"};
  if (const FsRow* r = rowOf(*f.fsType)) {
    return {Source::Both, std::string(r->name) + ": " + std::string(r->why)};
  }
  return {Source::Events, "a local file system (type " + hex(*f.fsType) + ")"};
}

bool pollWhenRefused(const std::error_code& addErr) {
  using E = std::errc;
  if (!addErr) return false;
  // Comparing with std::errc goes through the portable condition, so an ENOENT in the system
  // category matches on Linux too. The watch limit (ENOSPC) is not listed and so leads to polling.
  for (E e : {E::no_such_file_or_directory, E::not_a_directory, E::permission_denied,
              E::operation_not_permitted, E::filename_too_long, E::too_many_symbolic_link_levels,
              E::operation_canceled}) {
    if (addErr == e) return false;
  }
  return true;
}

std::string_view sourceName(Source s) {
  switch (s) {
    case Source::Events:
      return "watched";
    case Source::Poll:
      return "polled";
    case Source::Both:
      return "watched and polled";
  }
  // Reached only by a value outside the enumerators.
  return "watched";
}

}  // namespace lumo::watch
