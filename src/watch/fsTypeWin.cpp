// The file system under a folder, as Windows tells it: only whether it lies
// on a network drive or share, which is what the rule needs.
#include <windows.h>

#include <vector>

#include "watch/fsKind.hpp"

namespace lumo::watch {

namespace {

std::wstring widePath(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

std::optional<std::uint64_t> fsTypeOf(const std::string& dir) {
  std::wstring path = widePath(dir);
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  std::vector<wchar_t> volume(path.size() + MAX_PATH + 1);
  if (!GetVolumePathNameW(path.c_str(), volume.data(), static_cast<DWORD>(volume.size()))) {
    return std::nullopt;
  }
  switch (GetDriveTypeW(volume.data())) {
    case DRIVE_REMOTE:
      return kWindowsRemote;
    case DRIVE_UNKNOWN:
    case DRIVE_NO_ROOT_DIR:
      return std::nullopt;
    default:
      return 0;  // local: the notifier sees its changes
  }
}

}  // namespace lumo::watch
