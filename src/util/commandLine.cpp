#include "util/commandLine.hpp"

namespace lumo::util {

namespace {

// Appends one argument quoted for CommandLineToArgvW: backslashes are literal
// unless they precede a double quote, so those are doubled, and the argument
// is enclosed in double quotes when it holds a blank or a tab.
void appendWinArg(std::string& b, const std::string& s) {
  if (s.empty()) {
    b += "\"\"";
    return;
  }
  bool needsBackslash = false;
  bool hasSpace = false;
  for (char c : s) {
    if (c == '"' || c == '\\') needsBackslash = true;
    if (c == ' ' || c == '\t') hasSpace = true;
  }
  if (!needsBackslash && !hasSpace) {
    b += s;
    return;
  }
  if (!needsBackslash) {
    b += '"' + s + '"';
    return;
  }
  if (hasSpace) b += '"';
  std::size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      b.append(slashes + 1, '\\');
      slashes = 0;
    } else {
      slashes = 0;
    }
    b += c;
  }
  if (hasSpace) {
    b.append(slashes, '\\');
    b += '"';
  }
}

}  // namespace

std::string windowsCommandLine(const std::vector<std::string>& args) {
  std::string b;
  for (const auto& a : args) {
    if (!b.empty()) b += ' ';
    appendWinArg(b, a);
  }
  return b;
}

}  // namespace lumo::util
