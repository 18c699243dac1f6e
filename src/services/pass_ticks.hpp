#pragma once
// The two passes that run every 2 s while services idle (metrics, ports) keep one grid, so that
// their timers come due together: the program wakes once for both, and one listing of the owned
// trees' members serves both passes of a tick.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/clock.hpp"
#include "platform/process_tree.hpp"

namespace qv {

class PassTicks {
  public:
    using Members = TreeMembers;
    using Lister = std::function<Members(const std::set<uint32_t>&)>;

    explicit PassTicks(SteadyTime origin, Lister lister);

    // The grid starts again at the port monitor's first pass.
    void restart(SteadyTime origin);
    // The first tick of a grid of this period that comes after `now`.
    SteadyTime next_after(SteadyTime now, std::chrono::milliseconds period) const;

    // The members of the roots' trees, each mapped to its root. A pass of a tick lists them only
    // when no other pass of the same tick did so for the same roots; without a tick (a pass
    // asked for between ticks) it always lists.
    std::shared_ptr<const Members> members(std::optional<SteadyTime> tick,
                                           const std::set<uint32_t>& roots);

  private:
    Lister lister_;
    mutable std::mutex mutex_;
    SteadyTime origin_;
    std::optional<SteadyTime> listed_tick_;
    std::set<uint32_t> listed_roots_;
    std::shared_ptr<const Members> listed_;
};

}  // namespace qv
