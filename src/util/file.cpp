#include "util/file.hpp"
namespace lumo::util {
std::string cleanSlash(std::string_view p) { return std::string(p); }
std::string Clean(std::string_view p) { return std::string(p); }
std::string joinSlash(std::string_view a, std::string_view b) { return std::string(a) + "/" + std::string(b); }
bool IsFile(const std::string&) { return false; }
bool Exists(const std::string&) { return false; }
PathResult AbsClean(const std::string& p) { return {p, {}}; }
}  // namespace lumo::util
