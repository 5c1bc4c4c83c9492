#include "srv/pageHub.hpp"
namespace lumo::srv {
struct PageHub::Impl {};
PageHub::PageHub() : impl_(std::make_unique<Impl>()) {}
PageHub::~PageHub() = default;
std::uint64_t PageHub::join(Deliver) { return 0; }
void PageHub::leave(std::uint64_t) {}
bool PageHub::handOver(const WsMsg&, util::Chan<bool>&) { return false; }
}  // namespace lumo::srv
