#pragma once
// Test-only hooks of the log; the program never calls them.
#include "log/lineWriter.hpp"

namespace lumo::log {

// Sends console lines to fd instead of standard output; -1 restores standard
// output. The caller keeps fd open until it has restored.
void setConsoleForTest(int fd);
// Replaces the wall clock the line writers read; nullptr restores it.
void setClockForTest(Clock c);

}  // namespace lumo::log
