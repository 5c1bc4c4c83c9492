#pragma once
// Waits for operating-system signals and drives an App with them.
namespace lumo::util {

// What the signal listener drives.
class App {
 public:
  virtual ~App() = default;
  virtual void Reload() = 0;
  virtual void Shutdown() = 0;
};

// Registers for hang-up, interrupt, quit and terminate, then waits:
// hang-up calls Reload() and keeps waiting; the others call Shutdown() and
// return once it has returned. Until the first call the signals get their
// default handling; the registration is never withdrawn, so a signal that
// comes later (during Shutdown, or after the return) is queued for the next
// call and does not end the process. One caller at a time: a second,
// concurrent caller waits for the first to return.
void SignalListener(App& app);

}  // namespace lumo::util
