#include "srv/siteServer.hpp"

#include "log/log.hpp"

namespace lumo::srv {

std::shared_ptr<Server> NewServer(const std::string& relRoot) {
  auto s = std::make_shared<Server>();
  s->host = "127.0.0.1";
  s->port = "7010";
  s->path = relRoot.empty() ? "output" : relRoot;
  s->wspath = "/wsReload";
  s->reloader = "/app/js/jquery.wsReload.js";
  return s;
}

void Server::Serve() { log::Debug("Server starting (%s:%s)", host + ":" + port, path); }

void Server::StopSiteServer() { log::Debug("Stopping site server"); }

}  // namespace lumo::srv
