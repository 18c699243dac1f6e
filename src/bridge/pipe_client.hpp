#pragma once
// The bridge's side of one tool call: the connection file and the endpoint descriptor read
// afresh, the socket checked and connected, its server's user confirmed, one request line
// written and one reply line read within the deadlines. Every failure is one short code; the
// caller turns it into a failure envelope. Nothing is kept from one call to the next.

#include <chrono>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/timings.hpp"
#include "platform/stream_io.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/pipe_records.hpp"

namespace qv {

// A reply's result, or one of "app-unavailable", "unauthorized", "incompatible-version",
// "timeout", "outcome-unknown", "capacity-exceeded" or "invalid-argument".
using CallOutcome = Result<Json, std::string>;

using SteadyPoint = std::chrono::steady_clock::time_point;

// The five tools that change something; every other name reads. Exact names.
bool is_changing_tool(std::string_view name);

// An absolute path that fits a socket address, whose file name is "quorvane-mcp-" and a UUID in
// its canonical lower-case hyphenated form (any version).
bool validate_pipe_name(std::string_view socket);

// Connects, retrying every busy_pause while the listener's backlog is full: "timeout" when
// still busy at the deadline, "app-unavailable" for a missing file or nobody listening, and
// "outcome-unknown" when woken by the cancellation.
Result<UniqueFd, std::string> connect_pipe(const std::string& socket, SteadyPoint deadline,
                                           std::chrono::milliseconds busy_pause,
                                           const WakeSignal& cancel);

// The process at the other end runs as our user, else "unauthorized".
Status check_pipe_peer_user(int fd);

// Reads one reply line of at most 262,144 bytes and checks it against the request: its result,
// or the code of what went wrong.
CallOutcome read_reply_line(int fd, std::string_view request_id, bool changing,
                            SteadyPoint deadline, const WakeSignal& cancel);

// The compact request line with its line feed; none when longer than the request limit.
std::optional<std::string> serialize_request(const Request& request);
Result<Descriptor> deserialize_descriptor(std::string_view bytes);
Result<Reply> deserialize_reply(std::string_view bytes);

// One whole exchange. Raising `cancel` abandons it at the next wait (the socket is closed) with
// "outcome-unknown".
CallOutcome call_app(const std::string& connection_file, std::string_view tool_name,
                     const Json& arguments, const WakeSignal& cancel, const Timings& timings = {});

}  // namespace qv
