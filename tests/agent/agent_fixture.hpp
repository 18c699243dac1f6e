#pragma once
// The agent endpoint as start-up builds it, on a temporary folder: a configuration with a known
// store epoch, the runtime, a recorder whose channel the test drains, a seeded registry, and a
// small client that speaks to the real socket.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/host.hpp"
#include "agent/storage.hpp"
#include "app/program_commands.hpp"
#include "common/crypto.hpp"
#include "config/config_owner.hpp"
#include "diagnostics/recorder.hpp"
#include "host/app_shell.hpp"
#include "platform/unique_fd.hpp"
#include "protocol/pipe_records.hpp"
#include "services/process.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

inline constexpr const char* kEpoch = "2b7e1f0c-5d3a-4c1e-9f6b-0a8d7c6e5f41";
inline constexpr const char* kConnectionA = "0d4c9a7e-21b3-4f6a-8c5d-3e2f1a0b9c8d";
inline constexpr const char* kConnectionB = "7a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
inline const std::string kTokenA(64, 'a');
inline const std::string kTokenB(64, 'b');

inline Connection paired(const std::string& id, const std::string& token,
                         const std::string& label = "agent") {
    Connection c;
    c.id = id;
    c.label = label;
    c.created_at = "2026-03-01T12:00:00Z";
    c.token_hash = sha256_hex(token);
    c.store_epoch = kEpoch;
    return c;
}

class AgentFixture {
  public:
    // config_members: members of config.json before its native section, each followed by a
    // comma (such as R"("projects":[...],)").
    explicit AgentFixture(Timings timings = {}, const std::string& runtime_name = "run",
                          const std::string& config_members = "") {
        folders_ = AppFolders{dir_ / "config" / kAppIdentifier, dir_ / "data" / kAppIdentifier,
                              dir_ / runtime_name};
        std::filesystem::create_directories(folders_.config);
        std::filesystem::create_directories(folders_.data);
        std::filesystem::create_directories(folders_.runtime);
        ::chmod(folders_.runtime.c_str(), 0700);
        write_text(folders_.config / "config.json",
                   "{" + config_members +
                       std::string(R"("_quorvane_native":{"schema_version":1,"store_epoch":")") +
                       kEpoch +
                       R"(","revision":"0","creation_receipts":[],"created_projects":{}}})");
        shell_ = std::make_shared<RecordingShell>(folders_);
        manager_ = std::make_shared<ProcessManager>(nullptr, timings);
        shell_->manage<ProcessManager>(manager_);
        DiagnosticsParts parts = create_diagnostics();
        receiver_ = std::make_unique<WriterReceiver>(std::move(parts.receiver));
        shell_->manage<Diagnostics>(std::make_shared<Diagnostics>(parts.handle));
        auto owner = open_config_owner(*shell_);
        if (!owner) throw std::runtime_error(owner.error());
    }

    const std::shared_ptr<RecordingShell>& shell() const { return shell_; }
    const std::shared_ptr<ProcessManager>& manager() const { return manager_; }
    const AppFolders& folders() const { return folders_; }
    std::filesystem::path storage() const { return folders_.data / kAgentStorageFolder; }

    // registry.json as pairing would have left it: 0600 in a 0700 folder.
    void seed_registry(bool enabled, std::vector<Connection> connections) {
        Registry r{enabled, kEpoch, std::move(connections)};
        seed_registry_text(dump_json(to_json(r)));
    }
    void seed_registry_text(const std::string& text) {
        std::filesystem::create_directories(storage());
        ::chmod(storage().c_str(), 0700);
        write_text(storage() / kRegistryFileName, text);
        ::chmod((storage() / kRegistryFileName).c_str(), 0600);
    }

    std::shared_ptr<McpHost> load(ToolDispatch dispatch = {}) {
        McpHostOptions options;
        options.dispatch = std::move(dispatch);
        return load(std::move(options));
    }
    std::shared_ptr<McpHost> load(McpHostOptions options) {
        auto host = load_mcp_host(shell_, std::move(options));
        if (!host) throw std::runtime_error("load failed: " + host.error());
        return *host;
    }

    // A program folder holding "quorvane" and, with_bridge, a plain "quorvane-mcp" beside it:
    // the executable the host finds the bridge program by.
    std::filesystem::path program(bool with_bridge = true) {
        const auto bin = dir_ / "bin";
        std::filesystem::create_directories(bin);
        write_text(bin / "quorvane", "");
        if (with_bridge) write_text(bin / "quorvane-mcp", "");
        return bin / "quorvane";
    }

    // The host loaded with this dispatch and the program above, registered as the application's,
    // so the command rows find it.
    std::shared_ptr<McpHost> start(ToolDispatch dispatch = {}, std::shared_ptr<Clock> clock = {}) {
        McpHostOptions options;
        options.dispatch = std::move(dispatch);
        options.clock = std::move(clock);
        options.executable = program();
        auto host = load(std::move(options));
        shell_->manage<McpHost>(host);
        return host;
    }

    // One command through the program's table: the reply's JSON text, or "reject:" and the
    // rejection's JSON text.
    std::string call(const std::string& name, const Json& args = Json::object()) {
        std::promise<std::string> answer;
        ReplyChannel ch([&](Answer a) { answer.set_value(a.ok ? a.json : "reject:" + a.json); });
        dispatch_command(shell_, Invocation{name, args, ch});
        auto f = answer.get_future();
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<none>";
        return f.get();
    }

    // The socket named by endpoint.json.
    std::string socket_path() const {
        auto value = parse_record_text(read_text(storage() / kDescriptorFileName));
        if (!value) return {};
        auto descriptor = read_descriptor(*value);
        return descriptor ? descriptor->socket : std::string();
    }

    // "mcp.operation" categories recorded since the last call.
    std::vector<std::string> operations() {
        std::vector<std::string> out;
        while (auto message = receiver_->try_receive()) {
            auto* e = std::get_if<EventMessage>(&*message);
            if (!e || e->event.event != EventName::McpOperation) continue;
            std::string line = e->event.facts.at("category").get<std::string>();
            line += e->event.outcome == Outcome::Succeeded ? " ok" : " failed";
            out.push_back(line);
        }
        return out;
    }

  private:
    TempDir dir_;
    AppFolders folders_;
    std::shared_ptr<RecordingShell> shell_;
    std::shared_ptr<ProcessManager> manager_;
    std::unique_ptr<WriterReceiver> receiver_;
};

// The names ("socket:[inode]") of the sockets open in this process (the runtime's own
// descriptors come and go with its reactor).
inline std::set<std::string> open_socket_names() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target.string().rfind("socket:", 0) == 0) names.insert(target.string());
    }
    return names;
}

inline size_t open_sockets() {
    return open_socket_names().size();
}

// The name of the socket open as fd, or empty.
inline std::string socket_name(int fd) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : target.string();
}

inline Request request_for(const std::string& connection, const std::string& token,
                           const std::string& method = "get_capabilities") {
    Request r;
    r.id = uuid_v4();
    r.connection_id = connection;
    r.token = token;
    r.store_epoch = kEpoch;
    r.method = method;
    return r;
}

// What a client saw after sending.
struct Seen {
    enum Kind { Reply, Closed, StillOpen } kind = StillOpen;
    std::string text;  // the reply line with its line feed, or what arrived before the close
};

class Client {
  public:
    explicit Client(const std::string& path) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        fd_.reset(fd);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_.get(); }

    bool send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until a line feed, the end of the stream, or the time is up.
    Seen wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        Seen seen;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return seen;
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[65536];
            ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) {
                seen.kind = Seen::Closed;
                return seen;
            }
            seen.text.append(buffer, static_cast<size_t>(n));
            if (seen.text.find('\n') != std::string::npos) {
                seen.kind = Seen::Reply;
                return seen;
            }
        }
    }

    // One whole exchange: the request line, then what came back.
    Seen exchange(const std::string& line) {
        if (!send(line)) return Seen{Seen::Closed, {}};
        return wait();
    }

  private:
    UniqueFd fd_;
    bool connected_ = false;
};

// The reply's envelope, or null when the line is no reply.
inline Json reply_result(const Seen& seen) {
    if (seen.kind != Seen::Reply) return nullptr;
    auto reply = parse_reply_line(seen.text.substr(0, seen.text.find('\n')));
    return reply ? reply->result : Json(nullptr);
}

// The error code of an envelope, or "ok".
inline std::string outcome(const Json& envelope) {
    if (envelope.is_object() && envelope.value("ok", false)) return "ok";
    if (!envelope.is_object() || !envelope.contains("error")) return "<no envelope>";
    return envelope["error"]["code"].get<std::string>();
}

inline std::string error_code(const Seen& seen) {
    Json result = reply_result(seen);
    if (!result.is_object() || !result.contains("error")) return "<no error>";
    return result["error"]["code"].get<std::string>();
}

}  // namespace qv::test
