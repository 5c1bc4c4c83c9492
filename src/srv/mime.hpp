#pragma once
// Media types by file extension.
#include <string_view>

namespace lumo::srv {

// `ext` includes the dot (".css"); matched without regard to case. Empty when
// the table lacks it (the caller then sniffs the content).
std::string_view mediaTypeByExt(std::string_view ext);

}  // namespace lumo::srv
