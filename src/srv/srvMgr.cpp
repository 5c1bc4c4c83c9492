#include "srv/srvMgr.hpp"

#include <thread>

#include "log/log.hpp"
#include "srv/siteServer.hpp"
#include "watch/watcher.hpp"

namespace lumo::srv {

void Mgr::Reload() {
  log::Debug("Reload ignored.\n");
}

void Mgr::Shutdown() {
  log::Debug("Interrupt caught\n");
  done_.send(true);
  watcher_->Stop();
  log::Info("Done.\n");
}

void SrvMgr(const std::string& relRoot) {
  auto server = NewServer(relRoot);
  server->check = std::make_shared<watch::ContentCheck>(watch::siteRoot(server->path));
  // The listener runs for the life of the process; it is never joined.
  std::thread([server] { server->Serve(); }).detach();
  auto watcher = watch::Start(server->path, server->reload, server->check);
  // Once the folders are watched, what is on disk is what the pages see:
  // the refresh loop reads it in the background, so that the first build is
  // judged like the next ones.
  server->check->learn();
  Mgr mgr(watcher, server->done);
  (void)server->Browse();
  util::SignalListener(mgr);
}

}  // namespace lumo::srv
