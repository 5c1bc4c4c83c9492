#include "httpd/httpRules.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include <boost/beast/core/string.hpp>

namespace lumo::httpd {
namespace {

using namespace std::string_view_literals;

constexpr std::array kDays = {"Sun"sv, "Mon"sv, "Tue"sv, "Wed"sv, "Thu"sv, "Fri"sv, "Sat"sv};
constexpr std::array kLongDays = {"Sunday"sv,   "Monday"sv, "Tuesday"sv, "Wednesday"sv,
                                  "Thursday"sv, "Friday"sv, "Saturday"sv};
constexpr std::array kMonths = {"Jan"sv, "Feb"sv, "Mar"sv, "Apr"sv, "May"sv, "Jun"sv,
                                "Jul"sv, "Aug"sv, "Sep"sv, "Oct"sv, "Nov"sv, "Dec"sv};

constexpr std::int64_t kDaySeconds = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil); month 1-12.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool isLeap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  constexpr std::array<unsigned, 12> kLen = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kLen[m - 1];
}

void appendDigits(std::string& out, std::int64_t v, int width) {
  std::array<char, 24> buf{};
  int n = 0;
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) out += '-';
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

// A small cursor over a date text; every step fails softly.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }

  // Exactly `width` digits, or between minWidth and width when they vary.
  std::optional<unsigned> digits(std::size_t minWidth, std::size_t width) {
    std::size_t n = 0;
    unsigned v = 0;
    while (n < width && n < s_.size() && s_[n] >= '0' && s_[n] <= '9') {
      v = v * 10 + static_cast<unsigned>(s_[n] - '0');
      ++n;
    }
    if (n < minWidth) return std::nullopt;
    s_.remove_prefix(n);
    return v;
  }

  // Index of the name in `names` that the text continues with.
  template <std::size_t N>
  std::optional<unsigned> oneOf(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<unsigned>(i);
    }
    return std::nullopt;
  }

  bool atEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

struct DateParts {
  std::int64_t year = 0;
  unsigned month = 0;  // 1-12
  unsigned day = 0;
  unsigned hour = 0, minute = 0, second = 0;
};

// "08:49:37"
bool scanTime(Scanner& sc, DateParts& p) {
  auto h = sc.digits(2, 2);
  if (!h || !sc.literal(":")) return false;
  auto m = sc.digits(2, 2);
  if (!m || !sc.literal(":")) return false;
  auto s = sc.digits(2, 2);
  if (!s) return false;
  p.hour = *h, p.minute = *m, p.second = *s;
  return true;
}

std::optional<unsigned> scanMonth(Scanner& sc) {
  auto m = sc.oneOf(kMonths);
  if (!m) return std::nullopt;
  return *m + 1;
}

// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<DateParts> scanImfFixdate(std::string_view s) {
  Scanner sc(s);
  DateParts p;
  if (!sc.oneOf(kDays) || !sc.literal(", ")) return std::nullopt;
  auto d = sc.digits(2, 2);
  if (!d || !sc.literal(" ")) return std::nullopt;
  auto m = scanMonth(sc);
  if (!m || !sc.literal(" ")) return std::nullopt;
  auto y = sc.digits(4, 4);
  if (!y || !sc.literal(" ") || !scanTime(sc, p) || !sc.literal(" GMT") || !sc.atEnd()) {
    return std::nullopt;
  }
  p.day = *d, p.month = *m, p.year = *y;
  return p;
}

// RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT". The two-digit year is read as
// 1969-2068 (the same pivot as Go's time package): pure, and right for
// any file time a static server meets.
std::optional<DateParts> scanRfc850(std::string_view s) {
  Scanner sc(s);
  DateParts p;
  if (!sc.oneOf(kLongDays) || !sc.literal(", ")) return std::nullopt;
  auto d = sc.digits(2, 2);
  if (!d || !sc.literal("-")) return std::nullopt;
  auto m = scanMonth(sc);
  if (!m || !sc.literal("-")) return std::nullopt;
  auto y = sc.digits(2, 2);
  if (!y || !sc.literal(" ") || !scanTime(sc, p) || !sc.literal(" GMT") || !sc.atEnd()) {
    return std::nullopt;
  }
  p.day = *d, p.month = *m, p.year = *y >= 69 ? 1900 + *y : 2000 + *y;
  return p;
}

// asctime: "Sun Nov  6 08:49:37 1994" (a one-digit day is padded with a space).
std::optional<DateParts> scanAsctime(std::string_view s) {
  Scanner sc(s);
  DateParts p;
  if (!sc.oneOf(kDays) || !sc.literal(" ")) return std::nullopt;
  auto m = scanMonth(sc);
  if (!m || !sc.literal(" ")) return std::nullopt;
  std::optional<unsigned> d = sc.literal(" ") ? sc.digits(1, 1) : sc.digits(2, 2);
  if (!d || !sc.literal(" ") || !scanTime(sc, p) || !sc.literal(" ")) return std::nullopt;
  auto y = sc.digits(4, 4);
  if (!y || !sc.atEnd()) return std::nullopt;
  p.day = *d, p.month = *m, p.year = *y;
  return p;
}

std::optional<std::int64_t> toUnix(const DateParts& p) {
  if (p.day < 1 || p.day > daysInMonth(p.year, p.month)) return std::nullopt;
  // RFC 7231 7.1.1.1 allows a leap second (60); it has no Unix time of its own.
  if (p.hour > 23 || p.minute > 59 || p.second > 60) return std::nullopt;
  return daysFromCivil(p.year, p.month, p.day) * kDaySeconds + p.hour * 3600 + p.minute * 60 +
         std::min(p.second, 59u);
}

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// ---- Range -----------------------------------------------------------------

// At most this many byte-range-specs are looked at; a header with more is
// ignored (the whole file is sent), which RFC 7233 3.1 allows ("A server MAY
// ignore the Range header field") and which a client can always handle,
// unlike a 416 for a request that is not wrong.
constexpr std::size_t kMaxRanges = 100;

// 1*DIGIT, saturating at the maximum: a position beyond any file is still a
// syntactically valid one (RFC 7233 2.1 places no bound on the digits).
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    v = v > (kMax - digit) / 10 ? kMax : v * 10 + digit;
  }
  return v;
}

bool startsWithBytesUnit(std::string_view h) {
  // Range units are case-insensitive (RFC 7233 2).
  constexpr std::string_view kUnit = "bytes=";
  if (h.size() < kUnit.size()) return false;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    char c = h[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kUnit[i]) return false;
  }
  return true;
}

enum class SpecResult { Invalid, Unsatisfiable, Ok };

// One byte range ("first-last" or "first-") or suffix range ("-N") against a
// file of `size` (RFC 7233 2.1).
SpecResult parseSpec(std::string_view part, std::uint64_t size, ByteRange& out) {
  auto dash = part.find('-');
  if (dash == std::string_view::npos) return SpecResult::Invalid;
  std::string_view first = trimOws(part.substr(0, dash));
  std::string_view last = trimOws(part.substr(dash + 1));
  if (first.empty()) {
    // A suffix range: the last N bytes; the whole file when N is
    // larger (RFC 7233 2.1). A zero suffix or an empty file selects nothing.
    auto n = parseDigits(last);
    if (!n) return SpecResult::Invalid;
    if (*n == 0 || size == 0) return SpecResult::Unsatisfiable;
    std::uint64_t len = *n < size ? *n : size;
    out = {size - len, len};
    return SpecResult::Ok;
  }
  auto start = parseDigits(first);
  if (!start) return SpecResult::Invalid;
  std::uint64_t end = std::numeric_limits<std::uint64_t>::max();
  if (!last.empty()) {
    auto e = parseDigits(last);
    if (!e || *e < *start) return SpecResult::Invalid;  // RFC 7233 2.1: last < first is invalid
    end = *e;
  }
  if (*start >= size) return SpecResult::Unsatisfiable;
  if (end >= size) end = size - 1;  // clipped to the last byte
  out = {*start, end - *start + 1};
  return SpecResult::Ok;
}

// The date of a date condition, when it can be evaluated: a valid date and a
// known modification time (0, the epoch itself, stands for unknown).
std::optional<std::int64_t> usableDate(std::optional<std::string_view> h, std::int64_t modTime) {
  if (!h || modTime == 0) return std::nullopt;
  return parseHttpDate(*h);
}

bool present(std::optional<std::string_view> h) {
  return h && !trimOws(*h).empty();
}

void appendHex(std::string& out, std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<char, 16> buf{};
  int n = 0;
  do {
    buf[n++] = kHex[v & 15];
    v >>= 4;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

// One element of an entity-tag list (RFC 9110 8.8.3: entity-tag =
// [ "W/" ] DQUOTE *etagc DQUOTE; a comma is a valid etagc).
struct ListTag {
  bool star = false;
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// Takes the next element off v; nullopt at the end or on a malformed list.
std::optional<ListTag> nextTag(std::string_view& v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ',')) {
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  ListTag t;
  if (v.front() == '*') {
    v.remove_prefix(1);
    t.star = true;
    return t;
  }
  if (v.starts_with("W/")) {
    t.weak = true;
    v.remove_prefix(2);
  }
  if (v.empty() || v.front() != '"') return std::nullopt;
  const auto close = v.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  t.opaque = v.substr(0, close + 1);
  v.remove_prefix(close + 1);
  return t;
}

}  // namespace

std::string httpDate(std::int64_t unixSeconds) {
  // Floor division so that times before 1970 keep a valid time of day.
  std::int64_t days = unixSeconds / kDaySeconds;
  std::int64_t secs = unixSeconds % kDaySeconds;
  if (secs < 0) {
    secs += kDaySeconds;
    --days;
  }
  Civil c = civilFromDays(days);
  // 1970-01-01 was a Thursday.
  std::int64_t wd = (days % 7 + 7 + 4) % 7;
  std::string out;
  out.reserve(29);
  out += kDays[static_cast<std::size_t>(wd)];
  out += ", ";
  appendDigits(out, c.day, 2);
  out += ' ';
  out += kMonths[c.month - 1];
  out += ' ';
  appendDigits(out, c.year, 4);
  out += ' ';
  appendDigits(out, secs / 3600, 2);
  out += ':';
  appendDigits(out, secs / 60 % 60, 2);
  out += ':';
  appendDigits(out, secs % 60, 2);
  out += " GMT";
  return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view s) {
  s = trimOws(s);
  // RFC 7231 7.1.1.1: recipients accept all three forms; all are in GMT.
  std::optional<DateParts> p = scanImfFixdate(s);
  if (!p) p = scanRfc850(s);
  if (!p) p = scanAsctime(s);
  if (!p) return std::nullopt;
  return toUnix(*p);
}

RangeResult parseRange(std::string_view header, std::uint64_t size) {
  header = trimOws(header);
  if (!startsWithBytesUnit(header)) return {};
  std::string_view set = header.substr(6);

  RangeResult result;
  std::size_t specs = 0;
  std::uint64_t total = 0;
  bool tooMuch = false;
  // RFC 7230 7: empty list elements and whitespace around them are allowed.
  while (true) {
    auto comma = set.find(',');
    std::string_view part = trimOws(set.substr(0, comma));
    if (!part.empty()) {
      if (++specs > kMaxRanges) return {};
      ByteRange r;
      switch (parseSpec(part, size, r)) {
        case SpecResult::Invalid:
          return {};
        case SpecResult::Unsatisfiable:
          break;
        case SpecResult::Ok:
          result.ranges.push_back(r);
          // total <= size holds, so neither side can overflow.
          if (r.length > size - total) {
            tooMuch = true;
          } else {
            total += r.length;
          }
          break;
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (specs == 0) return {};  // "bytes=" or "bytes=,": no range at all
  if (result.ranges.empty()) return {RangeStatus::Unsatisfiable, {}};
  // Overlapping ranges that add up to more than the file: sending the file
  // once is cheaper for both sides (RFC 7233 6.1 warns of such requests).
  if (tooMuch) return {};
  result.status = RangeStatus::Ok;
  return result;
}

std::string fileETag(std::uint64_t dev, std::uint64_t ino, std::uint64_t size,
                     std::int64_t mtimeSec, std::int64_t mtimeNsec) {
  std::string out = "\"";
  appendHex(out, dev);
  out += '-';
  appendHex(out, ino);
  out += '-';
  appendHex(out, size);
  out += '-';
  appendHex(out, static_cast<std::uint64_t>(mtimeSec));
  out += '.';
  appendHex(out, static_cast<std::uint64_t>(mtimeNsec));
  out += '"';
  return out;
}

bool etagListMatches(std::string_view list, std::string_view etag, bool weak) {
  // Our own tag is strong; a weak one would never match strongly.
  const bool ownWeak = etag.starts_with("W/");
  const std::string_view ownOpaque = ownWeak ? etag.substr(2) : etag;
  while (auto t = nextTag(list)) {
    if (t->star) return true;
    if (etag.empty() || t->opaque != ownOpaque) continue;
    if (weak || (!t->weak && !ownWeak)) return true;
  }
  return false;
}

Precondition checkPreconditions(const ConditionalHeaders& h, std::int64_t modTime,
                                std::string_view etag) {
  const bool getOrHead = h.method == "GET" || h.method == "HEAD";
  // RFC 9110 13.2.2, step 1: If-Match, by strong comparison; "*" holds since
  // the file exists.
  if (present(h.ifMatch)) {
    if (!etagListMatches(*h.ifMatch, etag, false)) return Precondition::Failed;
  } else if (auto date = usableDate(h.ifUnmodifiedSince, modTime)) {
    // Step 2: If-Unmodified-Since, only without If-Match.
    if (modTime > *date) return Precondition::Failed;
  }
  // Step 3: If-None-Match, by weak comparison. It takes precedence over
  // If-Modified-Since: a tag tells a rewrite within one second apart, the
  // date cannot.
  if (present(h.ifNoneMatch)) {
    if (etagListMatches(*h.ifNoneMatch, etag, true)) {
      return getOrHead ? Precondition::NotModified : Precondition::Failed;
    }
    return Precondition::Proceed;  // step 4 is skipped when If-None-Match is present
  }
  // Step 4: If-Modified-Since, GET and HEAD only.
  if (getOrHead) {
    if (auto date = usableDate(h.ifModifiedSince, modTime); date && modTime <= *date) {
      return Precondition::NotModified;
    }
  }
  return Precondition::Proceed;
}

bool ifRangeAllows(std::optional<std::string_view> ifRange, std::int64_t modTime,
                   std::string_view etag) {
  if (!present(ifRange)) return true;
  std::string_view v = trimOws(*ifRange);
  // An entity tag matches by strong comparison only (RFC 9110 13.1.5): a
  // weak one never does.
  if (v.front() == '"' || v.starts_with("W/")) {
    return !v.starts_with("W/") && !etag.empty() && v == etag;
  }
  // RFC 7233 3.2: a date validator matches only when it equals the
  // modification time exactly.
  auto date = parseHttpDate(v);
  return date && modTime != 0 && *date == modTime;
}

namespace {

// The weight of a media range's parameters ("; q=0.5"): 1 when absent; 0 for
// "q=0", "q=0.0", ... (RFC 9110 12.4.2).
bool weightAboveZero(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = trimOws(params.substr(0, semi));
    if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
      std::string_view v = p.substr(2);
      return v.find_first_not_of("0.") != std::string_view::npos;
    }
    if (semi == std::string_view::npos) break;
    params.remove_prefix(semi + 1);
  }
  return true;
}

}  // namespace

bool acceptsHtml(std::optional<std::string_view> accept) {
  if (!accept) return false;
  std::string_view v = *accept;
  while (!v.empty()) {
    auto comma = v.find(',');
    std::string_view range = v.substr(0, comma);
    auto semi = range.find(';');
    std::string_view type = trimOws(range.substr(0, semi));
    if (boost::beast::iequals(type, "text/html")) {
      return semi == std::string_view::npos || weightAboveZero(range.substr(semi + 1));
    }
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace lumo::httpd
