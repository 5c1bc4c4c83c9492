#pragma once
// When a reload message goes out. A save is a few change events within a few
// milliseconds; a generator's build writes in phases, with pauses longer than
// that between them, and rewrites most files byte for byte as they were. So
// requests are gathered until they settle, and then the site is checked: a
// period whose files are all as they were ends without a message (the build
// goes on; its real change comes later), one with files gone waits a while
// for them to come back (a build that cleans its folder first is not done
// before they are), and one with a real change gives the message. Every real change is
// followed by a message handed over after it; never two in one wall-clock
// second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "srv/pageHub.hpp"
#include "srv/wsMsg.hpp"
#include "watch/reloadRequest.hpp"

#include "watch/contentCheck.hpp"

namespace lumo::srv {

using WallClock = std::chrono::system_clock;
using watch::Verdict;

// Quiet time after the last request before the site is checked.
inline constexpr std::chrono::milliseconds kSettle{20};
// The same for a period of stylesheets alone, each closed by its writer (or
// moved into place) since it was last written: a sheet saved in an editor or
// by a CSS tool is whole then, and a page swaps it without a reload. The
// quiet still waits for what is written in the same breath: another sheet,
// or the pages of a small site whose generator copies its sheets first
// (Hugo starts on them 2-5 ms later).
inline constexpr std::chrono::milliseconds kSheetQuiet{10};
// The same for a period that has touched more than kManyFiles files: a build
// of a large site, whose writes pause now and then (a 5,000-page Hugo build
// pauses 30-50 ms between its pages) before its last ones. Longer pauses (the
// same build renders its feeds for 300-500 ms at the end) are not waited out:
// what changes after them is mostly what no page shows, and a page told the
// names stays as it is.
inline constexpr std::chrono::milliseconds kBuildQuiet{60};
inline constexpr std::size_t kManyFiles = 50;
// Quiet time after which files that went away are taken as gone for good. A
// generator that cleans its folder first writes nothing while it renders:
// some 2 s for a thousand-page MkDocs site.
inline constexpr std::chrono::seconds kGoneWait{5};
// Longest a period of steady writes goes unchecked, counted from its first
// request (a 5,000-page Hugo build writes for 2-4 s).
inline constexpr std::chrono::seconds kMaxWait{10};

// Whole seconds since 1970-01-01 00:00:00 UTC, fractions dropped.
std::int64_t unixSeconds(WallClock::time_point t);

// Pure state machine over time points that the caller passes in.
class Debounce {
 public:
  using TimePoint = WallClock::time_point;

  // A reload request at `now`; opens a period when none is open.
  void onRequest(TimePoint now);

  // When the open period's check falls due, given `mark`, the second of the
  // last completed hand-over, the number of files the period has touched so
  // far, and whether they are all stylesheets whose writers are done with
  // them (Gathered::sheetsWritten): never in a second at or before mark (it
  // then waits for the next second). nullopt when no period is open.
  std::optional<TimePoint> due(std::int64_t mark, std::size_t files = 0,
                               bool sheetsWritten = false) const;

  // Whether the check now due may take missing files as gone for good: they
  // have stayed away, with nothing else written, for kGoneWait.
  bool finalCheck() const { return goneWaiting_; }

  // The outcome of the check made at `now`. Same closes the period with no
  // message; GoneOnly keeps it open for kGoneWait of quiet; Changed means the
  // caller hands the message over and then calls handedOver().
  void checked(Verdict v, TimePoint now);

  // The message has been handed over; the period is closed.
  void handedOver();

  bool pending() const { return first_.has_value(); }

 private:
  std::optional<TimePoint> first_;
  TimePoint last_{};
  bool goneWaiting_ = false;
};

// More changed stylesheets than this in one settle period reload the page:
// a build of the whole site, not an edit.
inline constexpr std::size_t kMaxSheets = 32;
// More changed files than this in one period are not named: a build of much
// of the site, which every page reloads for.
inline constexpr std::size_t kMaxFiles = 64;

// The changes of one settle period, as far as the message choice needs them.
class Gathered {
 public:
  // A request from the watcher.
  void add(const watch::ReloadRequest& req);
  // What the content check found changed replaces what the requests named: a
  // build rewrites many files with the bytes they had.
  void narrow(const watch::Changes& c);
  void clear();

  // Every change was named, each once (at least one, at most kMaxFiles).
  bool named() const { return !unnamed_ && !tooMany_ && !paths_.empty(); }
  // Every change was to one of at most kMaxSheets stylesheets.
  bool onlySheets() const;
  // onlySheets(), and each sheet's latest request found its bytes whole.
  bool sheetsWritten() const { return onlySheets() && writing_.empty(); }
  // The changed files in the order first seen (while named()).
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  void name(const std::string& path);
  void noteBytes(const watch::ReloadRequest& req);

  std::vector<std::string> paths_;
  // The sheets whose bytes may still change, while onlySheets().
  std::vector<std::string> writing_;
  bool tooMany_ = false;  // more than kMaxFiles: the content check may narrow them
  bool unnamed_ = false;  // a change that no message can name
};

// A path that a stylesheet message can name: a ".css" file (any case) whose
// name is UTF-8 and holds no line feed (the separator in the message) or NUL.
bool isSheet(const std::string& path);

// The message for a page that asked for `a`: the changed sheets when it takes
// stylesheet messages and every change was one, the changed files when it
// takes file messages and every change is named, the plain reload message
// otherwise (always, for pages that asked for nothing).
WsMsg messageFor(const Gathered& g, Accept a);

}  // namespace lumo::srv
