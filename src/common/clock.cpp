#include "common/clock.hpp"

namespace qv {

namespace {
class SystemClock final : public Clock {
  public:
    int64_t wall_ms() const override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
        return ms < 0 ? 0 : ms;
    }
    SteadyTime steady() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

}  // namespace qv
