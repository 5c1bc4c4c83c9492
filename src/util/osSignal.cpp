#include "util/osSignal.hpp"
namespace lumo::util {
void SignalListener(App& app) { app.Shutdown(); }
}  // namespace lumo::util
