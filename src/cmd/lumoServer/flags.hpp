#pragma once
// The command line: seven boolean options and the site root.
//
// Parsing follows the rules of Go's flag package, which users of the original
// tool know: one or two hyphens, "name=value", "--" ends the options, and the
// same error lines and exit status 2.
#include <string>
#include <string_view>
#include <vector>

#include "log/const.hpp"

namespace lumo::cmd {

// Each option is false unless given on the command line.
struct Options {
  bool flagDebug = false;  // -d
  bool flagError = false;  // -e
  bool flagHelp = false;   // -h
  bool flagInfo = false;   // -i
  bool flagNone = false;   // -n
  bool flagVer = false;    // -v
  bool flagWarn = false;   // -w
};

// What the parser made of argv. When ok is false, stderrText is what the
// program writes to standard error before it ends with exitCode.
struct ParseResult {
  bool ok = true;
  Options options;
  std::string relRoot;  // first positional argument, empty when there is none
  std::string stderrText;
  int exitCode = 0;
};

// argv[0] is the program name as invoked; the rest are its arguments.
ParseResult parse(const std::vector<std::string>& argv);

// The option list, one line per option sorted by name: two blanks, "-",
// the letter, a tab and the usage text.
std::string optionList();

// The groups of the help text written to standard output, each in one piece.
std::vector<std::string> usageGroups();

// The version text written to standard output, each group in one piece.
std::vector<std::string> versionGroups();

// Writes the help text: usageGroups() to standard output, then optionList()
// to standard error.
void usage();

// Writes text in one piece, unbuffered; returns false when it could not.
bool writeAll(int fd, std::string_view text);

struct Thresholds {
  log::Level logLevel;  // file
  log::Level outLevel;  // console
};

// The first of -n, -e, -w, -i, -d that is set decides; none gives warn/warn.
Thresholds chooseLevels(const Options& o);

}  // namespace lumo::cmd
