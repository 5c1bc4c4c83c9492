#pragma once
// The program's own texts, byte for byte, as the command-line tests expect
// them.
#include <string>

namespace lumo::cmd::expected {

// The option list (standard error).
inline const std::string kList =
    "  -d\tSet log level to 'Debug'\n"
    "  -e\tSet log level to 'Error'\n"
    "  -h\tPrint help summary.\n"
    "  -i\tSet log level to 'Info'\n"
    "  -n\tSet log level to 'None'\n"
    "  -v\tPrint version number.\n"
    "  -w\tSet log level to 'Warn'  (default).\n";

// The help text (standard output; the option list follows on standard error).
inline const std::string kHelp =
    "\n"
    "lumoServer  - Version:  0.1\n"
    " -- Lumora Site Server\n"
    "\n"
    "Usage:\n"
    "     lumoServer [options] rel_root \n"
    "\n"
    "options:\n";

inline const std::string kVersion = "\nlumoServer  - Version  0.1 \n\n";

}  // namespace lumo::cmd::expected
