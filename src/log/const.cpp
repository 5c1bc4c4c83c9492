/*
 * Pairs each level number with its bracketed label in a map that is filled once, on the first
 * `lvlLables` call; `prefix` reads that map, while `String` spells levels through a switch of its
 * own.
 */
#include "log/const.hpp"

#include <algorithm>

namespace lumo::log {

void initLables(LableMap& lables) {
  for (std::size_t i = 0; i < defLevels.size(); ++i) lables[defLevels[i]] = defLables[i];
}

const LableMap& lvlLables() {
  static const LableMap lables = [] {
    LableMap m;
    initLables(m);
    return m;
  }();
  return lables;
}

std::string String(Level l) {
  switch (l) {
    case kTrace:
      return "trace";
    case kDebug:
      return "debug";
    case kInfo:
      return "info";
    case kWarn:
      return "warn";
    case kError:
      return "error";
    case kFatal:
      return "fatal";
    case kPanic:
      return "panic";
    case kPrint:
      return "print";
    case kNone:
      return "none";
    default:
      return "<unknown>";
  }
}

std::string prefix(Level l) {
  const auto& lables = lvlLables();
  const auto it = lables.find(l);
  // 9 finds "[UNKN]"; 10 has no entry and gives an empty string.
  return it == lables.end() ? std::string() : std::string(it->second);
}

bool checkLevel(Level l) {
  return std::find(levels.begin(), levels.end(), l) != levels.end();
}

}  // namespace lumo::log
