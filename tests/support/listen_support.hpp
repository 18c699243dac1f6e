#pragma once
// Real listeners for the port tests: sockets bound in this process on an ephemeral loopback
// port, qv-listen children (a process that holds a port, or fails to get one), and a pre-fork
// server (a master and its workers serving from one socket).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace qv::test {

inline std::string qv_listen_path() {
    return std::string(QUORVANE_BINARY_DIR) + "/tests/tools/qv-listen/qv-listen";
}

// A listening socket of this process.
struct OwnSocket {
    UniqueFd fd;
    uint16_t port = 0;
    uint64_t inode = 0;
};

// address "127.0.0.1", "::1" or "::"; v6only for IPv6 sockets.
inline OwnSocket listen_here(const std::string& address, bool v6only = true) {
    OwnSocket s;
    bool ipv6 = address.find(':') != std::string::npos;
    s.fd = UniqueFd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        int on = v6only ? 1 : 0;
        ::setsockopt(s.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (::bind(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return {};
    if (::listen(s.fd.get(), 4) != 0) return {};
    len = sizeof ss;
    ::getsockname(s.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
    s.port = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                  : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    struct stat st {};
    ::fstat(s.fd.get(), &st);
    s.inode = st.st_ino;
    return s;
}

// A qv-listen child in a session of its own; killed with its whole session at the end.
class ListenerChild {
  public:
    // args: ADDRESS PORT [options]; program: qv-listen itself or a link to it (its name is then
    // the link's name).
    ListenerChild(std::vector<std::string> args, std::optional<std::string> cwd = std::nullopt,
                  std::optional<std::string> program = std::nullopt) {
        SpawnOptions o;
        o.program = program.value_or(qv_listen_path());
        o.args = std::move(args);
        o.cwd = std::move(cwd);
        o.out = Stdio::pipe();
        auto s = spawn_process(o);
        if (!s) return;
        child_ = std::move(s->child);
        out_ = std::move(s->out);
        std::string line = read_line();
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            port_ = static_cast<uint16_t>(std::stoi(line));
        }
    }
    ~ListenerChild() {
        if (!child_.valid()) return;
        ::kill(-child_.pid(), SIGKILL);
        (void)child_.wait();
    }
    ListenerChild(const ListenerChild&) = delete;
    ListenerChild& operator=(const ListenerChild&) = delete;

    bool ok() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }

  private:
    std::string read_line() {
        std::string line;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c;
            if (::read(out_.get(), &c, 1) != 1) break;
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }

    Child child_;
    UniqueFd out_;
    uint16_t port_ = 0;
};

// tests/fixtures/prefork_server.py on an ephemeral port of `address`, in `cwd`, its command line
// (which the workers share) tagged with `tag`, with the fixture's `options` ("--recycle",
// "--user", NAME). The port is known once both workers serve.
class PreforkServer {
  public:
    PreforkServer(const std::string& address, const std::string& cwd, const std::string& tag,
                  const std::vector<std::string>& options = {})
        : child_(arguments(address, tag, options), cwd,
                 std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3") {}

    bool ok() const { return child_.ok(); }
    uint16_t port() const { return child_.port(); }
    uint32_t pid() const { return static_cast<uint32_t>(child_.pid()); }
    // The master's live children: its workers.
    std::vector<uint32_t> workers() const {
        std::vector<uint32_t> out;
        for (const auto& p : list_processes()) {
            if (p.ppid == child_.pid() && !is_gone_state(p.state)) {
                out.push_back(static_cast<uint32_t>(p.pid));
            }
        }
        return out;
    }

  private:
    static std::vector<std::string> arguments(const std::string& address, const std::string& tag,
                                              const std::vector<std::string>& options) {
        std::vector<std::string> args{std::string(QUORVANE_TEST_FIXTURES) + "/prefork_server.py",
                                      address, "0", tag};
        args.insert(args.end(), options.begin(), options.end());
        return args;
    }

    ListenerChild child_;
};

}  // namespace qv::test
