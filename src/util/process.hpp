#pragma once
// Starting another program detached from this one: not waited for, with
// nothing of ours (standard streams, descriptors, signal handling) but the
// environment and the working directory.
#include <string>
#include <system_error>
#include <vector>

namespace lumo::util {

// Starts argv[0] with its arguments, detached. On Linux argv[0] is looked up
// on PATH when it holds no "/", and the standard streams are on /dev/null; on
// Windows the arguments become one windowsCommandLine and the standard
// streams are on NUL. The error is that of the start (program not found, not
// executable, exec failure).
std::error_code startDetached(const std::vector<std::string>& argv);

}  // namespace lumo::util
