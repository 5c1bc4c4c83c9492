#pragma once
// The refresh loop's side of a reload: what a message says and to whom. When
// it goes out is the content check's rule (watch/reloadPolicy.hpp); never two
// in one wall-clock second.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "srv/gathered.hpp"
#include "srv/pageHub.hpp"
#include "srv/wsMsg.hpp"
#include "watch/contentCheck.hpp"
#include "watch/reloadRequest.hpp"

namespace lumo::srv {

using WallClock = std::chrono::system_clock;
using watch::unixSeconds;

}  // namespace lumo::srv
