#pragma once
// The refresh loop's side of a reload: what a message says and to whom. When
// it goes out is the content check's rule (watch/reloadPolicy.hpp); never two
// in one wall-clock second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "srv/pageHub.hpp"
#include "srv/wsMsg.hpp"
#include "watch/contentCheck.hpp"
#include "watch/reloadRequest.hpp"

namespace lumo::srv {

using WallClock = std::chrono::system_clock;
using watch::unixSeconds;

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
  // The changed files in the order first seen (while named()).
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  void name(const std::string& path);

  std::vector<std::string> paths_;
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
