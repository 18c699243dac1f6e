#include "platform/listeners.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <tuple>

#include "common/os_error.hpp"
#include "platform/dir_listing.hpp"
#include "platform/files.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "platform/text_lines.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

namespace {

// ----- sock_diag -------------------------------------------------------------------------------

template <class Body>
struct DiagRequest {
    nlmsghdr header;
    Body body;
};

template <class Body>
Status send_request(int fd, uint16_t type, const Body& body) {
    DiagRequest<Body> req{};
    req.header.nlmsg_len = sizeof req;
    req.header.nlmsg_type = type;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.body = body;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t n;
    do {
        n = ::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_os(errno);
    return {};
}

// Both families at once: the kernel answers the older request (TCPDIAG_GETSOCK) from one walk of
// its listening table, which a request per family walks once for each. Its answers come back
// under its own type.
Status send_dump_request(int fd, uint16_t type, uint8_t family) {
    if (type == TCPDIAG_GETSOCK) {
        inet_diag_req body{};
        body.idiag_states = 1u << TCP_LISTEN;
        return send_request(fd, type, body);
    }
    inet_diag_req_v2 body{};
    body.sdiag_family = family;
    body.sdiag_protocol = IPPROTO_TCP;
    body.idiag_states = 1u << TCP_LISTEN;
    return send_request(fd, type, body);
}

ListeningSocket socket_of(const inet_diag_msg& msg, size_t attr_len) {
    ListeningSocket s;
    s.ipv6 = msg.idiag_family == AF_INET6;
    std::memcpy(s.address.data(), msg.id.idiag_src, s.ipv6 ? 16 : 4);
    s.port = ntohs(msg.id.idiag_sport);
    s.interface = msg.id.idiag_if;
    s.inode = msg.idiag_inode;
    s.uid = msg.idiag_uid;
    // The kernel sends INET_DIAG_SKV6ONLY with every IPv6 socket, and (since Linux 5.7) the
    // maker's cgroup with every socket.
    auto* attr = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(&msg) +
                                                 NLMSG_ALIGN(sizeof msg));
    int len = static_cast<int>(attr_len);
    for (; RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
        if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1) {
            s.v6only = *static_cast<const uint8_t*>(RTA_DATA(attr)) != 0;
        } else if (attr->rta_type == INET_DIAG_CGROUP_ID && RTA_PAYLOAD(attr) >= 8) {
            std::memcpy(&s.cgroup, RTA_DATA(attr), sizeof s.cgroup);
        }
    }
    return s;
}

// Reads one dump to its end, its answers of `type`. A refusal in the first answer is the kernel's
// "no such request".
Status read_dump(int fd, uint16_t type, std::vector<ListeningSocket>& out) {
    constexpr size_t kSize = 64 * 1024;
    std::unique_ptr<char[]> buf(new char[kSize]);  // not cleared: recv fills what it reports
    for (;;) {
        ssize_t n = ::recv(fd, buf.get(), kSize, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_os(errno);
        if (n == 0) return fail_os(EBADMSG);
        auto* h = reinterpret_cast<nlmsghdr*>(buf.get());
        int left = static_cast<int>(n);
        for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                return fail_os(err->error < 0 ? -err->error : EBADMSG);
            }
            if (h->nlmsg_type != type) continue;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return fail_os(EBADMSG);
            auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            size_t attr_len = h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg));
            out.push_back(socket_of(*msg, attr_len));
        }
    }
}

// ----- /proc/net/tcp ---------------------------------------------------------------------------

// "0100007F:1F90": the address as the kernel's words in host order, then the port.
bool parse_proc_address(std::string_view text, bool ipv6, ListeningSocket& s) {
    size_t colon = text.find(':');
    size_t words = ipv6 ? 4 : 1;
    if (colon != words * 8) return false;
    for (size_t w = 0; w < words; ++w) {
        uint32_t word = 0;
        if (!parse_whole_number(text.substr(w * 8, 8), word, 16)) return false;
        std::memcpy(s.address.data() + w * 4, &word, 4);
    }
    uint32_t port = 0;
    if (!parse_whole_number(text.substr(colon + 1), port, 16) || port > 0xFFFF) return false;
    s.port = static_cast<uint16_t>(port);
    return true;
}

bool system_v6only_default() {
    auto text = read_file("/proc/sys/net/ipv6/bindv6only");
    return text && !text->empty() && (*text)[0] == '1';
}

// ----- owners ----------------------------------------------------------------------------------

// The socket inode a /proc/PID/fd entry links to ("socket:[12345]"), or 0.
uint64_t socket_inode_of(int fd_dir, const char* name) {
    char link[64];
    ssize_t n = ::readlinkat(fd_dir, name, link, sizeof link);
    if (n <= 9 || static_cast<size_t>(n) >= sizeof link) return 0;
    std::string_view text(link, static_cast<size_t>(n));
    if (text.substr(0, 8) != "socket:[" || text.back() != ']') return 0;
    uint64_t inode = 0;
    if (!parse_whole_number(text.substr(8, text.size() - 9), inode)) return 0;
    return inode;
}

// Calls found(inode) for every socket descriptor in /proc/PID/fd whose inode is wanted; none when
// the folder cannot be read (its process has been reaped). getdents64 into a buffer on the stack:
// opendir would add an fstat and a 32 KiB allocation for each process of every pass.
template <class Found>
void scan_process_fds(int32_t pid, const std::set<uint64_t>& wanted, Found&& found) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
    UniqueFd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    alignas(8) char buf[4096];
    // The kernel fills the buffer while descriptors are left: a read that had room for one more
    // entry (a name of 255 bytes at most) has listed them all.
    constexpr size_t kLongestEntry = (offsetof(dirent64, d_name) + 256 + 7) / 8 * 8;
    for (;;) {
        ssize_t n = ::getdents64(dir.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            auto* e = reinterpret_cast<const dirent64*>(buf + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.') continue;
            uint64_t inode = socket_inode_of(dir.get(), e->d_name);
            if (inode != 0 && wanted.count(inode)) found(inode);
        }
        if (static_cast<size_t>(n) + kLongestEntry <= sizeof buf) return;
    }
}

}  // namespace

// Start times are read only for inodes that turn out to have a second holder; a tie (a child
// forked in the same clock tick) goes to the lower pid.
std::map<uint64_t, int32_t> holders_among(const std::vector<int32_t>& pids,
                                          const std::set<uint64_t>& wanted) {
    std::map<uint64_t, int32_t> owners;
    if (wanted.empty()) return owners;
    using Age = std::pair<uint64_t, int32_t>;
    std::map<uint64_t, Age> owner_age;
    auto age_of = [](int32_t pid) {
        auto st = read_proc_stat(pid);
        return Age{st ? st->starttime : UINT64_MAX, pid};
    };
    for (int32_t pid : pids) {
        scan_process_fds(pid, wanted, [&](uint64_t inode) {
            auto [it, fresh] = owners.emplace(inode, pid);
            if (fresh || it->second == pid) return;
            auto known = owner_age.find(inode);
            if (known == owner_age.end()) {
                known = owner_age.emplace(inode, age_of(it->second)).first;
            }
            Age age = age_of(pid);
            if (age < known->second) {
                it->second = pid;
                known->second = age;
            }
        });
    }
    return owners;
}

namespace {

// ----- rendering -------------------------------------------------------------------------------

bool is_v4_mapped(const ListeningSocket& s) {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return s.ipv6 && std::memcmp(s.address.data(), kPrefix, 12) == 0;
}

bool is_v6_wildcard(const ListeningSocket& s) {
    if (!s.ipv6) return false;
    for (uint8_t b : s.address)
        if (b != 0) return false;
    return true;
}

bool is_link_local(const ListeningSocket& s) {
    return s.ipv6 && s.address[0] == 0xFE && (s.address[1] & 0xC0) == 0x80;
}

std::string ipv4_text(const uint8_t* bytes) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, bytes, text, sizeof text);
    return text;
}

// The local address as netstat writes it: IPv4 plain, IPv6 in brackets with a link-local
// address's scope.
std::string local_address(const ListeningSocket& s) {
    if (!s.ipv6) return fmt::format("{}:{}", ipv4_text(s.address.data()), s.port);
    if (is_v4_mapped(s)) return fmt::format("{}:{}", ipv4_text(s.address.data() + 12), s.port);
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, s.address.data(), text, sizeof text);
    if (is_link_local(s) && s.interface != 0) {
        return fmt::format("[{}%{}]:{}", text, s.interface, s.port);
    }
    return fmt::format("[{}]:{}", text, s.port);
}

std::string netstat_line(const std::string& local, const char* foreign, int32_t pid) {
    return fmt::format("  TCP    {:<22} {:<22} LISTENING       {}", local, foreign, pid);
}

}  // namespace

Result<std::vector<ListeningSocket>> listening_sockets_sock_diag(UniqueFd* held) {
    UniqueFd own;
    UniqueFd& fd = held ? *held : own;
    if (!fd) fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return fail_os(errno);
    std::vector<ListeningSocket> out;
    auto dump = [&](uint16_t type, uint8_t family) {
        Status done = send_dump_request(fd.get(), type, family);
        if (done) done = read_dump(fd.get(), type, out);
        // A dump that stopped part-way can leave messages behind: never reuse the socket.
        if (!done) fd.reset();
        return done;
    };
    if (dump(TCPDIAG_GETSOCK, AF_UNSPEC)) return out;
    // A kernel without the older request: one per family, on a socket of its own.
    out.clear();
    fd.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return fail_os(errno);
    for (uint8_t family : {uint8_t(AF_INET), uint8_t(AF_INET6)}) {
        if (Status done = dump(SOCK_DIAG_BY_FAMILY, family); !done) return fail(done.error());
    }
    return out;
}

std::vector<ListeningSocket> parse_proc_net_tcp(std::string_view text, bool ipv6,
                                                bool v6only_default) {
    std::vector<ListeningSocket> out;
    for (auto line : split_lines(text)) {
        // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
        auto f = split_fields(line);
        if (f.size() < 10 || f[3] != "0A") continue;
        ListeningSocket s;
        s.ipv6 = ipv6;
        s.v6only = ipv6 && v6only_default;
        if (!parse_proc_address(f[1], ipv6, s) || !parse_whole_number(f[7], s.uid) ||
            !parse_whole_number(f[9], s.inode)) {
            continue;
        }
        out.push_back(s);
    }
    return out;
}

Result<std::vector<ListeningSocket>> listening_sockets_proc() {
    auto v4 = read_file("/proc/net/tcp");
    if (!v4) return fail(v4.error());
    auto out = parse_proc_net_tcp(*v4, false, false);
    // Without IPv6 in the kernel the second file is missing, which is no error.
    auto v6 = read_file_if_exists("/proc/net/tcp6");
    if (!v6) return fail(v6.error());
    if (*v6) {
        auto more = parse_proc_net_tcp(**v6, true, system_v6only_default());
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

Result<std::vector<ListeningSocket>> listening_sockets(UniqueFd* held_diag) {
    auto diag = listening_sockets_sock_diag(held_diag);
    if (diag) return diag;
    return listening_sockets_proc();
}

std::map<uint64_t, int32_t> socket_owners(const std::vector<uint64_t>& inodes) {
    std::vector<int32_t> pids;
    if (auto proc = DirListing::open("/proc")) {
        while (auto e = proc->next()) {
            uint64_t pid = 0;
            if (parse_whole_number(e->name, pid) && pid > 0 && pid <= INT32_MAX)
                pids.push_back(static_cast<int32_t>(pid));
        }
    }
    return holders_among(pids, std::set<uint64_t>(inodes.begin(), inodes.end()));
}

std::map<uint64_t, int32_t> member_socket_holders(KnownSockets& known,
                                                  const std::vector<ListeningSocket>& sockets,
                                                  const MemberListing& listing,
                                                  const FindSocketHolders& find,
                                                  const SocketScope& scope) {
    const std::set<int32_t>& members = listing.pids;
    // Whether members that may be anywhere run as a socket's user, read once a call and only
    // when asked.
    std::map<std::pair<int32_t, uint32_t>, bool> runs_as;
    auto may_have_made = [&](int32_t pid, const ListeningSocket& s) {
        if (s.cgroup == 0) return true;  // the dump does not tell
        auto root = scope.root_of.find(pid);
        if (root == scope.root_of.end()) return true;
        if (auto job = scope.cgroups.find(root->second); job != scope.cgroups.end())
            return job->second.count(s.cgroup) > 0;
        auto [seen, fresh] = runs_as.try_emplace({pid, s.uid}, false);
        if (fresh) seen->second = scope.runs_as && scope.runs_as(pid, s.uid);
        return seen->second;
    };
    // Every listed socket with the holder it keeps (0: none yet), the folders to read and what to
    // look for in them.
    std::map<uint64_t, int32_t> holder_of;
    std::set<int32_t> read;
    std::set<uint64_t> look, unheld;
    for (const auto& s : sockets) {
        if (s.inode == 0) continue;  // nothing in a folder links to it
        auto it = known.holder_of.find(s.inode);
        int32_t holder = 0;
        if (it == known.holder_of.end()) {
            bool any = false;
            for (int32_t pid : members) {
                if (!may_have_made(pid, s)) continue;
                read.insert(pid);
                any = true;
            }
            (any ? look : unheld).insert(s.inode);
        } else if (it->second == 0) {
            unheld.insert(s.inode);
        } else if (members.count(it->second)) {
            holder = it->second;
        } else {
            // Its holder left the trees: another member may hold it.
            look.insert(s.inode);
            read.insert(members.begin(), members.end());
        }
        holder_of[s.inode] = holder;
    }
    // A member looked among already did not hold a socket no member held; a member new since
    // may have inherited it or been handed it meanwhile. A folder read anyway is looked through
    // for those sockets too.
    if (!unheld.empty()) {
        for (int32_t pid : members) {
            auto since = listing.since.find(pid);
            if (since == listing.since.end() || since->second > known.listing) read.insert(pid);
        }
    }
    std::map<uint64_t, int32_t> found;
    if (!read.empty()) {
        look.insert(unheld.begin(), unheld.end());
        found = find(std::vector<int32_t>(read.begin(), read.end()), look);
    }
    for (const auto& [inode, pid] : found) {
        if (auto it = holder_of.find(inode); it != holder_of.end()) it->second = pid;
    }
    known.holder_of = holder_of;
    known.listing = listing.number;
    std::erase_if(holder_of, [](const auto& entry) { return entry.second == 0; });
    return holder_of;
}

namespace {

// The owner of /proc/PID is the process's effective user, or root once the process is not
// dumpable (it changed users or ran a setuid program): only then is its status read, whose users
// (real, effective, saved, file system) tell.
bool process_runs_as(int32_t pid, uint32_t uid) {
    struct stat st;
    if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return false;
    if (st.st_uid == uid) return true;
    if (st.st_uid != 0) return false;
    auto text = read_file(fmt::format("/proc/{}/status", pid));
    if (!text) return false;
    for (auto line : split_lines(*text)) {
        if (line.substr(0, 4) != "Uid:") continue;
        for (auto field : split_fields(line.substr(4))) {
            uint32_t user = 0;
            if (parse_whole_number(field, user) && user == uid) return true;
        }
        break;
    }
    return false;
}

// The inode numbers of a cgroup folder and of every folder below it: the ids sock_diag gives.
void add_cgroup_ids(const std::string& dir, std::set<uint64_t>& ids) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return;
    ids.insert(st.st_ino);
    if (st.st_nlink <= 2) return;  // 2 plus its sub-folders: most have none
    auto d = DirListing::open(dir);
    if (!d) return;
    while (auto e = d->next()) {
        if (e->type == EntryType::Folder) add_cgroup_ids(dir + "/" + e->name, ids);
    }
}

// A program running as `own_uid` may signal the processes of its own user, and root any process;
// never pid 1, which hands sockets on to the services it starts rather than serving from them.
bool may_signal(uint32_t own_uid, int32_t pid, uint32_t uid) {
    return pid > 1 && (own_uid == 0 || uid == own_uid);
}

}  // namespace

HolderTrees holder_trees(const TreeMembers& members) {
    HolderTrees trees;
    trees.listing = members.listing;
    for (const auto& [pid, root] : members.root_of)
        trees.root_of.emplace(static_cast<int32_t>(pid), static_cast<int32_t>(root));
    for (const auto& [root, folder] : members.job_folder)
        trees.jobs.emplace(static_cast<int32_t>(root), folder);
    for (const auto& [pid, since] : members.since)
        trees.since.emplace(static_cast<int32_t>(pid), since);
    return trees;
}

SocketScope socket_scope(TreeCgroups& c, const HolderTrees& trees,
                         const std::vector<ListeningSocket>& sockets, const KnownSockets& known) {
    SocketScope scope;
    // Only a new socket is looked for where its maker can be; most passes have none.
    bool any_new = std::any_of(sockets.begin(), sockets.end(), [&](const ListeningSocket& s) {
        return s.cgroup != 0 && !known.holder_of.count(s.inode);
    });
    if (!any_new) return scope;
    scope.root_of = trees.root_of;
    scope.runs_as = process_runs_as;
    // A new job may hold a cgroup taken for no job's, and a job's root may name another job.
    if (trees.jobs != c.walked) {
        c.walked = trees.jobs;
        c.ids.clear();
        c.outside.clear();
    }
    std::set<uint64_t> classed = c.outside, unclassed;
    for (const auto& [root, ids] : c.ids) classed.insert(ids.begin(), ids.end());
    for (const auto& s : sockets) {
        if (s.cgroup != 0 && !known.holder_of.count(s.inode) && !classed.count(s.cgroup))
            unclassed.insert(s.cgroup);
    }
    if (!trees.jobs.empty() && !unclassed.empty()) {
        c.ids.clear();
        std::set<uint64_t> inside;
        for (const auto& [root, folder] : trees.jobs) {
            add_cgroup_ids(folder, c.ids[root]);
            inside.insert(c.ids[root].begin(), c.ids[root].end());
        }
        // Only the cgroups the dump still names are worth keeping.
        std::set<uint64_t> listed;
        for (const auto& s : sockets) listed.insert(s.cgroup);
        std::erase_if(c.outside, [&](uint64_t id) { return !listed.count(id); });
        for (uint64_t id : unclassed)
            if (!inside.count(id)) c.outside.insert(id);
    }
    for (const auto& [root, folder] : trees.jobs) {
        auto ids = c.ids.find(root);
        scope.cgroups[root] = ids == c.ids.end() ? std::set<uint64_t>{} : ids->second;
    }
    return scope;
}

SocketSharing select_socket_sharing(int32_t holder, const std::vector<uint64_t>& sockets,
                                    const std::vector<ListeningSocket>& listed,
                                    const std::vector<SocketProcess>& processes, uint32_t own_uid) {
    SocketSharing out;
    out.sockets = sockets;
    std::set<uint64_t> wanted(sockets.begin(), sockets.end());
    std::map<int32_t, int32_t> parent_of;
    for (const auto& p : processes) parent_of.emplace(p.pid, p.ppid);
    auto descends = [&](int32_t pid) {
        // A pid reused while /proc was read could make the parent links loop.
        std::set<int32_t> seen{pid};
        for (auto it = parent_of.find(pid); it != parent_of.end(); it = parent_of.find(pid)) {
            pid = it->second;
            if (pid == holder) return true;
            if (!seen.insert(pid).second) return false;
        }
        return false;
    };
    auto holds = [&](const SocketProcess& p) {
        return std::any_of(p.sockets.begin(), p.sockets.end(),
                           [&](uint64_t inode) { return wanted.count(inode) > 0; });
    };
    std::vector<const SocketProcess*> sharers;
    for (const auto& p : processes) {
        if (!holds(p)) continue;
        if (!may_signal(own_uid, p.pid, p.uid)) {
            out.keepers.push_back({static_cast<uint32_t>(p.pid), p.uid, p.name});
        } else if (p.pid != holder && holder > 1 && descends(p.pid)) {
            sharers.push_back(&p);
        }
    }
    std::sort(sharers.begin(), sharers.end(), [](const SocketProcess* a, const SocketProcess* b) {
        return std::tie(a->starttime, a->pid) < std::tie(b->starttime, b->pid);
    });
    for (const SocketProcess* p : sharers) {
        out.sharers.emplace_back(static_cast<uint32_t>(p->pid),
                                 identity_text(p->pid, p->starttime));
    }
    if (own_uid != 0) {
        // A process whose descriptors cannot be read holds nothing as far as /proc tells: the
        // socket's user, when no process seen holding it runs as that user, is the one trace of it.
        std::set<uint32_t> unseen;
        for (const auto& s : listed) {
            if (!wanted.count(s.inode)) continue;
            bool seen =
                std::any_of(processes.begin(), processes.end(), [&](const SocketProcess& p) {
                    return p.uid == s.uid && std::find(p.sockets.begin(), p.sockets.end(),
                                                       s.inode) != p.sockets.end();
                });
            if (!seen) unseen.insert(s.uid);
        }
        for (uint32_t uid : unseen) out.keepers.push_back({0, uid, {}});
        if (!unseen.empty()) {
            for (const auto& p : processes) {
                if (holds(p)) out.seen.push_back({static_cast<uint32_t>(p.pid), p.uid, p.name});
            }
        }
    }
    auto by_pid = [](const SocketKeeper& a, const SocketKeeper& b) {
        return std::tie(a.pid, a.uid) < std::tie(b.pid, b.uid);
    };
    std::sort(out.keepers.begin(), out.keepers.end(), by_pid);
    std::sort(out.seen.begin(), out.seen.end(), by_pid);
    return out;
}

namespace {

// The holder, its descendants and pid 1: the only holders of its sockets that the sharing rule
// can tell apart from the processes it may signal anyway (another user's process elsewhere
// cannot be looked into, and as root only pid 1 may not be signalled).
std::set<int32_t> holder_family(int32_t holder, const std::vector<ProcStat>& processes) {
    std::multimap<int32_t, int32_t> children;
    for (const auto& p : processes) children.emplace(p.ppid, p.pid);
    std::set<int32_t> family{holder, 1};
    std::vector<int32_t> parents{holder};
    while (!parents.empty()) {
        int32_t parent = parents.back();
        parents.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            // A pid reused while /proc was read could make the parent links loop.
            if (family.insert(it->second).second) parents.push_back(it->second);
        }
    }
    return family;
}

// Every live process, with the sockets among `wanted` it holds and, for those that hold one, its
// user; with `holder`, only its family's descriptors are read. A process whose descriptors
// cannot be read holds none as far as this can tell.
std::vector<SocketProcess> socket_processes(const std::set<uint64_t>& wanted,
                                            std::optional<int32_t> holder = std::nullopt) {
    std::vector<ProcStat> listed = list_processes();
    std::erase_if(listed, [](const ProcStat& p) { return is_gone_state(p.state); });
    std::optional<std::set<int32_t>> family;
    if (holder) family = holder_family(*holder, listed);
    std::vector<SocketProcess> out;
    for (auto& p : listed) {
        SocketProcess sp{p.pid, p.ppid, 0, p.starttime, std::move(p.comm), {}};
        if (!family || family->count(p.pid)) {
            scan_process_fds(p.pid, wanted, [&](uint64_t inode) { sp.sockets.push_back(inode); });
        }
        if (!sp.sockets.empty()) {
            auto uid = read_process_uid(p.pid);
            if (uid) {
                sp.uid = *uid;
            } else {
                sp.sockets.clear();  // gone meanwhile
            }
        }
        out.push_back(std::move(sp));
    }
    return out;
}

}  // namespace

SocketSharing listening_socket_sharing(int32_t holder, uint16_t port) {
    SocketSharing out;
    if (holder <= 0) return out;
    auto sockets = listening_sockets();
    if (!sockets) return out;
    std::set<uint64_t> on_port;
    for (const auto& s : *sockets)
        if (s.port == port) on_port.insert(s.inode);
    std::set<uint64_t> held;
    scan_process_fds(holder, on_port, [&](uint64_t inode) { held.insert(inode); });
    if (held.empty()) return out;
    const uint32_t own = ::geteuid();
    std::vector<uint64_t> mine(held.begin(), held.end());
    SocketSharing sharing =
        select_socket_sharing(holder, mine, *sockets, socket_processes(held, holder), own);
    // The holder's family decides; a refusal names every process seen holding the socket, the
    // holder's siblings too, so that rare case reads them all.
    if (!sharing.seen.empty())
        sharing = select_socket_sharing(holder, mine, *sockets, socket_processes(held), own);
    return sharing;
}

std::vector<std::pair<uint32_t, std::string>> signalable_socket_holders(
    const std::vector<uint64_t>& sockets) {
    std::vector<std::pair<uint32_t, std::string>> out;
    std::set<uint64_t> wanted(sockets.begin(), sockets.end());
    if (wanted.empty()) return out;
    const uint32_t own = ::geteuid();
    for (const auto& p : socket_processes(wanted)) {
        if (p.sockets.empty() || !may_signal(own, p.pid, p.uid)) continue;
        out.emplace_back(static_cast<uint32_t>(p.pid), identity_text(p.pid, p.starttime));
    }
    return out;
}

bool any_socket_listening(const std::vector<uint64_t>& sockets) {
    if (sockets.empty()) return false;
    auto listening = listening_sockets();
    if (!listening) return false;
    std::set<uint64_t> wanted(sockets.begin(), sockets.end());
    return std::any_of(listening->begin(), listening->end(),
                       [&](const ListeningSocket& s) { return wanted.count(s.inode) > 0; });
}

std::vector<uint32_t> unreadable_listener_users(uint16_t port) {
    std::set<uint32_t> users;
    auto sockets = listening_sockets();
    if (!sockets) return {};
    std::vector<uint64_t> on_port;
    for (const auto& s : *sockets)
        if (s.port == port) on_port.push_back(s.inode);
    auto owners = socket_owners(on_port);
    for (const auto& s : *sockets) {
        if (s.port == port && !owners.count(s.inode)) users.insert(s.uid);
    }
    return {users.begin(), users.end()};
}

std::vector<std::string> netstat_lines(const ListeningSocket& socket, int32_t pid) {
    if (!socket.ipv6 || is_v4_mapped(socket)) {
        return {netstat_line(local_address(socket), "0.0.0.0:0", pid)};
    }
    std::vector<std::string> lines{netstat_line(local_address(socket), "[::]:0", pid)};
    if (is_v6_wildcard(socket) && !socket.v6only) {
        lines.push_back(netstat_line(fmt::format("0.0.0.0:{}", socket.port), "0.0.0.0:0", pid));
    }
    return lines;
}

Result<std::string> netstat_listing(const std::optional<std::set<int32_t>>& holders,
                                    ListenerScanState* state, const HolderTrees& trees) {
    // A listing still running elsewhere keeps the state; this one starts from nothing.
    std::unique_lock<std::mutex> lock;
    if (state) {
        lock = std::unique_lock(state->mutex, std::try_to_lock);
        if (!lock.owns_lock()) state = nullptr;
    }
    if (holders && holders->empty()) return std::string();
    auto sockets = listening_sockets(state ? &state->diag : nullptr);
    if (!sockets) return fail(sockets.error());
    std::map<uint64_t, int32_t> owners;
    if (holders) {
        KnownSockets fresh;
        TreeCgroups none;
        KnownSockets& known = state ? state->known : fresh;
        SocketScope scope = socket_scope(state ? state->cgroups : none, trees, *sockets, known);
        owners = member_socket_holders(known, *sockets, {*holders, trees.since, trees.listing},
                                       holders_among, scope);
    } else {
        // Reading every process's descriptors is the cost of a full listing.
        std::vector<uint64_t> inodes;
        inodes.reserve(sockets->size());
        for (const auto& s : *sockets) inodes.push_back(s.inode);
        owners = socket_owners(inodes);
    }
    std::string text;
    for (const auto& s : *sockets) {
        auto owner = owners.find(s.inode);
        if (owner == owners.end()) continue;
        for (const auto& line : netstat_lines(s, owner->second)) {
            text += line;
            text += "\r\n";
        }
    }
    return text;
}

}  // namespace qv
