#pragma once
// From the request target to the path the page handler sees.
#include <optional>
#include <string>
#include <string_view>

namespace lumo::srv {

struct Target {
  std::string path;   // percent-decoded path, without query or fragment
  std::string query;  // raw query without "?", empty when none
  bool hasQuery = false;
};

// Splits an origin-form target ("/a%20b?x=1") and percent-decodes its path.
// nullopt when the target is not origin-form or holds a bad %-escape.
std::optional<Target> parseTarget(std::string_view target);

// For a path not in clean form ("//", "." or ".." elements), the Location of
// the 301: the cleaned path, with its trailing slash kept, and "?query" when
// the request had one. nullopt when the path is already clean.
std::optional<std::string> cleanRedirect(const Target& t);

// True when the path holds a ".." element, "/" and "\" both separators.
bool containsDotDot(std::string_view path);

}  // namespace lumo::srv
