#include "srv/siteServer.hpp"
namespace lumo::srv {
std::error_code Server::Browse() { return BrowseWith(""); }
std::error_code Server::BrowseWith(const std::string&) { return {}; }
}  // namespace lumo::srv
