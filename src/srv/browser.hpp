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

struct BrowserLaunch {
  std::vector<std::string> argv;
  std::error_code error;  // when set, nothing is to be started
};

// The Windows launch of address: the named client through the command
// interpreter, otherwise the default URL handler at handler (dll()), refused
// when that path is not absolute.
BrowserLaunch windowsLaunch(const std::string& address, const std::string& client,
                            const std::string& handler);

// The launch on this platform (util::startDetached): the default URL handler
// for an empty client, otherwise client. On Linux: xdg-open, or client, with
// the address as its one argument; on Windows: windowsLaunch.
std::error_code openAddress(const std::string& address, const std::string& client);

}  // namespace lumo::srv
