#pragma once
// Listening TCP ports and who holds them. `ServicePort` is the one record in which an observed
// port travels; the listing of native listeners is read as netstat's text and parsed line by
// line, docker's published ports from `docker ps`; `scan_listeners` asks both about one port and
// `find_port_holders` turns the answer into `PortHolder`s (native process, container, or the
// container machinery itself).

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/executor.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/timings.hpp"
#include "model/service_status.hpp"
#include "platform/folders.hpp"
#include "platform/listeners.hpp"
#include "platform/spawn.hpp"

namespace qv {

// One observed listening TCP port.
struct ServicePort {
    // "localhost" for a loopback or wildcard address, otherwise the address as printed.
    std::string host;
    // Where a native listener is reached locally ("127.0.0.1", "::1"); never sent out.
    std::vector<std::string> addresses;
    // The container name of an entry that docker publishes.
    std::optional<std::string> container;
    uint16_t port = 0;
};

// {"port", "host", "container" (null when absent)}.
OrderedJson to_json(const ServicePort& port);

// One listening socket of the listing.
struct ListenerRow {
    int32_t pid = 0;
    ServicePort port;
};

// Compose folder key (normalize_path_for_compare) → its published ports, each list sorted and
// merged. No key has an empty list.
using DockerPortMap = std::map<std::string, std::vector<ServicePort>>;

// A native holder of a port; pgid always equals pid.
struct ListenerProcess {
    std::string name;
    int32_t pid = 0;
    int32_t pgid = 0;
};

struct ListenerScan {
    // The holders of the asked port, or the listing's error text.
    Result<std::vector<ListenerProcess>> native;
    DockerPortMap docker;
};

// What can make a docker client that found no engine answer: an engine socket appearing at one
// of the usual places, or a change of the client's configuration file.
struct DockerWatch {
    std::vector<std::filesystem::path> sockets;
    std::filesystem::path config;
};

// /var/run/docker.sock, $XDG_RUNTIME_DIR/docker.sock and $XDG_RUNTIME_DIR/podman/podman.sock;
// $DOCKER_CONFIG/config.json, else ~/.docker/config.json.
DockerWatch docker_watch_paths(const EnvLookup& env = process_env());

// Where the scans look. Tests replace the listing (to make it fail or hang) or the docker
// client (a script that prints fixture output).
// The processes whose listening sockets a listing must cover (none: every socket), and their
// trees, which tell where their new sockets can come from.
struct ListenerHolders {
    std::optional<std::set<int32_t>> pids;
    HolderTrees trees;
};

struct PortSources {
    // Listening sockets as netstat's text (see netstat_listing).
    std::function<Result<std::string>(const ListenerHolders&)> netstat_text;
    // Whether netstat_text may wait on something outside (a program): then it runs on the
    // blocking pool under netstat_limit. The machine's listing only reads /proc and asks the
    // kernel, so it runs where the pass does, with no hop to another thread and back.
    bool listing_waits = true;
    // Who shares a native holder's listening sockets on a port (see listening_socket_sharing);
    // blocking. None: holders carry no sockets, sharers or keepers.
    std::function<SocketSharing(int32_t pid, uint16_t port)> sharing;
    // Every process this program may signal that holds one of these sockets, with its identity
    // (see signalable_socket_holders); blocking.
    std::function<std::vector<std::pair<uint32_t, std::string>>(const std::vector<uint64_t>&)>
        socket_holders;
    // Whether one of these sockets still listens; blocking.
    std::function<bool(const std::vector<uint64_t>&)> sockets_listening;
    // The users of the port's listening sockets whose holders cannot be read; blocking.
    std::function<std::vector<std::string>(uint16_t port)> hidden_owners;
    // The docker client, or none.
    std::function<std::optional<std::string>()> docker;
    std::chrono::milliseconds netstat_limit{6000};
    std::chrono::milliseconds docker_limit{3000};
    DockerWatch docker_watch;
    std::chrono::milliseconds docker_retry{60000};
    // What docker runs without of this program's environment.
    LibraryVariables library_only;
};

// The machine's listing and the docker client on PATH, with the timings' limits.
PortSources platform_port_sources(const Timings& timings, const LibraryVariables& library_only);

// ----- Parsing (pure) ----------------------------------------------------------------------

// One line of `netstat -ano -p tcp`: exactly five fields (split at Unicode white space),
// "TCP" ... "LISTENING" exactly, a signed 32-bit pid, the local address split at its last ":".
std::optional<ListenerRow> parse_netstat_line(std::string_view line);
// Every row of a listing's text, in line order ("\n" ends a line, one "\r" before it dropped);
// invalid UTF-8 is read as U+FFFD.
std::vector<ListenerRow> parse_netstat_output(std::string_view bytes);

// A port number 0-65535 with one optional leading "+".
std::optional<uint16_t> parse_port_number(std::string_view text);

// "localhost" for "*", "::", "::1", "0.0.0.0", "127.0.0.1" (one pair of brackets looked
// through), "" for "", otherwise the host unchanged.
std::string host_label(std::string_view host);
// ["::1"] for "::", "::1", "[::]", "[::1]"; ["127.0.0.1"] for "0.0.0.0", "127.0.0.1"; else [].
std::vector<std::string> loopback_addresses(std::string_view host);

// By port, then a "localhost" host first, then host bytewise.
std::strong_ordering compare_ports(const ServicePort& a, const ServicePort& b);
// Stable sort, then one entry per port: the first after sorting, with the sorted union of the
// port's addresses.
void sort_and_merge_ports(std::vector<ServicePort>& ports);

// The output of `docker ps` with the template of list_docker_ports: name, Compose working
// folder and ports text per line. `folder_key` makes the map's keys.
DockerPortMap parse_docker_ps_output(
    std::string_view bytes, const std::function<std::string(const std::string&)>& folder_key);

// ----- Scans -------------------------------------------------------------------------------

// Every listening socket's row. Error texts: "netstat timed out", "netstat: <os error text>".
Task<Result<std::vector<ListenerRow>>> list_tcp_listeners(Runtime& runtime,
                                                          const PortSources& sources);
// Only the rows of the sockets that the holders `holders_of` finds hold (see netstat_listing),
// which are all that can belong to them; it is called in the listing's own blocking job and
// under its time limit.
Task<Result<std::vector<ListenerRow>>> list_tcp_listeners_of(
    Runtime& runtime, const PortSources& sources, std::function<ListenerHolders()> holders_of);
// Never fails: a missing client, a failure to start, the time limit and unparsable output all
// leave the map smaller, down to empty.
Task<DockerPortMap> list_docker_ports(Runtime& runtime, const PortSources& sources);

// A docker listing and whether anything answered: false when the client could not start, ran
// out of time, or exited with an error without printing anything (no engine to talk to).
// Without a client nothing runs and nothing is said to have failed.
struct DockerListing {
    DockerPortMap ports;
    bool failed = false;
};
Task<DockerListing> query_docker_ports(Runtime& runtime, const PortSources& sources);

// Spares the periodic listing the cost of starting a client that just found no engine: after a
// failed listing the client is asked again only once an engine socket appears, the client's
// configuration changes, or the retry time has passed. A client that answers is always asked.
class DockerBackoff {
  public:
    bool should_ask(const PortSources& sources, SteadyTime now) const;
    void record(const DockerListing& listing, const PortSources& sources, SteadyTime now);

    // What stat says of one watched file: none when it is missing.
    struct Stamp {
        bool present = false;
        std::filesystem::file_time_type modified{};
        uintmax_t size = 0;
        bool operator==(const Stamp&) const = default;
    };

  private:
    struct Failure {
        SteadyTime at{};
        std::vector<Stamp> stamps;
    };
    std::optional<Failure> failure_;
};
// The native holders of one port (names from /proc) and, concurrently, the docker listing.
Task<ListenerScan> scan_listeners(Runtime& runtime, const PortSources& sources, uint16_t port);

// (pid, identity) of every holder that has an identity, in holder order, each followed by the
// processes that share its socket and are not listed yet.
std::vector<std::pair<uint32_t, std::string>> holder_identities(
    const std::vector<PortHolder>& holders);

// ----- Port holders ------------------------------------------------------------------------

// The container that publishes a port: its name and Compose folder key.
struct DockerCandidate {
    std::string container;
    std::string workdir;
};

// The first map entry whose first ServicePort of that port carries a container name.
std::optional<DockerCandidate> docker_candidate(const DockerPortMap& docker, uint16_t port);

// A process name that marks container machinery: it holds "docker" or "vpnkit", or names a
// rootless port forwarder ("rootlesskit", "rootlessport", "slirp4netns", "pasta"); ASCII case
// folded.
bool is_container_machinery(std::string_view name);

// One holder per listener, in order: machinery becomes docker (with a candidate) or
// docker-infra; everything else native with its working folder (from `folders`) and identity.
std::vector<PortHolder> classify_holder_process(
    const std::vector<ListenerProcess>& listeners, const std::optional<DockerCandidate>& candidate,
    const std::map<uint32_t, std::string>& folders,
    const std::function<std::optional<std::string>(uint32_t)>& identity);

// `docker inspect` output that is a container id: 64 hex digits once trimmed.
std::optional<std::string> container_id_text(std::string_view output);

// The holders of a port, or the listing's error text. A native holder carries the processes
// that serve from its socket with it.
Task<Result<std::vector<PortHolder>>> find_port_holders(Runtime& runtime,
                                                        const PortSources& sources, uint16_t port);

}  // namespace qv
