#pragma once
// The pages connected to the reload channel, and the hand-over of reload
// messages to them: every page connected at the moment of a hand-over gets the
// message once, in the form it asked for; with no page connected the message
// waits for the first page that connects, or for the shutdown notice. A page
// that says when it was loaded, and was loaded before the last message went
// out, gets that message when it connects: it was served the old page and was
// not listening yet (a tab reloading just then).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "srv/gathered.hpp"
#include "srv/wsMsg.hpp"
#include "util/chan.hpp"

namespace lumo::srv {

// The wall clock in ms since 1970: what a page is told of when it was served,
// and what message times are measured in, so the two compare.
std::int64_t wallClockMs();

// Whether a page that joins gets the last message again, and why: only when
// it told its load time (loadedMs, ms since 1970 on the wall clock) and that
// is before the last hand-over (lastMs, the same clock; nullopt before the
// first). A page loaded in the same millisecond or later was served after the
// change, which comes before its message. A page that missed several messages
// gets one that covers them all. A page loaded before this server started
// (startedMs; nullopt when unknown) may have missed changes no one saw: it is
// sent a reload, whatever went out since.
struct CatchUp {
  bool again;
  std::string_view why;
};
CatchUp catchUp(std::optional<std::int64_t> loadedMs, std::optional<std::int64_t> lastMs,
                std::optional<std::int64_t> startedMs = std::nullopt);

class PageHub {
 public:
  // Queues one text frame on a page's connection; must not block.
  using Deliver = std::function<void(std::shared_ptr<const std::string> frame)>;

  // startedMs: when this server started, for pages served by an earlier
  // one; nullopt when that is not known.
  explicit PageHub(std::optional<std::int64_t> startedMs = std::nullopt);
  ~PageHub();
  PageHub(const PageHub&) = delete;
  PageHub& operator=(const PageHub&) = delete;

  // A page has connected; gets any message that waits for a page, else the
  // last message when catchUp says so. loadedMs is when the page was loaded,
  // if it said. Returns the id that leave() takes.
  std::uint64_t join(Deliver deliver, Accept accept = Accept::Plain,
                     std::optional<std::int64_t> loadedMs = std::nullopt);
  // The page is gone; it gets nothing more (a delivery already copied out for
  // a hand-over under way may still reach it).
  void leave(std::uint64_t id);
  // Pages connected now.
  std::size_t size() const;
  // A message waits for the first page to connect.
  bool holding() const;

  // Hands msg to every connected page. With none connected, waits (in the
  // calling thread) for a page to join or for a value on done. Returns false
  // when done was taken (the message is then withdrawn unless a page already
  // got it). Called from one thread at a time.
  bool handOver(const WsMsg& msg, util::Chan<bool>& done) {
    return handOver([&msg](Accept) { return msg; }, done);
  }
  // The same, with `plain` for pages that asked for the plain message only and
  // `fine` for the others.
  bool handOver(const WsMsg& plain, const WsMsg& fine, util::Chan<bool>& done) {
    return handOver([&](Accept a) { return a == Accept::Plain ? plain : fine; }, done);
  }
  // The same, each page getting formFor(what it asked for); each form is
  // encoded once and shared.
  using FormFor = std::function<WsMsg(Accept)>;
  bool handOver(const FormFor& formFor, util::Chan<bool>& done);
  // The same for the changes g names; a page that missed this and other
  // messages is told all they named. While it waits for a page, idle() is
  // called every kIdleEvery.
  bool handOver(const Gathered& g, util::Chan<bool>& done, const std::function<void()>& idle = {});
  // Messages kept for pages that join late.
  static constexpr std::size_t kHistory = 64;
  static constexpr std::chrono::milliseconds kIdleEvery{500};

 private:
  bool handOver(const FormFor& formFor, const std::optional<Gathered>& changes,
                util::Chan<bool>& done, const std::function<void()>& idle);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::srv
