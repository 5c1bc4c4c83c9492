#pragma once
// Log levels and their names and labels.
#include <cstdint>
#include <string>

namespace lumo::log {

using Level = std::int64_t;

inline constexpr Level kTrace = 0;
inline constexpr Level kDebug = 1;
inline constexpr Level kInfo = 2;
inline constexpr Level kWarn = 3;
inline constexpr Level kError = 4;
inline constexpr Level kFatal = 5;
inline constexpr Level kPanic = 6;
inline constexpr Level kPrint = 7;
inline constexpr Level kNone = 8;
inline constexpr Level kUnknown = 9;

// "trace" .. "none"; "<unknown>" for anything outside 0-8.
std::string String(Level l);
// "[TRCE]" .. "[UNKN]"; empty for a value without a label.
std::string prefix(Level l);

}  // namespace lumo::log
