#include "agent/listener.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include "agent/host.hpp"
#include "agent/request_auth.hpp"
#include "common/guarded.hpp"
#include "platform/folders.hpp"
#include "platform/unix_socket.hpp"
#include "protocol/envelope.hpp"
#include "protocol/pipe_records.hpp"

namespace qv {

namespace {

using namespace asio::experimental::awaitable_operators;
using Socket = asio::local::stream_protocol::socket;

constexpr int kListenBacklog = 64;
// Completion as a tuple with the error code: a closed peer or a cancelled wait is an outcome
// here, not an exception.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The listener's connection permits; one is held from a connection's acceptance to its end.
class Permits {
  public:
    explicit Permits(int count) : free_(count) {}
    bool try_take() {
        int n = free_.load();
        while (n > 0)
            if (free_.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }
    void give_back() { free_.fetch_add(1); }

  private:
    std::atomic<int> free_;
};

class Permit {
  public:
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&& o) noexcept : owner_(std::move(o.owner_)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
        if (owner_) owner_->give_back();
    }

  private:
    std::shared_ptr<Permits> owner_;
};

// Connection id to its requests in flight; an entry exists only while its count is above 0.
using InFlightRequests = Guarded<std::map<std::string, uint32_t>>;

// One counted request in flight, released on every path.
class ConnectionGuard {
  public:
    ConnectionGuard(std::shared_ptr<InFlightRequests> map, std::string id)
        : map_(std::move(map)), id_(std::move(id)) {}
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;
    ~ConnectionGuard() {
        auto lock = map_->lock();
        if (!lock) return;
        auto it = (*lock)->find(id_);
        if (it == (*lock)->end()) return;
        if (--it->second == 0) (*lock)->erase(it);
    }

  private:
    std::shared_ptr<InFlightRequests> map_;
    std::string id_;
};

struct ListenerShared {
    Runtime& runtime;
    std::weak_ptr<McpHost> host;
    ListenerLimits limits;
    std::shared_ptr<Permits> permits = std::make_shared<Permits>(kConnectionPermits);
    std::shared_ptr<InFlightRequests> in_flight = std::make_shared<InFlightRequests>();
};

// What the blocking part of a connection hands back: the guard of its request in flight (kept
// until the reply is written) and the reply line, when there is one.
struct Exchanged {
    std::shared_ptr<ConnectionGuard> guard;
    std::optional<std::string> line;
};

// Admits the request (its connection exists, fewer than 8 of its requests are in flight), runs
// the handler, then checks that the endpoint and the connection are still what the handler saw:
// otherwise the result becomes "unauthorized". Runs on the blocking pool: the host mutex may be
// held by a tool for as long as the tool runs.
Exchanged exchange(McpHost& host, Request request,
                   const std::shared_ptr<InFlightRequests>& in_flight, int client_fd) {
    Exchanged out;
    {
        auto lock = host.guarded().lock();
        if (!lock) return out;
        if (!find_connection((*lock)->registry.connections, request.connection_id)) return out;
        auto map = in_flight->lock();
        if (!map) return out;
        uint32_t& count = (**map)[request.connection_id];
        if (count >= kMaxRequestsInFlight) return out;
        ++count;
        out.guard = std::make_shared<ConnectionGuard>(in_flight, request.connection_id);
    }

    auto handled = handle_pipe_request(host, std::move(request), client_fd);
    if (!handled) return out;

    auto lock = host.guarded().lock();
    if (!lock) return out;
    const HostState& state = **lock;
    const Connection* now = find_connection(state.registry.connections, handled->connection_id);
    const bool same_connection =
        now ? handled->observed_permission_revision == now->permission_revision
            : !handled->observed_permission_revision.has_value();
    if (!state.listening || state.app_instance_id != handled->observed_app_instance_id ||
        !same_connection) {
        handled->result = failure_envelope("unauthorized");
    }
    out.line = reply_line(handled->id, handled->result);
    return out;
}

Task<std::optional<std::string>> read_request_text(Socket& socket) {
    LineCollector collector(kRequestLineLimit);
    std::array<char, kLineReadBuffer> buffer;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(
            asio::buffer(buffer.data(), collector.next_read_size()), kNoThrow);
        if (ec || n == 0) co_return std::nullopt;
        switch (collector.add(std::string_view(buffer.data(), n))) {
            case LineCollector::Step::Complete:
                co_return collector.take_line();
            case LineCollector::Step::TooLong:
                co_return std::nullopt;
            case LineCollector::Step::NeedMore:
                break;
        }
    }
}

Task<void> write_reply_text(Socket& socket, const std::string& line) {
    co_await asio::async_write(socket, asio::buffer(line), kNoThrow);
}

Task<void> serve_pipe_connection(std::shared_ptr<ListenerShared> shared, UniqueFd fd,
                                 Permit permit) {
    // Another user's client is closed before anything is read.
    auto peer = socket_peer_uid(fd.get());
    if (!peer || *peer != own_uid()) co_return;
    set_socket_buffers(fd.get(), kSocketBufferBytes);

    auto executor = co_await asio::this_coro::executor;
    Socket socket(executor);
    asio::error_code assigned;
    socket.assign(asio::local::stream_protocol(), fd.get(), assigned);
    if (assigned) co_return;
    fd.release();  // the socket owns it now

    asio::steady_timer read_deadline(executor, shared->limits.request_read);
    auto read = co_await (read_request_text(socket) || read_deadline.async_wait(kNoThrow));
    if (read.index() != 0) co_return;
    std::optional<std::string> line = std::get<0>(std::move(read));
    if (!line) co_return;
    auto request = parse_request_line(*line);
    if (!request) co_return;
    auto host = shared->host.lock();
    if (!host) co_return;

    auto job = [host, shared, request = std::move(*request),
                client = socket.native_handle()]() mutable {
        return exchange(*host, std::move(request), shared->in_flight, client);
    };
    Exchanged exchanged = co_await shared->runtime.blocking(std::move(job));
    if (exchanged.line) {
        asio::steady_timer write_deadline(executor, shared->limits.reply_write);
        co_await (write_reply_text(socket, *exchanged.line) || write_deadline.async_wait(kNoThrow));
    }
    (void)permit;
}

Task<void> accept_loop(std::shared_ptr<ListenerShared> shared, UniqueFd listening) {
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::acceptor acceptor(executor);
    asio::error_code assigned;
    acceptor.assign(asio::local::stream_protocol(), listening.get(), assigned);
    if (assigned) co_return;
    listening.release();  // the acceptor owns it now
    for (;;) {
        auto [ec] = co_await acceptor.async_wait(asio::socket_base::wait_read, kNoThrow);
        if (ec) co_return;
        for (;;) {
            auto connection = accept_unix_connection(acceptor.native_handle());
            if (!connection) {
                int err = connection.error();
                if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED) break;
                co_return;
            }
            // No permit free: the connection closes at once, nothing read.
            if (!shared->permits->try_take()) continue;
            shared->runtime.spawn(
                serve_pipe_connection(shared, std::move(*connection), Permit(shared->permits)));
        }
    }
}

}  // namespace

Result<UniqueFd> create_listening_socket(const std::filesystem::path& path) {
    if (path.native().size() > kMaxSocketPath) {
        auto st = check_socket_path(path);
        return fail(st.error());
    }
    auto fd = listen_unix_socket(path, kListenBacklog);
    if (!fd) return fail("unavailable");
    return fd;
}

TaskHandle run_pipe_listener(Runtime& runtime, UniqueFd listening, std::weak_ptr<McpHost> host,
                             ListenerLimits limits) {
    auto shared =
        std::make_shared<ListenerShared>(ListenerShared{runtime, std::move(host), limits});
    return spawn_handle(runtime, accept_loop(std::move(shared), std::move(listening)));
}

}  // namespace qv
