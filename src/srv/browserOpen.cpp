/*
 * Starts a program on the address and hands back the result of startDetached.
 */
#include "srv/browser.hpp"
#include "util/process.hpp"

namespace lumo::srv {

std::error_code openAddress(const std::string& address, const std::string& client) {
  return util::startDetached({client.empty() ? std::string("xdg-open") : client, address});
}

}  // namespace lumo::srv
