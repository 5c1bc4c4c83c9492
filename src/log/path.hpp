#pragma once
// The log's own path helpers, so the log depends on no other package.
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace lumo::log {

// Turns every backslash into "/", then reduces the path lexically: runs of
// "/" become one, "." elements go, ".." goes with the element before it, a
// trailing "/" goes; an empty result is ".".
std::string clean(std::string_view path);

// Makes path absolute against the working directory, then cleans it. On
// failure gives back empty text and the reason.
std::pair<std::string, std::error_code> absClean(std::string_view path);

// An error whose message names the operation and the pathname beside the
// system's reason ("open /x/y.log: No such file or directory"). It still
// compares equal to the matching std::errc.
std::error_code pathError(std::string_view op, std::string_view path, int err);

}  // namespace lumo::log
