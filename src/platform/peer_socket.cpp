#include "platform/peer_socket.hpp"

#include <poll.h>

#include <cerrno>

namespace qv {

bool socket_peer_connected(int fd) {
    if (fd < 0) return false;  // poll would skip it and report nothing
    // POLLHUP only on a full close; POLLRDHUP and end-of-stream also fire on a half-close.
    pollfd p{fd, 0, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

}  // namespace qv
