#pragma once
// The page handler: from the request path to a file under the site root,
// looked up in four attempts (each also under the lower-case name), then
// served as a page, as the reload script or as a static file.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "httpd/httpServer.hpp"

namespace lumo::srv {

struct Server;

// How the lookup waits after each attempt that found nothing. Tests watch the
// misses through `missed` (called on the serving thread before each wait,
// with the path name and the attempt's number, 1 to 4) instead of timing them.
struct LookupWait {
  std::chrono::milliseconds pause{500};
  std::function<void(const std::string& pathname, int attempt)> missed;
};

// The page handler bound to srv; pure construction. srv must outlive it.
httpd::Handler htmlHandler(Server& srv, LookupWait wait = {});

}  // namespace lumo::srv
