#pragma once
// The readiness probe: one task per launch or adoption of a service that has a readiness
// configuration. It asks the service's local HTTP URL whether it answers, at the loopback address
// through which the service's own listener on that port is reached (as a port scan the probe asks
// the port monitor for shows it), and calls the service ready only when a port scan completed
// after a 2xx answer still shows that listener. Each result goes into the record's readiness state
// and out as "service-status". The probe ends by itself once the run no longer waits for readiness.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.hpp"
#include "services/process.hpp"
#include "services/readiness.hpp"

namespace qv {

// The results a probe records.
namespace readiness_result {
inline constexpr const char* kReady = "ready";
inline constexpr const char* kHttpStatus = "http-status";
inline constexpr const char* kConnectionFailed = "connection-failed";
inline constexpr const char* kTimeout = "timeout";
inline constexpr const char* kNoListener = "no-listener";
inline constexpr const char* kUnattributedListener = "unattributed-listener";
inline constexpr const char* kPortProbeUnavailable = "port-probe-unavailable";
}  // namespace readiness_result

// Starts the probe task of that run when the record still has that generation and its
// definition has a readiness configuration; otherwise starts nothing.
void spawn_readiness_probe(const ManagerHandle& manager, const AppHandle& app,
                           const std::string& service_id, uint64_t generation);

// True while that run is running or adopted, no stop was requested, its readiness kind is
// "waiting" and the application is not quitting.
bool readiness_still_waiting(ProcessManager& manager, const std::string& service_id,
                             uint64_t generation);

// Records one result into that run's readiness state ("ready" only when the record's own
// observation confirms it) and emits "service-status" when anything changed. A result for
// another generation, a run that is not running or adopted, a stopping run, or while quitting
// is dropped.
void apply_readiness_result(ProcessManager& manager, AppShell& app, const std::string& service_id,
                            uint64_t generation, std::string_view result,
                            std::optional<uint16_t> http_status,
                            const std::optional<ReadinessUrl>& probed_url);

// The loopback address to send the request to ("127.0.0.1" or "[::1]") for the configured host,
// from the addresses through which the service's listener on the URL's port is reached; none
// when no listed address fits.
std::optional<std::string> choose_probe_address(std::string_view configured_host,
                                                const std::vector<std::string>& hosts);

// The Host header for a URL: its host and port, the port left out when it is 80.
std::string readiness_host_header(const ReadinessUrl& url);

// The URL with another host.
ReadinessUrl with_readiness_host(ReadinessUrl url, std::string host);

}  // namespace qv
