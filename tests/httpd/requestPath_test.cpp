/*
 * Follows a request target on its way to a file name. parseTarget splits it and decodes the path
 * once, cleanRedirect turns an unclean result into an encoded Location, and relName reduces a path
 * to a name below the root. containsDotDot and percentEncode are checked on their own. Most tests
 * are tables; the random one checks rules that must hold for whatever parses.
 */
#include "httpd/requestPath.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace lumo::httpd {
namespace {

using namespace std::string_literals;

struct TargetCase {
  std::string target;
  // Decoded, and a std::string because it may hold a NUL byte.
  std::string path;
  std::string query;
  // Tells "/a?" from "/a", whose queries are both empty. cleanRedirect needs the difference to
  // keep a bare "?" in the Location.
  bool hasQuery;
};

TEST(ParseTarget, Valid) {
  // The fragment is cut off before the query is looked for, so "/a#frag?notquery" has none.
  // Decoding is a single pass: "/%25zz" becomes "/%zz", which is not read as an escape again. Dot
  // segments are decoded but not resolved here. An absolute URL without a path gets "/".
  const TargetCase cases[] = {
      {"/", "/", "", false},
      {"/index.html", "/index.html", "", false},
      {"/index.html?v=2", "/index.html", "v=2", true},
      {"/a?", "/a", "", true},
      {"/a?x=1?y=%zz", "/a", "x=1?y=%zz", true},  // the query stays raw
      {"/my%20page.html", "/my page.html", "", false},
      {"/a+b.html", "/a+b.html", "", false},  // "+" is not a space in a path
      {"/%41%62%2F%2f", "/Ab//", "", false},  // hex in either case
      {"/a%2f..%2fb", "/a/../b", "", false},
      {"/%2e%2e/secret", "/../secret", "", false},
      {"/nul%00.html", "/nul\0.html"s, "", false},  // kept; later stages refuse it
      {"/caf%C3%A9", "/caf\xC3\xA9", "", false},
      {"/%25zz", "/%zz", "", false},
      {"/a#frag", "/a", "", false},
      {"/a?q=1#frag", "/a", "q=1", true},
      {"/a#frag?notquery", "/a", "", false},
      {"http://127.0.0.1:7010/x/y.css?z", "/x/y.css", "z", true},
      {"HTTPS://example.com/p%20q", "/p q", "", false},
      {"http://host", "/", "", false},
      {"http://host?q", "/", "q", true},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.target);
    ASSERT_TRUE(t.has_value()) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
    EXPECT_EQ(t->hasQuery, c.hasQuery) << c.target;
  }
}

TEST(ParseTarget, Invalid) {
  // A bad escape spoils the target only when it is in the path: "/a%1g?ok=1" fails here, while
  // "%zz" in a query is accepted above. Of the absolute forms, http and https pass and ftp does
  // not.
  const char* cases[] = {
      "*",  "",      "index.html", "example.com:443", "ftp://host/a", "/%zz", "/%4",
      "/%", "/a%g1", "/a%1g?ok=1", "http://h/%",      "?a=1",         "#x",
  };
  for (const char* c : cases) {
    EXPECT_EQ(parseTarget(c), std::nullopt) << c;
  }
}

struct RedirectCase {
  std::string target;
  // Empty when the target is already clean and should be served as it is.
  std::optional<std::string> location;
};

TEST(CleanRedirect, Table) {
  // Cleaning works on the decoded path: "/a%2f..%2fb" is "/a/../b" by then and ends as "/b". A
  // closing slash survives, but "/x/." loses its dot and the slash with it. An escaped "?" must be
  // escaped again on the way out, or the rest of the path would turn into a query.
  const RedirectCase cases[] = {
      // Already clean: no redirect.
      {"/", std::nullopt},
      {"/index.html", std::nullopt},
      {"/docs/", std::nullopt},
      {"/my%20page.html", std::nullopt},
      {"/a\\..\\b", std::nullopt},  // backslash is no separator here
      {"/a..b/...", std::nullopt},
      {"/index.html?v=2", std::nullopt},
      // Not clean.
      {"/a//b.css", "/a/b.css"},
      {"//a", "/a"},
      {"/x/./y/", "/x/y/"},
      {"/x/.", "/x"},
      {"/./", "/"},
      {"//", "/"},
      {"/../a", "/a"},
      {"/a/b/../../../c", "/c"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a%2f..%2fb", "/b"},
      {"/a//b.css?v=1&w=2", "/a/b.css?v=1&w=2"},
      {"/a//b.css?", "/a/b.css?"},
      {"/docs//?x", "/docs/?x"},
      // The Location is encoded: nothing raw reaches the header.
      {"/a//my%20page.html", "/a/my%20page.html"},
      {"/a//x%0D%0ASet-Cookie:%20a=b", "/a/x%0D%0ASet-Cookie:%20a=b"},
      {"/a//nul%00", "/a/nul%00"},
      {"/a//caf%C3%A9", "/a/caf%C3%A9"},
      {"/a//%3F%23%25", "/a/%3F%23%25"},
      {"/a//%22%3C%3E%5C%7F", "/a/%22%3C%3E%5C%7F"},
      {"/a//keep:@!$&'()*+,;=-._~", "/a/keep:@!$&'()*+,;=-._~"},
      {"http://h//a?q", "/a?q"},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.target);
    ASSERT_TRUE(t.has_value()) << c.target;
    EXPECT_EQ(cleanRedirect(*t), c.location) << c.target;
  }
}

TEST(CleanRedirect, QueryCannotInjectIntoTheHeader) {
  // Built by hand to put raw bytes straight into the query. The "#" has to become %23, or a
  // browser would take what follows as a fragment.
  Target t{"/a//b", "x=1\r\nSet-Cookie: a=b#f\x80", true};
  EXPECT_EQ(cleanRedirect(t), "/a/b?x=1%0D%0ASet-Cookie:%20a=b%23f%80");
}

TEST(CleanRedirect, LocationIsAFixedPoint) {
  // Following the redirect never redirects again.
  const char* targets[] = {"/a//b/../c/./d//", "/../../x", "/a/%2e%2e/b",
                           "/sp%20ace//x?q=1", "//a//b//", "/x%0A//y"};
  for (const char* target : targets) {
    auto t = parseTarget(target);
    ASSERT_TRUE(t.has_value()) << target;
    auto loc = cleanRedirect(*t);
    ASSERT_TRUE(loc.has_value()) << target;
    auto again = parseTarget(*loc);
    ASSERT_TRUE(again.has_value()) << *loc;
    EXPECT_EQ(cleanRedirect(*again), std::nullopt) << target << " -> " << *loc;
    // The NUL is added as a character, because a plain C string would end at it and leave it out
    // of the search.
    EXPECT_EQ(loc->find_first_of("\r\n \t"s + '\0'), std::string::npos) << *loc;
  }
}

// For any target: a Location holds only visible ASCII, starts with "/", and
// is itself clean.
TEST(CleanRedirect, RandomTargets) {
  // The "/" stands in the list twice so that it is drawn more often. Some joins form new escapes
  // or broken ones, which no table would list.
  const std::string pieces[] = {"/",   "/",      "//",       ".",    "..",  "a", "%2e",
                                "%2F", "%0D%0A", "%00",      "%",    "%zz", "?", "#",
                                " ",   "\\",     "\xC3\xA9", "\r\n", "+"};
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> len(1, 10);
  int redirects = 0;
  for (int i = 0; i < 30000; ++i) {
    std::string target = "/";
    for (int n = len(rng); n > 0; --n) target += pieces[pick(rng)];
    auto t = parseTarget(target);
    if (!t) continue;
    auto loc = cleanRedirect(*t);
    if (!loc) continue;
    ++redirects;
    ASSERT_EQ(loc->front(), '/') << target;
    for (char c : *loc) {
      // Bytes from 0x80 up fail whether char is signed or not: negative values miss the lower
      // bound, the others the upper.
      ASSERT_TRUE(c > 0x20 && c < 0x7F) << target << " -> " << *loc;
    }
    auto again = parseTarget(*loc);
    ASSERT_TRUE(again.has_value()) << *loc;
    ASSERT_EQ(cleanRedirect(*again), std::nullopt) << target << " -> " << *loc;
  }
  // Targets that do not parse or need no redirect are skipped above; this makes sure that enough
  // were left to test something.
  EXPECT_GT(redirects, 1000);
}

TEST(ContainsDotDot, Table) {
  // Only a whole element equal to ".." counts, so "/a..b" and ".. " with a space pass. Backslash
  // separates elements here, though it does not for cleanRedirect, which leaves "/a\..\b" alone.
  const std::pair<std::string, bool> cases[] = {
      {"..", true},        {"/..", true},          {"/../a", true},     {"/a/..", true},
      {"/a/../b", true},   {"\\..\\a", true},      {"/a\\..\\b", true}, {"/a\\../b", true},
      {"a/..\\", true},    {"/", false},           {"", false},         {"/a/b", false},
      {"/a..b", false},    {"/..a/b..", false},    {"/.../x", false},   {"/./x", false},
      {"/a/.. /b", false}, {"/a/%2e%2e/b", false},  // not decoded here; decoding comes first
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(containsDotDot(path), want) << path;
  }
}

// A value bound for a header: bytes that would end or corrupt it are
// encoded, escapes already there stay.
TEST(PercentEncode, HeaderSafe) {
  // "%" is left as it is, so "/%41" is not encoded twice; the price is that the input must already
  // be in escaped form. The explicit length keeps the NUL in the last case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/plain/a.css?v=1#f", "/plain/a.css?v=1#f"},
      {"/a b", "/a%20b"},
      {"/x\r\nSet-Cookie: y", "/x%0D%0ASet-Cookie:%20y"},
      {"/%41\x7f\xc3\xa9", "/%41%7F%C3%A9"},
      {std::string_view("/\0", 2), "/%00"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percentEncode(in, isHeaderSafe), want) << in;
}

// The name never climbs above the root, whatever path reaches it.
TEST(RelName, Table) {
  // A ".." removes the element before it, or nothing at the root: in "a/../../x" the first removes
  // "a", the second finds nothing, and "x" is left. When no element remains, the name is
  // index.html. Backslash is an ordinary character here, so "..\x" stays one element.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/a/b.html", "a/b.html"},
      {"//a//b/", "a/b"},
      {"/a/./b", "a/b"},
      {"/a/../b", "b"},
      {"/../../etc/passwd", "etc/passwd"},
      {"..", "index.html"},
      {"../x", "x"},
      {"a/../../x", "x"},
      {"/..\\x", "..\\x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(relName(in), want) << in;
}

}  // namespace
}  // namespace lumo::httpd
