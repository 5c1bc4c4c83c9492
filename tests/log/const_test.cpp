/*
 * Pins the numeric log levels with their names and labels, the lists and label map built from
 * them, and the range checkLevel accepts. The tests only read shared tables or fill a local map,
 * so their order does not matter.
 */
#include "log/const.hpp"

#include <gtest/gtest.h>

namespace lumo::log {
namespace {

struct LevelCase {
  Level level;
  const char* name;
  const char* label;
};

TEST(Levels, NameAndLabelOfEveryValue) {
  // Value 9 has a label of its own although its name is the unknown one; values outside 0 to 9
  // share that name but get an empty label.
  const LevelCase cases[] = {
      {0, "trace", "[TRCE]"},       {1, "debug", "[DBUG]"},       {2, "info", "[INFO]"},
      {3, "warn", "[WARN]"},        {4, "error", "[ERRR]"},       {5, "fatal", "[FATL]"},
      {6, "panic", "[PANC]"},       {7, "print", "[PRNT]"},       {8, "none", "[NONE]"},
      {9, "<unknown>", "[UNKN]"},   {10, "<unknown>", ""},        {-1, "<unknown>", ""},
      {INT64_MIN, "<unknown>", ""}, {INT64_MAX, "<unknown>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(String(c.level), c.name);
    EXPECT_EQ(prefix(c.level), c.label);
  }
}

TEST(Levels, ListsAndLabelMap) {
  EXPECT_EQ(levels.size(), 9u);
  EXPECT_EQ(defLevels.size(), 10u);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    EXPECT_EQ(levels[i], static_cast<Level>(i));
    EXPECT_EQ(defLevels[i], levels[i]);
  }
  // The longer list has one extra entry, the unknown level, which is not a valid threshold.
  EXPECT_EQ(defLevels[9], kUnknown);

  const auto& lables = lvlLables();
  ASSERT_EQ(lables.size(), 10u);
  for (std::size_t i = 0; i < defLevels.size(); ++i)
    EXPECT_EQ(lables.at(defLevels[i]), defLables[i]);

  LableMap fresh;
  // Filling an empty map must give the same content as the shared one.
  initLables(fresh);
  EXPECT_EQ(fresh, lables);
}

TEST(Levels, CheckLevelAcceptsOnlyThresholdValues) {
  for (Level l = -3; l <= 12; ++l) EXPECT_EQ(checkLevel(l), l >= 0 && l <= 8) << l;
  EXPECT_FALSE(checkLevel(INT64_MIN));
  EXPECT_FALSE(checkLevel(INT64_MAX));
  // A value that only matches after truncation to 32 bits is still rejected.
  EXPECT_FALSE(checkLevel((Level{1} << 32) + 3));
}

}  // namespace
}  // namespace lumo::log
