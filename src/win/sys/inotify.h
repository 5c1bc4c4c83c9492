#pragma once
// The inotify mask bits, which the Windows change notifier fills in for its
// events so that the watcher reads them the same way on both platforms.
#include <cstdint>

inline constexpr std::uint32_t IN_ATTRIB = 0x00000004;
inline constexpr std::uint32_t IN_MODIFY = 0x00000002;
inline constexpr std::uint32_t IN_CLOSE_WRITE = 0x00000008;
inline constexpr std::uint32_t IN_MOVED_FROM = 0x00000040;
inline constexpr std::uint32_t IN_MOVED_TO = 0x00000080;
inline constexpr std::uint32_t IN_CREATE = 0x00000100;
inline constexpr std::uint32_t IN_DELETE = 0x00000200;
inline constexpr std::uint32_t IN_DELETE_SELF = 0x00000400;
inline constexpr std::uint32_t IN_MOVE_SELF = 0x00000800;
inline constexpr std::uint32_t IN_Q_OVERFLOW = 0x00004000;
inline constexpr std::uint32_t IN_IGNORED = 0x00008000;
inline constexpr std::uint32_t IN_ISDIR = 0x40000000;
