/*
 * Places ticks on a grid counted from a movable origin and keeps the last tick's listing; one
 * mutex guards both.
 */
#include "services/pass_ticks.hpp"

namespace qv {

PassTicks::PassTicks(SteadyTime origin, Lister lister)
    : lister_(std::move(lister)), origin_(origin) {}

void PassTicks::restart(SteadyTime origin) {
    std::lock_guard lock(mutex_);
    origin_ = origin;
}

SteadyTime PassTicks::next_after(SteadyTime now, std::chrono::milliseconds period) const {
    SteadyTime origin;
    {
        std::lock_guard lock(mutex_);
        origin = origin_;
    }
    if (period <= std::chrono::milliseconds::zero()) return now;
    if (now < origin) return origin;
    // The division rounds down, so a `now` exactly on a tick gives the one after: 4000 ms past the
    // origin at period 2000 gives 6000.
    return origin + ((now - origin) / period + 1) * period;
}

std::shared_ptr<const PassTicks::Members> PassTicks::members(std::optional<SteadyTime> tick,
                                                             const std::set<uint32_t>& roots) {
    if (!tick) return std::make_shared<const Members>(lister_(roots));
    // Held through the listing, so a concurrent pass of the same tick and roots waits, then shares
    // the result.
    std::lock_guard lock(mutex_);
    if (listed_ && listed_tick_ == tick && listed_roots_ == roots) return listed_;
    listed_ = std::make_shared<const Members>(lister_(roots));
    listed_tick_ = tick;
    listed_roots_ = roots;
    return listed_;
}

}  // namespace qv
