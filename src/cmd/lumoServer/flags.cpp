#include "cmd/lumoServer/flags.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>

namespace lumo::cmd {

namespace {

struct OptionDef {
  std::string_view name;
  std::string_view usage;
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
    if (!first) out += ' ';
    out += p;
    first = false;
  }
  return out + '\n';
}

ParseResult fail(const std::string& program, const std::string& message) {
  ParseResult r;
  r.ok = false;
  r.exitCode = 2;
  if (!message.empty()) r.stderrText = message + '\n';
  r.stderrText += "Usage of " + program + ":\n" + optionList();
  return r;
}

// One decoded UTF-8 sequence; rune < 0 marks an invalid byte.
struct Decoded {
  std::int32_t rune;
  std::size_t width;
};

bool isCont(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Decodes like Go's utf8.DecodeRuneInString: overlong forms, surrogates and
// values above U+10FFFF are invalid and consume one byte.
Decoded decodeRune(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (s.size() >= 2 && isCont(b(1))) return {((c0 & 0x1F) << 6) | (b(1) & 0x3F), 2};
    return {-1, 1};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (s.size() >= 3 && b(1) >= lo && b(1) <= hi && isCont(b(2))) {
      return {((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    }
    return {-1, 1};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (s.size() >= 4 && b(1) >= lo && b(1) <= hi && isCont(b(2)) && isCont(b(3))) {
      return {((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F),
              4};
    }
  }
  return {-1, 1};
}

// Close to Go's strconv.IsPrint for non-ASCII runes: controls, separators other
// than the ASCII blank, format characters, private use and noncharacters are
// not printable.
bool isPrintWide(std::int32_t r) {
  struct Range {
    std::int32_t lo, hi;
  };
  static constexpr Range kNot[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const auto& g : kNot) {
    if (r >= g.lo && r <= g.hi) return false;
  }
  return true;
}

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

void appendEscapedRune(std::string& out, std::int32_t r, std::string_view raw) {
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (r < 0x80 ? (r >= 0x20 && r < 0x7F) : isPrintWide(r)) {
    out += raw;
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += "\\x";
    appendHex(out, static_cast<std::uint32_t>(r), 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, static_cast<std::uint32_t>(r), 4);
  } else {
    out += "\\U";
    appendHex(out, static_cast<std::uint32_t>(r), 8);
  }
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const Decoded d = decodeRune(s);
    if (d.rune < 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, d.rune, s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out + '"';
}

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
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(program, "bad flag syntax: " + std::string(s));
    }
    // The name ends at the first "=" that is not its first character.
    std::optional<std::string_view> value;
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "help") return fail(program, "");
      return fail(program, "flag provided but not defined: -" + std::string(name));
    }
    bool on = true;
    if (value) {
      const auto b = parseBool(*value);
      if (!b) {
        return fail(program, "invalid boolean value " + goQuote(*value) + " for -" +
                                 std::string(name) + ": parse error");
      }
      on = *b;
    }
    r.options.*(def->field) = on;
  }
  if (i < argv.size()) r.relRoot = argv[i];
  return r;
}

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

Thresholds chooseLevels(const Options& o) {
  if (o.flagNone) return {log::kWarn, log::kNone};
  if (o.flagError) return {log::kWarn, log::kError};
  if (o.flagWarn) return {log::kWarn, log::kWarn};
  if (o.flagInfo) return {log::kInfo, log::kInfo};
  if (o.flagDebug) return {log::kDebug, log::kDebug};
  return {log::kWarn, log::kWarn};
}

}  // namespace lumo::cmd
