#pragma once
// A minimal Chrome DevTools Protocol client for the browser test: one
// WebSocket to the browser, flat sessions for the tabs.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace lumo::test {

namespace json = boost::json;

class Cdp {
 public:
  using Clock = std::chrono::steady_clock;

  bool connect(int port, const std::string& path) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::resolver r(ioc_);
    auto eps = r.resolve("127.0.0.1", std::to_string(port), ec);
    if (ec) return false;
    boost::beast::get_lowest_layer(ws_).connect(eps, ec);
    if (ec) return false;
    ws_.handshake("127.0.0.1:" + std::to_string(port), path, ec);
    if (ec) return false;
    startRead();
    return true;
  }

  // Sends a command and waits for its answer; events that arrive meanwhile
  // are kept for waitEvent. nullopt on failure or time-out.
  std::optional<json::object> call(const std::string& method, json::object params = {},
                                   const std::string& session = "",
                                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    json::object msg{{"id", ++id_}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    auto text = std::make_shared<std::string>(json::serialize(msg));
    bool written = false;
    ws_.async_write(boost::asio::buffer(*text),
                    [&written, text](boost::system::error_code, std::size_t) { written = true; });
    auto end = Clock::now() + limit;
    std::int64_t want = id_;
    while (Clock::now() < end && !failed_) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (auto* i = it->if_contains("id"); i && i->is_int64() && i->as_int64() == want) {
          json::object r = std::move(*it);
          inbox_.erase(it);
          if (r.contains("error")) return std::nullopt;
          return r["result"].is_object() ? r["result"].as_object() : json::object{};
        }
      }
      ioc_.run_one_until(end);
    }
    (void)written;
    return std::nullopt;
  }

  // Waits for an event of `method` on `session` (any session when empty).
  std::optional<json::object> waitEvent(const std::string& method, const std::string& session,
                                        std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (true) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        auto* m = it->if_contains("method");
        if (!m || m->as_string() != method) continue;
        auto* s = it->if_contains("sessionId");
        if (!session.empty() && (!s || s->as_string() != session)) continue;
        json::object r = std::move(*it);
        inbox_.erase(it);
        return r;
      }
      if (Clock::now() >= end || failed_) return std::nullopt;
      ioc_.run_one_until(end);
    }
  }

  // Drops the events received so far for `session` (all when empty).
  void drain(const std::string& session = "") {
    while (ioc_.poll_one()) {
    }
    std::erase_if(inbox_, [&](const json::object& o) {
      auto* s = o.if_contains("sessionId");
      return o.contains("method") && (session.empty() || (s && s->as_string() == session));
    });
  }

  // Takes every event of `method` on `session` received so far, in order.
  std::vector<json::object> takeEvents(const std::string& method, const std::string& session) {
    while (ioc_.poll_one()) {
    }
    std::vector<json::object> out;
    for (auto it = inbox_.begin(); it != inbox_.end();) {
      auto* m = it->if_contains("method");
      auto* s = it->if_contains("sessionId");
      if (m && m->as_string() == method && s && s->as_string() == session) {
        out.push_back(std::move(*it));
        it = inbox_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Evaluates an expression in a tab and gives its value as text.
  std::string eval(const std::string& session, const std::string& expr) {
    // A promise is waited for, so an expression can wait for the page's frames.
    auto r = call("Runtime.evaluate",
                  {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}}, session);
    if (!r) return "<failed>";
    auto& v = (*r)["result"].as_object();
    if (auto* val = v.if_contains("value")) {
      return val->is_string() ? std::string(val->as_string()) : json::serialize(*val);
    }
    return "<undefined>";
  }

  // Opens a tab on `url`; gives its session id.
  std::optional<std::string> openTab(const std::string& url) {
    auto t = call("Target.createTarget", {{"url", "about:blank"}});
    if (!t) return std::nullopt;
    auto a = call("Target.attachToTarget", {{"targetId", (*t)["targetId"]}, {"flatten", true}});
    if (!a) return std::nullopt;
    std::string s((*a)["sessionId"].as_string());
    call("Page.enable", {}, s);
    call("Runtime.enable", {}, s);
    // Every document the tab loads counts itself, so a test can tell how
    // many times it loaded without waiting to see that it did not.
    call("Page.addScriptToEvaluateOnNewDocument",
         {{"source",
           "try { sessionStorage.lumoLoads = String((+sessionStorage.lumoLoads || 0) + 1); } "
           "catch (e) {}"}},
         s);
    call("Page.navigate", {{"url", url}}, s);
    if (!waitEvent("Page.loadEventFired", s, std::chrono::seconds(20))) return std::nullopt;
    return s;
  }

 private:
  void startRead() {
    ws_.async_read(buf_, [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        failed_ = true;
        return;
      }
      boost::system::error_code pec;
      auto v = json::parse(boost::beast::buffers_to_string(buf_.data()), pec);
      buf_.consume(buf_.size());
      if (!pec && v.is_object()) inbox_.push_back(std::move(v.as_object()));
      startRead();
    });
  }

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_{ioc_};
  boost::beast::flat_buffer buf_;
  std::deque<json::object> inbox_;
  std::int64_t id_ = 0;
  bool failed_ = false;
};

}  // namespace lumo::test
