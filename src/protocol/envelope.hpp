#pragma once
// The result envelope every agent tool call is answered with, the error codes with their fixed
// messages and retry flags, and the UTC time text the envelopes carry. Compiled into both the
// desktop program and the bridge, so both answer failures with the same words.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace qv {

inline constexpr const char* kSharedErrorMessage =
    "The request could not be completed. Review its arguments and current connection "
    "permissions.";

// The error codes in catalogue order.
const std::vector<std::string_view>& error_codes();

// The fixed message of a code (exact, case-sensitive match); any other text gets the shared one.
std::string_view error_message(std::string_view code);
// Only "timeout", "save-failed", "state-changed" and "app-unavailable" are worth retrying.
bool error_retryable(std::string_view code);

// "YYYY-MM-DDTHH:MM:SSZ" in whole seconds (truncated); a time before 1970 gives the first
// second of 1970.
std::string utc_timestamp(int64_t wall_ms);
std::string utc_timestamp();

// A failed envelope: schema 1, null metadata, the code copied unchanged with its message and
// flag. Keys in byte order, as every envelope is written.
Json failure_envelope(std::string_view code, int64_t wall_ms);
Json failure_envelope(std::string_view code);

// Whether an envelope says it succeeded: only the boolean true counts.
bool envelope_ok(const Json& envelope);

}  // namespace qv
