#pragma once
// The Windows command line: one string that the started program splits back
// into its arguments. Plain text work, so it is built and tested everywhere.
#include <string>
#include <vector>

namespace lumo::util {

// One Windows command line from an argument list, quoted so that
// CommandLineToArgvW gives the list back.
std::string windowsCommandLine(const std::vector<std::string>& args);

}  // namespace lumo::util
