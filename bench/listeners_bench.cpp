// One full listener scan (what the port monitor does every 2 s while services run): the
// machine's listening sockets, their owners from /proc/PID/fd, netstat's lines and their parse.
// Also its parts: sock_diag against the /proc files, the owner walk, and the line parser alone;
// and the search for a pre-fork server's workers that the holder search adds for each native
// holder. The process holds 64 listening sockets of its own while it measures.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/listeners.hpp"
#include "ports/ports.hpp"

namespace {

// 64 listeners on 127.0.0.1, open for the whole program.
const std::vector<int>& own_listeners() {
    static const std::vector<int> fds = [] {
        std::vector<int> out;
        for (int i = 0; i < 64; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0)
                out.push_back(fd);
        }
        return out;
    }();
    return fds;
}

void BM_FullListenerScan(benchmark::State& state) {
    own_listeners();
    size_t rows = 0;
    for (auto _ : state) {
        auto text = qv::netstat_listing();
        if (!text) {
            state.SkipWithError(text.error().c_str());
            return;
        }
        auto parsed = qv::parse_netstat_output(*text);
        rows = parsed.size();
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FullListenerScan)->Unit(benchmark::kMillisecond);

void BM_SocketsSockDiag(benchmark::State& state) {
    own_listeners();
    for (auto _ : state) benchmark::DoNotOptimize(qv::listening_sockets_sock_diag());
}
BENCHMARK(BM_SocketsSockDiag)->Unit(benchmark::kMicrosecond);

void BM_SocketsProcFiles(benchmark::State& state) {
    own_listeners();
    for (auto _ : state) benchmark::DoNotOptimize(qv::listening_sockets_proc());
}
BENCHMARK(BM_SocketsProcFiles)->Unit(benchmark::kMicrosecond);

void BM_SocketOwners(benchmark::State& state) {
    own_listeners();
    auto sockets = qv::listening_sockets();
    std::vector<uint64_t> inodes;
    if (sockets)
        for (const auto& s : *sockets) inodes.push_back(s.inode);
    for (auto _ : state) benchmark::DoNotOptimize(qv::socket_owners(inodes));
    state.counters["sockets"] = static_cast<double>(inodes.size());
}
BENCHMARK(BM_SocketOwners)->Unit(benchmark::kMillisecond);

// This process and two children it forks hold one of its sockets, as a pre-fork server's master
// and workers do: the search finds the two children among every process.
void BM_SocketSharers(benchmark::State& state) {
    int fd = own_listeners().front();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);
    std::vector<pid_t> workers;
    for (int i = 0; i < 2; ++i) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) ::pause();
        }
        if (pid > 0) workers.push_back(pid);
    }
    size_t found = 0;
    for (auto _ : state) {
        auto sharers = qv::listening_socket_sharing(::getpid(), port).sharers;
        found = sharers.size();
        benchmark::DoNotOptimize(sharers);
    }
    for (pid_t pid : workers) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (found != 2) state.SkipWithError("the two workers were not found");
}
BENCHMARK(BM_SocketSharers)->Unit(benchmark::kMillisecond);

// 1000 lines of Windows netstat text.
void BM_ParseNetstatText(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
        text += "  TCP    0.0.0.0:" + std::to_string(1000 + i) +
                "           0.0.0.0:0              LISTENING       " + std::to_string(4 + i) +
                "\r\n";
    }
    for (auto _ : state) benchmark::DoNotOptimize(qv::parse_netstat_output(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNetstatText)->Unit(benchmark::kMicrosecond);

}  // namespace
