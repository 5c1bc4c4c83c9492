#include "log/const.hpp"
namespace lumo::log {
std::string String(Level) { return "<unknown>"; }
std::string prefix(Level) { return ""; }
}  // namespace lumo::log
