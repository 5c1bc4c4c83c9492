#include "log/log.hpp"
namespace lumo::log {
std::string format(std::string_view fmt, std::span<const Arg>) { return std::string(fmt); }
void output(Level, const Format&, std::span<const Arg>) {}
std::error_code File(const std::string&) { return {}; }
void Levels(Level, Level) {}
Level fileLevel() { return kNone; }
Level consoleLevel() { return kWarn; }
}  // namespace lumo::log
