// qv-listen ADDRESS PORT [v6only|dual] [fork]
//
// Listens on ADDRESS:PORT (PORT 0: an ephemeral port), prints the port and a line feed, then
// waits until it is killed. "v6only" and "dual" set IPV6_V6ONLY on an IPv6 socket; "fork" makes
// a child that inherits the socket and waits too. When the address cannot be bound, it prints
// "qv-listen: bind ADDRESS:PORT: <strerror> (os error N)" and exits 1, as a server whose port
// is taken does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int fail(const std::string& what) {
    int err = errno;
    std::fprintf(stdout, "qv-listen: %s: %s (os error %d)\n", what.c_str(), std::strerror(err),
                 err);
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qv-listen ADDRESS PORT [v6only|dual] [fork]\n");
        return 2;
    }
    std::string address = argv[1];
    int port = std::atoi(argv[2]);
    bool v6only = false, dual = false, fork_child = false;
    for (int i = 3; i < argc; ++i) {
        std::string opt = argv[i];
        v6only = v6only || opt == "v6only";
        dual = dual || opt == "dual";
        fork_child = fork_child || opt == "fork";
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    bool ipv6 = address.find(':') != std::string::npos;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return 2;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return 2;
        len = sizeof *a;
    }
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    if (ipv6 && (v6only || dual)) {
        int on = v6only ? 1 : 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    std::string shown = (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind " + shown);
    if (listen(fd, 16) != 0) return fail("listen " + shown);
    len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int bound = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                     : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    std::printf("%d\n", bound);
    std::fflush(stdout);
    if (fork_child && fork() < 0) return fail("fork");
    for (;;) pause();
}
