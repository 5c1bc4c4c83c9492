/*
 * Checks the functions that interpret HTTP headers: dates, byte ranges, preconditions, entity
 * tags, If-Range, Accept and the escaping of text for HTML. They are called directly with plain
 * values for file size, modification time and tag, so no server or file is involved. Tables fix
 * the answer for chosen inputs. Two seeded loops go further: one compares dates with the C library
 * in both directions, the other builds random Range headers and checks bounds that must hold for
 * any result.
 */
#include "httpd/httpRules.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <limits>
#include <random>
#include <string>

namespace lumo::httpd {
namespace {

constexpr std::int64_t kSunday1994 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The largest possible size, used to show that range ends and their sums do not wrap around.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// ---- dates -----------------------------------------------------------------

TEST(HttpDate, Formats) {
  // Covers both sides of 1970, leap days (2000 is a leap year although 100 divides it, since 400
  // does too) and the last second that has a four-digit year.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},         {kSunday1994, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"}, {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [t, want] : cases) {
    EXPECT_EQ(httpDate(t), want) << t;
  }
}

TEST(HttpDate, AgreesWithTheCLibraryAndRoundTrips) {
  // A fixed seed gives the same 20000 times on each run, so a failure can be repeated.
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<std::int64_t> dist(0, 253402300799);  // up to year 9999
  for (int i = 0; i < 20000; ++i) {
    std::int64_t t = dist(rng);
    auto tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    std::array<char, 64> buf{};
    // %a and %b give English names in the "C" locale, which a program starts in; another locale
    // would change the expected text.
    std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_EQ(httpDate(t), buf.data()) << t;
    ASSERT_EQ(parseHttpDate(buf.data()), t) << buf.data();
  }
}

TEST(ParseHttpDate, AcceptedForms) {
  // Two-digit years from 70 belong to the 1900s and those up to 68 to the 2000s. The weekday is
  // not checked against the date: 1 January 2068 is a Sunday, yet "Thursday" is accepted. For the
  // leap second, 08:49:37 is 31777 seconds after midnight, so subtracting that and adding 86399
  // gives 23:59:59; second 60 counts as second 59.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kSunday1994},      // IMF-fixdate
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSunday1994},     // RFC 850
      {"Sun Nov  6 08:49:37 1994", kSunday1994},           // asctime
      {"Sun Nov 06 08:49:37 1994", kSunday1994},           // asctime, two-digit day
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", kSunday1994},  // surrounding white space
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},   // "00" is 2000
      {"Thursday, 01-Jan-68 00:00:00 GMT", 3092601600},  // "68" is 2068
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Sun, 06 Nov 1994 23:59:60 GMT", kSunday1994 - 31777 + 86399},  // leap second
  };
  for (const auto& [s, want] : cases) {
    EXPECT_EQ(parseHttpDate(s), std::optional<std::int64_t>(want)) << s;
  }
}

TEST(ParseHttpDate, RejectsInvalid) {
  // Near misses of the accepted forms. The zone must be the literal GMT, names are case-sensitive,
  // and the day and hour of the first form need two digits. Second 60 is accepted but 61 is not,
  // and 1900 has no 29 February because 400 does not divide it. White space around a date is
  // allowed, but any other text after it is not, including a line break with a further header.
  const char* cases[] = {
      "",
      "0",
      "784111777",
      "Sun, 06 Nov 1994 08:49:37 UTC",
      "Sun, 06 Nov 1994 08:49:37 +0000",
      "Sun, 06 Nov 1994 08:49:37",
      "Sun, 06 Nov 1994 08:49:37 GMT x",
      "Sun, 6 Nov 1994 08:49:37 GMT",
      "sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 06 November 1994 08:49:37 GMT",
      "Sun, 06 Nov 94 08:49:37 GMT",
      "Sun, 31 Feb 1994 08:49:37 GMT",
      "Sun, 29 Feb 1900 08:49:37 GMT",
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sunday, 06-Nov-1994 08:49:37 GMT",
      "Sun Nov  6 08:49:37 1994 GMT",
      "1994-11-06T08:49:37Z",
      "Sun, 06 Nov 1994 08:49:37 GMT\r\nX-Evil: 1",
  };
  for (const char* s : cases) {
    EXPECT_EQ(parseHttpDate(s), std::nullopt) << s;
  }
}

// ---- ranges ----------------------------------------------------------------

struct RangeCase {
  const char* header;
  std::uint64_t size;
  // Ok carries ranges to send, Unsatisfiable means a valid header that touches no byte of the
  // file, and None means the header is ignored.
  RangeStatus status;
  // The second number is a length and not the last byte: "bytes=3-6" becomes {3, 4}.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;  // start, length
};

// Turns the result into plain pairs, which gtest can compare and print, and keeps the order.
std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(const RangeResult& r) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& br : r.ranges) out.emplace_back(br.start, br.length);
  return out;
}

TEST(ParseRange, Table) {
  using S = RangeStatus;
  // One malformed element voids the whole header, while an unsatisfiable one is dropped if another
  // remains. Overlap is judged by the sum: "0-4,3-6" asks for 5 + 4 = 9 of 10 bytes and stays,
  // "-6,0-5" asks for 12 and gives None. 18446744073709551616 is 2^64, which would wrap to 0 and
  // make a hopeless range look valid. Likewise two full ranges at size 2^64 - 1 add up to 2^64 - 2
  // after wrapping, which would pass as within the file.
  const RangeCase cases[] = {
      {"bytes=0-0", 10, S::Ok, {{0, 1}}},
      {"bytes=0-", 10, S::Ok, {{0, 10}}},
      {"bytes=3-6", 10, S::Ok, {{3, 4}}},
      {"bytes=9-9", 10, S::Ok, {{9, 1}}},
      {"bytes=-3", 10, S::Ok, {{7, 3}}},
      {"bytes=-10", 10, S::Ok, {{0, 10}}},
      {"bytes=-20", 10, S::Ok, {{0, 10}}},   // suffix longer than the file: all of it
      {"bytes=5-100", 10, S::Ok, {{5, 5}}},  // last byte clipped
      {"BYTES=0-0", 10, S::Ok, {{0, 1}}},    // the unit is case-insensitive
      {" bytes=0-0 ", 10, S::Ok, {{0, 1}}},
      {"bytes=0-1,4-5", 10, S::Ok, {{0, 2}, {4, 2}}},
      {"bytes=4-5,0-1", 10, S::Ok, {{4, 2}, {0, 2}}},  // order kept
      {"bytes= 0-1 ,, ,\t4-5 ,", 10, S::Ok, {{0, 2}, {4, 2}}},
      {"bytes=0 - 1", 10, S::Ok, {{0, 2}}},
      {"bytes=0-1,20-30,4-5", 10, S::Ok, {{0, 2}, {4, 2}}},  // unsatisfiable one dropped
      {"bytes=0-4,3-6", 10, S::Ok, {{0, 5}, {3, 4}}},        // overlap within the size
      {"bytes=10-", 10, S::Unsatisfiable, {}},
      {"bytes=10-20,30-", 10, S::Unsatisfiable, {}},
      {"bytes=-0", 10, S::Unsatisfiable, {}},
      {"bytes=0-", 0, S::Unsatisfiable, {}},
      {"bytes=-5", 0, S::Unsatisfiable, {}},
      {"bytes=0-0", 0, S::Unsatisfiable, {}},
      // Overlapping ranges adding up to more than the file: send it whole.
      {"bytes=0-9,0-9", 10, S::None, {}},
      {"bytes=-6,0-5", 10, S::None, {}},
      // Syntactically invalid: ignored.
      {"", 10, S::None, {}},
      {"bytes=", 10, S::None, {}},
      {"bytes=,", 10, S::None, {}},
      {"bytes", 10, S::None, {}},
      {"bytes 0-1", 10, S::None, {}},
      {"items=0-1", 10, S::None, {}},
      {"bytes=5-1", 10, S::None, {}},
      {"bytes=0-1,5-1", 10, S::None, {}},
      {"bytes=-", 10, S::None, {}},
      {"bytes=--1", 10, S::None, {}},
      {"bytes=-1-2", 10, S::None, {}},
      {"bytes=1-2-3", 10, S::None, {}},
      {"bytes=1", 10, S::None, {}},
      {"bytes=+1-2", 10, S::None, {}},
      {"bytes=0x1-2", 10, S::None, {}},
      {"bytes=a-b", 10, S::None, {}},
      {"bytes=1.5-2", 10, S::None, {}},
      // Absurd numbers saturate instead of wrapping around.
      {"bytes=99999999999999999999-", 10, S::Unsatisfiable, {}},
      {"bytes=18446744073709551616-18446744073709551617", 10, S::Unsatisfiable, {}},
      {"bytes=18446744073709551615-", 10, S::Unsatisfiable, {}},
      {"bytes=0-99999999999999999999", 10, S::Ok, {{0, 10}}},
      {"bytes=0-18446744073709551616", 10, S::Ok, {{0, 10}}},
      {"bytes=-99999999999999999999", 10, S::Ok, {{0, 10}}},
      {"bytes=-18446744073709551616", 10, S::Ok, {{0, 10}}},
      {"bytes=99999999999999999999-1", 10, S::None, {}},
      {"bytes=0-", kMax64, S::Ok, {{0, kMax64}}},
      {"bytes=-5", kMax64, S::Ok, {{kMax64 - 5, 5}}},
      {"bytes=18446744073709551614-", kMax64, S::Ok, {{kMax64 - 1, 1}}},
      {"bytes=0-,0-", kMax64, S::None, {}},  // the sum must not wrap around
      {"bytes=0-,0-,0-", kMax64, S::None, {}},
  };
  for (const auto& c : cases) {
    RangeResult r = parseRange(c.header, c.size);
    EXPECT_EQ(r.status, c.status) << c.header << " size " << c.size;
    EXPECT_EQ(pairs(r), c.ranges) << c.header << " size " << c.size;
  }
}

std::string manyRanges(int n) {
  std::string h = "bytes=";
  // For n = 3 this gives "bytes=0-0,1-1,2-2": one byte per range and no overlap, so the total is n
  // bytes.
  for (int i = 0; i < n; ++i) h += (i ? "," : "") + std::to_string(i) + "-" + std::to_string(i);
  return h;
}

TEST(ParseRange, CapsTheNumberOfRanges) {
  // One hundred is the largest count accepted.
  RangeResult hundred = parseRange(manyRanges(100), 1000);
  EXPECT_EQ(hundred.status, RangeStatus::Ok);
  EXPECT_EQ(hundred.ranges.size(), 100u);

  for (int n : {101, 1000, 100000}) {
    // The size is larger than the 100000 bytes the longest header asks for, so the count alone
    // causes the refusal and not the sum of the lengths.
    RangeResult r = parseRange(manyRanges(n), 1000000);
    EXPECT_EQ(r.status, RangeStatus::None) << n;
    EXPECT_TRUE(r.ranges.empty()) << n;
  }
  // Empty elements do not count towards the cap.
  std::string sparse = "bytes=" + std::string(5000, ',') + "0-0";
  EXPECT_EQ(parseRange(sparse, 10).status, RangeStatus::Ok);
}

// Whatever the header, every returned range lies inside the file.
TEST(ParseRange, RangesAlwaysInsideTheFile) {
  // Dashes and commas are listed more than once so that random picks form ranges and lists more
  // often. The numbers lie around the sizes below and around 2^32 and 2^64, where arithmetic could
  // go wrong.
  const char* pieces[] = {"0",
                          "1",
                          "5",
                          "9",
                          "10",
                          "11",
                          "-",
                          "-",
                          "-",
                          ",",
                          ",",
                          " ",
                          "18446744073709551615",
                          "18446744073709551616",
                          "99999999999999999999999",
                          "4294967296",
                          "x",
                          ""};
  const std::uint64_t sizes[] = {0, 1, 2, 10, 11, 4096, kMax64 - 1, kMax64};
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> len(1, 12);
  int ok = 0, unsat = 0, none = 0;
  for (int i = 0; i < 50000; ++i) {
    std::string h = "bytes=";
    for (int n = len(rng); n > 0; --n) h += pieces[pick(rng)];
    // Cycles through the eight sizes, so each is used 6250 times.
    std::uint64_t size = sizes[static_cast<std::size_t>(i) % std::size(sizes)];
    RangeResult r = parseRange(h, size);
    switch (r.status) {
      case RangeStatus::Ok: {
        ++ok;
        ASSERT_FALSE(r.ranges.empty()) << h;
        std::uint64_t total = 0;
        for (const ByteRange& br : r.ranges) {
          ASSERT_GT(br.length, 0u) << h;
          ASSERT_LT(br.start, size) << h;
          // Written as a subtraction because start + length could wrap near 2^64. The check before
          // it puts start below size, so the difference cannot wrap either.
          ASSERT_LE(br.length, size - br.start) << h;
          // total has not passed size in earlier rounds thanks to this same check, so size - total
          // stays valid.
          ASSERT_LE(br.length, size - total) << h;  // the sum stays within the file
          total += br.length;
        }
        break;
      }
      case RangeStatus::Unsatisfiable:
        ++unsat;
        ASSERT_TRUE(r.ranges.empty()) << h;
        break;
      case RangeStatus::None:
        ++none;
        ASSERT_TRUE(r.ranges.empty()) << h;
        break;
    }
  }
  // The generator reaches all three outcomes, so the checks above ran.
  EXPECT_GT(ok, 100);
  EXPECT_GT(unsat, 100);
  EXPECT_GT(none, 100);
}

// ---- preconditions ---------------------------------------------------------

struct CondCase {
  const char* name;
  // The values stand in this order: method, If-Modified-Since, If-Unmodified-Since, If-None-Match,
  // If-Match. {} leaves a header out.
  ConditionalHeaders h;
  // Zero means the time is unknown, and date conditions are then ignored; a negative value is
  // still a real time before 1970.
  std::int64_t modTime;
  Precondition want;
};

TEST(CheckPreconditions, Table) {
  // The three dates lie one second apart, the smallest step an HTTP date can show.
  const std::string at = httpDate(kSunday1994);
  const std::string before = httpDate(kSunday1994 - 1);
  const std::string after = httpDate(kSunday1994 + 1);
  const std::string asctime = "Sun Nov  6 08:49:37 1994";
  const std::int64_t m = kSunday1994;
  using P = Precondition;
  // If-Match is judged first and, when present, takes the place of If-Unmodified-Since;
  // If-None-Match does the same to If-Modified-Since. A failure in the first pair wins over a "not
  // modified" from the second. A matching If-None-Match gives NotModified for GET and HEAD but
  // Failed for POST. Dates that cannot be parsed count as absent. In the row before 1970, 23:58:20
  // is 100 seconds before midnight, hence -100.
  const CondCase cases[] = {
      {"no conditions", {"GET", {}, {}, {}, {}}, m, P::Proceed},
      // If-Modified-Since
      {"IMS equal", {"GET", at, {}, {}, {}}, m, P::NotModified},
      {"IMS equal HEAD", {"HEAD", at, {}, {}, {}}, m, P::NotModified},
      {"IMS later", {"GET", after, {}, {}, {}}, m, P::NotModified},
      {"IMS earlier", {"GET", before, {}, {}, {}}, m, P::Proceed},
      {"IMS asctime", {"GET", asctime, {}, {}, {}}, m, P::NotModified},
      {"IMS on POST", {"POST", at, {}, {}, {}}, m, P::Proceed},
      {"IMS invalid", {"GET", "yesterday", {}, {}, {}}, m, P::Proceed},
      {"IMS empty", {"GET", "", {}, {}, {}}, m, P::Proceed},
      {"IMS unknown time", {"GET", at, {}, {}, {}}, 0, P::Proceed},
      {"IMS before 1970",
       {"GET", "Wed, 31 Dec 1969 23:58:20 GMT", {}, {}, {}},
       -100,
       P::NotModified},
      // If-Unmodified-Since
      {"IUS earlier", {"GET", {}, before, {}, {}}, m, P::Failed},
      {"IUS equal", {"GET", {}, at, {}, {}}, m, P::Proceed},
      {"IUS later", {"PUT", {}, after, {}, {}}, m, P::Proceed},
      {"IUS invalid", {"GET", {}, "garbage", {}, {}}, m, P::Proceed},
      {"IUS unknown time", {"GET", {}, before, {}, {}}, 0, P::Proceed},
      {"IUS fails before IMS", {"GET", at, before, {}, {}}, m, P::Failed},
      // If-Match: no entity tags here, so only "*" holds.
      {"IM star", {"GET", {}, {}, {}, "*"}, m, P::Proceed},
      {"IM star in list", {"GET", {}, {}, {}, "\"a\", *"}, m, P::Proceed},
      {"IM etag", {"GET", {}, {}, {}, "\"abc\""}, m, P::Failed},
      {"IM weak etag", {"GET", {}, {}, {}, "W/\"abc\""}, m, P::Failed},
      {"IM empty is absent", {"GET", {}, {}, {}, ""}, m, P::Proceed},
      {"IM replaces IUS", {"GET", {}, before, {}, "*"}, m, P::Proceed},
      {"IM fails first", {"GET", at, after, "*", "\"x\""}, m, P::Failed},
      // If-None-Match
      {"INM star GET", {"GET", {}, {}, "*", {}}, m, P::NotModified},
      {"INM star HEAD", {"HEAD", {}, {}, "*", {}}, m, P::NotModified},
      {"INM star POST", {"POST", {}, {}, "*", {}}, m, P::Failed},
      {"INM etag", {"GET", {}, {}, "\"abc\"", {}}, m, P::Proceed},
      {"INM etag skips IMS", {"GET", at, {}, "\"abc\"", {}}, m, P::Proceed},
      {"INM star with IMS earlier", {"GET", before, {}, "*", {}}, m, P::NotModified},
      {"IUS fails before INM", {"GET", {}, before, "*", {}}, m, P::Failed},
  };
  for (const auto& c : cases) {
    // No tag is passed, so a quoted value in either match header has nothing to equal.
    EXPECT_EQ(checkPreconditions(c.h, c.modTime), c.want) << c.name;
  }
}

TEST(FileETag, StrongQuotedAndApartForEveryPart) {
  const std::string base = fileETag(0x803, 0x1234, 10, 1'700'000'000, 5);
  // The parts are device, inode, size, seconds and nanoseconds. The first four are written in hex:
  // size 10 becomes "a" and 1700000000 becomes "6553f100".
  EXPECT_EQ(base, "\"803-1234-a-6553f100.5\"");
  // A rewrite in the same second differs by its nanoseconds alone; so does a
  // file of the same size and time that is another file.
  for (const std::string& other : {fileETag(0x803, 0x1234, 10, 1'700'000'000, 6),
                                   fileETag(0x803, 0x1235, 10, 1'700'000'000, 5),
                                   fileETag(0x803, 0x1234, 11, 1'700'000'000, 5),
                                   fileETag(0x804, 0x1234, 10, 1'700'000'000, 5),
                                   fileETag(0x803, 0x1234, 10, 1'700'000'001, 5)}) {
    // Each of the five differs from base in a single argument, so dropping any one part from the
    // tag would fail here.
    EXPECT_NE(other, base);
  }
}

TEST(CheckPreconditions, EntityTags) {
  const std::string tag = "\"1-2-3-4.5\"";
  const std::string at = httpDate(kSunday1994);
  const std::string before = httpDate(kSunday1994 - 1);
  const std::int64_t m = kSunday1994;
  using P = Precondition;
  // The W/ prefix marks a weak tag. If-None-Match ignores the prefix when comparing, whereas
  // If-Match refuses a tag that has it.
  const std::string weakTag = "W/" + tag;
  const std::string listWith = "\"x\", " + tag;
  // The first tag has a comma inside its quotes. Splitting the list at every comma would cut it in
  // two, so the quotes have to be respected to reach the second tag.
  const std::string commaTag = "\"a,b\", " + tag;
  const CondCase cases[] = {
      // If-None-Match: weak comparison (RFC 9110 13.1.2).
      {"INM same tag", {"GET", {}, {}, tag, {}}, m, P::NotModified},
      {"INM same tag HEAD", {"HEAD", {}, {}, tag, {}}, m, P::NotModified},
      {"INM weak form of the tag", {"GET", {}, {}, weakTag, {}}, m, P::NotModified},
      {"INM tag in a list", {"GET", {}, {}, listWith, {}}, m, P::NotModified},
      {"INM comma inside a tag", {"GET", {}, {}, commaTag, {}}, m, P::NotModified},
      {"INM same tag on POST", {"POST", {}, {}, tag, {}}, m, P::Failed},
      {"INM other tag", {"GET", {}, {}, "\"1-2-3-4.6\"", {}}, m, P::Proceed},
      {"INM unquoted", {"GET", {}, {}, "1-2-3-4.5", {}}, m, P::Proceed},
      // The file was rewritten within the second the client's date names:
      // the date says not modified, the tag says otherwise and wins.
      {"INM other tag beats IMS", {"GET", at, {}, "\"old\"", {}}, m, P::Proceed},
      {"INM same tag with IMS earlier", {"GET", before, {}, tag, {}}, m, P::NotModified},
      {"IMS alone still 304", {"GET", at, {}, {}, {}}, m, P::NotModified},
      // If-Match: strong comparison.
      {"IM same tag", {"GET", {}, {}, {}, tag}, m, P::Proceed},
      {"IM tag in a list", {"PUT", {}, {}, {}, listWith}, m, P::Proceed},
      {"IM weak form fails", {"GET", {}, {}, {}, weakTag}, m, P::Failed},
      {"IM other tag", {"GET", {}, {}, {}, "\"nope\""}, m, P::Failed},
      {"IM same tag, IUS ignored", {"GET", {}, before, {}, tag}, m, P::Proceed},
  };
  for (const auto& c : cases) {
    // The last argument is the file's current tag, which the header values are compared with.
    EXPECT_EQ(checkPreconditions(c.h, c.modTime, tag), c.want) << c.name;
  }
}

TEST(IfRangeAllows, EntityTagsMatchStrongly) {
  const std::string tag = "\"1-2-3-4.5\"";
  EXPECT_TRUE(ifRangeAllows(tag, kSunday1994, tag));
  EXPECT_TRUE(ifRangeAllows(" " + tag + " ", kSunday1994, tag));
  // A weak tag does not promise identical bytes, and joining a range to an older copy needs that
  // promise.
  EXPECT_FALSE(ifRangeAllows("W/" + tag, kSunday1994, tag));
  EXPECT_FALSE(ifRangeAllows("\"1-2-3-4.6\"", kSunday1994, tag));
  // An empty tag means the file has none, so a tag in the header cannot match.
  EXPECT_FALSE(ifRangeAllows(tag, kSunday1994, ""));
  // A date is still accepted for a file that has a tag.
  EXPECT_TRUE(ifRangeAllows(httpDate(kSunday1994), kSunday1994, tag));
}

TEST(IfRangeAllows, Table) {
  const std::string at = httpDate(kSunday1994);
  const std::int64_t m = kSunday1994;
  struct Case {
    // True lets the Range header apply; false means the whole file is sent. Without an If-Range,
    // or with an empty one, nothing stands in the way of the range.
    std::optional<std::string_view> ifRange;
    std::int64_t modTime;
    bool want;
  };
  // The cases hold views, so the date texts need named strings that live until the loop ends.
  const std::string before = httpDate(m - 1);
  const std::string after = httpDate(m + 1);
  // The date must equal the modification time in whichever form it is written; even a later one is
  // refused, unlike in If-Modified-Since. With an unknown time, 0, no date can match, while -100
  // is a known time and does.
  const Case cases[] = {
      {std::nullopt, m, true},
      {"", m, true},
      {at, m, true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", m, true},
      {before, m, false},
      {after, m, false},  // only an exact match counts (RFC 7233 3.2)
      {"\"abc\"", m, false},
      {"W/\"abc\"", m, false},
      {"not a date", m, false},
      {at, 0, false},
      {"Wed, 31 Dec 1969 23:58:20 GMT", -100, true},
  };
  for (const auto& c : cases) {
    // The tag argument is left out here, so quoted values give false.
    EXPECT_EQ(ifRangeAllows(c.ifRange, c.modTime), c.want)
        << (c.ifRange ? std::string(*c.ifRange) : "(absent)") << " @" << c.modTime;
  }
}

TEST(AcceptsHtml, Table) {
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8", true},
      {"text/html", true},
      {"TEXT/HTML", true},
      {"application/json, text/html;q=0.5", true},
      {" text/html ; level=1", true},
      {"text/html;q=0", false},
      {"text/html; q=0.000", false},
      {"text/html;q=0.001", true},
      {"*/*", false},
      {"text/*", false},
      {"text/htmlx", false},
      {"application/xhtml+xml", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& [accept, want] : cases) {
    EXPECT_EQ(acceptsHtml(accept), want) << (accept ? std::string(*accept) : "(absent)");
  }
}

}  // namespace
}  // namespace lumo::httpd

namespace lumo::httpd {
namespace {

// Text placed in a page (a redirect's link, a 404 page) cannot open markup.
TEST(HtmlEscape, Table) {
  // Both kinds of quote are replaced as well, so the text also fits inside an attribute value.
  // Input is taken as plain text, so an existing "&amp;" is escaped again, but the ampersands that
  // escaping itself adds are not: "<" becomes "&lt;" and not "&amp;lt;".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain/path.html", "plain/path.html"},
      {"<script>&\"'", "&lt;script&gt;&amp;&#34;&#39;"},
      {"a&amp;b", "a&amp;amp;b"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(htmlEscape(in), want) << in;
}

}  // namespace
}  // namespace lumo::httpd
