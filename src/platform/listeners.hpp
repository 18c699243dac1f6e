#pragma once
// The listening TCP sockets of this machine's network namespace and the processes that hold
// them, written as the lines `netstat -ano -p tcp` prints, so that one line parser reads them.
//
// Sockets come from NETLINK_SOCK_DIAG, or from /proc/net/tcp and tcp6 where that is missing;
// the owner of each socket is found through the socket inodes in /proc/PID/fd.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

struct ListeningSocket {
    bool ipv6 = false;
    std::array<uint8_t, 16> address{};  // network byte order; IPv4 uses the first four bytes
    uint16_t port = 0;
    uint32_t interface = 0;  // the scope of a link-local IPv6 address; 0 otherwise
    // An IPv6 socket that does not also take IPv4 connections.
    bool v6only = false;
    uint64_t inode = 0;
    // The user the socket belongs to (who made it), known even when its holder cannot be read.
    uint32_t uid = 0;
    // The cgroup of the process that made it (the inode number of the cgroup's folder), from
    // sock_diag; 0 where the dump does not say.
    uint64_t cgroup = 0;
};

// Both address families, in the kernel's order. Errors are OS error texts.
// With `held`, the netlink socket is taken from there when open and left there for the next call
// (closed after an error).
Result<std::vector<ListeningSocket>> listening_sockets_sock_diag(UniqueFd* held = nullptr);
// From /proc/net/tcp and tcp6. These files do not tell v6only, so every IPv6 socket gets the
// system's default (/proc/sys/net/ipv6/bindv6only), which is what a program that does not set
// the option has.
Result<std::vector<ListeningSocket>> listening_sockets_proc();
// sock_diag, or the /proc files when the kernel refuses sock_diag.
Result<std::vector<ListeningSocket>> listening_sockets(UniqueFd* held_diag = nullptr);

// The LISTEN rows of /proc/net/tcp (ipv6 false) or tcp6 (true); other rows and lines that do not
// parse are skipped.
std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view text, bool ipv6,
                                                bool v6only_default);

// The process holding each socket inode: the oldest one (earliest start) when several hold it,
// as the process that made the socket normally outlives the children that inherited it.
// Inodes no readable process holds are absent.
std::map<uint64_t, int32_t> socket_owners(const std::vector<uint64_t>& inodes);

// A process as the rules for shared sockets see it.
struct SocketProcess {
    int32_t pid = 0;
    int32_t ppid = 0;
    uint32_t uid = 0;
    uint64_t starttime = 0;
    std::string name;
    // The sockets it holds, among those asked about.
    std::vector<uint64_t> sockets;
};

// A process that holds a socket and that this program may not signal. Pid 0: one it cannot see,
// known only by the socket's user.
struct SocketKeeper {
    uint32_t pid = 0;
    uint32_t uid = 0;
    std::string name;
    bool operator==(const SocketKeeper&) const = default;
};

// Who shares the listening sockets a holder holds on a port.
struct SocketSharing {
    // The holder's own listening sockets on the port.
    std::vector<uint64_t> sockets;
    // The holder's descendants that hold one of them and that this program may signal, with their
    // identities, oldest first: a pre-fork server's workers.
    std::vector<std::pair<uint32_t, std::string>> sharers;
    // Every holder of one of them (the holder itself too) that this program may not signal, by
    // pid, unseen ones first: while there is one, the port cannot be freed from here.
    std::vector<SocketKeeper> keepers;
    // When a keeper is unseen: every process seen holding one of them, by pid, to name beside it.
    std::vector<SocketKeeper> seen;
};

// The sharing of `sockets` (the holder's) among `processes` (every process, for the parent
// links; the user of those that hold one of the sockets), for a program running as own_uid.
// `listed` gives each socket's user: a socket whose user none of the processes seen holding it
// runs as is also held by a process the program cannot see (a root master whose workers run as
// the program's user), an unseen keeper. As root every process is seen, and no such rule holds.
SocketSharing select_socket_sharing(int32_t holder, const std::vector<uint64_t>& sockets,
                                    const std::vector<ListeningSocket>& listed,
                                    const std::vector<SocketProcess>& processes, uint32_t own_uid);

// select_socket_sharing over this machine's processes, for this program's user.
SocketSharing listening_socket_sharing(int32_t holder, uint16_t port);

// Every process this program may signal that holds one of these sockets now, with its
// identity.
std::vector<std::pair<uint32_t, std::string>> signalable_socket_holders(
    const std::vector<uint64_t>& sockets);

// Whether one of these sockets still listens; false when the listing fails.
bool any_socket_listening(const std::vector<uint64_t>& sockets);

// The users of the port's listening sockets that no process this program can read holds, in
// ascending order without repeats.
std::vector<uint32_t> unreadable_listener_users(uint16_t port);

// netstat's lines for one socket: "  TCP    <local> <foreign> LISTENING <pid>", the local
// address as netstat writes it ("0.0.0.0:80", "[::1]:80", "[fe80::1%2]:80"). A dual-stack
// wildcard ([::] without v6only) also takes IPv4 connections, so it gives a second line for
// 0.0.0.0; an IPv4-mapped address is written as the IPv4 address it is.
std::vector<std::string> netstat_lines(const ListeningSocket& socket, int32_t pid);

// What the port pass keeps from one call to the next: every listing socket it has seen, with the
// member found holding it (0: none of the members it looked among), and the listing of members
// it last looked among. A socket stays the one the dump lists under its inode while it lives.
struct KnownSockets {
    std::map<uint64_t, int32_t> holder_of;
    uint64_t listing = 0;
};

// The members a pass looks among, from a listing of the trees (see TreeMembers): each with the
// number of the listing that first found it (absent: new to every pass), and the listing's.
struct MemberListing {
    std::set<int32_t> pids;
    std::map<int32_t, uint64_t> since;
    uint64_t number = 0;
};

// The holder among `pids` of each of `inodes` that one of them holds, read from their
// descriptor folders: the oldest (earliest start) when several hold it.
using FindSocketHolders = std::function<std::map<uint64_t, int32_t>(
    const std::vector<int32_t>& pids, const std::set<uint64_t>& inodes)>;
// The one that reads the folders.
std::map<uint64_t, int32_t> holders_among(const std::vector<int32_t>& pids,
                                          const std::set<uint64_t>& wanted);

// Where the members' new sockets can come from. Both a socket's cgroup and its user are its
// maker's, fixed when it was made: a job's members make theirs in its cgroup or one below it;
// a session tree's members and an adopted process may be in any cgroup, and make theirs as the
// users they run as. A member without a root here may hold any new socket.
struct SocketScope {
    std::map<int32_t, int32_t> root_of;
    // The roots whose members live in their job's cgroup, with the ids of that cgroup and those
    // below it.
    std::map<int32_t, std::set<uint64_t>> cgroups;
    // Whether a member runs as the user (false when it cannot be read).
    std::function<bool(int32_t pid, uint32_t uid)> runs_as;
};

// The holder among `members` of each socket of the dump `sockets` that a member holds, keeping
// `known` for the next call. A socket not seen at the last call is looked for in the folders of
// the members that can have made it (every member where the dump gives no cgroup); one whose
// holder is no longer a member in every member's. A socket no member held is looked for only in
// the folders of members that are new since, so one handed to a process that joins a tree is
// found as it joins. Sockets the dump no longer lists go. Otherwise `find` is not called:
// sockets that stay with members that stay, and other programs' sockets, cost no folder.
std::map<uint64_t, int32_t> member_socket_holders(KnownSockets& known,
                                                  const std::vector<ListeningSocket>& sockets,
                                                  const MemberListing& members,
                                                  const FindSocketHolders& find,
                                                  const SocketScope& scope = {});

// What a listing knows of the jobs' cgroups between passes: the ids of each job's cgroup and
// those below it as last walked, and the cgroups of new sockets found in no job then. The jobs
// are walked again only when a new socket comes from a cgroup of neither kind: a cgroup's place
// never changes, and a cgroup no job held stays outside every job while the jobs stay.
struct TreeCgroups {
    std::map<int32_t, std::string> walked;
    std::map<int32_t, std::set<uint64_t>> ids;
    std::set<uint64_t> outside;
};

// Each listing's holders with their trees (see TreeMembers): the root of each holder's tree (a
// root maps to itself), each job's folder by its root (a tree without one, a session tree or an
// adopted process, has no job), and when the listing first found each holder.
struct HolderTrees {
    std::map<int32_t, int32_t> root_of;
    std::map<int32_t, std::string> jobs;
    std::map<int32_t, uint64_t> since;
    uint64_t listing = 0;
};

struct TreeMembers;
// The trees of a listing of the owned trees' members.
HolderTrees holder_trees(const TreeMembers& members);

// The scope of the members' new sockets in `sockets` (see SocketScope). Where a socket not in
// `known` comes from a cgroup not classed yet, the jobs' folders are walked.
SocketScope socket_scope(TreeCgroups& cgroups, const HolderTrees& trees,
                         const std::vector<ListeningSocket>& sockets, const KnownSockets& known);

// What the port pass keeps from one listing to the next: the sockets it knows and the sock_diag
// socket.
struct ListenerScanState {
    std::mutex mutex;
    KnownSockets known;
    TreeCgroups cgroups;
    UniqueFd diag;
};

// Every listening socket that a readable process holds, one line each (see netstat_listing),
// joined with "\r\n" as netstat writes them. Sockets without a known owner are left out.
// With `holders`, only the sockets that one of those processes holds, each under the oldest of
// them that holds it (see member_socket_holders): no other process's folder is read. With
// `state`, what it knows of the sockets is kept for the next listing that passes it; with
// `trees` too, a new socket is looked for only where its maker can be (see socket_scope).
Result<std::string> netstat_listing(const std::optional<std::set<int32_t>>& holders = std::nullopt,
                                    ListenerScanState* state = nullptr,
                                    const HolderTrees& trees = {});

}  // namespace qv
