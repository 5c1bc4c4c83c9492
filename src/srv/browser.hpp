#pragma once
// Browser launch: turns the listening address into a browser address and
// starts a program that shows it, without waiting for it. `Server::Browse()`
// and `Server::BrowseWith(client)` (siteServer.hpp) are built on these.
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace lumo::srv {

// Replaces every occurrence of one text by another, left to right, without
// overlaps.
class Replacer {
 public:
  Replacer(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  std::string replace(std::string_view s) const;

 private:
  std::string from_;
  std::string to_;
};

// "localhost" -> "127.0.0.1".
const Replacer& ptrnLoc();
// "&" -> "^&", the command interpreter's escape for "&".
const Replacer& ptrnAmp();
// The default URL handler's program, taken from SYSTEMROOT at program start.
const std::string& dll();

struct BrowserAddress {
  std::string text;
  std::error_code error;  // when set, text is of no use
};

// The browser address for uri: "localhost" becomes "127.0.0.1", the scheme
// becomes "http" unless it is "https" (a text without a scheme gets "http"),
// and every "&" becomes "^&".
BrowserAddress cleanUri(std::string_view uri);

// SYSTEMROOT, "System32" and "rundll32.exe" joined with "\" and cleaned;
// systemRoot is null when the variable is unset.
std::string dllPath(const char* systemRoot);

// Windows launch forms, program first.
std::vector<std::string> defaultLaunchArgs(const std::string& dllPath, const std::string& address);
std::vector<std::string> clientLaunchArgs(const std::string& client, const std::string& address);

// One Windows command line from an argument list, quoted so that
// CommandLineToArgvW gives the list back.
std::string windowsCommandLine(const std::vector<std::string>& args);

// The launch on this platform: the default URL handler for an empty client,
// otherwise client. On Linux: xdg-open, or client, with the address as its one
// argument.
std::error_code openAddress(const std::string& address, const std::string& client);

// Starts argv[0] (looked up on PATH when it holds no "/") with its arguments,
// detached: not waited for, standard streams on /dev/null, no descriptors of
// ours but inherited environment and working directory. The error is that of
// the start (program not found, not executable, exec failure).
std::error_code startDetached(const std::vector<std::string>& argv);

}  // namespace lumo::srv
