/*
 * Checks windowsCommandLine against exact quoted text and by splitting its output again. The
 * splitter above the test is an independent reading of the Windows rules, so a quoting mistake
 * shows up as changed arguments.
 */
#include "util/commandLine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumo::util {
namespace {

// Splits a command line by the rules of CommandLineToArgvW for the
// arguments after the program name.
std::vector<std::string> splitLikeWindows(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        std::size_t k = 0;
        while (i < n && line[i] == '\\') ++k, ++i;
        // Backslashes are special only before a quote: each pair gives one, and an odd one makes
        // the quote literal. Three and a quote give \", while two give one backslash and leave the
        // quote as a delimiter.
        if (i < n && line[i] == '"') {
          arg.append(k / 2, '\\');
          if (k % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(k, '\\');
        }
      } else if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotingRoundTrips) {
  const struct {
    const char *arg, *quoted;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\dir\\x.exe", "C:\\dir\\x.exe"},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "a\\\"b"},
      {"a\\\"b", "a\\\\\\\"b"},
      {"dir with\\", "\"dir with\\\\\""},
      {"\\\\srv\\share", "\\\\srv\\share"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsCommandLine({c.arg}), c.quoted) << c.arg;
    // The neighbours show that an argument neither swallows the next one nor vanishes when empty.
    const std::vector<std::string> args = {"prog", c.arg, "next"};
    const auto back = splitLikeWindows(windowsCommandLine(args));
    EXPECT_EQ(back, args) << c.arg;
  }
}

}  // namespace
}  // namespace lumo::util
