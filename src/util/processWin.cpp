/*
 * Starts a program with its standard streams on NUL and returns without waiting for it.
 */
#include "util/process.hpp"

#include <windows.h>

#include "util/commandLine.hpp"

namespace lumo::util {

std::error_code startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::make_error_code(std::errc::invalid_argument);
  std::string line = windowsCommandLine(argv);
  // TRUE makes the NUL handle inheritable; the child could not use it otherwise.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE)
    return {static_cast<int>(GetLastError()), std::system_category()};
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  // With no application name given, the program is taken from the start of line.
  const BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                 nullptr, nullptr, &si, &pi);
  // Read before CloseHandle, which may overwrite the last error.
  const DWORD err = ok ? 0 : GetLastError();
  CloseHandle(nul);
  if (!ok) return {static_cast<int>(err), std::system_category()};
  // Closing these handles gives up our references; the program runs on.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace lumo::util
