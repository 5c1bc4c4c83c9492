#pragma once
// HTTP/1.1 rules for static files as pure functions: dates (RFC 7231 7.1.1.1),
// entity tags and conditional requests (RFC 7232, RFC 9110 8.8.3 and 13) and
// byte ranges (RFC 7233).
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::httpd {

// "Sun, 06 Nov 1994 08:49:37 GMT" from seconds since the epoch.
std::string httpDate(std::int64_t unixSeconds);
// Parses the three date forms of RFC 7231 7.1.1.1; nullopt when invalid.
std::optional<std::int64_t> parseHttpDate(std::string_view s);

struct ByteRange {
  std::uint64_t start = 0;   // first byte
  std::uint64_t length = 0;  // number of bytes (> 0)
};

enum class RangeStatus {
  None,           // no usable Range header: send the whole file
  Ok,             // ranges holds one or more satisfiable ranges (206)
  Unsatisfiable,  // 416 with "Content-Range: bytes */size"
};

struct RangeResult {
  RangeStatus status = RangeStatus::None;
  std::vector<ByteRange> ranges;
};

// Parses a Range header value against a file of `size` bytes (RFC 7233 2.1,
// 3.1). A header that is not a bytes range set is ignored (None). Every
// returned range lies inside the file, in the order asked for; unsatisfiable
// ones are dropped, and Unsatisfiable means none was left (an empty file
// satisfies no range). Numbers beyond 2^64-1 saturate. Also None: more than
// 100 ranges (hostile headers stay cheap) and ranges that add up to more than
// the file (overlaps: the whole file is sent once).
RangeResult parseRange(std::string_view header, std::uint64_t size);

// A strong entity tag for a file (RFC 9110 8.8.3): its identity (device and
// file index, util::FileIdentity), size and modification time to the
// nanosecond (100 ns on Windows). Last-Modified has whole seconds only; a
// file rewritten within one second gets a new tag.
std::string fileETag(std::uint64_t dev, std::uint64_t ino, std::uint64_t size,
                     std::int64_t mtimeSec, std::int64_t mtimeNsec);

// True when the list of an If-Match or If-None-Match field holds "*" or a tag
// that matches etag: by strong comparison, or by weak comparison when weak is
// set (RFC 9110 8.8.3.2). An empty etag matches no tag.
bool etagListMatches(std::string_view list, std::string_view etag, bool weak);

// Outcome of the request's preconditions (RFC 7232 6, RFC 9110 13.2.2) for a
// file with the given modification time (whole seconds; 0 means unknown and
// turns the date conditions off) and entity tag (empty: none). Empty header
// values count as absent; invalid dates are ignored.
enum class Precondition { Proceed, NotModified /*304*/, Failed /*412*/ };

struct ConditionalHeaders {
  std::string_view method;  // "GET", "HEAD", ...
  std::optional<std::string_view> ifModifiedSince;
  std::optional<std::string_view> ifUnmodifiedSince;
  std::optional<std::string_view> ifNoneMatch;
  std::optional<std::string_view> ifMatch;
};
Precondition checkPreconditions(const ConditionalHeaders& h, std::int64_t modTime,
                                std::string_view etag = {});

// If-Range (RFC 7233 3.2): true when the Range header should be honoured:
// no If-Range, a date equal to modTime, or an entity tag equal to etag by
// strong comparison.
bool ifRangeAllows(std::optional<std::string_view> ifRange, std::int64_t modTime,
                   std::string_view etag = {});

// Accept (RFC 9110 12.5.1): true when the field names text/html itself with
// a weight above 0. A browser's navigation does; scripts' fetches ("*/*") and
// command-line clients do not.
bool acceptsHtml(std::optional<std::string_view> accept);

// The text with the characters that HTML gives a meaning (< > & " ') written
// as character references, for text placed in a page or an attribute.
std::string htmlEscape(std::string_view s);

}  // namespace lumo::httpd
