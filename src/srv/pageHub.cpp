#include "srv/pageHub.hpp"

#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace lumo::srv {

namespace {

// One hand-over's message in each form a page can ask for; equal texts share
// one payload.
struct Frames {
  std::array<std::shared_ptr<const std::string>, 4> byAccept;

  explicit Frames(const PageHub::FormFor& formFor) {
    for (Accept a : {Accept::Plain, Accept::Stylesheets, Accept::Files, Accept::All}) {
      std::string text = encode(formFor(a));
      for (const auto& f : byAccept)
        if (f && *f == text) byAccept[a.index()] = f;
      if (!byAccept[a.index()])
        byAccept[a.index()] = std::make_shared<const std::string>(std::move(text));
    }
  }
  const std::shared_ptr<const std::string>& operator[](Accept a) const {
    return byAccept[a.index()];
  }
};

// A message that waits for the first page. `taken` is closed by the join that
// delivers it, which wakes the hand-over without ever blocking the joiner.
struct Held {
  Frames frames;
  std::shared_ptr<util::Chan<bool>> taken;
};

// A message handed over (or held), for pages that join too late.
struct Sent {
  Frames frames;
  std::optional<Gathered> changes;  // what it named; unknown for a message given as is
  std::int64_t atMs;                // wall clock, ms since 1970
};

struct Page {
  PageHub::Deliver deliver;
  Accept accept;
};

}  // namespace

std::int64_t wallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

CatchUp catchUp(std::optional<std::int64_t> loadedMs, std::optional<std::int64_t> lastMs,
                std::optional<std::int64_t> startedMs) {
  if (!loadedMs) return {false, "it did not say when it was loaded"};
  if (startedMs && *loadedMs < *startedMs) return {true, "it was loaded before this server started"};
  if (!lastMs) return {false, "no message has gone out yet"};
  if (*loadedMs >= *lastMs) return {false, "it was loaded after the last message"};
  return {true, "it was loaded before the last message"};
}

struct PageHub::Impl {
  mutable std::mutex mu;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Page> pages;
  std::optional<Held> held;
  std::deque<Sent> sent;  // the latest last
  // Before this, messages may have gone out that are not kept: the latest
  // one dropped from `sent`, else the server's start.
  std::optional<std::int64_t> unknownBefore;
  std::optional<std::int64_t> startedMs;
};

namespace {

// What to send again to a page loaded at loadedMs, in its form: the one
// message it missed as it went out, or one that covers all it missed.
std::shared_ptr<const std::string> missedBy(const std::deque<Sent>& sent,
                                            std::optional<std::int64_t> unknownBefore,
                                            std::int64_t loadedMs, Accept accept, std::size_t& count) {
  std::vector<const Sent*> missed;
  for (const Sent& s : sent)
    if (s.atMs > loadedMs) missed.push_back(&s);
  count = missed.size();
  const bool older = unknownBefore && *unknownBefore > loadedMs;
  if (missed.size() == 1 && !older) return missed.front()->frames[accept];
  Gathered all;
  if (older) all.add(watch::ReloadRequest::everything());
  for (const Sent* s : missed) {
    if (s->changes) {
      all.merge(*s->changes);
    } else {
      all.add(watch::ReloadRequest::everything());
    }
  }
  return std::make_shared<const std::string>(encode(messageFor(all, accept)));
}

}  // namespace

PageHub::PageHub(std::optional<std::int64_t> startedMs) : impl_(std::make_unique<Impl>()) {
  impl_->unknownBefore = startedMs;
  impl_->startedMs = startedMs;
}
PageHub::~PageHub() = default;

std::uint64_t PageHub::join(Deliver deliver, Accept accept, std::optional<std::int64_t> loadedMs) {
  std::optional<Held> held;
  std::uint64_t id = 0;
  std::optional<std::int64_t> lastMs;
  std::shared_ptr<const std::string> again;
  CatchUp rule{false, {}};
  std::size_t missed = 0;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->nextId++;
    impl_->pages.emplace(id, Page{deliver, accept});
    held = std::exchange(impl_->held, std::nullopt);
    if (!impl_->sent.empty()) lastMs = impl_->sent.back().atMs;
    // A held message is the last one too, and goes to this page anyway.
    rule = catchUp(loadedMs, lastMs, impl_->startedMs);
    if (!held && rule.again)
      again = missedBy(impl_->sent, impl_->unknownBefore, *loadedMs, accept, missed);
  }
  if (held) {
    deliver(held->frames[accept]);
    held->taken->close();
  } else if (again && !lastMs) {
    log::Debug("Page loaded at %v ms joined before any message: sent a reload (%v)", *loadedMs,
               rule.why);
    deliver(again);
  } else if (again) {
    log::Debug("Page loaded at %v ms joined after %v message(s), the last of %v ms: sent %v (%v)",
               *loadedMs, missed, *lastMs, missed == 1 ? "it again" : "one that covers them",
               rule.why);
    deliver(again);
  } else if (loadedMs) {
    log::Debug("Page loaded at %v ms joined; nothing to send again: %v", *loadedMs, rule.why);
  }
  return id;
}

void PageHub::leave(std::uint64_t id) {
  std::lock_guard lock(impl_->mu);
  impl_->pages.erase(id);
}

std::size_t PageHub::size() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pages.size();
}

bool PageHub::holding() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held.has_value();
}

bool PageHub::handOver(const FormFor& formFor, util::Chan<bool>& done) {
  return handOver(formFor, std::nullopt, done, {});
}

bool PageHub::handOver(const Gathered& g, util::Chan<bool>& done,
                       const std::function<void()>& idle) {
  return handOver([&g](Accept a) { return messageFor(g, a); }, g, done, idle);
}

bool PageHub::handOver(const FormFor& formFor, const std::optional<Gathered>& changes,
                       util::Chan<bool>& done, const std::function<void()>& idle) {
  const Frames frames(formFor);
  std::vector<Page> targets;
  std::shared_ptr<util::Chan<bool>> taken;
  {
    std::lock_guard lock(impl_->mu);
    // Taken with the list of pages: a page that joins later than this was
    // not given the message, and catchUp measures against this time.
    impl_->sent.push_back(Sent{frames, changes, wallClockMs()});
    if (impl_->sent.size() > kHistory) {
      impl_->unknownBefore = impl_->sent.front().atMs;
      impl_->sent.pop_front();
    }
    if (impl_->pages.empty()) {
      taken = std::make_shared<util::Chan<bool>>();
      impl_->held = Held{frames, taken};
    } else {
      targets.reserve(impl_->pages.size());
      for (const auto& [id, page] : impl_->pages) targets.push_back(page);
    }
  }
  // Deliveries only queue on each page's connection, so a page that stopped
  // reading holds up nobody; they run outside the lock for the same reason.
  for (const auto& page : targets) page.deliver(frames[page.accept]);
  if (!taken) return true;

  std::optional<bool> joined;
  std::optional<bool> stop;
  for (;;) {
    const int got = idle ? util::selectUntil(std::chrono::steady_clock::now() + kIdleEvery,
                                             util::recv(*taken, joined), util::recv(done, stop))
                         : util::select(util::recv(*taken, joined), util::recv(done, stop));
    if (got == 0) return true;
    if (got == 1) break;
    idle();
  }
  std::lock_guard lock(impl_->mu);
  if (impl_->held && impl_->held->taken == taken) {
    impl_->held.reset();
    impl_->sent.pop_back();  // it never went out
  }
  return false;
}

}  // namespace lumo::srv
