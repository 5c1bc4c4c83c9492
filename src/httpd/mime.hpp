#pragma once
// Media types by file extension.
#include <string_view>

namespace lumo::httpd {

// `ext` includes the dot (".css"); matched without regard to case. Empty when
// the table lacks it (the caller then sniffs the content).
std::string_view mediaTypeByExt(std::string_view ext);

// The extension of the last element of p, from its last "." on; empty when
// it has none.
std::string_view extOf(std::string_view p);

}  // namespace lumo::httpd
