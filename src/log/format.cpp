// The printf-style formatter behind the log front end. It follows Go's fmt
// where that is cheap: the same verbs, flags and error texts for a missing,
// unfitting or extra value.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "log/log.hpp"
#include "log/quote.hpp"
#include "log/utf8.hpp"

namespace lumo::log {

namespace {

// Above this a width or precision is a mistake, not a wish for megabytes.
constexpr int kMaxWidth = 1'000'000;

// What stands between '%' and the verb. In width and prec -1 means not given, which differs from
// 0: "%.0s" prints nothing of a string, "%s" all of it.
struct Directive {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  int width = -1;
  int prec = -1;
};

// Names the kind in the texts for an unfitting verb and for extra arguments, as in
// "%!d(string=hi)".
std::string_view typeName(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Str:
      return "string";
    case Arg::Kind::Error:
      return "error";
    case Arg::Kind::Int:
      return "int";
    case Arg::Kind::Uint:
      return "uint";
    case Arg::Kind::Double:
      return "float64";
    case Arg::Kind::Bool:
      return "bool";
  }
  return "?";
}

// The first n runes of s (or all of it).
std::string_view firstRunes(std::string_view s, int n) {
  std::size_t i = 0;
  for (int k = 0; k < n && i < s.size(); ++k) {
    const std::size_t len = decodeRune(s.substr(i)).width;
    // A width of 0 still moves one byte on, so the loop makes progress.
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long,
// counts as one.
std::size_t runeCount(std::string_view s) {
  std::size_t count = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Shortest text that reads back as d, in Go's %v form: exponent form when
// the decimal exponent is below -4 or 6 and up ("1e+06", "1.5e-07").
std::string shortestDouble(double d) {
  char buf[64];
  // Without a precision to_chars gives the fewest digits that read back as d; the rest only
  // rearranges them. 1234.5 arrives as "1.2345e+03" and becomes digits "12345" with exp 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits;
  for (const char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  auto expText = s.substr(e + 1);
  // from_chars accepts a minus but no plus sign.
  if (expText.front() == '+') expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exp >= 0) {
    // The point belongs after digit exp + 1. 1500 has digits "15" and exp 3, so two zeros are
    // added; 1234.5 has five digits and is split into "1234" and "5".
    if (nd <= exp + 1) {
      out += digits + std::string(static_cast<std::size_t>(exp + 1 - nd), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
             digits.substr(static_cast<std::size_t>(exp + 1));
    }
  } else {
    // 0.00015 has digits "15" and exp -4, so three zeros go between the point and the digits.
    out += "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

// The precision is passed through '*'. snprintf returns the length the full text needs, so a
// result too long for buf, such as 1.0 with "%.600f" (602 characters), is printed again into a
// string of the right size.
std::string printfDouble(char verb, int prec, double d) {
  const char f[] = {'%', '.', '*', verb, '\0'};
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, f, prec, d);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, n);
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f, prec, d);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// The text of a value with no flags, width or precision applied, which is also what the error
// texts show.
std::string natural(const Arg& a) {
  switch (a.kind()) {
    case Arg::Kind::Str:
    case Arg::Kind::Error:
      return std::string(a.str());
    case Arg::Kind::Int:
      return std::to_string(a.i());
    case Arg::Kind::Uint:
      return std::to_string(a.u());
    case Arg::Kind::Double:
      if (std::isnan(a.d())) return "NaN";
      if (std::isinf(a.d())) return a.d() > 0 ? "+Inf" : "-Inf";
      return shortestDouble(a.d());
    case Arg::Kind::Bool:
      return a.u() != 0 ? "true" : "false";
  }
  return {};
}

// A minus wins over '+', and '+' over a space.
std::string signOf(bool negative, const Directive& s) {
  if (negative) return "-";
  if (s.plus) return "+";
  if (s.space) return " ";
  return {};
}

// Takes sign and magnitude apart so that "0x" and the precision's zeros land between them: -255
// with "%#.4x" gives "-0x00ff". The longest case, the 20 decimal digits of a 64-bit value, fits
// the 24 bytes.
std::string integer(bool negative, std::uint64_t mag, char verb, const Directive& s) {
  const int base = verb == 'd' || verb == 'v' ? 10 : 16;
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, res.ptr);
  if (verb == 'X') {
    for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (s.prec > static_cast<int>(digits.size())) {
    digits.insert(0, static_cast<std::size_t>(s.prec) - digits.size(), '0');
  }
  std::string lead;
  if (s.sharp && base == 16) lead = verb == 'X' ? "0X" : "0x";
  return signOf(negative, s) + lead + digits;
}

// NaN and the infinities return before any flag is looked at. Without a precision 'v' and 'g' take
// the shortest form, the other verbs 6 decimals: 1.5 is "1.5" under %v and "1.500000" under %f.
std::string floating(double d, char verb, const Directive& s) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string body;
  if ((verb == 'v' || verb == 'g') && s.prec < 0) {
    body = shortestDouble(d);
  } else {
    // printf knows no 'v', so 'v' with a precision is handed on as 'g'.
    const char c = verb == 'v' ? 'g' : verb == 'F' ? 'f' : verb;
    body = printfDouble(c, s.prec < 0 ? 6 : s.prec, d);
  }
  if (body.front() != '-' && (s.plus || s.space)) body.insert(0, s.plus ? "+" : " ");
  return body;
}

// Two digits per byte, not per rune: "hi" gives "6869".
std::string hexBytes(std::string_view str, char verb, const Directive& s) {
  std::string out = s.sharp ? (verb == 'X' ? "0X" : "0x") : "";
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  const char* digits = verb == 'X' ? kUpper : kLower;
  for (const char c : str) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Pads body to the width: spaces in front, behind with '-', zeros after the
// sign for numbers with '0'.
void pad(std::string& out, const std::string& body, const Directive& s, bool numeric) {
  // Width is measured in runes, so multi-byte text is not padded short; a body that is already
  // wide enough is never cut.
  const std::size_t len = runeCount(body);
  if (s.width < 0 || len >= static_cast<std::size_t>(s.width)) {
    out += body;
    return;
  }
  const std::size_t fill = static_cast<std::size_t>(s.width) - len;
  if (s.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && numeric) {
    const bool signed_ = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ');
    // "-42" in width 6 has a fill of three, and the zeros go after the sign: "-00042".
    if (signed_) out += body[0];
    out.append(fill, '0');
    out.append(body, signed_ ? 1 : 0);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void badVerb(std::string& out, std::string_view verb, const Arg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += typeName(a);
  out += '=';
  out += natural(a);
  out += ')';
}

// A verb that fits the kind returns from its case; a break leads to badVerb at the end. A verb
// longer than one byte becomes '\0' here, which matches no case.
void formatArg(std::string& out, std::string_view verb, const Directive& s, const Arg& a) {
  const char v = verb.size() == 1 ? verb[0] : '\0';
  switch (a.kind()) {
    case Arg::Kind::Str:
    case Arg::Kind::Error: {
      // Precision cuts the text before it is quoted or turned into hex, so "%.2x" of "hello" gives
      // "6865".
      const auto text = s.prec >= 0 ? firstRunes(a.str(), s.prec) : a.str();
      if (v == 'v' || v == 's') return pad(out, std::string(text), s, false);
      if (v == 'q') return pad(out, goQuote(text), s, false);
      if (v == 'x' || v == 'X') return pad(out, hexBytes(text, v, s), s, false);
      break;
    }
    case Arg::Kind::Int:
    case Arg::Kind::Uint: {
      if (v != 'v' && v != 'd' && v != 'x' && v != 'X') break;
      const bool negative = a.kind() == Arg::Kind::Int && a.i() < 0;
      // Negating in unsigned arithmetic also works for the smallest 64-bit integer, whose
      // magnitude 9223372036854775808 has no signed counterpart.
      const std::uint64_t mag = a.kind() == Arg::Kind::Uint ? a.u()
                                : negative ? 0ULL - static_cast<std::uint64_t>(a.i())
                                           : static_cast<std::uint64_t>(a.i());
      return pad(out, integer(negative, mag, v, s), s, true);
    }
    case Arg::Kind::Double:
      if (v == 'v' || v == 'g' || v == 'e' || v == 'E' || v == 'f' || v == 'F') {
        // Only finite values count as numeric, so the '0' flag pads "+Inf" with spaces.
        return pad(out, floating(a.d(), v, s), s, std::isfinite(a.d()));
      }
      break;
    case Arg::Kind::Bool:
      if (v == 'v' || v == 't') return pad(out, natural(a), s, false);
      break;
  }
  badVerb(out, verb, a);
}

// Reads a width or precision at fmt[i]: -1 when there is no digit, -2 when
// it is too large.
int readNumber(std::string_view fmt, std::size_t& i) {
  const std::size_t start = i;
  long long n = 0;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    // Held at one above kMaxWidth, so a long run of digits cannot overflow yet is read to its end:
    // 1000000 passes, 1000001 and up give -2.
    n = std::min<long long>(n * 10 + (fmt[i++] - '0'), kMaxWidth + 1LL);
  }
  if (i == start) return -1;
  return n > kMaxWidth ? -2 : static_cast<int>(n);
}

// Reads the flags, width and precision after a '%'.
Directive readDirective(std::string& out, std::string_view fmt, std::size_t& i) {
  Directive s;
  // Flags may come in any order and repeat. A leading 0 is taken here, so "%08d" means zero
  // padding and width 8.
  for (; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c == '-') {
      s.minus = true;
    } else if (c == '+') {
      s.plus = true;
    } else if (c == ' ') {
      s.space = true;
    } else if (c == '0') {
      s.zero = true;
    } else if (c == '#') {
      s.sharp = true;
    } else {
      break;
    }
  }
  s.width = readNumber(fmt, i);
  if (s.width == -2) {
    // The error text lands in front of the value, which is then printed as if no width were given.
    out += "%!(BADWIDTH)";
    s.width = -1;
  }
  if (i < fmt.size() && fmt[i] == '.') {
    ++i;
    s.prec = readNumber(fmt, i);
    if (s.prec == -1) s.prec = 0;  // "%.f" means precision 0
    if (s.prec == -2) {
      out += "%!(BADPREC)";
      s.prec = -1;
    }
  }
  return s;
}

}  // namespace

std::string format(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;  // next argument
  std::size_t i = 0;
  while (i < fmt.size()) {
    const auto pct = fmt.find('%', i);
    // With no '%' left pct is npos, and substr clamps the length to the rest of fmt.
    out.append(fmt.substr(i, pct - i));
    if (pct == std::string_view::npos) break;
    i = pct + 1;
    const Directive s = readDirective(out, fmt, i);
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const std::size_t n = decodeRune(fmt.substr(i)).width;
    // Keeps a multi-byte verb whole for the error texts, and takes at least one byte so that the
    // loop moves on.
    const auto verb = fmt.substr(i, n == 0 ? 1 : n);
    i += verb.size();
    // "%%" uses up no argument; flags or a width before the second '%' have no effect.
    if (verb == "%") {
      out += '%';
    } else if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    } else {
      // The argument is used up even when the verb does not fit it, so later verbs keep their own
      // values.
      formatArg(out, verb, s, args[next++]);
    }
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += typeName(args[k]);
      out += '=';
      out += natural(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace lumo::log
