#pragma once
// What we can learn about the peer of a connected stream socket without touching its data.

namespace qv {

// False when the peer has closed the connection (or the descriptor is no open socket).
// A peer that only shut down its writing side still counts as connected: it can read a reply.
bool socket_peer_connected(int fd);

}  // namespace qv
