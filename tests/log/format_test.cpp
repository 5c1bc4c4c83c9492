/*
 * Pins the text that the log's format function produces for each kind of argument, verb, flag and
 * malformed format. The CASE macro runs fmt, which wraps the values as Arg objects and calls
 * format, and stores the result with the wanted text and the source line. check then compares the
 * rows one by one, so a failure names the row and the rest still run. Formatting mistakes are
 * expected to show up inside the output text, as in %!d(string=abc), instead of raising an error.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <boost/system/error_code.hpp>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>

namespace lumo::log {
namespace {

template <class... A>
std::string fmt(std::string_view f, const A&... a) {
  // The extra empty Arg keeps the array from having zero length when no values are passed. The
  // span counts only the real values, so format never sees the extra one and does not report it as
  // EXTRA.
  const Arg args[] = {Arg(a)..., Arg("")};
  return format(f, std::span<const Arg>(args, sizeof...(A)));
}

struct Case {
  std::string got;
  std::string want;
  int line;
};
// The wanted text comes first so that the format and its values can form the variable part.
// __LINE__ expands to the line where CASE is used, which is what a failure message needs.
#define CASE(want, ...)              \
  Case {                             \
    fmt(__VA_ARGS__), want, __LINE__ \
  }

void check(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << "case at line " << c.line;
}

TEST(Format, NaturalValues) {
  const std::string s = "site/index.html";
  const std::string_view sv = "view";
  char buf[] = "mutable";
  // Plain char prints as a character, while signed char and unsigned char print as numbers. A null
  // C string becomes <nil> and is not read.
  check({
      CASE("plain text", "plain text"),
      CASE("Refresh on mod to site/index.html.", "Refresh on mod to %v.", s),
      CASE("a view b", "a %v b", sv),
      CASE("mutable", "%v", buf),
      CASE("<nil>", "%v", static_cast<const char*>(nullptr)),
      CASE("c", "%v", 'c'),
      CASE("-42 42 7", "%v %v %v", -42, 42u, std::size_t{7}),
      CASE("-9223372036854775808", "%v", std::numeric_limits<std::int64_t>::min()),
      CASE("18446744073709551615", "%v", std::numeric_limits<std::uint64_t>::max()),
      CASE("true false", "%v %v", true, false),
      CASE("-5 200", "%v %v", static_cast<signed char>(-5), static_cast<unsigned char>(200)),
      CASE("Server starting (127.0.0.1:7010:output)", "Server starting (%s:%s)",
           std::string("127.0.0.1:7010"), "output"),
  });
}

TEST(Format, ErrorValuesPrintTheirMessage) {
  // A variable named std, like the one named boost below, does not hide the namespace: lookup of a
  // name before :: ignores variables.
  const auto std = std::make_error_code(std::errc::no_such_file_or_directory);
  const boost::system::error_code boost(ECONNREFUSED, boost::system::system_category());
  check({
      CASE("Send error (No such file or directory)", "Send error (%v)", std),
      CASE("(Connection refused)", "(%s)", boost),
      CASE("\"Connection refused\"", "%q", boost),
      CASE("%!d(error=No such file or directory)", "%d", std),
      CASE("x/y", "%v", std::filesystem::path("x/y")),
  });
}

TEST(Format, Doubles) {
  const double inf = std::numeric_limits<double>::infinity();
  // %v gives the shortest digits and changes to exponent form between 123456 and 1e6 at the upper
  // end and between 0.0001 and 0.00001 at the lower. Zero padding goes between sign and digits and
  // the width counts the sign, so -1.5 with %06v is the six characters -001.5.
  check({
      CASE("1.5", "%v", 1.5),          CASE("0.1", "%v", 0.1),
      CASE("100", "%v", 100.0),        CASE("123456", "%v", 123456.0),
      CASE("1e+06", "%v", 1e6),        CASE("1.234567e+06", "%v", 1234567.0),
      CASE("0.0001", "%v", 0.0001),    CASE("1e-05", "%v", 0.00001),
      CASE("1.5e-07", "%v", 1.5e-7),   CASE("1e+100", "%v", 1e100),
      CASE("5e-324", "%v", 5e-324),    CASE("0 -0", "%v %v", 0.0, -0.0),
      CASE("-2.5", "%v", -2.5f),       CASE("NaN +Inf -Inf", "%v %v %v", std::nan(""), inf, -inf),
      CASE("3.14", "%.2f", 3.14159),   CASE("3.141590", "%f", 3.14159),
      CASE("1.500000e+00", "%e", 1.5), CASE("  1.50", "%6.2f", 1.5),
      CASE("+1.5", "%+v", 1.5),        CASE("-001.5", "%06v", -1.5),
      CASE("+Inf", "%f", inf),
  });
}

TEST(Format, Integers) {
  // Width includes the sign: -42 with %05d is -0042. A precision sets the least number of digits,
  // so 7 with %.3d is 007. A verb that does not fit the type yields a marker with verb, type and
  // value.
  check({
      CASE("42", "%d", 42),
      CASE("-42", "%d", -42),
      CASE("ff FF 0xff", "%x %X %#x", 255, 255, 255),
      CASE("-ff", "%x", -255),
      CASE("   42|42   |00042|-0042", "%5d|%-5d|%05d|%05d", 42, 42, 42, -42),
      CASE("+42  42", "%+d % d", 42, 42),
      CASE("007", "%.3d", 7),
      CASE("%!d(string=abc)", "%d", "abc"),
      CASE("%!d(bool=true)", "%d", true),
      CASE("%!d(float64=1.5)", "%d", 1.5),
      CASE("%!s(int=5)", "%s", 5),
  });
}

TEST(Format, StringsAndQuoting) {
  check({
      CASE("[  ab][ab  ]", "[%4s][%-4s]", "ab", "ab"),
      CASE("he", "%.2s", "hello"),
      CASE("h\xc3\xa9", "%.2s", "h\xc3\xa9llo"),  // precision counts runes
      CASE(" \xc3\xa9", "%2s", "\xc3\xa9"),       // so does width
      CASE("\"a b\"", "%q", "a b"),
      CASE(R"("q\"b\\s")", "%q", "q\"b\\s"),
      CASE(R"("\a\b\f\n\r\t\v")", "%q", "\a\b\f\n\r\t\v"),
      CASE(R"("\x00\x1f\x7f")", "%q", std::string("\0\x1f\x7f", 3)),
      CASE("\"caf\xc3\xa9\"", "%q", "caf\xc3\xa9"),
      CASE(R"("\xff\xc3")", "%q", "\xff\xc3"),          // invalid UTF-8
      CASE(R"("\xed\xa0\x80")", "%q", "\xed\xa0\x80"),  // a surrogate is invalid
      CASE(R"("\u00a0\u2028\ufeff")", "%q", "\xc2\xa0\xe2\x80\xa8\xef\xbb\xbf"),
      CASE(R"("\U000f0000")", "%q", "\xf3\xb0\x80\x80"),       // private use plane
      CASE("\"\xf0\x9f\x98\x80\"", "%q", "\xf0\x9f\x98\x80"),  // emoji kept
      CASE("6869 0x6869", "%x %#x", "hi", "hi"),
      CASE("true", "%t", true),
      CASE("%!t(string=x)", "%t", "x"),
  });
}

TEST(Format, PercentMissingExtraAndBadFormats) {
  // %% uses up no argument, so the 5 still goes to the %v after it. Left-over arguments are listed
  // after the whole text, even behind a final line feed. An oversized width or precision is
  // reported and dropped, and the value is still printed.
  check({
      CASE("100%", "100%%"),
      CASE("100% 5", "100%% %v", 5),
      CASE("a %!v(MISSING) b", "a %v b"),
      CASE("1 %!s(MISSING) %!d(MISSING)", "%v %s %d", 1),
      CASE("x%!(EXTRA int=1, string=y)", "x", 1, "y"),
      CASE("x\n%!(EXTRA bool=true)", "x\n", true),
      CASE("end%!(NOVERB)", "end%"),
      CASE("end%!(NOVERB)", "end%-5"),
      CASE("%!z(int=3)", "%z", 3),
      CASE("%!\xc3\xa9(int=3)", "%\xc3\xa9", 3),
      CASE("%!(BADWIDTH)3", "%99999999999d", 3),
      CASE("%!(BADPREC)3", "%.99999999999d", 3),
  });
}

TEST(Format, FrontEndArgumentTypesCompile) {
  // The kinds of values other packages pass; each must build an Arg.
  const std::string s = "s";
  // Default-constructed error codes hold zero, and they still print a message, not an empty text.
  const boost::system::error_code bec;
  const std::error_code sec;
  const long long ll = -1;
  const unsigned short us = 2;
  const float f = 0.5f;
  EXPECT_EQ(fmt("%v|%v|%v|%v|%v|%v|%v", s, bec, sec, ll, us, f, "c"),
            "s|Success|Success|-1|2|0.5|c");
}

}  // namespace
}  // namespace lumo::log
