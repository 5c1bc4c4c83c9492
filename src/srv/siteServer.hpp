#pragma once
// The site server record: listening address, site root, the two fixed paths
// of the reload machinery and the queues between watcher, refresh loop and
// pages.
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

#include "srv/pageHub.hpp"
#include "util/chan.hpp"
#include "watch/contentCheck.hpp"
#include "watch/reloadRequest.hpp"

namespace lumo::srv {

struct Server {
  std::string host;        // "127.0.0.1"
  std::string port;        // "7010"
  std::string path;        // site root, relative to the working directory; "output" by default
  std::string wspath;      // "/wsReload"
  std::string reloader;    // "/app/js/jquery.wsReload.js"
  PageHub data{wallClockMs()};  // refresh loop -> connected pages; knows when it started
  util::Chan<watch::ReloadRequest> reload;  // reload requests from the watcher
  std::int64_t mark = 0;   // second of the last hand-over; refresh loop only
  util::Chan<bool> done;   // shutdown notice
  // Tells a real change from a rewrite of the same bytes; shared with the
  // watcher, which posts to it. Set before Serve; without it the refresh loop
  // makes one for the site root, and a request on reload is posted to it as
  // the change it names.
  std::shared_ptr<watch::ContentCheck> check;

  // Logs its start, starts the refresh loop, routes and listens on host:port.
  // Does not return; a listening failure prints "ListenAndServe: <error>" on
  // standard error and ends the process with status 1.
  void Serve();
  void StopSiteServer();

  // The refresh loop; returns once it has taken a value from done.
  void refresh();

  // Opens the site in the default browser, or in `client` when not empty.
  std::error_code Browse();
  std::error_code BrowseWith(const std::string& client);
};

std::shared_ptr<Server> NewServer(const std::string& relRoot);

}  // namespace lumo::srv
