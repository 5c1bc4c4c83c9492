#include "srv/siteServer.hpp"
namespace lumo::srv {
void Server::refresh() {}
}  // namespace lumo::srv
