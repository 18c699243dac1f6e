#pragma once
// One MCP session over two byte streams, one JSON-RPC message per line: what an MCP server
// library would do. The input is read by the calling thread through the bounded line reader;
// requests are checked and dispatched in arrival order, tool calls run on the runtime's workers
// and answer when they finish, so responses may come out of order. Only one writer writes to
// the output at a time.
//
// The session is established by the first initialize answered successfully; before it only
// ping, server/discover and requests carrying a supported per-request protocol version are
// served. At the end of the input (or at an over-long line) reading stops, calls in flight
// finish within their own deadlines and their responses are written. A failed write to the
// output ends the session at once: reading stops and calls in flight are abandoned.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/request_handling.hpp"
#include "bridge/runtime.hpp"
#include "common/json.hpp"
#include "platform/stream_io.hpp"

namespace qv {

struct SessionStreams {
    int input = 0;
    int output = 1;
};

struct SessionEnd {
    bool established = false;
};

class Session {
  public:
    // stop: raised when the output fails; it wakes the reader and every call in flight.
    Session(const McpBridge& bridge, CallWorkers& runtime, SessionStreams streams,
            std::shared_ptr<WakeSignal> stop);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Serves until the input ends (or the output fails) and every call in flight is done.
    SessionEnd run();

  private:
    void handle_line(std::string_view line);
    void handle_request(const Json& id, const std::string& method, const Json& params);
    void handle_notification(const std::string& method, const Json& params);
    void start_call(const Json& id, const Json& params, bool modern);
    void finish_call(const std::string& key);
    void wait_for_calls();

    // False when the output has failed.
    bool respond(const Json& id, OrderedJson result, bool modern);
    void respond_error(const Json& id, const RpcError& error);
    bool write_line(const std::string& text);

    const McpBridge& bridge_;
    CallWorkers& runtime_;
    SessionStreams streams_;
    std::shared_ptr<WakeSignal> stop_;

    std::mutex write_mutex_;
    bool output_failed_ = false;

    std::mutex mutex_;  // everything below
    std::condition_variable calls_changed_;
    bool established_ = false;
    std::optional<Json> peer_;  // the client's last admitted initialize parameters
    // Calls in flight by their request id's text; each one's cancellation.
    std::map<std::string, std::shared_ptr<WakeSignal>> in_flight_;
};

}  // namespace qv
