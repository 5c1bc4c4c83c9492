/*
 * Starts the command line that windowsLaunch builds, or returns its refusal before any process is
 * started.
 */
#include "srv/browser.hpp"
#include "util/process.hpp"

namespace lumo::srv {

std::error_code openAddress(const std::string& address, const std::string& client) {
  const BrowserLaunch launch = windowsLaunch(address, client, dll());
  if (launch.error) return launch.error;
  return util::startDetached(launch.argv);
}

}  // namespace lumo::srv
