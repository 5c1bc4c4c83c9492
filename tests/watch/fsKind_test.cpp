/*
 * Checks how a folder comes to be watched, from its file system type up to the choice of source.
 * fsTypeOf reads the type of a real path, eventlessFileSystems lists the types whose events cannot
 * be relied on, and watchingOf turns a type and two flags into a Source with a reason.
 * pollWhenRefused covers the other way in, deciding from an error code whether polling should take
 * over. Only the last test touches the disk; the others are plain tables of input and answer.
 */
#include "watch/fsKind.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/tempDir.hpp"

namespace lumo::watch {
namespace {

constexpr std::uint64_t kExt4 = 0xEF53, kTmpfs = 0x01021994, kOverlay = 0x794c7630;
constexpr std::uint64_t k9p = 0x01021997, kNfs = 0x6969, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42;
constexpr std::uint64_t kFuse = 0x65735546, kVboxsf = 0x786f4256;

TEST(WatchingOf, DecidesByTheFileSystemTheNotifierAndTheSwitch) {
  struct Case {
    const char* what;
    // The facts are the type, whether the notifier took the folder, and whether the switch forces
    // polling. The flags outrank the type: fuse alone gives Both, but {kFuse, false, false} and
    // {kFuse, true, true} both give Poll. An unknown type counts as local.
    FolderFacts facts;
    Source want;
  } cases[] = {
      {"ext4", {kExt4, true, false}, Source::Events},
      {"tmpfs", {kTmpfs, true, false}, Source::Events},
      {"overlay (a container's own files)", {kOverlay, true, false}, Source::Events},
      {"file system not told", {std::nullopt, true, false}, Source::Events},
      {"WSL2 /mnt/c (9p)", {k9p, true, false}, Source::Both},
      {"nfs", {kNfs, true, false}, Source::Both},
      {"cifs", {kCifs, true, false}, Source::Both},
      {"smb2", {kSmb2, true, false}, Source::Both},
      {"fuse (sshfs, bindfs, rclone, virtiofs)", {kFuse, true, false}, Source::Both},
      {"vboxsf", {kVboxsf, true, false}, Source::Both},
      {"Windows network drive", {kWindowsRemote, true, false}, Source::Both},
      {"past the watch limit, local", {kExt4, false, false}, Source::Poll},
      {"past the watch limit, fuse", {kFuse, false, false}, Source::Poll},
      {"past the watch limit, not told", {std::nullopt, false, false}, Source::Poll},
      {"the switch, local", {kExt4, true, true}, Source::Poll},
      {"the switch, fuse", {kFuse, true, true}, Source::Poll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Verdict v = watchingOf(c.facts);
    EXPECT_EQ(v.source, c.want);
    EXPECT_FALSE(v.why.empty());
  }
}

TEST(WatchingOf, TheReasonNamesWhatDecided) {
  // rfind with position 0 can match only at the start, so this asks for a prefix; "fuse: " further
  // in would give npos.
  EXPECT_EQ(watchingOf({kFuse, true, false}).why.rfind("fuse: ", 0), 0u);
  EXPECT_EQ(watchingOf({k9p, true, false}).why.rfind("9p: ", 0), 0u);
  // The type is written in lower-case hex, so 0xEF53 has to show up as 0xef53.
  EXPECT_NE(watchingOf({kExt4, true, false}).why.find("0xef53"), std::string::npos);
  EXPECT_NE(watchingOf({kExt4, true, true}).why.find("LUMO_POLL"), std::string::npos);
  EXPECT_NE(watchingOf({kExt4, false, false}).why.find("did not take"), std::string::npos);
}

TEST(PollWhenRefused, PollsAFolderThatIsThereButCannotBeWatched) {
  using E = std::errc;
  // These codes are in the generic category. The same number in the system category is a different
  // error_code, so rows of both kinds make sure the decision goes by the condition and not by the
  // category.
  auto err = [](E e) { return std::make_error_code(e); };
  struct Case {
    const char* what;
    std::error_code ec;
    bool poll;
  } cases[] = {
      {"no error", {}, false},
      {"the watch limit", err(E::no_space_on_device), true},
      {"the limit as the system gives it", std::error_code(ENOSPC, std::system_category()), true},
      {"not supported there (a share)", err(E::not_supported), true},
      {"invalid (a file system without notification)", err(E::invalid_argument), true},
      {"another error of the system", std::error_code(50, std::system_category()), true},
      {"gone", err(E::no_such_file_or_directory), false},
      {"gone, as the system gives it", std::error_code(ENOENT, std::system_category()), false},
      {"not a folder", err(E::not_a_directory), false},
      {"not ours to read", err(E::permission_denied), false},
      {"the notifier closed", err(E::operation_canceled), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pollWhenRefused(c.ec), c.poll);
  }
}

TEST(EventlessFileSystems, EachTypeOnceWithANameAndAReason) {
  std::set<std::uint64_t> types;
  for (const FsRow& r : eventlessFileSystems()) {
    SCOPED_TRACE(r.name);
    // insert yields false in second for a type already in the set, so a row listed twice fails
    // here.
    EXPECT_TRUE(types.insert(r.type).second);
    EXPECT_FALSE(r.name.empty());
    EXPECT_FALSE(r.why.empty());
    // Ties the table to the decision: a row added to the list must also make watchingOf answer
    // Both.
    EXPECT_EQ(watchingOf({r.type, true, false}).source, Source::Both);
  }
}

TEST(FsTypeOf, TellsTheFileSystemOfARealFolder) {
  lumo::test::TempDir dir;
  // The temp folder's type differs between machines, so only its presence is checked.
  const auto t = fsTypeOf(dir.path().string());
  ASSERT_TRUE(t.has_value());
  // /proc is never a share; a folder that is not there cannot be told.
  EXPECT_EQ(fsTypeOf("/proc"), std::optional<std::uint64_t>(0x9fa0));
  EXPECT_FALSE(fsTypeOf((dir.path() / "missing").string()).has_value());
}

}  // namespace
}  // namespace lumo::watch
