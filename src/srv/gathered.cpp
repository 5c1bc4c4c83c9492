#include "srv/gathered.hpp"

#include <algorithm>
#include <string_view>

#include <boost/beast/core/string.hpp>

#include "httpd/mime.hpp"
#include "log/utf8.hpp"

namespace lumo::srv {

namespace beast = boost::beast;

namespace {

// A path that a message can name: UTF-8, as a WebSocket text frame must hold
// nothing else (RFC 6455 section 8.1) and a page fails the connection on
// anything else; no line feed (the separator in the message) or NUL.
bool nameable(const std::string& path) {
  return !path.empty() && path.find_first_of(std::string_view("\n\0", 2)) == std::string::npos &&
         log::validUtf8(path);
}

}  // namespace

bool isSheet(const std::string& path) {
  return beast::iequals(httpd::extOf(path), ".css") && nameable(path);
}

void Gathered::name(const std::string& path) {
  if (unnamed_) return;  // the answer is a reload already
  if (!nameable(path)) {
    unnamed_ = true;
    paths_.clear();
    return;
  }
  if (tooMany_ || std::find(paths_.begin(), paths_.end(), path) != paths_.end()) return;
  if (paths_.size() == kMaxFiles) {
    tooMany_ = true;
    paths_.clear();
    return;
  }
  paths_.push_back(path);
}

void Gathered::add(const watch::ReloadRequest& req) {
  if (req.isEverything()) {
    unnamed_ = true;
    paths_.clear();
    return;
  }
  name(req.path);
}

void Gathered::narrow(const watch::Changes& c) {
  if (unnamed_) return;
  paths_.clear();
  tooMany_ = false;
  if (c.unknown || c.paths.empty()) unnamed_ = true;
  for (const std::string& p : c.paths) name(p);
}

void Gathered::merge(const Gathered& other) {
  if (other.unnamed_ || other.tooMany_) {
    unnamed_ = unnamed_ || other.unnamed_;
    tooMany_ = !unnamed_;
    paths_.clear();
    return;
  }
  for (const std::string& p : other.paths_) name(p);
}

void Gathered::clear() {
  paths_.clear();
  tooMany_ = false;
  unnamed_ = false;
}

bool Gathered::onlySheets() const {
  return named() && paths_.size() <= kMaxSheets && std::all_of(paths_.begin(), paths_.end(), isSheet);
}

WsMsg messageFor(const Gathered& g, Accept a) {
  if (a.stylesheets && g.onlySheets()) return stylesheetsMsg(g.paths());
  if (a.files && g.named()) return filesMsg(g.paths());
  return reloadMsg();
}

}  // namespace lumo::srv
