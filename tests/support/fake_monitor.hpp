#pragma once
// The port monitor's part for readiness tests: a thread that stores an observation of the
// service's own listeners into its record every 20 ms and raises the record's count of scans,
// as the monitor does after each scan.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "services/process.hpp"

namespace qv::test {

struct Observation {
    bool observed = true;
    std::map<uint16_t, std::vector<std::string>> hosts;
};

inline Observation listening(uint16_t port, std::vector<std::string> hosts) {
    return Observation{true, {{port, std::move(hosts)}}};
}

// Stores the observation that `next` gives into the record every 20 ms, raising its count.
class FakeMonitor {
  public:
    FakeMonitor(ProcessManager& m, std::string id, std::function<Observation()> next)
        : thread_([this, &m, id = std::move(id), next = std::move(next)] {
              while (!stop_) {
                  store(m, id, next);
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~FakeMonitor() {
        stop_ = true;
        thread_.join();
    }

    static void store(ProcessManager& m, const std::string& id, const Observation& o) {
        store(m, id, [&] { return o; });
    }
    // The observation is made under the lock, as a scan completes: a probe that reads the count
    // after an answer never sees a later store of an observation made before that answer.
    static void store(ProcessManager& m, const std::string& id,
                      const std::function<Observation()>& next) {
        auto services = m.services.lock();
        auto it = (**services).find(id);
        if (it == (**services).end()) return;
        Observation o = next();
        auto& r = it->second;
        r.ports_observed = o.observed;
        r.listen_hosts = o.observed ? o.hosts : decltype(o.hosts){};
        r.localhost_ports.clear();
        for (const auto& [port, hosts] : r.listen_hosts)
            if (!hosts.empty()) r.localhost_ports.push_back(port);
        ++r.port_observations;
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qv::test
