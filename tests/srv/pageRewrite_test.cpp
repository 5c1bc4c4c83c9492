/*
 * Checks the text edits that put a live-reload client into served pages and scripts. The script
 * tag and the address entry are built once at namespace scope and shared by the tests. A page goes
 * through injectBeforeBody, which yields three views (before, tag, after) or nothing when it finds
 * no exact "</body>"; for that second outcome, tagAtEnd decides from the request's mode and
 * destination whether the tag goes at the end instead. Scripts take a separate path, in which
 * rewriteReloader swaps the address entry in. Most tests are tables whose rows carry a label that
 * is printed on failure.
 */
#include "srv/pageRewrite.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace lumo::srv {
namespace {

using namespace std::string_literals;

// Must outlive the parts made from it, since the middle part is a view into this string.
const std::string kTag = scriptTag("/app/js/jquery.wsReload.js");
// The whole entry with its key and quotes, not just the address, because it replaces a whole match
// in the script.
const std::string kAddress = addressText("127.0.0.1", "7010", "/wsReload");

TEST(ScriptTag, DefaultReloader) {
  EXPECT_EQ(kTag,
            "<script src=\"/app/js/jquery.wsReload.js\" "
            "type=\"text/javascript\"></script>\r\n");
  // Counts the closing CR LF: 73 bytes of markup plus 2.
  EXPECT_EQ(kTag.size(), 75u);
  EXPECT_EQ(scriptTag("/r.js"), "<script src=\"/r.js\" type=\"text/javascript\"></script>\r\n");
}

TEST(AddressText, Default) {
  EXPECT_EQ(kAddress, "url: \"ws://127.0.0.1:7010/wsReload\"");
  EXPECT_EQ(addressText("h", "1", "/w"), "url: \"ws://h:1/w\"");
}

// The parts as the client receives them, one after the other.
std::optional<std::string> joined(const std::optional<std::array<std::string_view, 3>>& parts) {
  // Keeps "no place found" distinct from an empty result, so a table row can expect either.
  if (!parts) return std::nullopt;
  std::string out;
  for (auto p : *parts) out += p;
  return out;
}

TEST(InjectBeforeBody, Table) {
  struct Case {
    const char* name;
    // A std::string, so that rows with the s suffix keep their NUL bytes; a plain C string would
    // end at the first one.
    std::string page;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"28-byte page", "<html><body>Hi</body></html>", "<html><body>Hi" + kTag + "</body></html>"},
      {"before the last of two", "<body>a</body>b</body>c", "<body>a</body>b" + kTag + "</body>c"},
      {"at the start", "</body>", kTag + "</body>"},
      {"bytes after it kept", "<body></body>\r\n<!-- x -->\0z"s,
       "<body>" + kTag + "</body>\r\n<!-- x -->\0z"s},
      {"NUL before it kept", "a\0b</body>"s, "a\0b"s + kTag + "</body>"},
      {"capitals only", "<HTML><BODY>Hi</BODY></HTML>", std::nullopt},
      {"mixed case", "<body>Hi</Body>", std::nullopt},
      {"incomplete tag", "<body>Hi</body", std::nullopt},
      {"spaced tag", "<body>Hi</body >", std::nullopt},
      {"empty page", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(injectBeforeBody(c.page, kTag)), c.want) << c.name;
  }
  const std::string page = "<html><body>Hi</body></html>";
  ASSERT_EQ(page.size(), 28u);
  // 28 bytes of page plus 75 of tag.
  EXPECT_EQ(joined(injectBeforeBody(page, kTag))->size(), 103u);
}

// The parts point into the page and the tag: nothing is copied.
TEST(InjectBeforeBody, PartsAreViewsOfTheInput) {
  // The filler fixes the split point: "</body>" starts at offset 100000, so the first part has
  // that size and the third starts there.
  std::string page(100000, 'x');
  page += "</body></html>";  // not string + literal: g++ 12 warns falsely there (bug 105651)
  auto parts = injectBeforeBody(page, kTag);
  // An assertion that stops the test, because the lines below dereference the result.
  ASSERT_TRUE(parts.has_value());
  // Compares addresses, not text: an equal copy would fail.
  EXPECT_EQ((*parts)[0].data(), page.data());
  EXPECT_EQ((*parts)[0].size(), 100000u);
  EXPECT_EQ((*parts)[1].data(), kTag.data());
  EXPECT_EQ((*parts)[2].data(), page.data() + 100000);
  EXPECT_EQ((*parts)[2], "</body></html>");
}

// What each browser sends when it loads a page into a tab or a frame, and
// what other requests send: only the first kind gets the tag at the end of a
// page without "</body>".
TEST(TagAtEnd, Table) {
  struct Case {
    const char* what;
    // An empty mode or destination stands for a request that doesn't carry it, as in the curl row.
    const char* mode;
    const char* dest;
    bool append;
  };
  const Case cases[] = {
      {"a tab (Chromium, Firefox, Safari)", "navigate", "document", true},
      {"an iframe", "navigate", "iframe", true},
      {"a frame of a frameset", "navigate", "frame", true},
      {"no fetch metadata (curl, an old browser)", "", "", false},
      {"a mode without a destination", "navigate", "", false},
      {"fetch() or XHR", "cors", "empty", false},
      {"same-origin fetch()", "same-origin", "empty", false},
      {"a no-cors load", "no-cors", "empty", false},
      {"an <object> or <embed>", "navigate", "object", false},
      {"a fenced frame", "navigate", "fencedframe", false},
      {"a worker's script", "same-origin", "worker", false},
      {"a destination without a mode", "", "document", false},
      {"tokens are case-sensitive", "Navigate", "Document", false},
      {"a list is no token", "navigate, navigate", "document", false},
  };
  for (const Case& c : cases) {
    const TagAtEnd d = tagAtEnd(c.mode, c.dest);
    EXPECT_EQ(d.append, c.append) << c.what;
    // A reason is expected with both answers, not only with a refusal.
    EXPECT_FALSE(d.why.empty()) << c.what;
  }
}

// The rows pin down one match: "url", optional white space, a colon, then the shortest run on one
// line up to ws and a double quote. In the "leftmost, not overlapping" row the match starts at the
// first "url:", swallows the second and stops at the first ws", so the last ws" stays. The
// "already rewritten" row has no match at all, since its address ends in wsReload" and not ws".
TEST(RewriteReloader, Table) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  const std::string a = kAddress;
  const Case cases[] = {
      {"entry rewritten", "var o = {\n  url: \"ws://localhost:9000/ws\",\n  x: 1\n};\n",
       "var o = {\n  " + a + ",\n  x: 1\n};\n"},
      {"already rewritten", "o = { " + a + " };", "o = { " + a + " };"},
      {"no space before the address", "url:\"ws://h:1/ws\"", a},
      {"line break before the colon", "url\n: \"ws://h/ws\"", a},
      {"every white space before the colon", "url \t\r\f\n : \"ws://h/ws\"", a},
      {"vertical tab is not white space", "url\v: \"ws://h/ws\"", "url\v: \"ws://h/ws\""},
      {"ws\" only on a later line", "url: \"ws://h/\n ws\"", "url: \"ws://h/\n ws\""},
      {"shortest run", "url: \"ws://a/ws\", b: \"ws\"", a + ", b: \"ws\""},
      {"ends at the first ws\"", "url: \"ws://h/wsx\" ws\" ws\"", a + " ws\""},
      {"empty run", "url:ws\"", a},
      {"two entries", "url: 'x/ws\"\n url:\"y/ws\"", a + "\n " + a},
      {"leftmost, not overlapping", "url: url: ws\" ws\"", a + " ws\""},
      {"case matters", "URL: \"ws://h/ws\" url: \"WS\"", "URL: \"ws://h/ws\" url: \"WS\""},
      {"bytes that are not UTF-8", "url: \xFF\xFE ws\"!", a + "!"},
      {"NUL bytes", "a\0url:\0ws\"b"s, "a\0"s + a + "b"},
      {"no entry", "console.log('hi');", "console.log('hi');"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteReloader(c.script, kAddress), c.want) << c.name;
  }
}

TEST(RewriteReloader, AddressIsTakenLiterally) {
  // Holds what regex replacement syntaxes read as group references and escapes; each byte must
  // come out unchanged.
  const std::string odd = R"(url: "\1\0$0&\\")";
  EXPECT_EQ(rewriteReloader("x url: \"ws://h/ws\" y", odd), "x " + odd + " y");
  // Two matches back to back, both replaced by nothing: the search has to resume right after the
  // first match and cope with an empty replacement.
  EXPECT_EQ(rewriteReloader("url: ws\"url: ws\"", ""), "");
}

}  // namespace
}  // namespace lumo::srv
