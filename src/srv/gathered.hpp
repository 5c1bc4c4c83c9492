#pragma once
// What a message says: the changes it names, gathered from one check or
// merged from several (a page that missed them), and the form each page
// gets by what it asked for.
#include <cstddef>
#include <string>
#include <vector>

#include "srv/wsMsg.hpp"
#include "watch/contentCheck.hpp"
#include "watch/reloadRequest.hpp"

namespace lumo::srv {

// What a page asked for when it opened the channel. Asking for nothing is the
// plain reload message only, as every site's own script expects.
struct Accept {
  bool stylesheets = false;  // messages that name changed stylesheets
  bool files = false;        // messages that name any changed files

  static const Accept Plain, Stylesheets, Files, All;
  // 0-3, one per combination.
  std::size_t index() const { return (stylesheets ? 1u : 0u) | (files ? 2u : 0u); }
  bool operator==(const Accept&) const = default;
};
inline constexpr Accept Accept::Plain{};
inline constexpr Accept Accept::Stylesheets{true, false};
inline constexpr Accept Accept::Files{false, true};
inline constexpr Accept Accept::All{true, true};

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
  // The changes of another message too: a page that missed both is told both.
  void merge(const Gathered& other);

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
