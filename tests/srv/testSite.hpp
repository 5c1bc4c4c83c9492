#pragma once
// The site server's HTTP side for tests: the page handler and the reload
// channel of a Server for a temporary site, on a free loopback port.
#include <memory>
#include <string>
#include <utility>

#include "httpd/httpServer.hpp"
#include "httpd/testHttp.hpp"
#include "srv/htmlHandler.hpp"
#include "srv/siteServer.hpp"
#include "srv/wsHandler.hpp"

namespace lumo::test {

class TestServer {
 public:
  explicit TestServer(const TempSite& site, srv::LookupWait wait = {})
      : srv_(srv::NewServer(site.root().string())),
        http_(std::make_unique<httpd::HttpServer>(srv::htmlHandler(*srv_, std::move(wait)),
                                                  srv_->wspath, srv::reloadChannel(*srv_))) {
    auto r = http_->listen("127.0.0.1", "0");
    listenText_ = r.text;
    if (!r.err) {
      srv_->port = std::to_string(http_->port());
      http_->start();
    }
  }
  ~TestServer() { http_->stop(); }

  std::uint16_t port() const { return http_->port(); }
  srv::Server& srv() { return *srv_; }
  const std::string& listenText() const { return listenText_; }

 private:
  std::shared_ptr<srv::Server> srv_;
  std::unique_ptr<httpd::HttpServer> http_;
  std::string listenText_;
};

}  // namespace lumo::test
