#pragma once
// The reload client the program carries for sites that have none: the bytes
// of example/output/app/js/jquery.wsReload.js, embedded when the program is
// built.
#include <string_view>

namespace lumo::srv {

std::string_view builtinClient();

}  // namespace lumo::srv
