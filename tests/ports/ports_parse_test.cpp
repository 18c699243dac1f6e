// The pure parts of the port code: netstat lines (Windows netstat's own text included), host
// labels, ordering and merging, docker's ps and inspect output, holder classification, the
// address-in-use search and the folder match.

#include <gtest/gtest.h>

#include "ports/ports.hpp"
#include "services/port_conflict.hpp"
#include "services/port_monitor.hpp"

namespace qv {
namespace {

using Addrs = std::vector<std::string>;

struct NetstatCase {
    std::string line;
    bool parses;
    int32_t pid = 0;
    uint16_t port = 0;
    std::string host;
    Addrs addresses;
};

TEST(NetstatLine, Table) {
    const std::vector<NetstatCase> cases = {
        {"  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1044",
         true,
         1044,
         135,
         "localhost",
         {"127.0.0.1"}},
        {"TCP\t[::]:445\t[::]:0\tLISTENING\t4", true, 4, 445, "localhost", {"::1"}},
        {"  TCP    192.168.1.10:139       0.0.0.0:0              LISTENING       4",
         true,
         4,
         139,
         "192.168.1.10",
         {}},
        {"  TCP    [fe80::1%5]:139        [::]:0                 LISTENING       4",
         true,
         4,
         139,
         "[fe80::1%5]",
         {}},
        {"  TCP    [::1]:3000             [::]:0                 LISTENING       77",
         true,
         77,
         3000,
         "localhost",
         {"::1"}},
        {"  TCP    127.0.0.1:5173         0.0.0.0:0              LISTENING       9",
         true,
         9,
         5173,
         "localhost",
         {"127.0.0.1"}},
        {"  TCP    *:80                   *:*                    LISTENING       9",
         true,
         9,
         80,
         "localhost",
         {}},
        {"  TCP    :80                    0.0.0.0:0              LISTENING       9",
         true,
         9,
         80,
         "",
         {}},
        // Signs: one "+" or "-" on the pid, one "+" on the port.
        {"TCP 0.0.0.0:+80 0.0.0.0:0 LISTENING +12", true, 12, 80, "localhost", {"127.0.0.1"}},
        {"TCP 0.0.0.0:80 0.0.0.0:0 LISTENING -1", true, -1, 80, "localhost", {"127.0.0.1"}},
        {"TCP 0.0.0.0:0 0.0.0.0:0 LISTENING 1", true, 1, 0, "localhost", {"127.0.0.1"}},
        {"TCP 0.0.0.0:65535 0.0.0.0:0 LISTENING 2147483647",
         true,
         2147483647,
         65535,
         "localhost",
         {"127.0.0.1"}},
        // Unicode white space separates fields too (U+00A0, U+3000).
        {"TCP\xC2\xA0"
         "0.0.0.0:81\xE3\x80\x80"
         "0.0.0.0:0 LISTENING 5",
         true,
         5,
         81,
         "localhost",
         {"127.0.0.1"}},
        {"  TCP    10.0.0.5:49670         10.0.0.9:443           ESTABLISHED     1044",
         false,
         0,
         0,
         "",
         {}},
        {"  UDP    0.0.0.0:5353           *:*                                    2200",
         false,
         0,
         0,
         "",
         {}},
        {"  Proto  Local Address          Foreign Address        State           PID",
         false,
         0,
         0,
         "",
         {}},
        {"Active Connections", false, 0, 0, "", {}},
        {"", false, 0, 0, "", {}},
        {"  tcp    0.0.0.0:80             0.0.0.0:0              LISTENING       4",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    0.0.0.0:80             0.0.0.0:0              listening       4",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       abc",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       2147483648",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       +-4",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    0.0.0.0:65536          0.0.0.0:0              LISTENING       4",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    0.0.0.0:               0.0.0.0:0              LISTENING       4",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    0.0.0.0:-80            0.0.0.0:0              LISTENING       4",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    0.0.0.0:8000-8001      0.0.0.0:0              LISTENING       4",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    localhost              0.0.0.0:0              LISTENING       4",
         false,
         0,
         0,
         "",
         {}},
        {"  TCP    0.0.0.0:80             0.0.0.0:0              LISTENING       4   x",
         false,
         0,
         0,
         "",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto row = parse_netstat_line(c.line);
        ASSERT_EQ(row.has_value(), c.parses);
        if (!row) continue;
        EXPECT_EQ(row->pid, c.pid);
        EXPECT_EQ(row->port.port, c.port);
        EXPECT_EQ(row->port.host, c.host);
        EXPECT_EQ(row->port.addresses, c.addresses);
        EXPECT_FALSE(row->port.container);
    }
}

// Windows netstat's text as it prints it: header lines and other states yield nothing.
TEST(NetstatLine, WholeWindowsListing) {
    const std::string text =
        "\r\n"
        "Active Connections\r\n"
        "\r\n"
        "  Proto  Local Address          Foreign Address        State           PID\r\n"
        "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1044\r\n"
        "  TCP    0.0.0.0:3000           0.0.0.0:0              LISTENING       8120\r\n"
        "  TCP    10.0.0.5:49670         10.0.0.9:443           ESTABLISHED     1044\r\n"
        "  TCP    [::]:3000              [::]:0                 LISTENING       8120\r\n"
        "  TCP    [::1]:\xFF"
        "9229           [::]:0                 LISTENING       8120\r\n"
        "  TCP    [::1]:9229             [::]:0                 LISTENING       8120";
    auto rows = parse_netstat_output(text);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].pid, 1044);
    EXPECT_EQ(rows[1].port.port, 3000);
    EXPECT_EQ(rows[2].port.addresses, Addrs{"::1"});
    // The line with an invalid byte reads it as U+FFFD and its port no longer parses; the last
    // line, without a line feed, counts.
    EXPECT_EQ(rows[3].port.port, 9229);
}

TEST(HostLabel, Table) {
    const std::vector<std::pair<std::string, std::string>> labels = {
        {"", ""},
        {"*", "localhost"},
        {"::", "localhost"},
        {"[::]", "localhost"},
        {"::1", "localhost"},
        {"[::1]", "localhost"},
        {"0.0.0.0", "localhost"},
        {"127.0.0.1", "localhost"},
        {"[127.0.0.1]", "localhost"},
        {"[", "["},
        {"[::", "[::"},
        {"[*]", "localhost"},
        {"127.0.0.2", "127.0.0.2"},
        {"[fe80::1%5]", "[fe80::1%5]"},
    };
    for (const auto& [host, label] : labels) EXPECT_EQ(host_label(host), label) << host;

    const std::vector<std::pair<std::string, Addrs>> loopback = {
        {"::", {"::1"}},     {"::1", {"::1"}},           {"[::]", {"::1"}},
        {"[::1]", {"::1"}},  {"0.0.0.0", {"127.0.0.1"}}, {"127.0.0.1", {"127.0.0.1"}},
        {"*", {}},           {"[127.0.0.1]", {}},        {"", {}},
        {"192.168.1.2", {}},
    };
    for (const auto& [host, addrs] : loopback) EXPECT_EQ(loopback_addresses(host), addrs) << host;
}

TEST(PortNumber, Table) {
    EXPECT_EQ(parse_port_number("0"), 0);
    EXPECT_EQ(parse_port_number("+8080"), 8080);
    EXPECT_EQ(parse_port_number("008080"), 8080);
    EXPECT_EQ(parse_port_number("65535"), 65535);
    for (const char* bad : {"", "+", "++1", "-1", "65536", "8000-8001", " 80", "80 ", "0x50"}) {
        EXPECT_FALSE(parse_port_number(bad)) << bad;
    }
}

ServicePort sp(uint16_t port, std::string host, Addrs addrs = {},
               std::optional<std::string> container = std::nullopt) {
    return ServicePort{std::move(host), std::move(addrs), std::move(container), port};
}

TEST(SortAndMerge, OnePerPortLocalhostFirstAddressesUnited) {
    std::vector<ServicePort> ports = {sp(3000, "192.168.1.2"), sp(3000, "localhost", {"::1"}),
                                      sp(80, "localhost", {"127.0.0.1"}),
                                      sp(3000, "localhost", {"127.0.0.1", "::1"})};
    sort_and_merge_ports(ports);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].port, 80);
    EXPECT_EQ(ports[0].addresses, Addrs{"127.0.0.1"});
    EXPECT_EQ(ports[1].port, 3000);
    EXPECT_EQ(ports[1].host, "localhost");
    EXPECT_EQ(ports[1].addresses, (Addrs{"127.0.0.1", "::1"}));

    // Without a localhost entry the smallest host (bytewise) survives; its container is kept.
    std::vector<ServicePort> others = {sp(5, "b", {}, "second"), sp(5, "a", {}, "first"),
                                       sp(5, "ab", {"::1"})};
    sort_and_merge_ports(others);
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].host, "a");
    EXPECT_EQ(others[0].container, "first");
    EXPECT_EQ(others[0].addresses, Addrs{"::1"});

    EXPECT_TRUE(compare_ports(sp(1, "localhost"), sp(1, "\x01")) < 0);
    // Bytes compare unsigned: a high byte sorts after ASCII.
    EXPECT_TRUE(compare_ports(sp(1, "z"), sp(1, "\xC3\xA9")) < 0);
    EXPECT_TRUE(compare_ports(sp(1, "h", {"x"}, "c"), sp(1, "h")) == 0);
}

TEST(ServicePortJson, KeysInOrderAndNoAddresses) {
    EXPECT_EQ(dump_json(to_json(sp(5173, "localhost", {"127.0.0.1"}))),
              R"({"port":5173,"host":"localhost","container":null})");
    EXPECT_EQ(dump_json(to_json(std::vector<ServicePort>{sp(8080, "localhost", {}, "web-1")})),
              R"([{"port":8080,"host":"localhost","container":"web-1"}])");
}

std::string key_of(const std::string& folder) {
    return "key:" + folder;
}

TEST(DockerPs, PublishedTcpPortsByComposeFolder) {
    const std::string text =
        "web-1\t/work/app\t0.0.0.0:8080->80/tcp, :::8080->80/tcp\n"
        "db-1\t/work/app\t[::]:5432->5432/tcp\r\n"
        "cache\t/work/other\t127.0.0.1:6379->6379/tcp, 192.168.1.5:80->80/tcp\n"
        "lone\t\t0.0.0.0:9000->9000/tcp\n"
        "skipped\t/work/none\t80/tcp, 0.0.0.0:53->53/udp, 0.0.0.0:8000-8001->8000-8001/tcp\n"
        "short\t/work/short\n"
        "\t/work/noname\t0.0.0.0:7000->7000/tcp\textra\tpieces\n"
        "odd\t/work/odd\t0.0.0.0:1->/tcp, 0.0.0.0:2->2/tcpx, noport->3/tcp\n";
    auto map = parse_docker_ps_output(text, key_of);
    ASSERT_EQ(map.size(), 4u);
    const auto& app = map.at("key:/work/app");
    ASSERT_EQ(app.size(), 2u);
    EXPECT_EQ(app[0].port, 5432);
    EXPECT_EQ(app[0].container, "db-1");
    EXPECT_EQ(app[1].port, 8080);
    EXPECT_EQ(app[1].host, "localhost");
    EXPECT_EQ(app[1].container, "web-1");
    EXPECT_TRUE(app[1].addresses.empty());
    const auto& other = map.at("key:/work/other");
    ASSERT_EQ(other.size(), 2u);
    EXPECT_EQ(other[0].port, 80);
    EXPECT_EQ(other[0].host, "192.168.1.5");
    EXPECT_EQ(other[1].host, "localhost");
    const auto& noname = map.at("key:/work/noname");
    ASSERT_EQ(noname.size(), 1u);
    EXPECT_EQ(noname[0].container, "");
    // Four bytes after the arrow are enough, even when they are only "/tcp".
    const auto& odd = map.at("key:/work/odd");
    ASSERT_EQ(odd.size(), 1u);
    EXPECT_EQ(odd[0].port, 1);
    EXPECT_EQ(parse_docker_ps_output("", key_of).size(), 0u);
}

TEST(DockerCandidate, FirstMatchingPortOfAnEntryDecides) {
    DockerPortMap map;
    map["/a"] = {sp(80, "localhost", {}, std::nullopt), sp(80, "x", {}, "late")};
    map["/b"] = {sp(80, "localhost", {}, "web")};
    auto c = docker_candidate(map, 80);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->container, "web");
    EXPECT_EQ(c->workdir, "/b");
    EXPECT_FALSE(docker_candidate(map, 81));
}

TEST(Holders, MachineryNamesAndClassification) {
    for (const char* name :
         {"com.docker.backend.exe", "Docker Desktop.exe", "vpnkit.exe", "docker-proxy",
          "rootlesskit", "rootlessport", "slirp4netns", "pasta", "pasta.avx2", "DOCKERD"}) {
        EXPECT_TRUE(is_container_machinery(name)) << name;
    }
    for (const char* name : {"node", "python3", "dock", ""}) {
        EXPECT_FALSE(is_container_machinery(name)) << name;
    }

    std::vector<ListenerProcess> listeners = {
        {"node", 10, 10}, {"node", 10, 10}, {"docker-proxy", 20, 20}, {"gone", 30, 30}};
    std::map<uint32_t, std::string> folders = {{10, "/work/app"}};
    auto identity = [](uint32_t pid) -> std::optional<std::string> {
        if (pid == 10) return "10:0:99";
        return std::nullopt;
    };
    auto infra = classify_holder_process(listeners, std::nullopt, folders, identity);
    ASSERT_EQ(infra.size(), 4u);
    EXPECT_EQ(infra[0].kind, PortHolderKind::Native);
    EXPECT_EQ(infra[0].cwd, "/work/app");
    EXPECT_EQ(infra[0].identity, "10:0:99");
    EXPECT_EQ(infra[1].identity, "10:0:99");
    EXPECT_EQ(infra[2].kind, PortHolderKind::DockerInfra);
    EXPECT_FALSE(infra[2].container || infra[2].workdir || infra[2].identity || infra[2].cwd);
    EXPECT_EQ(infra[3].kind, PortHolderKind::Native);
    EXPECT_FALSE(infra[3].cwd || infra[3].identity);
    EXPECT_EQ(infra[3].pgid, 30u);

    auto docker = classify_holder_process(listeners, DockerCandidate{"web-1", "/work/app"}, folders,
                                          identity);
    EXPECT_EQ(docker[2].kind, PortHolderKind::Docker);
    EXPECT_EQ(docker[2].container, "web-1");
    EXPECT_EQ(docker[2].workdir, "/work/app");
    EXPECT_FALSE(docker[2].identity || docker[2].cwd);
    EXPECT_EQ(docker[0].kind, PortHolderKind::Native);
}

TEST(Holders, HolderJsonAndIdentities) {
    PortHolder h;
    h.name = "node";
    h.identity = "10:0:99";
    h.cwd = "/w";
    h.pid = 10;
    h.pgid = 10;
    EXPECT_EQ(dump_json(to_json(h)),
              R"({"identity":"10:0:99","pid":10,"pgid":10,"name":"node","cwd":"/w",)"
              R"("container":null,"workdir":null,"kind":"native"})");
    PortHolder infra;
    infra.pid = 20;
    infra.kind = PortHolderKind::DockerInfra;
    auto ids = holder_identities({h, infra, h});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], (std::pair<uint32_t, std::string>{10, "10:0:99"}));
}

TEST(ContainerId, SixtyFourHexDigitsOnly) {
    const std::string id(64, 'a');
    EXPECT_EQ(container_id_text(" " + id + "\n"), id);
    EXPECT_EQ(container_id_text(std::string(32, 'F') + std::string(32, '0')),
              std::string(32, 'F') + std::string(32, '0'));
    EXPECT_FALSE(container_id_text("0123456789ab\n"));
    EXPECT_FALSE(container_id_text(std::string(63, 'a') + "g"));
    EXPECT_FALSE(container_id_text(std::string(65, 'a')));
    EXPECT_FALSE(container_id_text(""));
}

TEST(AddressInUse, PortOfTheNewestMatchingLine) {
    const std::vector<std::pair<std::string, std::optional<uint16_t>>> lines = {
        {"Error: listen EADDRINUSE: address already in use :::3000", 3000},
        {"bind failed: address already in use (os error 48) 127.0.0.1:5173", 5173},
        {"eaddrinuse 0.0.0.0:8080 then :0", 8080},
        {"eaddrinuse on :70000", std::nullopt},
        {"eaddrinuse on :0065535", 65535},
        {"eaddrinuse on :99999999999999999999", std::nullopt},
        {"OSError: [Errno 48] Address already in use", std::nullopt},
        {"ADDRESS ALREADY IN USE 0.0.0.0:8000", 8000},
        {"Address already in use (os error 98) [::]:4000", 4000},
        {"qv-listen: bind [::]:4001: Address already in use (os error 98)", 4001},
        {"listening on :3000", std::nullopt},
    };
    for (const auto& [line, port] : lines) {
        EXPECT_EQ(address_in_use_port({line}), port) << line;
    }
    // Newest first: a matching line without a port does not stop the search.
    EXPECT_EQ(
        address_in_use_port({"eaddrinuse on :70000", "eaddrinuse at :4321", "eaddrinuse at :1111"}),
        4321);
    EXPECT_EQ(last_port_candidate("a:1 b:2 c:"), 2);
}

TEST(AddressInUse, ColouredOutputAndFortyLines) {
    std::string text =
        "\x1b[31mError: listen EADDRINUSE: address already in use "
        ":::\x1b[1m3000\x1b[0m\r\n";
    EXPECT_EQ(address_in_use_port(plain_output_lines(text, 40)), 3000);
    std::string forty_later = text;
    for (int i = 0; i < 40; ++i) forty_later += "line " + std::to_string(i) + "\n";
    EXPECT_FALSE(address_in_use_port(plain_output_lines(forty_later, 40)));
    std::string thirty_nine_later = text;
    for (int i = 0; i < 39; ++i) thirty_nine_later += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(address_in_use_port(plain_output_lines(thirty_nine_later, 40)), 3000);
}

PortHolder holder(PortHolderKind kind, uint32_t pid, std::optional<std::string> cwd,
                  std::optional<std::string> workdir = std::nullopt) {
    PortHolder h;
    h.kind = kind;
    h.pid = pid;
    h.pgid = pid;
    h.cwd = std::move(cwd);
    h.workdir = std::move(workdir);
    return h;
}

TEST(HolderFolderMatch, Table) {
    using K = PortHolderKind;
    using M = ConflictMatch;
    using A = ConflictAction;
    // Folders that do not exist are compared as given.
    const std::string app = "/qv-missing/work/app";
    struct Case {
        std::string name;
        std::vector<PortHolder> holders;
        M match;
        A action;
    };
    const std::vector<Case> cases = {
        {"inside the service folder, one process",
         {holder(K::Native, 5, app + "/server"), holder(K::Native, 5, app + "/server")},
         M::Partial,
         A::Adopt},
        {"the service folder inside the holder's",
         {holder(K::Native, 5, "/qv-missing/work")},
         M::Partial,
         A::Adopt},
        {"a name that only begins like the folder",
         {holder(K::Native, 5, app + "2")},
         M::None,
         A::Kill},
        {"two processes in the folder",
         {holder(K::Native, 5, app), holder(K::Native, 6, app)},
         M::Exact,
         A::Cancel},
        {"a later exact holder wins over partial",
         {holder(K::Native, 5, app + "/x"), holder(K::Native, 5, app)},
         M::Exact,
         A::Adopt},
        {"other folders",
         {holder(K::Native, 5, "/elsewhere"), holder(K::DockerInfra, 7, {})},
         M::None,
         A::Kill},
        {"only machinery",
         {holder(K::DockerInfra, 7, {}), holder(K::DockerInfra, 8, {})},
         M::None,
         A::Cancel},
        {"nobody", {}, M::None, A::Cancel},
        {"a container of another project",
         {holder(K::Docker, 7, {}, "/qv-missing/other")},
         M::None,
         A::Kill},
        {"a container of the service's own folder",
         {holder(K::Docker, 7, {}, app)},
         M::Exact,
         A::Cancel},
        {"a holder without any folder", {holder(K::Native, 5, {})}, M::None, A::Kill},
    };
    for (const auto& c : cases) {
        auto m = holder_folder_match(app, c.holders);
        EXPECT_EQ(m.match_kind, c.match) << c.name;
        EXPECT_EQ(m.default_action, c.action) << c.name;
    }
}

TEST(PortLists, ComparedByPortHostAndContainer) {
    EXPECT_TRUE(same_port_list({sp(1, "localhost", {"::1"})}, {sp(1, "localhost")}));
    EXPECT_FALSE(same_port_list({sp(1, "localhost")}, {sp(1, "localhost", {}, "c")}));
    EXPECT_FALSE(same_port_list({sp(1, "localhost")}, {sp(2, "localhost")}));
    EXPECT_FALSE(same_port_list({sp(1, "localhost")}, {sp(1, "x")}));
    EXPECT_FALSE(same_port_list({}, {sp(1, "x")}));
    EXPECT_TRUE(same_port_list({}, {}));
}

}  // namespace
}  // namespace qv
