/*
 * Pins the JSON text form of WsMsg in both directions. The encode tests compare whole strings, so
 * field order and the lack of spaces count, and one of them feeds its text back through decode. A
 * table of inputs drives decode through one parameterised test that starts every row with a fresh
 * message. The last tests look at the target object: what it holds after a failure, and after a
 * deeply nested unknown member was skipped.
 */
#include "srv/wsMsg.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumo::srv {
namespace {

TEST(WsMsgEncode, ReloadMessageIsExact31Bytes) {
  const std::string text = encode(WsMsg{10, "", ""});
  EXPECT_EQ(text, R"({"Cmd":10,"Value":"","Type":""})");
  EXPECT_EQ(text.size(), 31u);
}

TEST(WsMsgEncode, WritesEveryFieldInOrderAndRoundTrips) {
  const WsMsg m{-7, "a\"b", "t\n"};
  const std::string text = encode(m);
  // In this raw literal \" and \n are two characters each, the JSON escapes, while m holds a bare
  // quote and a real newline.
  EXPECT_EQ(text, R"({"Cmd":-7,"Value":"a\"b","Type":"t\n"})");
  WsMsg back;
  ASSERT_FALSE(decode(text, back));
  EXPECT_EQ(back.Cmd, m.Cmd);
  EXPECT_EQ(back.Value, m.Value);
  EXPECT_EQ(back.Type, m.Type);
}

TEST(WsMsgEncode, StylesheetsMessageNamesEachSheetUnderTheRoot) {
  EXPECT_EQ(encode(stylesheetsMsg({"css/site.css"})),
            R"({"Cmd":10,"Value":"/css/site.css","Type":"stylesheets"})");
  EXPECT_EQ(encode(stylesheetsMsg({"a.css", "dir name/\"q\".css"})),
            R"({"Cmd":10,"Value":"/a.css\n/dir name/\"q\".css","Type":"stylesheets"})");
  // A plain reload has the same Cmd 10 as a stylesheets message, so only Value and Type tell the
  // two apart.
  EXPECT_EQ(encode(reloadMsg()), R"({"Cmd":10,"Value":"","Type":""})");
}

struct DecodeCase {
  const char* text;
  bool ok;
  // A row that leaves out cmd, value or type expects what a fresh WsMsg holds: {} must give 0 and
  // two empty strings.
  std::int64_t cmd = 0;
  const char* value = "";
  const char* type = "";
};

class WsMsgDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(WsMsgDecode, Table) {
  const DecodeCase& c = GetParam();
  WsMsg m;
  const std::error_code ec = decode(c.text, m);
  EXPECT_EQ(!ec, c.ok) << c.text << ": " << ec.message();
  // After an unexpected failure the fields are not compared, since the line above has already
  // reported it.
  if (c.ok && !ec) {
    EXPECT_EQ(m.Cmd, c.cmd) << c.text;
    EXPECT_EQ(m.Value, c.value) << c.text;
    EXPECT_EQ(m.Type, c.type) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WsMsgDecode,
    ::testing::Values(
        // Accepted shapes.
        DecodeCase{R"({"Cmd":10,"Value":"","Type":""})", true, 10},
        DecodeCase{R"({"Cmd":1})", true, 1}, DecodeCase{R"({"x":1})", true},
        DecodeCase{R"({})", true}, DecodeCase{"null", true}, DecodeCase{"  null \n", true},
        DecodeCase{R"( {"Cmd" : 3 } )", true, 3},
        // Keys match field names without regard to case; unknown keys ignored.
        DecodeCase{R"({"cmd":2,"VALUE":"v","tYpE":"t"})", true, 2, "v", "t"},
        DecodeCase{R"({"Cmdx":"a","Values":[1],"other":{"Cmd":"z"}})", true},
        // The last matching key wins, whatever its case.
        DecodeCase{R"({"Cmd":1,"cmd":2,"Cmd":3})", true, 3},
        DecodeCase{R"({"Value":"a","value":"b"})", true, 0, "b"},
        // null leaves a field as it was.
        DecodeCase{R"({"Cmd":null,"Value":null,"Type":null})", true},
        DecodeCase{R"({"Cmd":4,"Cmd":null})", true, 4},
        // Signed 64-bit range, exactly.
        DecodeCase{R"({"Cmd":9223372036854775807})", true, INT64_MAX},
        DecodeCase{R"({"Cmd":-9223372036854775808})", true, INT64_MIN},
        DecodeCase{R"({"Cmd":-0})", true, 0}, DecodeCase{R"({"Cmd":9223372036854775808})", false},
        DecodeCase{R"({"Cmd":-9223372036854775809})", false},
        // Not an integer literal.
        DecodeCase{R"({"Cmd":1.0})", false}, DecodeCase{R"({"Cmd":1e3})", false},
        DecodeCase{R"({"Cmd":"1"})", false}, DecodeCase{R"({"Cmd":"a"})", false},
        DecodeCase{R"({"Cmd":true})", false}, DecodeCase{R"({"Cmd":[1]})", false},
        DecodeCase{R"({"Cmd":{}})", false},
        // A wrong kind fails even when a later member would fit.
        DecodeCase{R"({"Cmd":"a","Cmd":1})", false},
        // Value and Type take strings only.
        DecodeCase{R"({"Value":1})", false}, DecodeCase{R"({"Type":false})", false},
        DecodeCase{R"({"type":["x"]})", false}, DecodeCase{R"({"Value":{"a":"b"}})", false},
        // Top level other than an object or null.
        DecodeCase{"5", false}, DecodeCase{R"("x")", false}, DecodeCase{"true", false},
        DecodeCase{"[]", false}, DecodeCase{R"([{"Cmd":1}])", false},
        // Not JSON.
        DecodeCase{"", false}, DecodeCase{"   ", false}, DecodeCase{"hello", false},
        DecodeCase{R"({"Cmd":1)", false}, DecodeCase{R"({"Cmd":1}})", false},
        DecodeCase{R"({"Cmd":1} {})", false}, DecodeCase{R"({"Cmd":1,})", false},
        DecodeCase{R"({/*c*/"Cmd":1})", false}, DecodeCase{"nul", false}));

TEST(WsMsgDecodeTarget, FailureLeavesTargetUntouched) {
  WsMsg m{42, "keep", "me"};
  // Cmd is valid and comes before the bad Value, so a decoder that stored fields as it went would
  // leave 1 here instead of 42.
  EXPECT_TRUE(decode(R"({"Cmd":1,"Value":2})", m));
  EXPECT_EQ(m.Cmd, 42);
  EXPECT_EQ(m.Value, "keep");
  EXPECT_EQ(m.Type, "me");
}

TEST(WsMsgDecodeTarget, DeepNestingInsideAnUnknownMemberIsIgnored) {
  // Cmd follows the 100 nested arrays, so reading 5 shows that skipping x ended at exactly the
  // right bracket.
  std::string text = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + R"(,"Cmd":5})";
  WsMsg m;
  ASSERT_FALSE(decode(text, m));
  EXPECT_EQ(m.Cmd, 5);
}

}  // namespace
}  // namespace lumo::srv
