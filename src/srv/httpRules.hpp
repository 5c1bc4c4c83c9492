#pragma once
// HTTP/1.1 rules for static files as pure functions: dates (RFC 7231 7.1.1.1),
// conditional requests (RFC 7232) and byte ranges (RFC 7233).
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::srv {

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

// Outcome of the request's preconditions (RFC 7232 6) for a file with the
// given modification time (whole seconds; 0 means unknown and turns the date
// conditions off) and no entity tag. Empty header values count as absent;
// invalid dates are ignored.
enum class Precondition { Proceed, NotModified /*304*/, Failed /*412*/ };

struct ConditionalHeaders {
  std::string_view method;  // "GET", "HEAD", ...
  std::optional<std::string_view> ifModifiedSince;
  std::optional<std::string_view> ifUnmodifiedSince;
  std::optional<std::string_view> ifNoneMatch;
  std::optional<std::string_view> ifMatch;
};
Precondition checkPreconditions(const ConditionalHeaders& h, std::int64_t modTime);

// If-Range (RFC 7233 3.2): true when the Range header should be honoured:
// no If-Range, or a date equal to modTime. An entity tag never matches.
bool ifRangeAllows(std::optional<std::string_view> ifRange, std::int64_t modTime);

}  // namespace lumo::srv
