#pragma once
// Port monitor passes asked for between its periodic ones: a readiness probe that needs a scan
// newer than what it knows asks for one instead of waiting for the next period.

#include <atomic>

#include "async/executor.hpp"

namespace qv {

class PortScanRequests {
  public:
    // Asks for a pass that begins after this call; false when no monitor takes requests.
    bool request() {
        if (!served_.load()) return false;
        wanted_.send(true);
        return true;
    }

    // The monitor's side: it serves requests while it runs, waits on `wanted`, and takes the
    // request just before the pass it runs for it begins.
    void serve(bool on) { served_.store(on); }
    WatchReceiver wanted() const { return wanted_.subscribe(); }
    void take() { wanted_.send(false); }

  private:
    std::atomic<bool> served_{false};
    WatchSender wanted_{false};
};

}  // namespace qv
