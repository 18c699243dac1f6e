#pragma once
// The requests that reach the bridge's own logic: initialize (the three supported protocol
// versions), tools/list (the whole catalogue in one page), server/discover (the identity), and
// tools/call, which becomes one exchange with the desktop program through one of 8 permits
// taken without waiting. Every outcome of an admitted call is a tool result carrying a result
// envelope; only an unknown tool name is a JSON-RPC error.

#include <array>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/timings.hpp"
#include "platform/stream_io.hpp"

namespace qv {

inline constexpr std::array<const char*, 3> kSupportedVersions = {"2025-06-18", "2025-11-25",
                                                                  "2026-07-28"};
inline constexpr int kCallPermits = 8;

using Permits = std::counting_semaphore<kCallPermits>;

// The handler state of the one session: built once, never changed, shared by every request.
struct McpBridge {
    std::string connection_file;  // as given on the command line
    std::shared_ptr<Permits> permits;
    Timings timings;
};

McpBridge make_bridge(std::string connection_file, Timings timings = {});

// A JSON-RPC error answer.
struct RpcError {
    int code = 0;
    std::string message;
    std::optional<Json> data;
};

template <class T>
using RpcResult = Result<T, RpcError>;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kUnsupportedVersion = -32022;

bool is_supported_version(std::string_view version);
// -32022 "Unsupported protocol version" with {requested, supported}.
RpcError unsupported_version(const std::string& requested);

// An admitted initialize replaces `peer` with a copy of its parameters; a refused one leaves it.
RpcResult<OrderedJson> initialize(const Json& params, std::optional<Json>& peer);
// Every catalogue tool, any cursor ignored, no next cursor.
OrderedJson list_tools();
// The identity as server/discover answers it.
OrderedJson discover();

// One taken permit, given back when dropped.
class Permit {
  public:
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&& o) noexcept : owner_(std::move(o.owner_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() { release(); }
    void release() {
        if (owner_) owner_->release();
        owner_.reset();
    }

  private:
    std::shared_ptr<Permits> owner_;
};

struct AdmittedCall {
    std::string name;
    Json arguments;  // an object
    Permit permit;
};

// The name is looked up first (-32602 "Unknown tool", no permit taken), then a permit is taken
// without waiting: the admitted call, or, when none is free, the finished "capacity-exceeded"
// tool result.
std::variant<RpcError, OrderedJson, AdmittedCall> admit_call(const McpBridge& bridge,
                                                             std::string name, Json arguments);

// Runs the exchange, raced against `cancel`: the envelope of the reply, of the exchange's
// failure code, or "outcome-unknown" when cancelled. The permit goes back as soon as that is
// decided.
OrderedJson run_call(const McpBridge& bridge, AdmittedCall call, const WakeSignal& cancel);

// content (the envelope as compact text), structuredContent (the envelope, when it is an
// object) and isError (false only when the envelope's "ok" is the boolean true).
OrderedJson to_tool_result(const Json& envelope);

}  // namespace qv
