#pragma once
// When the site is checked after a change, and what the check of each touched
// path leads to: one pure rule, so that "why did (or didn't) my page reload"
// has one answer, given here and logged at Debug.
//
// The rule, as the README tells it:
// - A check falls due once the writes settle: kSettle with no event (kBuildQuiet
//   once the period has touched more than kManyFiles paths; kSheetQuiet when
//   every touched path is a stylesheet its writer has closed). A path written
//   without such a pause for kStream or longer (a log, a copy in progress)
//   does not hold the others back: it is checked on its own once it pauses,
//   and at least every kMaxWait.
// - A path whose bytes are as they were is no change; for a change of
//   attributes alone (chmod, touch), its permissions and modification time
//   count too. Anything else is a change: other bytes, a new file or folder,
//   a file gone, a file served while it was being written.
// - A deleted file is a change at once, unless two or more were deleted (a
//   build cleaning its folder): then those files, and those of them written
//   back with other bytes, are held until every one is back or kGoneWait has
//   passed since the last of them went or came back. Changes to other paths
//   go out meanwhile.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::watch {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

inline constexpr std::chrono::milliseconds kSettle{20};
// A stylesheet saved by an editor or a CSS tool is whole once closed, and a
// page swaps it without a reload; the quiet still waits for what is written
// in the same breath (Hugo writes the pages 2-5 ms after its sheets).
inline constexpr std::chrono::milliseconds kSheetQuiet{10};
// A 5,000-page Hugo build pauses 30-50 ms between its pages.
inline constexpr std::chrono::milliseconds kBuildQuiet{60};
inline constexpr std::size_t kManyFiles = 50;
// Writes without a kSettle pause for this long are a stream, not a save.
inline constexpr std::chrono::milliseconds kStream{500};
inline constexpr std::chrono::seconds kMaxWait{10};
// A generator that cleans its folder first writes nothing while it renders:
// some 2 s for a thousand-page MkDocs site.
inline constexpr std::chrono::seconds kGoneWait{5};

// What the events of one path since its last check say.
struct Touch {
  Time burst{};          // first event with no kSettle pause before the last
  Time last{};           // its latest event
  bool fresh = true;     // events since it was last judged (else it only waits)
  bool bytes = false;    // an event that may have changed its bytes; else attributes only
  bool open = false;     // written, and not yet closed by its writer or moved into place
  bool removed = false;  // deleted (not moved away): a build may write it back
  bool dir = false;      // a folder deleted: waited for with its files, never alone
  bool sheet = false;    // a stylesheet (.css)
  bool untrusted = false;  // served while it was being written
};

bool isStream(const Touch& t);

// When the next check falls due for these touches (nullopt: none), given
// cleanLast (the last deletion or return of a folder being cleaned, if one
// is) and mark, the second of the last message: never in that second or
// before.
std::optional<Time> checkDue(const std::vector<Touch>& touches, std::optional<Time> cleanLast,
                             std::int64_t mark);

// When the quiet that ends the period of these touches is over; nullopt
// when no fresh touch outside a stream is left.
std::optional<Time> quietEnd(const std::vector<Touch>& all);

// Whether a touch is ready to be judged by a check at now, given the
// period's quietEnd.
bool settled(const Touch& t, std::optional<Time> periodEnd, Time now);

// What a check found at a path, against what the pages last saw.
enum class Found {
  Same,     // as it was (or was never there and is not now)
  Changed,  // other bytes or attributes, new, unreadable, served while written
  Missing,  // was there, is gone
  Back,     // deleted, and written back as it was
};

struct Judged {
  Touch touch;
  Found found = Found::Same;
};

enum class Outcome { Drop, Send, Hold };

struct Decision {
  std::vector<Outcome> outcomes;  // one per judged path, in order
  bool send = false;              // some path is sent
  bool cleaning = false;          // a folder being cleaned is waited for
  std::size_t missing = 0;        // deleted paths still away
};

// The outcome for each settled path. cleanLast as for checkDue.
Decision decide(const std::vector<Judged>& paths, std::optional<Time> cleanLast, Time now);

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped.
std::int64_t unixSeconds(Time t);

}  // namespace lumo::watch
