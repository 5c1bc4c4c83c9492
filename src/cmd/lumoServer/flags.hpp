#pragma once
// The command line: seven boolean options and the site root.
#include <string>
#include <vector>

namespace lumo::cmd {
}  // namespace lumo::cmd
