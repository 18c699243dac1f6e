#pragma once
// The bridge's test parts: the built quorvane-mcp as a child over real pipes, and a stand-in for
// the desktop program's endpoint (a real socket file in an owner-only folder, the endpoint
// descriptor and a connection profile naming it) whose answer to each connection a test scripts.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "platform/spawn.hpp"
#include "platform/stream_io.hpp"
#include "platform/unix_socket.hpp"
#include "protocol/pipe_records.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

inline constexpr const char* kIdentity = "com.mirtoll.quorvane";
inline constexpr const char* kStoreEpoch = "2b7e1f0c-5d3a-4c1e-9f6b-0a8d7c6e5f41";
inline constexpr const char* kConnectionId = "0d4c9a7e-21b3-4f6a-8c5d-3e2f1a0b9c8d";
inline const std::string kToken(64, 'a');

// A file only its owner may touch, as the desktop program writes its files.
inline void write_private(const std::filesystem::path& path, const std::string& text) {
    write_text(path, text);
    ::chmod(path.c_str(), 0600);
}

inline std::string profile_text(const std::filesystem::path& descriptor) {
    return dump_json(
        to_json(Profile{kConnectionId, kToken, kIdentity, kStoreEpoch, descriptor.string()}));
}

// ----- The bridge as a child -------------------------------------------------------------------

class BridgeProcess {
  public:
    // With input_fd, that descriptor is the child's standard input instead of a pipe.
    explicit BridgeProcess(std::vector<std::string> args, std::optional<int> input_fd = {}) {
        // A bridge that ends while we still write must not take the test with it.
        ignore_broken_pipe();
        SpawnOptions options;
        options.program = QUORVANE_MCP_PROGRAM;
        options.args = std::move(args);
        options.in = input_fd ? Stdio::from_fd(*input_fd) : Stdio::pipe();
        options.out = Stdio::pipe();
        options.err = Stdio::pipe();
        auto spawned = spawn_process(options);
        if (!spawned) throw std::runtime_error("spawn quorvane-mcp: " + spawned.error());
        child_ = std::move(spawned->child);
        in_ = std::move(spawned->in);
        out_ = std::move(spawned->out);
        err_ = std::move(spawned->err);
    }
    ~BridgeProcess() {
        if (!status_) {
            child_.kill();
            (void)child_.wait();
        }
    }

    static BridgeProcess serving(const std::string& connection_file) {
        return BridgeProcess({"--connection-file", connection_file});
    }

    pid_t pid() const { return child_.pid(); }

    bool send_raw(std::string_view bytes) { return in_ && write_all(in_.get(), bytes).ok(); }
    bool send(const std::string& line) { return send_raw(line + "\n"); }
    void close_input() { in_.reset(); }
    void close_output() { out_.reset(); }

    // The next line of standard output, or none when nothing came in time or it ended.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = 15s) {
        const auto deadline = SteadyClock::now() + limit;
        for (;;) {
            size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return line;
            }
            if (!out_ || wait_stream(out_.get(), false, deadline, nullptr) != StreamWait::Ready)
                return std::nullopt;
            char buffer[65536];
            auto n = read_some(out_.get(), buffer, sizeof buffer);
            if (!n || *n == 0) {
                out_.reset();
                return std::nullopt;
            }
            pending_.append(buffer, *n);
        }
    }
    // The next message, parsed; null when none came.
    Json next(std::chrono::milliseconds limit = 15s) {
        auto line = next_line(limit);
        if (!line) return nullptr;
        auto value = parse_json(*line);
        return value ? *value : Json("<not JSON: " + *line + ">");
    }
    // Sends one request and returns the next message.
    Json ask(const Json& request) {
        send(dump_json(request));
        return next();
    }
    Json initialize(const std::string& version = "2025-06-18") {
        return ask(Json{{"jsonrpc", "2.0"},
                        {"id", 0},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", version},
                          {"capabilities", Json::object()},
                          {"clientInfo", {{"name", "test"}, {"version", "1"}}}}}});
    }

    // The exit status (128 + signal when killed), or none when it still runs after the limit.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 15s) {
        if (!status_) {
            auto status = child_.wait_for(limit);
            if (!status) return std::nullopt;
            status_ = status->code ? *status->code : 128 + status->signal;
        }
        return status_;
    }
    // Everything written to standard error (read once the child has exited).
    std::string error_text() {
        std::string text;
        char buffer[4096];
        while (err_) {
            auto n = read_some(err_.get(), buffer, sizeof buffer);
            if (!n || *n == 0) break;
            text.append(buffer, *n);
        }
        return text;
    }
    // What standard output still held after the last line read.
    std::string rest_of_output() {
        while (next_line(2s)) {
        }
        return pending_;
    }

  private:
    Child child_;
    UniqueFd in_, out_, err_;
    std::string pending_;
    std::optional<int> status_;
};

inline Json request(const Json& id, const std::string& method, Json params = Json::object()) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

inline Json tool_call(const Json& id, const std::string& name,
                      std::optional<Json> arguments = Json::object()) {
    Json params{{"name", name}};
    if (arguments) params["arguments"] = *arguments;
    return request(id, "tools/call", std::move(params));
}

inline Json cancellation(const Json& id) {
    return Json{{"jsonrpc", "2.0"},
                {"method", "notifications/cancelled"},
                {"params", {{"requestId", id}, {"reason", "test"}}}};
}

// The envelope a tool result carries, checked against its text form.
inline Json envelope_of(const Json& response) {
    const Json& result = response.at("result");
    Json text = *parse_json(result.at("content").at(0).at("text").get<std::string>());
    EXPECT_EQ(text, result.value("structuredContent", Json()));
    return text;
}

// The error code of an envelope; "<none>" when it has none.
inline std::string code_in(const Json& envelope) {
    if (!envelope.is_object() || !envelope.contains("error")) return "<none>";
    return envelope.at("error").value("code", "<none>");
}

inline std::string error_code_of(const Json& response) {
    return code_in(envelope_of(response));
}

// ----- A stand-in for the endpoint -------------------------------------------------------------

// What one connection brought: the request line (or the bytes before the stream ended) and
// whether the client closed its end while the script still held the connection.
struct Connection {
    std::string received;
    bool complete_line = false;
    bool client_closed = false;
};

// The script answers one connection; it gets the socket and the request line.
using Script = std::function<void(int fd, const std::string& line)>;

// The id of a request line, for answers that must echo it.
inline std::string request_id(const std::string& line) {
    auto request = parse_request_line(line);
    return request ? request->id : std::string();
}

inline void send_all(int fd, const std::string& bytes) {
    (void)write_all(fd, bytes);
}

// Answers with the given envelope after an optional pause.
inline Script answer_with(Json envelope, std::chrono::milliseconds pause = 0ms) {
    return [envelope, pause](int fd, const std::string& line) {
        std::this_thread::sleep_for(pause);
        send_all(fd, *reply_line(request_id(line), envelope));
    };
}

inline Json ok_envelope(const std::string& method = "x") {
    return Json{{"ok", true}, {"data", {{"method", method}}}};
}

class FakeEndpoint {
  public:
    // Without a script each connection is held until release(). With listening false the socket
    // file is left behind with nobody listening (as after a crash); with a backlog of 0 and
    // accepting false the listener never takes a connection.
    explicit FakeEndpoint(Script script = answer_with(ok_envelope()), bool listening = true,
                          int backlog = 64, bool accepting = true)
        : script_(std::move(script)) {
        run_ = dir_ / "run";
        storage_ = dir_ / "mcp-v1";
        std::filesystem::create_directories(run_);
        std::filesystem::create_directories(storage_);
        ::chmod(run_.c_str(), 0700);
        ::chmod(storage_.c_str(), 0700);
        socket_ = (run_ / socket_file_name(uuid_v4())).string();
        auto fd = listen_unix_socket(socket_, backlog);
        if (!fd) throw std::runtime_error("listen: " + fd.error());
        if (!listening) {
            fd->reset();
        } else {
            listening_ = std::move(*fd);
            if (accepting) server_ = std::thread([this] { serve(); });
        }
        write_descriptor(dump_json(to_json(Descriptor{1, kIdentity, uuid_v4(), socket_})));
        write_profile(profile_text(descriptor()));
    }
    ~FakeEndpoint() {
        stop_ = true;
        release();
        if (server_.joinable()) server_.join();
        for (auto& t : handlers_) t.join();
    }

    std::string profile() const {
        return (storage_ / (std::string(kConnectionId) + ".json")).string();
    }
    std::filesystem::path descriptor() const { return storage_ / "endpoint.json"; }
    const std::string& socket() const { return socket_; }
    const std::filesystem::path& run_folder() const { return run_; }
    const std::filesystem::path& storage() const { return storage_; }
    int listening_fd() const { return listening_.get(); }

    void write_descriptor(const std::string& text) { write_private(descriptor(), text); }
    void write_profile(const std::string& text) { write_private(profile(), text); }

    std::vector<Connection> connections() {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    // Waits until n connections have ended (or the time is up).
    bool wait_connections_done(size_t n, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done_ >= n; });
    }
    // Held connections are answered once this is called (unless their client left first).
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{listening_.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            auto accepted = accept_unix_connection(listening_.get());
            if (!accepted) continue;
            size_t index;
            {
                std::lock_guard lock(mutex_);
                index = connections_.size();
                connections_.emplace_back();
            }
            handlers_.emplace_back(
                [this, index, fd = std::make_shared<UniqueFd>(std::move(*accepted))] {
                    handle(index, fd->get());
                });
        }
    }
    void handle(size_t index, int fd) {
        std::string got;
        bool line = false;
        char buffer[65536];
        while (!line) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            auto n = read_some(fd, buffer, sizeof buffer);
            if (!n) {
                if (n.error() == EAGAIN) continue;
                break;
            }
            if (*n == 0) break;
            got.append(buffer, *n);
            line = got.find('\n') != std::string::npos;
        }
        if (line) got.erase(got.find('\n'));
        {
            std::lock_guard lock(mutex_);
            connections_[index].received = got;
            connections_[index].complete_line = line;
        }
        bool closed = false;
        if (line && script_) script_(fd, got);
        if (line && !script_) closed = !hold(fd, got);
        std::lock_guard lock(mutex_);
        connections_[index].client_closed = closed;
        ++done_;
        changed_.notify_all();
    }
    // Waits for release(), then answers ok; false when the client closed first.
    bool hold(int fd, const std::string& line) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (released_) break;
            }
            pollfd p{fd, POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 10) > 0 && ::recv(fd, &byte, 1, MSG_PEEK) == 0) return false;
        }
        send_all(fd, *reply_line(request_id(line), ok_envelope()));
        return true;
    }

    TempDir dir_;
    std::filesystem::path run_, storage_;
    std::string socket_;
    Script script_;
    UniqueFd listening_;
    std::atomic<bool> stop_{false};
    std::thread server_;
    std::vector<std::thread> handlers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Connection> connections_;
    size_t done_ = 0;
    bool released_ = false;
};

}  // namespace qv::test
