#pragma once
// Creation receipts: what makes a creation request safe to retry. An agent names each creation
// with a request key and a request time; the request's content is fixed by its creation digest.
// Every applied creation leaves a receipt in config.json, and a later call with the same key,
// time and content answers the stored result (replayed) instead of creating twice.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/storage.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "config/config_owner.hpp"

namespace qv {

// Requests older than this are refused; receipts older than this are pruned.
inline constexpr int64_t kRequestLifetimeSeconds = 604'800;
// How far ahead of the clock a request time may lie.
inline constexpr int64_t kRequestClockSkewSeconds = 300;

// An RFC 3339 date-time: a real calendar date, "T", "t" or a space, a time with second 60
// allowed, an optional fraction, and "Z", "z" or a ±hh:mm offset below 24 hours. Unix seconds
// (fraction dropped), or none.
std::optional<int64_t> parse_rfc3339(std::string_view text);

// arguments["request_created_at"] against now: "invalid-argument" when missing, malformed or more
// than 300 s ahead, "request-expired" when more than 604,800 s old; else its Unix seconds.
Result<int64_t> parse_request_created_at(const Json& arguments, int64_t now_s);

// {"arguments": the arguments without "mode" and "preview_token" (create_project's defaults
// filled in), "tool": tool}.
Json creation_digest_input(const Json& arguments, std::string_view tool);
// sha256_hex_of_json of the input above.
std::string creation_digest(const Json& arguments, std::string_view tool);

// The stored result of this connection's receipt for the request key, with "replayed" true;
// none when there is no receipt. "request-conflict" for another request time or digest (the
// digest is not compared when none is given), "unauthorized" when the project is no longer
// visible, "outcome-unknown" when what it made is gone.
Result<std::optional<Json>> replay_creation(const Connection& connection, const ConfigState& state,
                                            const Json& arguments,
                                            const std::optional<std::string>& digest);

// Keeps the receipts whose "created_at" is a non-negative integer at most 604,800 s before now.
void prune_creation_receipts(std::vector<Json>& receipts, int64_t now_s);

}  // namespace qv
