#include "util/osSignal.hpp"

// Asio uses atomic_thread_fence, which g++ warns about under ThreadSanitizer
// (a possible false positive, not a fault of ours); keep sanitizer builds of
// this file possible under -Werror.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include <csignal>
#include <memory>
#include <mutex>

#include "log/log.hpp"

namespace lumo::util {

namespace {

// The process's signal registration. Made by the first listener and never
// destroyed: once registered, the handlers stay installed until the process
// ends, so a signal that comes during or after Shutdown is queued and never
// gets the default action (which would end the process early).
struct Registration {
  boost::asio::io_context ioc;
  boost::asio::signal_set set{ioc};
  std::mutex busy;  // one listener at a time
  bool registered = false;
};

Registration& registration() {
  static Registration* r = std::make_unique<Registration>().release();  // leaked on purpose
  return *r;
}

void registerSignals(Registration& r) {
  if (r.registered) return;
  r.registered = true;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) {
    boost::system::error_code ec;
    r.set.add(sig, ec);
    if (ec) log::Error("Signal registration failed for %v (%v).\n", sig, ec);
  }
}

// Waits for the next registered signal (queued ones first).
int nextSignal(Registration& r, boost::system::error_code& ec) {
  int got = 0;
  bool delivered = false;
  r.set.async_wait([&](const boost::system::error_code& e, int sig) {
    ec = e;
    got = sig;
    delivered = true;
  });
  r.ioc.restart();
  r.ioc.run();
  if (!delivered && !ec) ec = boost::asio::error::operation_aborted;
  return got;
}

}  // namespace

void SignalListener(App& app) {
  Registration& r = registration();
  std::lock_guard<std::mutex> one(r.busy);
  registerSignals(r);
  for (;;) {
    boost::system::error_code ec;
    const int sig = nextSignal(r, ec);
    if (ec) {
      // Without a working wait no signal could ever stop us: end in order now.
      log::Error("Signal wait failed (%v).\n", ec);
      app.Shutdown();
      return;
    }
    switch (sig) {
      case SIGHUP:
        app.Reload();
        break;
      case SIGINT:
      case SIGTERM:
      case SIGQUIT:
        app.Shutdown();
        return;
      default:
        break;
    }
  }
}

}  // namespace lumo::util
