#include "srv/siteServer.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "httpd/httpServer.hpp"
#include "log/log.hpp"
#include "srv/htmlHandler.hpp"
#include "srv/wsHandler.hpp"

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

namespace {

[[noreturn]] void listenFailed(const std::string& text) {
  std::fprintf(stderr, "ListenAndServe: %s\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

}  // namespace

void Server::Serve() {
  const std::string addr = host + ":" + port;
  log::Debug("Server starting (%s:%s)", addr, path);

  // The refresh loop lives as long as the process.
  std::thread([this] { refresh(); }).detach();

  // Routes: wspath goes to the reload channel, every other path to the page
  // handler.
  httpd::HttpServer http(htmlHandler(*this), wspath, reloadChannel(*this));
  if (auto r = http.listen(host, port); r.err) listenFailed(r.text);
  if (auto err = http.run()) listenFailed("accept tcp " + addr + ": " + err.message());
  listenFailed("accept tcp " + addr + ": listener stopped");
}

void Server::StopSiteServer() {
  log::Debug("Stopping site server");
}

}  // namespace lumo::srv
