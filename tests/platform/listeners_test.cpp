// The machine's listing of listening sockets: sock_diag and the /proc files agree on real
// sockets, owners are found through /proc/PID/fd, each socket becomes netstat's line(s), and
// `ss` (the system's own tool) sees the same sockets of this process.

#include "platform/listeners.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "platform/files.hpp"
#include "platform/keeper_program.hpp"
#include "platform/proc.hpp"
#include "platform/process_tree.hpp"
#include "platform/spawn.hpp"
#include "ports/ports.hpp"
#include "support/listen_support.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

using test::listen_here;
using test::ListenerChild;
using test::OwnSocket;

const ListeningSocket* find_inode(const std::vector<ListeningSocket>& all, uint64_t inode) {
    for (const auto& s : all)
        if (s.inode == inode) return &s;
    return nullptr;
}

std::vector<std::string> listing_lines() {
    auto text = netstat_listing();
    EXPECT_TRUE(text) << (text ? "" : text.error());
    std::vector<std::string> lines;
    std::istringstream in(text ? *text : "");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string padded(std::string text) {
    if (text.size() < 22) text.resize(22, ' ');
    return text;
}

// netstat's layout: the two addresses in columns of 22, at least one space after each.
std::string line_for(const std::string& local, const std::string& foreign, int pid) {
    return "  TCP    " + padded(local) + " " + padded(foreign) + " LISTENING       " +
           std::to_string(pid);
}

TEST(Listeners, SockDiagAndProcFilesSeeTheSameSockets) {
    OwnSocket v4 = listen_here("127.0.0.1");
    OwnSocket v6 = listen_here("::1");
    OwnSocket dual = listen_here("::", false);
    OwnSocket only6 = listen_here("::", true);
    ASSERT_TRUE(v4.port && v6.port && dual.port && only6.port);

    auto diag = listening_sockets_sock_diag();
    ASSERT_TRUE(diag) << diag.error();
    auto proc = listening_sockets_proc();
    ASSERT_TRUE(proc) << proc.error();
    for (const OwnSocket* s : {&v4, &v6, &dual, &only6}) {
        const ListeningSocket* d = find_inode(*diag, s->inode);
        const ListeningSocket* p = find_inode(*proc, s->inode);
        ASSERT_TRUE(d && p) << s->port;
        EXPECT_EQ(d->port, s->port);
        EXPECT_EQ(p->port, s->port);
        EXPECT_EQ(d->ipv6, p->ipv6);
        EXPECT_EQ(d->address, p->address);
    }
    EXPECT_EQ(find_inode(*diag, v4.inode)->address[0], 127);
    EXPECT_EQ(find_inode(*diag, v6.inode)->address[15], 1);
    // Only sock_diag knows v6only; the /proc files give the system's default.
    EXPECT_FALSE(find_inode(*diag, dual.inode)->v6only);
    EXPECT_TRUE(find_inode(*diag, only6.inode)->v6only);

    auto owners = socket_owners({v4.inode, v6.inode, dual.inode});
    for (uint64_t inode : {v4.inode, v6.inode, dual.inode}) EXPECT_EQ(owners[inode], ::getpid());
}

TEST(Listeners, ListingWritesNetstatLinesThatParseBack) {
    OwnSocket v4 = listen_here("127.0.0.1");
    OwnSocket v6 = listen_here("::1");
    OwnSocket dual = listen_here("::", false);
    OwnSocket only6 = listen_here("::", true);
    int pid = ::getpid();
    auto lines = listing_lines();
    auto p = [](uint16_t port) { return std::to_string(port); };
    EXPECT_TRUE(has_line(lines, line_for("127.0.0.1:" + p(v4.port), "0.0.0.0:0", pid)));
    EXPECT_TRUE(has_line(lines, line_for("[::1]:" + p(v6.port), "[::]:0", pid)));
    EXPECT_TRUE(has_line(lines, line_for("[::]:" + p(dual.port), "[::]:0", pid)));
    EXPECT_TRUE(has_line(lines, line_for("0.0.0.0:" + p(dual.port), "0.0.0.0:0", pid)));
    EXPECT_TRUE(has_line(lines, line_for("[::]:" + p(only6.port), "[::]:0", pid)));
    EXPECT_FALSE(has_line(lines, line_for("0.0.0.0:" + p(only6.port), "0.0.0.0:0", pid)));

    // Through the one line parser: the dual-stack listener is reached at both loopbacks.
    auto text = netstat_listing();
    ASSERT_TRUE(text);
    std::vector<ServicePort> mine;
    for (const auto& row : parse_netstat_output(*text)) {
        if (row.pid == pid && row.port.port == dual.port) mine.push_back(row.port);
    }
    ASSERT_EQ(mine.size(), 2u);
    sort_and_merge_ports(mine);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].host, "localhost");
    EXPECT_EQ(mine[0].addresses, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

TEST(Listeners, NetstatLinesOfEachKindOfAddress) {
    auto v6 = [](std::initializer_list<uint8_t> bytes) {
        ListeningSocket s;
        s.ipv6 = true;
        std::copy(bytes.begin(), bytes.end(), s.address.begin());
        return s;
    };
    ListeningSocket any4;
    any4.port = 80;
    ListeningSocket wildcard = v6({});
    wildcard.port = 3000;
    ListeningSocket wildcard_only = wildcard;
    wildcard_only.v6only = true;
    ListeningSocket link = v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    link.port = 139;
    link.interface = 5;
    ListeningSocket global = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
    global.port = 8080;
    global.interface = 3;  // a bound device is no scope of a global address
    ListeningSocket mapped = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1});
    mapped.port = 9000;

    using Lines = std::vector<std::string>;
    EXPECT_EQ(netstat_lines(any4, 7), Lines{line_for("0.0.0.0:80", "0.0.0.0:0", 7)});
    EXPECT_EQ(netstat_lines(wildcard, 7), (Lines{line_for("[::]:3000", "[::]:0", 7),
                                                 line_for("0.0.0.0:3000", "0.0.0.0:0", 7)}));
    EXPECT_EQ(netstat_lines(wildcard_only, 7), Lines{line_for("[::]:3000", "[::]:0", 7)});
    EXPECT_EQ(netstat_lines(link, 7), Lines{line_for("[fe80::1%5]:139", "[::]:0", 7)});
    EXPECT_EQ(netstat_lines(global, 7), Lines{line_for("[2001:db8::9]:8080", "[::]:0", 7)});
    EXPECT_EQ(netstat_lines(mapped, 7), Lines{line_for("127.0.0.1:9000", "0.0.0.0:0", 7)});
    // A long address still leaves a space between the fields.
    auto long_row = parse_netstat_line(netstat_lines(link, 7)[0]);
    ASSERT_TRUE(long_row);
    EXPECT_EQ(long_row->port.host, "[fe80::1%5]");
}

TEST(Listeners, ProcNetTcpFixture) {
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0"
        "        0 4242 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:1F90 0100007F:D3A2 01 00000000:00000000 00:00000000 00000000     0"
        "        0 4243 1 0000000000000000 20 4 30 10 -1\n"
        "   2: garbage\n";
    auto rows = parse_proc_net_tcp(v4, false, false);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].port, 8080);
    EXPECT_EQ(rows[0].inode, 4242u);
    EXPECT_EQ(netstat_lines(rows[0], 1)[0], line_for("127.0.0.1:8080", "0.0.0.0:0", 1));

    const std::string v6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000        0 777 1 0000000000000000 100 0 0 "
        "10 0\n"
        "   1: 00000000000000000000000001000000:0BB9 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1000        0 778 1 0000000000000000 100 0 0 "
        "10 0\n";
    auto rows6 = parse_proc_net_tcp(v6, true, false);
    ASSERT_EQ(rows6.size(), 2u);
    EXPECT_EQ(netstat_lines(rows6[0], 2).size(), 2u);  // the system default: dual-stack
    EXPECT_EQ(netstat_lines(rows6[1], 2)[0], line_for("[::1]:3001", "[::]:0", 2));
    EXPECT_EQ(netstat_lines(parse_proc_net_tcp(v6, true, true)[0], 2).size(), 1u);
}

TEST(Listeners, OwnerOfAnInheritedSocketIsTheOldestHolder) {
    ListenerChild holder({"127.0.0.1", "0", "fork"});
    ASSERT_TRUE(holder.ok());
    auto lines = listing_lines();
    std::string local = "127.0.0.1:" + std::to_string(holder.port());
    EXPECT_TRUE(has_line(lines, line_for(local, "0.0.0.0:0", holder.pid())));
    int rows = 0;
    for (const auto& l : lines) rows += l.find(local + " ") != std::string::npos;
    EXPECT_EQ(rows, 1);  // one socket, one line, although two processes hold it
}

// The child that a forking holder made (which inherits its socket), once it is there.
std::optional<int32_t> forked_child(pid_t holder) {
    std::optional<int32_t> forked;
    test::eventually([&] {
        for (const auto& p : list_processes())
            if (p.ppid == holder) forked = p.pid;
        return forked.has_value();
    });
    return forked;
}

// A listing for some holders gives, for the sockets they hold, the full listing's line under the
// oldest of them that holds it, and nothing when they hold none.
TEST(Listeners, AListingForHoldersNamesTheOldestOfThemThatHoldsASocket) {
    ListenerChild holder({"127.0.0.1", "0", "fork"});
    ASSERT_TRUE(holder.ok());
    std::optional<int32_t> forked = forked_child(holder.pid());
    ASSERT_TRUE(forked);
    const std::string local = "127.0.0.1:" + std::to_string(holder.port());
    for (const auto& [holders, owner] :
         std::vector<std::pair<std::set<int32_t>, int32_t>>{{{holder.pid(), *forked}, holder.pid()},
                                                            {{*forked}, *forked},
                                                            {{holder.pid()}, holder.pid()}}) {
        auto text = netstat_listing(holders);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, line_for(local, "0.0.0.0:0", owner) + "\r\n") << owner;
    }
    OwnSocket mine = listen_here("127.0.0.1");
    auto text = netstat_listing(std::set<int32_t>{::getpid()});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              line_for("127.0.0.1:" + std::to_string(mine.port), "0.0.0.0:0", ::getpid()) + "\r\n");
    auto none = netstat_listing(std::set<int32_t>{});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, "");
}

// Each call to find the holders, (pids, inodes), in order.
using FolderReads = std::vector<std::pair<std::vector<int32_t>, std::set<uint64_t>>>;

// Finds the holders in a fixture of each member's folder, noting each call in `reads`.
FindSocketHolders fixture_folders(FolderReads& reads,
                                  const std::map<int32_t, std::set<uint64_t>>& folders) {
    return [&reads, &folders](const std::vector<int32_t>& pids, const std::set<uint64_t>& inodes) {
        reads.emplace_back(pids, inodes);
        std::map<uint64_t, int32_t> found;
        for (int32_t pid : pids) {
            auto folder = folders.find(pid);
            if (folder == folders.end()) continue;
            for (uint64_t inode : folder->second)
                if (inodes.count(inode)) found.emplace(inode, pid);
        }
        return found;
    };
}

// The port pass over a fixture of socket dumps and member listings: each pass's dump, members and
// the sockets each member's folder holds, with the folder reads it may make and what it gives.
// Listings of members as list_tree_members numbers them: a member keeps the number of the
// listing that first found it while every listing since has found it too.
struct Listings {
    MemberListing last;
    MemberListing next(const std::set<int32_t>& pids) {
        MemberListing now{pids, {}, last.number + 1};
        for (int32_t pid : pids) {
            auto was = last.since.find(pid);
            now.since[pid] = was == last.since.end() ? now.number : was->second;
        }
        return last = now;
    }
};

TEST(Listeners, MemberSocketsAreLookedForOnlyWhenTheyOrTheirHoldersAreNew) {
    auto socket = [](uint64_t inode) {
        ListeningSocket s;
        s.inode = inode;
        s.port = static_cast<uint16_t>(1000 + inode);
        return s;
    };
    struct Pass {
        const char* what;
        std::vector<uint64_t> dump;
        std::set<int32_t> members;
        std::map<int32_t, std::set<uint64_t>> folders;
        FolderReads reads;
        std::map<uint64_t, int32_t> holders;
    };
    const std::vector<Pass> passes = {
        {"new sockets are looked for once, among all members",
         {1, 2},
         {10, 11},
         {{10, {1}}},
         {{{10, 11}, {1, 2}}},
         {{1, 10}}},
        {"sockets that stay with members that stay cost no folder",
         {1, 2},
         {10, 11},
         {{10, {1}}},
         {},
         {{1, 10}}},
        {"a socket no member held is looked for in a new member only",
         {1, 2},
         {10, 11, 12},
         {{10, {1}}, {12, {2}}},
         {{{12}, {2}}},
         {{1, 10}, {2, 12}}},
        {"a socket whose holder left the trees is looked for again",
         {1, 2},
         {11, 12},
         {{11, {1}}, {12, {2}}},
         {{{11, 12}, {1}}},
         {{1, 11}, {2, 12}}},
        {"a closed socket goes, with nothing read", {2}, {11, 12}, {{12, {2}}}, {}, {{2, 12}}},
        {"a socket the dump lists again later is new",
         {1, 2, 3},
         {11, 12},
         {{11, {3}}, {12, {2}}},
         {{{11, 12}, {1, 3}}},
         {{2, 12}, {3, 11}}},
        // A folder read anyway is looked through for the sockets no member held too.
        {"a holder that left with no member holding its socket leaves it unheld",
         {1, 2, 3},
         {12},
         {{12, {2}}},
         {{{12}, {1, 3}}},
         {{2, 12}}},
        {"and then no folder is read for it while no member is new",
         {1, 2, 3},
         {12},
         {{12, {2}}},
         {},
         {{2, 12}}},
        {"an empty dump reads nothing", {}, {12, 13}, {{13, {9}}}, {}, {}},
    };
    KnownSockets known;
    Listings listings;
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.what);
        std::vector<ListeningSocket> dump;
        for (uint64_t inode : pass.dump) dump.push_back(socket(inode));
        FolderReads reads;
        auto find = fixture_folders(reads, pass.folders);
        EXPECT_EQ(member_socket_holders(known, dump, listings.next(pass.members), find),
                  pass.holders);
        EXPECT_EQ(reads, pass.reads);
        EXPECT_EQ(known.holder_of.size(), pass.dump.size()) << "the dump's sockets are kept";
    }
}

// The port pass over a fixture of socket dumps, with the trees' scope: job 100's members make
// their sockets in its cgroup (50) or one below it (51); adopted process 300 (user 1001) and the
// session tree of 400 (user 1002) may make theirs in any cgroup, as their users. Sockets, by
// inode: 1 another user's outside every tree, 2 of the session tree's user outside every job,
// 3 and 4 of the job's members (4 below its cgroup), 5 the adopted process's, 6 one without the
// cgroup a dump lacking the attribute gives.
TEST(Listeners, ANewSocketIsLookedForOnlyInTheFoldersOfTheMembersThatCanHaveMadeIt) {
    const std::map<uint64_t, std::pair<uint64_t, uint32_t>> made = {
        {1, {99, 33}},   {2, {99, 1002}}, {3, {50, 1000}},
        {4, {51, 1000}}, {5, {77, 1001}}, {6, {0, 1000}}};
    auto socket = [&](uint64_t inode) {
        ListeningSocket s;
        s.inode = inode;
        s.port = static_cast<uint16_t>(1000 + inode);
        std::tie(s.cgroup, s.uid) = made.at(inode);
        return s;
    };
    const std::map<int32_t, uint32_t> user_of = {
        {100, 1000}, {101, 1000}, {300, 1001}, {400, 1002}, {401, 1002}};
    std::vector<int32_t> users_read;
    SocketScope scope;
    scope.root_of = {{100, 100}, {101, 100}, {300, 300}, {400, 400}, {401, 400}};
    scope.cgroups = {{100, {50, 51}}};
    scope.runs_as = [&](int32_t pid, uint32_t uid) {
        users_read.push_back(pid);
        return user_of.at(pid) == uid;
    };
    const std::set<int32_t> all{100, 101, 300, 400, 401};
    const std::set<int32_t> without_101{100, 300, 400, 401};
    struct Pass {
        const char* what;
        std::vector<uint64_t> dump;
        std::set<int32_t> members;
        std::map<int32_t, std::set<uint64_t>> folders;
        FolderReads reads;
        std::map<uint64_t, int32_t> holders;
        std::vector<int32_t> users_read;
    };
    const std::vector<Pass> passes = {
        {"the members are seen first", {}, all, {}, {}, {}, {}},
        {"another user's socket outside every tree is never looked for; one of the session "
         "tree's user only in its members' folders",
         {1, 2},
         all,
         {},
         {{{400, 401}, {1, 2}}},
         {},
         {300, 400, 401, 300, 400, 401}},
        {"a job member's socket, one below its cgroup and the adopted process's are found",
         {1, 2, 3, 4, 5},
         all,
         {{100, {3}}, {101, {4}}, {300, {5}}},
         {{{100, 101, 300}, {1, 2, 3, 4, 5}}},
         {{3, 100}, {4, 101}, {5, 300}},
         {300, 400, 401, 300, 400, 401}},
        {"once",
         {1, 2, 3, 4, 5},
         all,
         {{100, {3}}, {101, {4}}, {300, {5}}},
         {},
         {{3, 100}, {4, 101}, {5, 300}},
         {}},
        {"a socket whose holder left the tree is looked for again, in every member's folder",
         {1, 2, 3, 4, 5},
         without_101,
         {{100, {3, 4}}, {300, {5}}},
         {{{100, 300, 400, 401}, {1, 2, 4}}},
         {{3, 100}, {4, 100}, {5, 300}},
         {}},
        {"a socket without its cgroup is looked for as before, in every member's folder",
         {1, 2, 3, 4, 5, 6},
         without_101,
         {{100, {3, 4}}, {300, {5}}, {401, {6}}},
         {{{100, 300, 400, 401}, {1, 2, 6}}},
         {{3, 100}, {4, 100}, {5, 300}, {6, 401}},
         {}},
    };
    KnownSockets known;
    Listings listings;
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.what);
        std::vector<ListeningSocket> dump;
        for (uint64_t inode : pass.dump) dump.push_back(socket(inode));
        FolderReads reads;
        auto find = fixture_folders(reads, pass.folders);
        users_read.clear();
        EXPECT_EQ(member_socket_holders(known, dump, listings.next(pass.members), find, scope),
                  pass.holders);
        EXPECT_EQ(reads, pass.reads);
        EXPECT_EQ(users_read, pass.users_read)
            << "users looked at only where a cgroup cannot tell, once a user";
    }
}

// An owned tree running `script` under bash, killed at the end.
class OwnedTree {
  public:
    explicit OwnedTree(const std::string& script) {
        SpawnOptions o;
        o.program = "/bin/bash";
        o.args = {"-c", script};
        o.new_tree = true;
        o.keeper = find_keeper_program();
        auto s = spawn_process(o);
        if (!s || !own_process_tree(static_cast<uint32_t>(s->child.pid()))) return;
        child_ = std::move(s->child);
    }
    ~OwnedTree() {
        if (!child_.valid()) return;
        (void)kill_process_tree(TreeRef(static_cast<uint32_t>(child_.pid()), 0));
        (void)child_.wait();
    }
    bool ok() const { return child_.valid(); }
    uint32_t root() const { return static_cast<uint32_t>(child_.pid()); }

  private:
    Child child_;
};

// The real pass, on both back ends: while owned trees run (one of them listening, from a cgroup
// `below` its job's where trees are jobs, while its root stays in the job's), a listener this
// process opens outside every tree costs no member's descriptor folder where the trees are jobs,
// and at most one walk where they are session trees, whose members may live in any cgroup as this
// user.
void pass_over_a_listener_outside_the_trees(bool jobs, const std::string& below_name = "below") {
    std::string below;
    if (jobs) {
        auto mountinfo = read_file("/proc/self/mountinfo");
        auto mount = mountinfo ? parse_cgroup2_mount(*mountinfo) : std::nullopt;
        ASSERT_TRUE(mount);
        ASSERT_EQ(mount->root, "/");
        below = "cg=" + mount->mount_point +
                "$(sed -n 's/^0:://p' /proc/self/cgroup); mkdir \"$cg/" + below_name + "\" && ";
    }
    // The server is the root's child, moved to the cgroup below where trees are jobs.
    std::string move = jobs ? "echo $BASHPID > \"$cg/" + below_name + "/cgroup.procs\" && " : "";
    OwnedTree idle("exec sleep 300");
    OwnedTree serving(below + "(" + move + "exec " + test::qv_listen_path() +
                      " 127.0.0.1 0) & wait");
    ASSERT_TRUE(idle.ok() && serving.ok());
    std::set<uint32_t> roots{idle.root(), serving.root()};

    KnownSockets known;
    TreeCgroups cgroups;
    std::vector<std::vector<int32_t>> reads;
    auto find = [&](const std::vector<int32_t>& pids, const std::set<uint64_t>& inodes) {
        reads.push_back(pids);
        return holders_among(pids, inodes);
    };
    std::set<int32_t> serving_members;
    auto pass = [&](bool with_dump) {
        TreeMembers listed = list_tree_members(roots);
        std::set<int32_t> members;
        serving_members.clear();
        for (const auto& [pid, root] : listed.root_of) {
            members.insert(static_cast<int32_t>(pid));
            if (root == serving.root()) serving_members.insert(static_cast<int32_t>(pid));
        }
        std::vector<ListeningSocket> dump;
        if (with_dump) {
            auto listed_sockets = listening_sockets_sock_diag();
            EXPECT_TRUE(listed_sockets);
            if (listed_sockets) dump = *listed_sockets;
        }
        reads.clear();
        HolderTrees trees = holder_trees(listed);
        auto scope = socket_scope(cgroups, trees, dump, known);
        return member_socket_holders(known, dump, {members, trees.since, trees.listing}, find,
                                     scope);
    };
    // The trees' members are seen first, with nothing listed, until the server listens: then
    // none of them is new to the pass.
    ASSERT_TRUE(test::eventually([&]() -> bool {
        pass(false);
        auto all = listening_sockets_sock_diag();
        std::set<uint64_t> inodes;
        for (const auto& s : all ? *all : std::vector<ListeningSocket>{}) inodes.insert(s.inode);
        std::vector<int32_t> pids(serving_members.begin(), serving_members.end());
        return !holders_among(pids, inodes).empty();
    }));
    // Its socket is found once, in its own tree's members' folders alone where it is a job.
    std::map<uint64_t, int32_t> held = pass(true);
    ASSERT_FALSE(held.empty());
    for (const auto& pids : reads) {
        for (int32_t pid : pids) EXPECT_TRUE(!jobs || serving_members.count(pid)) << pid;
    }
    for (const auto& [inode, pid] : held) EXPECT_TRUE(serving_members.count(pid)) << pid;
    // Other programs of this user may open listeners meanwhile: a session tree's members are
    // then looked through for each, and only jobs can be held to no walk at all.
    OwnSocket outside = listen_here("127.0.0.1");
    ASSERT_NE(outside.inode, 0u);
    for (const char* what : {"a listener outside the trees", "then nothing new"}) {
        SCOPED_TRACE(what);
        EXPECT_EQ(pass(true), held);
        EXPECT_TRUE(!jobs || reads.empty()) << reads.size() << " walks, the first of "
                                            << (reads.empty() ? 0 : reads[0].size()) << " folders";
        EXPECT_EQ(known.holder_of.at(outside.inode), 0);
    }
}

TEST(Listeners, AListenerOutsideTheTreesCostsNoDescriptorFolderWhileTheyRun) {
    for (bool session : {false, true}) {
        if (!session && test::why_no_cgroup()) continue;
        SCOPED_TRACE(session ? "session trees" : "jobs");
        force_session_backend(session);
        pass_over_a_listener_outside_the_trees(!session);
        force_session_backend(false);
    }
    // A cgroup whose name starts with a dot is one like any other.
    if (!test::why_no_cgroup()) pass_over_a_listener_outside_the_trees(true, ".below");
}

// Who serves from a holder's socket: the descendants that hold that same socket and that this
// program may signal. A child that holds no socket, the holder's parent, another port and pid 1
// give nobody; run as root, a child of another user is a worker like the others.
TEST(Listeners, SharersAreTheDescendantsServingFromTheSameSocket) {
    // bash starts a sleep and then becomes qv-listen, which forks a child that inherits its
    // socket: both the sleep and that child are qv-listen's children.
    ListenerChild holder(
        {"-c", "(exec sleep 30) & exec " + test::qv_listen_path() + " 127.0.0.1 0 fork"},
        std::nullopt, "/bin/bash");
    ASSERT_TRUE(holder.ok());
    // A master whose forked child turns into another user before it serves from the socket
    // (only root may change users; elsewhere the master would wait for its port in vain).
    const bool root = ::geteuid() == 0;
    std::optional<ListenerChild> other_user;
    if (root)
        other_user.emplace(
            std::vector<std::string>{
                "-c",
                "import os, signal, socket\n"
                "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                "r, w = os.pipe()\n"
                "if os.fork() == 0:\n"
                "    os.setuid(65534); os.write(w, b'u'); signal.pause()\n"
                "os.read(r, 1); print(s.getsockname()[1], flush=True); signal.pause()\n"},
            std::nullopt, "/usr/bin/python3");
    ASSERT_TRUE(!root || other_user->ok());
    auto child_of = [](int32_t parent, const std::string& comm) -> uint32_t {
        for (const auto& p : list_processes())
            if (p.ppid == parent && p.comm == comm) return static_cast<uint32_t>(p.pid);
        return 0;
    };
    uint32_t forked = 0, sleeper = 0;
    ASSERT_TRUE(test::eventually([&] {
        forked = child_of(holder.pid(), "qv-listen");
        sleeper = child_of(holder.pid(), "sleep");
        return forked && sleeper;
    }));
    OwnSocket elsewhere = listen_here("127.0.0.1");

    struct Case {
        std::string name;
        int32_t holder;
        uint16_t port;
        std::vector<uint32_t> sharers;
    };
    std::vector<Case> cases = {
        {"the master", holder.pid(), holder.port(), {forked}},
        {"the forked child, whose master is no descendant",
         static_cast<int32_t>(forked),
         holder.port(),
         {}},
        {"a child that holds no socket", static_cast<int32_t>(sleeper), holder.port(), {}},
        {"a port the holder does not hold", holder.pid(), elsewhere.port, {}},
        {"pid 1", 1, holder.port(), {}},
    };
    if (root) {
        uint32_t worker = child_of(other_user->pid(), "python3");
        ASSERT_NE(worker, 0u);
        // It does hold the socket: a listing for it alone finds the socket.
        auto held = netstat_listing(std::set<int32_t>{static_cast<int32_t>(worker)});
        ASSERT_TRUE(held);
        EXPECT_NE(held->find(":" + std::to_string(other_user->port()) + " "), std::string::npos);
        cases.push_back(
            {"a child of another user", other_user->pid(), other_user->port(), {worker}});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<uint32_t, std::string>> expected;
        for (uint32_t pid : c.sharers) expected.emplace_back(pid, *process_identity(pid));
        SocketSharing sharing = listening_socket_sharing(c.holder, c.port);
        EXPECT_EQ(sharing.sharers, expected);
        EXPECT_TRUE(sharing.keepers.empty());
    }
    // The master's one socket on its port is the socket the listing shows for it.
    auto rows = netstat_listing(std::set<int32_t>{holder.pid()});
    ASSERT_TRUE(rows);
    ASSERT_EQ(listening_socket_sharing(holder.pid(), holder.port()).sockets.size(), 1u);
    uint64_t inode = listening_socket_sharing(holder.pid(), holder.port()).sockets[0];
    // Every process that may be signalled and holds it: the master and its forked child.
    auto holders = signalable_socket_holders({inode});
    std::sort(holders.begin(), holders.end());
    std::vector<std::pair<uint32_t, std::string>> both{
        {static_cast<uint32_t>(holder.pid()), *process_identity(holder.pid())},
        {forked, *process_identity(forked)}};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(holders, both);
    EXPECT_TRUE(any_socket_listening({inode}));
    EXPECT_FALSE(any_socket_listening({elsewhere.inode + 1000000}));
}

// The sharing rule as a pure selection over a socket listing and a process listing. Program
// users: 1000 (a developer) or 0 (root); 33 is another user's (www-data). S is the holder's
// socket, T another; S belongs to `owner`, 1000 unless a case says otherwise.
TEST(Listeners, SharingFollowsWhatTheProgramMaySignal) {
    constexpr uint64_t S = 501, T = 502;
    // pid, ppid, uid, starttime, name, sockets held
    auto p = [](int32_t pid, int32_t ppid, uint32_t uid, uint64_t start,
                std::vector<uint64_t> held) {
        return SocketProcess{pid, ppid, uid, start, "p" + std::to_string(pid), std::move(held)};
    };
    const std::vector<SocketProcess> server = {
        p(1, 0, 0, 1, {}),           // init
        p(100, 1, 1000, 10, {S}),    // the master
        p(101, 100, 1000, 30, {S}),  // a worker
        p(103, 100, 1000, 11, {}),   // a helper that holds nothing
        p(104, 103, 1000, 20, {S}),  // a worker under the helper
        p(105, 100, 1000, 12, {T}),  // a child serving another socket
        p(200, 1, 1000, 5, {S}),     // the same user's unrelated process with the socket
    };
    // The holder is the master, 100. Expected pids as text, sharers oldest first; a keeper the
    // program cannot see as "unseen" and its user.
    struct Case {
        std::string name;
        uint32_t own_uid;
        std::vector<SocketProcess> more;  // beside `server`
        std::string sharers;
        std::string keepers;
        std::optional<uint32_t> owner = 1000;  // none: S is no longer listed
        std::string seen = "";
        // In place of `server` and `more`.
        std::optional<std::vector<SocketProcess>> alone = std::nullopt;
    };
    const SocketProcess other_worker = p(102, 100, 33, 40, {S});
    const SocketProcess loop = p(401, 400, 1000, 51, {S});
    const std::vector<Case> cases = {
        {"one user, the socket's: the descendants holding it", 1000, {}, "104 101", ""},
        {"a worker of another user is out of reach", 1000, {other_worker}, "104 101", "102"},
        {"root may end it: a worker like the others", 0, {other_worker}, "104 101 102", ""},
        {"another user's stranger with it", 1000, {p(300, 1, 33, 2, {S})}, "104 101", "300"},
        {"pid 1 holding it too, even for root", 0, {p(1, 0, 0, 1, {S})}, "104 101", "1"},
        {"a holder of another user keeps its own port", 33, {}, "", "100 101 104 200"},
        {"a parent loop of reused pids", 1000, {p(400, 401, 1000, 50, {S}), loop}, "104 101", ""},
        {"a socket of root none seen runs as: a master out of sight",
         1000,
         {},
         "104 101",
         "unseen 0",
         0,
         "100 101 104 200"},
        {"a socket of another user beside a keeper seen",
         1000,
         {other_worker},
         "104 101",
         "unseen 0 102",
         0,
         "100 101 102 104 200"},
        {"a socket of root, the program root: nothing is out of sight", 0, {}, "104 101", "", 0},
        {"a socket gone from the listing meanwhile", 1000, {}, "104 101", "", std::nullopt},
        // Nothing is hidden here, but nothing tells it from a master out of sight: refused.
        {"a lone server that bound as root and then became the user",
         1000,
         {},
         "",
         "unseen 0",
         0,
         "100",
         std::vector<SocketProcess>{p(1, 0, 0, 1, {}), p(100, 1, 1000, 10, {S})}},
    };
    auto pids = [](const auto& list, auto text_of) {
        std::string text;
        for (const auto& e : list) text += (text.empty() ? "" : " ") + text_of(e);
        return text;
    };
    auto keeper_text = [](const SocketKeeper& k) {
        return k.pid ? std::to_string(k.pid) : "unseen " + std::to_string(k.uid);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto processes = c.alone.value_or(server);
        if (!c.alone) processes.insert(processes.end(), c.more.begin(), c.more.end());
        std::vector<ListeningSocket> listed(2);
        listed[0].inode = T;
        listed[0].uid = 1000;
        listed[1].inode = S;
        listed[1].uid = c.owner.value_or(0);
        if (!c.owner) listed.pop_back();
        SocketSharing got = select_socket_sharing(100, {S}, listed, processes, c.own_uid);
        EXPECT_EQ(pids(got.sharers, [](const auto& e) { return std::to_string(e.first); }),
                  c.sharers);
        EXPECT_EQ(pids(got.keepers, keeper_text), c.keepers);
        EXPECT_EQ(pids(got.seen, keeper_text), c.seen);
        for (const auto& [pid, identity] : got.sharers) {
            for (const auto& q : processes) {
                if (static_cast<uint32_t>(q.pid) == pid) {
                    EXPECT_EQ(identity, identity_text(q.pid, q.starttime));
                }
            }
        }
        EXPECT_EQ(got.sockets, std::vector<uint64_t>{S});
    }
    // A keeper is named with its user and name; so are the processes seen beside an unseen one.
    auto with_other = server;
    with_other.push_back(other_worker);
    std::vector<ListeningSocket> listed(1);
    listed[0].inode = S;
    listed[0].uid = 1000;
    auto kept = select_socket_sharing(100, {S}, listed, with_other, 1000).keepers;
    EXPECT_EQ(kept, (std::vector<SocketKeeper>{{102, 33, "p102"}}));
    listed[0].uid = 0;
    auto hidden = select_socket_sharing(100, {S}, listed, server, 1000);
    EXPECT_EQ(hidden.keepers, (std::vector<SocketKeeper>{{0, 0, ""}}));
    ASSERT_EQ(hidden.seen.size(), 4u);
    EXPECT_EQ(hidden.seen[0], (SocketKeeper{100, 1000, "p100"}));
}

uint64_t inode_on_port(uint16_t port) {
    auto all = listening_sockets();
    if (all) {
        for (const auto& s : *all)
            if (s.port == port) return s.inode;
    }
    return 0;
}

// A state keeps the holders of the sockets it has seen between listings: what it gives must stay
// what a fresh listing gives as holders come and go, here a holder that ends while its child
// keeps the socket, and a socket that closes while another appears.
TEST(Listeners, AListingThroughAHeldStateFollowsItsHolders) {
    ListenerScanState state;
    auto both = [&](std::set<int32_t> holders) {
        auto held = netstat_listing(holders, &state);
        auto fresh = netstat_listing(holders);
        EXPECT_TRUE(held && fresh);
        EXPECT_EQ(held ? *held : "?", fresh ? *fresh : "!");
        return held ? *held : "";
    };
    ListenerChild holder({"127.0.0.1", "0", "fork"});
    ASSERT_TRUE(holder.ok());
    std::optional<int32_t> forked = forked_child(holder.pid());
    ASSERT_TRUE(forked);
    const uint16_t port = holder.port();
    const std::string local = "127.0.0.1:" + std::to_string(port);
    const uint64_t inode = inode_on_port(port);
    ASSERT_NE(inode, 0u);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(both({holder.pid(), *forked}),
                  line_for(local, "0.0.0.0:0", holder.pid()) + "\r\n");
    }
    EXPECT_EQ(state.known.holder_of.at(inode), holder.pid());

    ::kill(holder.pid(), SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return !process_alive(holder.pid()); }));
    EXPECT_EQ(both({*forked}), line_for(local, "0.0.0.0:0", *forked) + "\r\n");
    EXPECT_EQ(state.known.holder_of.at(inode), *forked);

    ::kill(*forked, SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return inode_on_port(port) == 0; }));
    ListenerChild second({"127.0.0.1", "0"});
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(
        both({*forked, second.pid()}),
        line_for("127.0.0.1:" + std::to_string(second.port()), "0.0.0.0:0", second.pid()) + "\r\n");
    EXPECT_EQ(state.known.holder_of.count(inode), 0u) << "its socket closed with its last holder";
    EXPECT_EQ(state.known.holder_of.at(inode_on_port(second.port())), second.pid());
    EXPECT_TRUE(state.diag);
}

// 127.0.0.1 at an ephemeral port, bound and not listening yet; its port in `port`.
UniqueFd bound_socket(uint16_t& port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return UniqueFd();
    port = ntohs(a.sin_port);
    return fd;
}

// A forked child that sleeps in a read until told to listen on a socket of its own, then
// writes that socket's port back. `threaded`: a second thread does this, and the first one
// never runs. It inherits every descriptor this process has.
class SleepingChild {
  public:
    explicit SleepingChild(bool threaded) {
        int to[2], from[2];
        if (::pipe(to) != 0 || ::pipe(from) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            auto serve = [in = to[0], out = from[1]] {
                char c;
                while (::read(in, &c, 1) == 1) {
                    uint16_t port = 0;
                    UniqueFd fd = bound_socket(port);
                    if (::listen(fd.get(), 8) != 0) port = 0;
                    (void)fd.release();  // held until the end
                    (void)!::write(out, &port, sizeof port);
                }
                ::_exit(0);
            };
            if (threaded) {
                std::thread(serve).detach();
                for (;;) ::pause();
            }
            serve();
        }
        ::close(to[0]);
        ::close(from[1]);
        to_ = UniqueFd(to[1]);
        from_ = UniqueFd(from[0]);
    }
    ~SleepingChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // The port it listens on now; 0 when that failed.
    uint16_t listen() {
        char c = 'l';
        uint16_t port = 0;
        if (::write(to_.get(), &c, 1) != 1 || ::read(from_.get(), &port, sizeof port) != 2)
            return 0;
        return port;
    }

  private:
    pid_t pid_ = -1;
    UniqueFd to_, from_;
};

// A held state needs no reading of a holder that has not changed, but what it gives must stay
// what a fresh listing gives: when a socket the holder holds is made to listen by another process
// (this one) while it sleeps, and when it wakes and listens itself, or another of its threads
// does while its first sleeps.
TEST(Listeners, AHeldStateSeesWhatASleepingHolderDoes) {
    auto line = [](uint16_t port, pid_t pid) {
        return line_for("127.0.0.1:" + std::to_string(port), "0.0.0.0:0", pid) + "\r\n";
    };
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "the listening thread is not the first" : "one thread");
        uint16_t shared_port = 0;
        UniqueFd shared = bound_socket(shared_port);
        ASSERT_TRUE(shared);
        SleepingChild child(threaded);
        ASSERT_GT(child.pid(), 0);
        ListenerScanState state;
        std::set<int32_t> holders{child.pid()};
        auto both = [&] {
            auto held = netstat_listing(holders, &state);
            auto fresh = netstat_listing(holders);
            EXPECT_TRUE(held && fresh);
            EXPECT_EQ(held ? *held : "?", fresh ? *fresh : "!");
            return held ? *held : "";
        };
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // asleep in its read
        EXPECT_EQ(both(), "");
        EXPECT_EQ(both(), "");

        // This process is older, but no holder: the socket is the child's.
        ASSERT_EQ(::listen(shared.get(), 8), 0);
        EXPECT_EQ(both(), line(shared_port, child.pid()));
        uint16_t own_port = child.listen();
        ASSERT_NE(own_port, 0);
        // In sock_diag's order, which is the kernel's: compared as sets of lines.
        auto lines_of = [](const std::string& text) {
            std::set<std::string> lines;
            std::istringstream in(text);
            for (std::string l; std::getline(in, l);) lines.insert(l);
            return lines;
        };
        std::string got = both();
        EXPECT_EQ(lines_of(got),
                  lines_of(line(shared_port, child.pid()) + line(own_port, child.pid())));
        EXPECT_EQ(both(), got);
    }
}

// ss, the system's own tool, lists the same sockets of this process.
TEST(Listeners, AgreesWithSs) {
    OwnSocket v4 = listen_here("127.0.0.1");
    OwnSocket dual = listen_here("::", false);
    SpawnOptions o;
    o.program = "ss";
    o.args = {"-Hltnp"};
    auto run = run_captured(o, std::chrono::seconds(10));
    if (!run || !run->status || run->status->code != 0) GTEST_SKIP() << "ss is not usable here";
    std::string me = "pid=" + std::to_string(::getpid()) + ",";
    std::set<uint16_t> ss_ports;
    std::istringstream in(run->out);
    for (std::string line; std::getline(in, line);) {
        if (line.find(me) == std::string::npos) continue;
        std::istringstream fields(line);
        std::string state, recv, send, local;
        fields >> state >> recv >> send >> local;
        ss_ports.insert(static_cast<uint16_t>(std::stoi(local.substr(local.rfind(':') + 1))));
    }
    auto text = netstat_listing();
    ASSERT_TRUE(text);
    std::set<uint16_t> ours;
    for (const auto& row : parse_netstat_output(*text)) {
        if (row.pid == ::getpid()) ours.insert(row.port.port);
    }
    std::set<uint16_t> expected = {v4.port, dual.port};
    EXPECT_EQ(ss_ports, expected);
    EXPECT_EQ(ours, expected);
}

}  // namespace
}  // namespace qv
