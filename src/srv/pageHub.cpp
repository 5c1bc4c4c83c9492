#include "srv/pageHub.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumo::srv {

namespace {

// A message that waits for the first page. `taken` is closed by the join that
// delivers it, which wakes the hand-over without ever blocking the joiner.
struct Held {
  std::shared_ptr<const std::string> frame;
  std::shared_ptr<util::Chan<bool>> taken;
};

}  // namespace

struct PageHub::Impl {
  mutable std::mutex mu;
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, Deliver> pages;
  std::optional<Held> held;
};

PageHub::PageHub() : impl_(std::make_unique<Impl>()) {}
PageHub::~PageHub() = default;

std::uint64_t PageHub::join(Deliver deliver) {
  std::optional<Held> held;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->nextId++;
    impl_->pages.emplace(id, deliver);
    held = std::exchange(impl_->held, std::nullopt);
  }
  if (held) {
    deliver(held->frame);
    held->taken->close();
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

bool PageHub::handOver(const WsMsg& msg, util::Chan<bool>& done) {
  auto frame = std::make_shared<const std::string>(encode(msg));
  std::vector<Deliver> targets;
  std::shared_ptr<util::Chan<bool>> taken;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->pages.empty()) {
      taken = std::make_shared<util::Chan<bool>>();
      impl_->held = Held{frame, taken};
    } else {
      targets.reserve(impl_->pages.size());
      for (const auto& [id, d] : impl_->pages) targets.push_back(d);
    }
  }
  // Deliveries only queue on each page's connection, so a page that stopped
  // reading holds up nobody; they run outside the lock for the same reason.
  for (const auto& d : targets) d(frame);
  if (!taken) return true;

  std::optional<bool> joined;
  std::optional<bool> stop;
  if (util::select(util::recv(*taken, joined), util::recv(done, stop)) == 0) return true;
  std::lock_guard lock(impl_->mu);
  if (impl_->held && impl_->held->taken == taken) impl_->held.reset();
  return false;
}

}  // namespace lumo::srv
