#pragma once
// Log levels, their names and labels, and the level lists the log walks.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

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

// The values a threshold may take and the levels that have a routing record,
// in the order every walk over the levels follows.
inline constexpr std::array<Level, 9> levels{kTrace, kDebug, kInfo,  kWarn, kError,
                                             kFatal, kPanic, kPrint, kNone};

// `levels` followed by kUnknown; a list of its own, `levels` keeps nine.
inline constexpr std::array<Level, 10> defLevels = [] {
  std::array<Level, 10> all{};
  for (std::size_t i = 0; i < levels.size(); ++i) all[i] = levels[i];
  all[levels.size()] = kUnknown;
  return all;
}();

// The labels of `defLevels`, index for index.
inline constexpr std::array<std::string_view, 10> defLables{"[TRCE]", "[DBUG]", "[INFO]", "[WARN]",
                                                            "[ERRR]", "[FATL]", "[PANC]", "[PRNT]",
                                                            "[NONE]", "[UNKN]"};

using LableMap = std::map<Level, std::string_view>;

// Stores defLables[i] under defLevels[i] for every i.
void initLables(LableMap& lables);
// The label map, built on first use so that code running before main (other
// static initializers) can rely on it.
const LableMap& lvlLables();

// "trace" .. "none"; "<unknown>" for anything outside 0-8.
std::string String(Level l);
// "[TRCE]" .. "[UNKN]"; empty for a value without a label.
std::string prefix(Level l);

// True when l is one of `levels`, i.e. a value a threshold may take.
bool checkLevel(Level l);

}  // namespace lumo::log
