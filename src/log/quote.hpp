#pragma once
// Go's strconv.Quote, shared by the log's %q and the command line's error
// texts (Go's fmt uses the same function for %q).
#include <string>
#include <string_view>

namespace lumo::log {

// Double quotes around s, with escapes for quotes, backslashes, control and
// non-printable characters and invalid UTF-8.
std::string goQuote(std::string_view s);

}  // namespace lumo::log
