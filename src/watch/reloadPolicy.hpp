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
// - A file still open for writing is not finished: where the system reports
//   closes, a path written and not yet closed (nor moved into place) waits for
//   its close, or for kOpenQuiet with no write, and at least kMaxWait; the
//   rest of the period goes out without it.
// - A path is left out only when the program read it as the pages were last
//   sent a message and reads the same now: the same bytes, and for a change
//   of attributes alone (chmod, touch) the same permissions and modification
//   time. Anything it does not know counts as changed: a path it never read,
//   a reading that failed, a file served while it was being written, a path
//   touched while the site was being read anew.
// - Deleted files wait together, as a set: a deletion within kGoneQuiet of the
//   set's last deletion joins it and moves it, so a clean of any length is one
//   set. A set goes out once kGoneQuiet has passed since the last of its files
//   went or came back; when a folder went with them (a build cleaning its
//   folder, which renders before it writes back), once every file is back or
//   kGoneWait has passed since then. The site folder itself going is such a
//   build: every path the pages saw under it joins the set, and its return
//   ends nothing. What comes back as it was is no change; what comes back
//   with other bytes goes out with the set. Nothing outside a set makes it
//   wait longer; changes to other paths go out meanwhile.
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
// A file its writer keeps open with no write for this long is checked all the
// same (a log left open); a pause of a writer that closes later (an fsync,
// a slow generator step) is shorter.
inline constexpr std::chrono::milliseconds kOpenQuiet{800};
inline constexpr std::chrono::seconds kMaxWait{10};
// Deletions this close belong together (rm of several files, a build's
// clean-up), and a deleted file waits this long for what comes with it.
inline constexpr std::chrono::milliseconds kGoneQuiet{100};
// A generator that cleans its folder first writes nothing while it renders:
// some 2 s for a thousand-page MkDocs site.
inline constexpr std::chrono::seconds kGoneWait{5};

// What an event says happened to a path.
enum class Event {
  Written,       // bytes written; the writer may not be done
  Closed,        // the writer closed it, or it was moved into place: its bytes are whole
  Attrs,         // permissions, times or owner changed
  Removed,       // deleted
  DirRemoved,    // a folder deleted (its files went first, each with its own event)
  MovedAway,     // renamed away: no build writes it back
  DirMade,       // a folder came into being or moved in, files and all
  DirMovedAway,  // a folder moved away, with every file under it
};

// What the events of one path since its last check say.
struct Touch {
  Time burst{};          // first event with no kSettle pause before the last
  Time last{};           // its latest event
  bool fresh = true;     // events since it was last judged (else it only waits)
  bool bytes = false;    // an event that may have changed its bytes; else attributes only
  bool open = false;     // written, and not yet closed by its writer or moved into place
  bool removed = false;  // deleted (not moved away): a build may write it back
  bool gone = false;     // its latest event a deletion: nothing left to settle
  bool dir = false;      // a folder deleted: waited for with its files, never alone
  bool sheet = false;    // a stylesheet (.css)
  bool untrusted = false;  // served while it was being written, or read anew meanwhile
};

// t after one more event at `at`. closes: the system reports when a writer
// closes a file (else a write never leaves a file open).
void noteEvent(Touch& t, Event e, Time at, bool closes);

// What a touch waits for before it is judged.
enum class Wait {
  Held,    // judged before and waiting with its set: looked at by every check
  Period,  // the period's quiet
  Open,    // its writer's close, or kOpenQuiet with no write
  Stream,  // written for kStream without a pause: its own pause
};
Wait waitOf(const Touch& t);
// When a touch that waits on its own (Open, Stream) is checked: once it
// pauses, and at least every kMaxWait.
Time ownDue(const Touch& t);
// An open file written in a run of its own: its writes still put off the
// period's quiet, as a file written and closed would.
bool delaysPeriod(const Touch& t);

// The touches that wait for the period's quiet, as far as that quiet needs them.
struct Period {
  std::size_t count = 0;     // touches that wait for it
  std::size_t notSheet = 0;  // of them, not a stylesheet its writer closed
  Time first{};              // earliest burst start
  Time last{};               // latest event, open files written meanwhile included
};

// When the quiet that ends the period is over; nullopt when it is empty.
std::optional<Time> quietEnd(const Period& p);

// Whether a touch is ready to be judged by a check at now, given the
// period's quietEnd. A deletion is final: it is judged by any check, so that
// a set waiting for its end sees the deletions that chain onto it.
bool settled(const Touch& t, std::optional<Time> periodEnd, Time now);

// A path's state as far as a page can see it.
struct Fingerprint {
  enum class Kind : std::uint8_t {
    Missing,
    File,
    Dir,
    Unread,  // there, but could not be read
    Unknown  // what the pages saw there is not known (never read, or read too late)
  };
  Kind kind = Kind::Missing;
  std::uint64_t size = 0;
  std::uint64_t hash = 0;  // of the bytes, whatever the size
  std::uint32_t mode = 0;
  std::int64_t mtimeNs = 0;
  // The latest of its change and write times: when it last changed, as far
  // as the system tells (not compared: a fact about the reading).
  std::int64_t changedNs = 0;

  bool sameBytes(const Fingerprint& o) const {
    return kind == o.kind && kind != Kind::Unread && kind != Kind::Unknown && size == o.size &&
           hash == o.hash;
  }
  bool sameAttrs(const Fingerprint& o) const {
    return sameBytes(o) && mode == o.mode && mtimeNs == o.mtimeNs;
  }
};

// What a check found at a path, against what the pages last saw.
enum class Found {
  Same,     // as it was (or was never there and is not now)
  Changed,  // other bytes or attributes, new, unknown, unreadable, served while written
  Missing,  // was there (or may have been), is gone
  Back,     // deleted, and written back as it was
};

// What a check finds at a path, given what the pages saw (before: nullopt
// when nothing was there), what is there now, and what its events said.
Found judge(const std::optional<Fingerprint>& before, const Fingerprint& now, const Touch& t);

// Whether a check reads the path's bytes: a file the pages saw whole, read
// by one open (its status comes with it); anything else is told by a status
// query alone, and a file so judged is read after the message, in the
// background.
bool readsBytes(const std::optional<Fingerprint>& before, const Touch& t);

// A touch that lets the period end after kSheetQuiet: a stylesheet its
// writer closed.
bool shortQuiet(const Touch& t);

// Deleted files waited for together.
struct HoldSet {
  Time lastMove{};      // the last time one of its paths went or came back
  Time lastGone{};      // its latest deletion, which the next one chains onto
  bool folder = false;  // a folder went with them: a build cleaning its folder
  std::size_t away = 0; // files of it still missing
};

// When a set stops waiting, all of its files back or not.
Time holdEnd(const HoldSet& h);
// Whether the set still holds its paths at now.
bool holding(const HoldSet& h, Time now);

// A judged path; hold is its set's index in the holds given with it, or -1.
struct Judged {
  Touch touch;
  Found found = Found::Same;
  int hold = -1;
};

// Puts each deleted path that a check found missing into a set: the latest
// one when it went within kGoneQuiet of that set's last deletion (and moves
// it), else a new one.
// Paths of a set that came back move it. Counts each set's files still away:
// missing, or (settling[i] of holds[i]) being written back and not settled
// yet, which the check did not judge. Paths already in a set keep it.
void assignHolds(std::vector<Judged>& paths, std::vector<HoldSet>& holds,
                 const std::vector<std::size_t>& settling = {});

enum class Outcome { Drop, Send, Hold };

struct Decision {
  std::vector<Outcome> outcomes;  // one per judged path, in order
  bool send = false;              // some path is sent
  bool cleaning = false;          // a folder being cleaned is waited for
  std::size_t held = 0;           // paths held
};

// The outcome for each settled path, given the sets assignHolds made.
Decision decide(const std::vector<Judged>& paths, const std::vector<HoldSet>& holds, Time now);

// When the next check falls due (nullopt: none), given the period, the
// earliest due of the touches that wait on their own (ownDue), the sets that
// hold, whether events were lost (a message that names nothing goes at once,
// unless writes still settle or a cleaned folder is waited for: then with
// those), and mark, the second of the last message: never in that second or
// before. A time further off than anything may wait is the clock set back:
// now.
std::optional<Time> checkDue(const Period& period, std::optional<Time> own,
                             const std::vector<HoldSet>& holds, bool lost, std::int64_t mark,
                             Time now);

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped.
std::int64_t unixSeconds(Time t);

}  // namespace lumo::watch
