#include "util/osSignal.hpp"

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

namespace lumo::util {

namespace {

// The console's Ctrl+C and Ctrl+Break are the interrupt (signal 2).
constexpr int kInterrupt = 2;
// Signals held until the listener takes them; more are dropped.
constexpr std::size_t kQueued = 2;

struct Registration {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<int> sigc;
  bool registered = false;
  std::mutex busy;  // one listener at a time
};

Registration& registration() {
  static Registration* r = std::make_unique<Registration>().release();  // leaked on purpose
  return *r;
}

// Runs on a thread the system starts for each console event.
BOOL WINAPI onConsoleEvent(DWORD type) {
  // Closing the console, logging off and shutting down keep the default:
  // the process ends without the shutdown steps.
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  Registration& r = registration();
  std::lock_guard g(r.mu);
  // Before the listener has registered, an interrupt ends the process at
  // once with status 2.
  if (!r.registered) ExitProcess(2);
  if (r.sigc.size() < kQueued) r.sigc.push_back(kInterrupt);
  r.ready.notify_one();
  return TRUE;
}

// Installed before main runs, so the default handling holds from the start.
[[maybe_unused]] const bool kInstalled = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;

int nextSignal(Registration& r) {
  std::unique_lock lock(r.mu);
  r.ready.wait(lock, [&] { return !r.sigc.empty(); });
  const int sig = r.sigc.front();
  r.sigc.pop_front();
  return sig;
}

}  // namespace

void SignalListener(App& app) {
  Registration& r = registration();
  std::lock_guard<std::mutex> one(r.busy);
  {
    std::lock_guard g(r.mu);
    r.registered = true;
  }
  for (;;) {
    if (nextSignal(r) == kInterrupt) {
      app.Shutdown();
      return;
    }
  }
}

}  // namespace lumo::util
