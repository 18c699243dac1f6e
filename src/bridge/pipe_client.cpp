/*
 * Carries one tool call over a Unix socket and turns each way it can end into a result or a short
 * code. call_app sets the order: profile, descriptor, socket file, connection and peer are checked
 * before the request, which holds the token, is written. Connecting has its own deadline; a second
 * one spans writing and reading. The waits also watch the cancel signal. Whether the tool changes
 * something decides the code for a missed deadline or a broken reply, since the work may already
 * be done.
 */
#include "bridge/pipe_client.hpp"

#include <cerrno>

#include "common/crypto.hpp"
#include "common/error_codes.hpp"
#include "platform/folders.hpp"
#include "platform/unix_client.hpp"
#include "platform/unix_socket.hpp"
#include "protocol/private_files.hpp"

namespace qv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kIncompatible = "incompatible-version";
constexpr const char* kTimeout = "timeout";

// The reply deadline passed, or the stream broke before a whole reply: a changing tool may have
// done its work, so the caller must look before trying again.
const char* deadline_code(bool changing) {
    return changing ? kOutcomeUnknownText : kTimeout;
}
const char* broken_code(bool changing) {
    return changing ? kOutcomeUnknownText : kAppUnavailableCode;
}

// Writes the whole line before the deadline.
Status write_request(int fd, std::string_view line, bool changing, SteadyPoint deadline,
                     const WakeSignal& cancel) {
    // A send may take part of the line, so the loop drops what went out and waits again: of 1,000
    // bytes with 400 sent, 600 remain.
    while (!line.empty()) {
        switch (wait_stream(fd, true, deadline, &cancel)) {
            case StreamWait::Woken:
                // Cancellation gives outcome-unknown for reading tools too; the changing flag
                // matters to the deadline alone here.
                return fail(kOutcomeUnknownText);
            case StreamWait::TimedOut:
                return fail(deadline_code(changing));
            case StreamWait::Failed:
                // The line feed goes last, so a stream that fails here has not taken the whole
                // line. That is why the code is app-unavailable even for a changing tool.
                return fail(kAppUnavailableCode);
            case StreamWait::Ready:
                break;
        }
        auto sent = send_some(fd, line);
        if (!sent) {
            // A descriptor reported ready can still refuse the write; returning to wait_stream
            // keeps the deadline and the cancellation in force.
            if (sent.error() == EAGAIN || sent.error() == EWOULDBLOCK) continue;
            return fail(kAppUnavailableCode);
        }
        // Zero bytes sent would leave the line as it was and the loop without progress, so it ends
        // the write.
        if (*sent == 0) return fail(kAppUnavailableCode);
        line.remove_prefix(*sent);
    }
    return {};
}

}  // namespace

bool is_changing_tool(std::string_view name) {
    return name == "create_project" || name == "add_services" || name == "update_service" ||
           name == "start_service" || name == "stop_service";
}

bool validate_pipe_name(std::string_view socket) {
    return socket_path_usable(socket) && socket.size() <= kMaxSocketPath;
}

Result<UniqueFd, std::string> connect_pipe(const std::string& socket, SteadyPoint deadline,
                                           std::chrono::milliseconds busy_pause,
                                           const WakeSignal& cancel) {
    for (;;) {
        // Tested before each attempt, so a cancellation raised beforehand opens no connection.
        if (cancel.raised()) return fail(kOutcomeUnknownText);
        auto connected = connect_unix_socket(socket);
        if (connected) return std::move(*connected);
        // Only a full backlog is worth waiting for; a missing file or a refused connect means
        // nobody is listening, and waiting would not change that.
        if (connected.error() != EAGAIN) return fail(kAppUnavailableCode);
        // The deadline is tested after a failed attempt, so even one that has already passed
        // allows a single try.
        if (Clock::now() >= deadline) return fail(kTimeout);
        // Sleeps for the pause or up to the deadline, whichever is sooner: with 30 ms left and a
        // 50 ms pause it wakes after 30 ms and makes one last attempt.
        SteadyPoint next = std::min(deadline, Clock::now() + busy_pause);
        if (cancel.sleep_until(next)) return fail(kOutcomeUnknownText);
    }
}

Status check_pipe_peer_user(int fd) {
    auto peer = socket_peer_uid(fd);
    // A lookup that fails counts as a foreign user, so an unknown peer never receives the token.
    if (!peer || *peer != own_uid()) return fail(kUnauthorizedText);
    return {};
}

CallOutcome read_reply_line(int fd, std::string_view request_id, bool changing,
                            SteadyPoint deadline, const WakeSignal& cancel) {
    // What stopped the read, when it was the wait rather than the stream.
    const char* stopped = nullptr;
    // The line reader sees just a failed read, so this lambda records in stopped the code for a
    // cancellation or a missed deadline. A failed poll or read leaves stopped null and is judged
    // below as a broken stream.
    ReadSome read = [&](char* buffer, size_t size) -> Result<size_t> {
        for (;;) {
            switch (wait_stream(fd, false, deadline, &cancel)) {
                case StreamWait::Woken:
                    stopped = kOutcomeUnknownText;
                    return fail("woken");
                case StreamWait::TimedOut:
                    stopped = deadline_code(changing);
                    return fail("deadline");
                case StreamWait::Failed:
                    return fail("poll failed");
                case StreamWait::Ready:
                    break;
            }
            auto n = read_some(fd, buffer, size);
            if (n) return *n;
            if (n.error() != EAGAIN && n.error() != EWOULDBLOCK) return fail("read failed");
        }
    };
    auto line = read_limited_line(read, kReplyLineLimit);
    if (!line) {
        // Must come first: the reader's own error cannot tell a cancellation or a deadline from a
        // broken stream.
        if (stopped) return fail(stopped);
        if (line.error() == LineFailure::TooLong) return fail(kCapacityExceededText);
        return fail(broken_code(changing));
    }
    auto reply = deserialize_reply(*line);
    // The reply must parse, carry our major version and repeat the id that was sent; otherwise its
    // result is not handed on.
    if (!reply || reply->api_major != kApiMajor || reply->id != request_id)
        return fail(kIncompatible);
    return std::move(reply->result);
}

std::optional<std::string> serialize_request(const Request& request) {
    return request_line(request);
}

Result<Descriptor> deserialize_descriptor(std::string_view bytes) {
    auto value = parse_record_text(bytes);
    if (!value) return fail(value.error());
    return read_descriptor(*value);
}

Result<Reply> deserialize_reply(std::string_view bytes) {
    return parse_reply_line(bytes);
}

CallOutcome call_app(const std::string& connection_file, std::string_view tool_name,
                     const Json& arguments, const WakeSignal& cancel, const Timings& timings) {
    auto profile = read_private_json<Profile>(connection_file, kPrivateJsonLimit, read_profile);
    if (!profile) return fail(profile.error());
    auto descriptor =
        read_private_json<Descriptor>(profile->descriptor, kPrivateJsonLimit, read_descriptor);
    if (!descriptor) return fail(descriptor.error());
    if (descriptor->api_major != kApiMajor) return fail(kIncompatible);
    // Ties the descriptor to the profile that named it, before its socket path is used.
    if (descriptor->identity != profile->identity) return fail(kUnauthorizedText);
    if (!validate_pipe_name(descriptor->socket)) return fail(kUnauthorizedText);
    // The socket and its folder must be ours and owner-only before we send a token there.
    switch (check_socket_file(descriptor->socket)) {
        case SocketFileCheck::Missing:
            return fail(kAppUnavailableCode);
        case SocketFileCheck::Foreign:
            return fail(kUnauthorizedText);
        case SocketFileCheck::Usable:
            break;
    }

    auto socket = connect_pipe(descriptor->socket, Clock::now() + timings.bridge_connect_deadline,
                               timings.bridge_busy_pause, cancel);
    if (!socket) return fail(socket.error());
    // The earlier check looked at the path; this one asks who holds the other end of the live
    // connection, and must pass before the token is written.
    if (auto peer = check_pipe_peer_user(socket->get()); !peer) return fail(peer.error());

    Request request;
    request.id = uuid_v4();
    request.connection_id = profile->connection_id;
    request.token = profile->token;
    request.store_epoch = profile->store_epoch;
    request.method = std::string(tool_name);
    request.arguments = arguments;
    auto line = serialize_request(request);
    // An oversized request stops here, before any byte is sent, so the tool cannot have run.
    if (!line) return fail(kCapacityExceededText);

    // The reply deadline covers writing, reading and parsing; connecting did not count.
    const bool changing = is_changing_tool(tool_name);
    const SteadyPoint deadline =
        Clock::now() + (changing ? timings.bridge_changing_reply : timings.bridge_reading_reply);
    if (auto written = write_request(socket->get(), *line, changing, deadline, cancel); !written)
        return fail(written.error());
    return read_reply_line(socket->get(), request.id, changing, deadline, cancel);
}

}  // namespace qv
