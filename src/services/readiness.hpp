#pragma once
// Readiness: the check that a service's readiness configuration names a local HTTP URL, and the
// initial readiness state of a run. The probe itself is built on top of these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "model/service_status.hpp"

namespace qv {

inline constexpr const char* kInvalidReadiness = "invalid-readiness";
// The failure message of a start refused for its readiness configuration.
inline constexpr const char* kInvalidReadinessMessage =
    "Invalid readiness configuration; edit the local HTTP URL before starting.";

// A URL accepted by validate_readiness, in its serialized (WHATWG) form.
struct ReadinessUrl {
    std::string host;              // "localhost", "127.0.0.1" or "[::1]"
    std::optional<uint16_t> port;  // absent when it is 80, the default port of http
    std::string path;              // percent-encoded, dot segments resolved, never empty
    std::string href;

    uint16_t port_or_default() const { return port.value_or(80); }
};

// The configuration check: mode exactly "http" and a URL of the form
// http://{localhost|127.0.0.1|[::1]}:PORT[/path]; anything else is "invalid-readiness".
Result<ReadinessUrl> validate_readiness(std::string_view mode, std::string_view url);

// {kind "waiting", url, slow false, elapsed_ms 0, last_result "pending", http_status null}.
ReadinessState initial_readiness(std::string url);

}  // namespace qv
