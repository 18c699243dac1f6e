#pragma once
// The socket listener: one accept loop per listening period and one task per accepted
// connection. A connection is served when its peer runs as our user; it sends one request line
// within the read limit, at most 8 requests of one connection id are in flight, the handler runs
// on the blocking pool, and its result stands only when the endpoint and the connection are
// still what the handler saw. At most 32 connections are served at once; the 33rd is closed
// without a reply.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "async/executor.hpp"
#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

class McpHost;

inline constexpr int kConnectionPermits = 32;
inline constexpr uint32_t kMaxRequestsInFlight = 8;
// The kernel buffers of each connection, both ways.
inline constexpr int kSocketBufferBytes = 65536;

struct ListenerLimits {
    std::chrono::milliseconds request_read{10000};
    std::chrono::milliseconds reply_write{2000};
};

// The socket file at path, owner-only, listening. "unavailable" when it cannot be made; a path
// too long for a socket address fails with a text that says so.
Result<UniqueFd> create_listening_socket(const std::filesystem::path& path);

// Starts the accept loop on the runtime. It holds only a weak reference to the host and ends
// when cancelled or when accepting fails; connections it accepted run on to their end.
TaskHandle run_pipe_listener(Runtime& runtime, UniqueFd listening, std::weak_ptr<McpHost> host,
                             ListenerLimits limits);

}  // namespace qv
