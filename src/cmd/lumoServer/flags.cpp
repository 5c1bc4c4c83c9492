/*
 * Turns the argument list into options and a site root, and builds the help and version texts. One
 * option table drives both the lookup while parsing and the printed list, so a new entry reaches
 * both. Parsing writes nothing itself: a refusal comes back as text and an exit status, and the
 * caller sends it out through writeAll. The parsed flags are then reduced to one pair of log
 * thresholds.
 */
#include "cmd/lumoServer/flags.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "log/quote.hpp"

namespace lumo::cmd {

namespace {

struct OptionDef {
  std::string_view name;
  std::string_view usage;
  // Pointer to member, so parse can set the matching flag without a branch per option.
  bool Options::*field;
};

// Sorted by name, as the option list shows them.
constexpr std::array<OptionDef, 7> kOptions{{
    {"d", "Set log level to 'Debug'", &Options::flagDebug},
    {"e", "Set log level to 'Error'", &Options::flagError},
    {"h", "Print help summary.", &Options::flagHelp},
    {"i", "Set log level to 'Info'", &Options::flagInfo},
    {"n", "Set log level to 'None'", &Options::flagNone},
    {"v", "Print version number.", &Options::flagVer},
    {"w", "Set log level to 'Warn'  (default).", &Options::flagWarn},
}};

constexpr std::string_view kProgram = "lumoServer";
// The one version of the project, from project(VERSION) in CMakeLists.txt.
constexpr std::string_view kVersion = LUMO_VERSION;

const OptionDef* findOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The twelve texts Go's strconv.ParseBool accepts.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// Pieces joined by single blanks and ended by a line break, as Go's
// fmt.Println writes its operands.
std::string println(std::initializer_list<std::string_view> pieces) {
  std::string out;
  bool first = true;
  for (auto p : pieces) {
    // Pieces keep their own blanks, so "lumoServer" and " - Version: " end up two blanks apart. An
    // empty list gives a bare line break.
    if (!first) out += ' ';
    out += p;
    first = false;
  }
  return out + '\n';
}

// An empty message leaves out the error line but keeps the usage text and status 2.
ParseResult fail(const std::string& program, const std::string& message) {
  ParseResult r;
  r.ok = false;
  r.exitCode = 2;
  if (!message.empty()) r.stderrText = message + '\n';
  r.stderrText += "Usage of " + program + ":\n" + optionList();
  return r;
}

}  // namespace

std::string optionList() {
  std::string out;
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    out += '\t';
    out += o.usage;
    out += '\n';
  }
  return out;
}

std::vector<std::string> usageGroups() {
  return {
      println({}),
      println({kProgram, " - Version: ", kVersion}),
      println({" --", "Lumora Site Server"}),
      println({"\nUsage:"}),
      println({"    ", "lumoServer [options] rel_root", "\n"}),
      println({"options:"}),
  };
}

std::vector<std::string> versionGroups() {
  return {
      println({}),
      println({kProgram, " - Version ", kVersion, "\n"}),
  };
}

ParseResult parse(const std::vector<std::string>& argv) {
  // Without an argv[0] there is no name as invoked; use the program's own.
  const std::string program = argv.empty() ? std::string(kProgram) : argv[0];
  ParseResult r;
  std::size_t i = argv.empty() ? 0 : 1;
  for (; i < argv.size(); ++i) {
    const std::string_view s = argv[i];
    if (s.size() < 2 || s[0] != '-') break;  // "", "-" and positionals end the options
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    // One or two hyphens are gone by now, so "---d", "-=1" and "--=1" are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(program, "bad flag syntax: " + std::string(s));
    }
    // The name ends at the first "=" that is not its first character.
    std::optional<std::string_view> value;
    // "-d=false" splits into "d" and "false". "-d=" yields an empty value, not a missing one, and
    // parseBool then refuses it.
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      // "-help" and "--help" are not in the table, so they end with status 2, while "-h" is a
      // defined option and parses successfully.
      if (name == "help") return fail(program, "");
      return fail(program, "flag provided but not defined: -" + std::string(name));
    }
    bool on = true;
    if (value) {
      const auto b = parseBool(*value);
      if (!b) {
        return fail(program, "invalid boolean value " + log::goQuote(*value) + " for -" +
                                 std::string(name) + ": parse error");
      }
      on = *b;
    }
    // A repeated option overwrites the earlier value: "-d -d=false" leaves it off.
    r.options.*(def->field) = on;
  }
  // Only the first positional is kept. In "lumoServer -d site -e" the scan stops at "site", so
  // "-e" is never read as an option.
  if (i < argv.size()) r.relRoot = argv[i];
  return r;
}

// A write may take only part of the text, so the loop goes on with the remainder and retries when
// a signal interrupts it.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void usage() {
  for (const auto& g : usageGroups()) writeAll(STDOUT_FILENO, g);
  writeAll(STDERR_FILENO, optionList());
}

// -n and -e quiet the console only; the file threshold stays at warn. With "-d -n" the result is
// warn/none, whatever the order given.
Thresholds chooseLevels(const Options& o) {
  if (o.flagNone) return {log::kWarn, log::kNone};
  if (o.flagError) return {log::kWarn, log::kError};
  if (o.flagWarn) return {log::kWarn, log::kWarn};
  if (o.flagInfo) return {log::kInfo, log::kInfo};
  if (o.flagDebug) return {log::kDebug, log::kDebug};
  return {log::kWarn, log::kWarn};
}

}  // namespace lumo::cmd
