#pragma once
// Path helpers shared by the site server and the watcher.
#include <string>
#include <string_view>
#include <system_error>

namespace lumo::util {

// Lexical cleaning of a "/"-separated path: runs of "/" become one, "."
// elements go, ".." goes with the element before it (and right after a
// leading "/"), a trailing "/" goes, an empty result becomes ".".
std::string cleanSlash(std::string_view p);

// Every backslash becomes "/", then cleanSlash.
std::string Clean(std::string_view p);

// Joins with "/" between the non-empty parts, then cleanSlash.
std::string joinSlash(std::string_view a, std::string_view b);

// True when pathname names an existing entry that is not a directory
// (links followed).
bool IsFile(const std::string& pathname);

// True when a status query on pathname succeeds (or fails with EEXIST).
bool Exists(const std::string& pathname);

struct PathResult {
  std::string path;
  std::error_code err;
};

// pathname made absolute against the working directory, then Clean'ed.
PathResult AbsClean(const std::string& p);

}  // namespace lumo::util
