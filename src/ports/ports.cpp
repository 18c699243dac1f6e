#include "ports/ports.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "common/utf8.hpp"
#include "platform/listeners.hpp"
#include "platform/proc.hpp"
#include "platform/shell.hpp"
#include "platform/spawn.hpp"

namespace qv {

namespace {

constexpr const char* kDockerPsTemplate =
    "{{.Names}}\t{{.Label \"com.docker.compose.project.working_dir\"}}\t{{.Ports}}";

// Lines of a program's output: split at "\n", one "\r" before it removed; a last line without
// "\n" counts, a final "\n" makes no empty line.
std::vector<std::string_view> output_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = end + 1;
    }
    return lines;
}

std::vector<std::string_view> split_at(std::string_view text, std::string_view sep) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
        size_t at = text.find(sep, pos);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(pos));
            return parts;
        }
        parts.push_back(text.substr(pos, at - pos));
        pos = at + sep.size();
    }
}

// A decimal signed 32-bit number with one optional sign.
std::optional<int32_t> parse_pid(std::string_view text) {
    // from_chars takes a "-" but no "+": one "+" is dropped, and must not be followed by a sign.
    if (!text.empty() && text[0] == '+') {
        text.remove_prefix(1);
        if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
    }
    int32_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return value;
}

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// One entry of docker's ports text ("0.0.0.0:8080->80/tcp"); none for what is not a published
// TCP port.
std::optional<ServicePort> parse_docker_port(std::string_view entry, const std::string& name) {
    size_t arrow = entry.find("->");
    if (arrow == std::string_view::npos) return std::nullopt;
    if (!ends_with(entry, "/tcp") || entry.size() - (arrow + 2) < 4) return std::nullopt;
    std::string_view published = entry.substr(0, arrow);
    size_t colon = published.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port_number(published.substr(colon + 1));
    if (!port) return std::nullopt;
    return ServicePort{host_label(published.substr(0, colon)), {}, name, *port};
}

// The native part's wait: none when the limit passed first (the late answer is dropped). The
// holders are found in the same job as the listing: a blocking one when the listing may wait.
Task<std::optional<Result<std::string>>> listing_within_limit(
    Runtime& runtime, const PortSources& sources, std::function<ListenerHolders()> holders_of) {
    struct Slot {
        std::mutex mutex;
        std::optional<Result<std::string>> value;
        WatchSender done{false};
    };
    if (!sources.listing_waits) {
        Result<std::string> value = fail("no listing");
        try {
            value = sources.netstat_text(holders_of());
        } catch (...) {
            value = fail(current_exception_text(std::current_exception()));
        }
        co_return std::move(value);
    }
    auto slot = std::make_shared<Slot>();
    WatchReceiver done = slot->done.subscribe();
    runtime.post_blocking(
        [slot, listing = sources.netstat_text, holders_of = std::move(holders_of)]() {
            Result<std::string> value = fail("no listing");
            try {
                value = listing(holders_of());
            } catch (...) {
                value = fail(current_exception_text(std::current_exception()));
            }
            std::lock_guard lock(slot->mutex);
            slot->value.emplace(std::move(value));
            slot->done.send(true);
        });
    co_await done.wait_true_until(std::chrono::steady_clock::now() + sources.netstat_limit);
    std::lock_guard lock(slot->mutex);
    co_return std::move(slot->value);
}

SpawnOptions docker_options(const PortSources& sources, const std::string& docker,
                            std::vector<std::string> args) {
    SpawnOptions options;
    options.library_only = sources.library_only;
    options.program = docker;
    options.args = std::move(args);
    return options;
}

// Blocking: `docker ps` and its parse.
DockerListing docker_ports_blocking(const PortSources& sources) {
    auto docker = sources.docker ? sources.docker() : std::nullopt;
    if (!docker) return {};
    auto run = run_captured(
        docker_options(sources, *docker, {"ps", "--no-trunc", "--format", kDockerPsTemplate}),
        sources.docker_limit);
    if (!run || run->timed_out) return DockerListing{{}, true};
    bool refused = (!run->status || run->status->code != 0) && run->out.empty();
    return DockerListing{parse_docker_ps_output(run->out, normalize_path_for_compare), refused};
}

Task<void> store_docker_ports(Runtime& runtime, PortSources sources,
                              std::shared_ptr<DockerPortMap> out) {
    *out = co_await list_docker_ports(runtime, sources);
}

std::vector<DockerBackoff::Stamp> stamps_of(const DockerWatch& watch) {
    std::vector<DockerBackoff::Stamp> stamps;
    auto stamp = [](const std::filesystem::path& path) {
        std::error_code ec;
        DockerBackoff::Stamp s;
        auto modified = std::filesystem::last_write_time(path, ec);
        if (ec) return s;
        s.present = true;
        s.modified = modified;
        s.size = std::filesystem::file_size(path, ec);
        if (ec) s.size = 0;  // a socket has none
        return s;
    };
    for (const auto& socket : watch.sockets) stamps.push_back(stamp(socket));
    if (!watch.config.empty()) stamps.push_back(stamp(watch.config));
    return stamps;
}

std::string process_name(int32_t pid) {
    auto st = read_proc_stat(pid);
    return st ? utf8_lossy(st->comm) : std::string();
}

// Blocking: the id of a container when docker inspect answers with one in time.
std::optional<std::string> inspect_container_id(const PortSources& sources,
                                                const std::string& container) {
    auto docker = sources.docker ? sources.docker() : std::nullopt;
    if (!docker) return std::nullopt;
    auto run = run_captured(
        docker_options(sources, *docker,
                       {"inspect", "--type", "container", "--format", "{{.Id}}", container}),
        sources.docker_limit);
    if (!run || run->timed_out || !run->status || run->status->code != 0) return std::nullopt;
    return container_id_text(run->out);
}

// Blocking: working folders, classification and container ids of the native part's listeners.
std::vector<PortHolder> holders_blocking(const PortSources& sources, uint16_t port,
                                         const std::vector<ListenerProcess>& listeners,
                                         const std::optional<DockerCandidate>& candidate) {
    std::map<uint32_t, std::string> folders;
    for (const auto& l : listeners) {
        if (l.pid <= 0 || folders.count(static_cast<uint32_t>(l.pid))) continue;
        if (auto cwd = read_process_cwd(l.pid)) {
            folders.emplace(static_cast<uint32_t>(l.pid), utf8_lossy(*cwd));
        }
    }
    auto holders = classify_holder_process(listeners, candidate, folders, process_identity);
    std::map<uint32_t, SocketSharing> sharing;
    for (auto& h : holders) {
        if (h.kind == PortHolderKind::Docker && h.container) {
            h.identity = inspect_container_id(sources, *h.container);
        }
        if (h.kind == PortHolderKind::Native && h.identity && sources.sharing) {
            auto found = sharing.find(h.pid);
            if (found == sharing.end()) {
                found = sharing.emplace(h.pid, sources.sharing(static_cast<int32_t>(h.pid), port))
                            .first;
            }
            h.sharers = found->second.sharers;
            h.sockets = found->second.sockets;
            auto named = [](const SocketKeeper& k) {
                return PortKeeper{k.pid, user_name(k.uid), utf8_lossy(k.name)};
            };
            for (const auto& k : found->second.keepers) h.keepers.push_back(named(k));
            for (const auto& k : found->second.seen) h.seen.push_back(named(k));
        }
    }
    return holders;
}

}  // namespace

OrderedJson to_json(const ServicePort& port) {
    OrderedJson j = OrderedJson::object();
    j["port"] = port.port;
    j["host"] = port.host;
    j["container"] = optional_value(port.container);
    return j;
}

DockerWatch docker_watch_paths(const EnvLookup& env) {
    namespace fs = std::filesystem;
    DockerWatch watch;
    watch.sockets.push_back("/var/run/docker.sock");
    if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
        watch.sockets.push_back(fs::path(*runtime) / "docker.sock");
        watch.sockets.push_back(fs::path(*runtime) / "podman" / "podman.sock");
    }
    if (auto config = env("DOCKER_CONFIG"); config && !config->empty()) {
        watch.config = fs::path(*config) / "config.json";
    } else if (auto home = env("HOME"); home && !home->empty()) {
        watch.config = fs::path(*home) / ".docker" / "config.json";
    }
    return watch;
}

PortSources platform_port_sources(const Timings& timings, const LibraryVariables& library_only) {
    PortSources sources;
    sources.library_only = library_only;
    auto state = std::make_shared<ListenerScanState>();
    sources.netstat_text = [state](const ListenerHolders& holders) {
        return netstat_listing(holders.pids, state.get(), holders.trees);
    };
    sources.sharing = listening_socket_sharing;
    sources.socket_holders = signalable_socket_holders;
    sources.sockets_listening = any_socket_listening;
    sources.hidden_owners = [](uint16_t port) {
        std::vector<std::string> users;
        for (uint32_t uid : unreadable_listener_users(port)) users.push_back(user_name(uid));
        return users;
    };
    sources.docker = docker_path;
    sources.listing_waits = false;
    sources.netstat_limit = timings.listener_scan_limit;
    sources.docker_limit = timings.docker_query_limit;
    sources.docker_watch = docker_watch_paths();
    sources.docker_retry = timings.docker_retry;
    return sources;
}

bool DockerBackoff::should_ask(const PortSources& sources, SteadyTime now) const {
    if (!failure_) return true;
    if (now - failure_->at >= sources.docker_retry) return true;
    return stamps_of(sources.docker_watch) != failure_->stamps;
}

void DockerBackoff::record(const DockerListing& listing, const PortSources& sources,
                           SteadyTime now) {
    if (!listing.failed) {
        failure_.reset();
        return;
    }
    failure_ = Failure{now, stamps_of(sources.docker_watch)};
}

// ----- Parsing ---------------------------------------------------------------------------------

std::optional<uint16_t> parse_port_number(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint16_t value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<ListenerRow> parse_netstat_line(std::string_view line) {
    auto f = split_unicode_whitespace(line);
    if (f.size() != 5 || f[0] != "TCP" || f[3] != "LISTENING") return std::nullopt;
    auto pid = parse_pid(f[4]);
    if (!pid) return std::nullopt;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port_number(f[1].substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view host = f[1].substr(0, colon);
    return ListenerRow{*pid, ServicePort{host_label(host), loopback_addresses(host), {}, *port}};
}

std::vector<ListenerRow> parse_netstat_output(std::string_view bytes) {
    std::string text = utf8_lossy(bytes);
    std::vector<ListenerRow> rows;
    for (auto line : output_lines(text)) {
        if (auto row = parse_netstat_line(line)) rows.push_back(std::move(*row));
    }
    return rows;
}

std::string host_label(std::string_view host) {
    if (host.empty()) return "";
    std::string_view inner = host;
    if (host.size() > 1 && host.front() == '[') {
        inner = host.back() == ']' ? host.substr(1, host.size() - 2) : host;
    }
    if (inner == "*" || inner == "::" || inner == "::1" || inner == "0.0.0.0" ||
        inner == "127.0.0.1") {
        return "localhost";
    }
    return std::string(host);
}

std::vector<std::string> loopback_addresses(std::string_view host) {
    if (host == "::" || host == "::1" || host == "[::]" || host == "[::1]") return {"::1"};
    if (host == "0.0.0.0" || host == "127.0.0.1") return {"127.0.0.1"};
    return {};
}

std::strong_ordering compare_ports(const ServicePort& a, const ServicePort& b) {
    if (auto c = a.port <=> b.port; c != 0) return c;
    bool a_local = a.host == "localhost", b_local = b.host == "localhost";
    if (a_local != b_local)
        return a_local ? std::strong_ordering::less : std::strong_ordering::greater;
    // std::string compares its bytes as unsigned char.
    int c = a.host.compare(b.host);
    return c < 0   ? std::strong_ordering::less
           : c > 0 ? std::strong_ordering::greater
                   : std::strong_ordering::equal;
}

void sort_and_merge_ports(std::vector<ServicePort>& ports) {
    std::stable_sort(ports.begin(), ports.end(), [](const ServicePort& a, const ServicePort& b) {
        return compare_ports(a, b) < 0;
    });
    std::vector<ServicePort> merged;
    merged.reserve(ports.size());
    for (auto& p : ports) {
        if (!merged.empty() && merged.back().port == p.port) {
            auto& into = merged.back().addresses;
            into.insert(into.end(), p.addresses.begin(), p.addresses.end());
            std::sort(into.begin(), into.end());
            into.erase(std::unique(into.begin(), into.end()), into.end());
            continue;
        }
        merged.push_back(std::move(p));
    }
    ports = std::move(merged);
}

DockerPortMap parse_docker_ps_output(
    std::string_view bytes, const std::function<std::string(const std::string&)>& folder_key) {
    std::string text = utf8_lossy(bytes);
    DockerPortMap map;
    for (auto line : output_lines(text)) {
        auto pieces = split_at(line, "\t");
        if (pieces.size() < 3 || pieces[1].empty()) continue;
        std::string name(pieces[0]);
        std::vector<ServicePort> found;
        for (auto entry : split_at(pieces[2], ", ")) {
            if (auto port = parse_docker_port(entry, name)) found.push_back(std::move(*port));
        }
        if (found.empty()) continue;
        auto& list = map[folder_key(std::string(pieces[1]))];
        list.insert(list.end(), found.begin(), found.end());
    }
    for (auto& [key, list] : map) sort_and_merge_ports(list);
    return map;
}

// ----- Scans -----------------------------------------------------------------------------------

Task<Result<std::vector<ListenerRow>>> list_tcp_listeners(Runtime& runtime,
                                                          const PortSources& sources) {
    co_return co_await list_tcp_listeners_of(runtime, sources, [] { return ListenerHolders{}; });
}

Task<Result<std::vector<ListenerRow>>> list_tcp_listeners_of(
    Runtime& runtime, const PortSources& sources, std::function<ListenerHolders()> holders_of) {
    auto listing = co_await listing_within_limit(runtime, sources, std::move(holders_of));
    if (!listing) co_return fail("netstat timed out");
    if (!*listing) co_return fail("netstat: " + listing->error());
    co_return parse_netstat_output(**listing);
}

Task<DockerListing> query_docker_ports(Runtime& runtime, const PortSources& sources) {
    auto job = [sources]() { return docker_ports_blocking(sources); };
    try {
        co_return co_await runtime.blocking(std::move(job));
    } catch (const std::exception&) {
        // A docker listing that failed in any way only means fewer ports.
        co_return DockerListing{{}, true};
    }
}

Task<DockerPortMap> list_docker_ports(Runtime& runtime, const PortSources& sources) {
    auto listing = co_await query_docker_ports(runtime, sources);
    co_return std::move(listing.ports);
}

Task<ListenerScan> scan_listeners(Runtime& runtime, const PortSources& sources, uint16_t port) {
    auto docker = std::make_shared<DockerPortMap>();
    TaskHandle docker_part = spawn_handle(runtime, store_docker_ports(runtime, sources, docker));
    auto rows = co_await list_tcp_listeners(runtime, sources);
    Result<std::vector<ListenerProcess>> native = fail("");
    if (!rows) {
        native = fail(rows.error());
    } else {
        std::vector<ListenerProcess> found;
        for (const auto& row : *rows) {
            if (row.port.port == port) found.push_back({process_name(row.pid), row.pid, row.pid});
        }
        native = std::move(found);
    }
    co_await docker_part.join();
    co_return ListenerScan{std::move(native), std::move(*docker)};
}

std::vector<std::pair<uint32_t, std::string>> holder_identities(
    const std::vector<PortHolder>& holders) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (const auto& h : holders) {
        if (!h.identity) continue;
        out.emplace_back(h.pid, *h.identity);
        for (const auto& sharer : h.sharers) {
            if (std::find(out.begin(), out.end(), sharer) == out.end()) out.push_back(sharer);
        }
    }
    return out;
}

// ----- Port holders ----------------------------------------------------------------------------

std::optional<DockerCandidate> docker_candidate(const DockerPortMap& docker, uint16_t port) {
    for (const auto& [key, list] : docker) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const ServicePort& p) { return p.port == port; });
        if (it != list.end() && it->container) return DockerCandidate{*it->container, key};
    }
    return std::nullopt;
}

bool is_container_machinery(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* mark :
         {"docker", "vpnkit", "rootlesskit", "rootlessport", "slirp4netns", "pasta"}) {
        if (lower.find(mark) != std::string::npos) return true;
    }
    return false;
}

std::vector<PortHolder> classify_holder_process(
    const std::vector<ListenerProcess>& listeners, const std::optional<DockerCandidate>& candidate,
    const std::map<uint32_t, std::string>& folders,
    const std::function<std::optional<std::string>(uint32_t)>& identity) {
    std::vector<PortHolder> holders;
    for (const auto& l : listeners) {
        PortHolder h;
        h.name = l.name;
        h.pid = static_cast<uint32_t>(l.pid);
        h.pgid = static_cast<uint32_t>(l.pgid);
        if (is_container_machinery(l.name)) {
            h.kind = candidate ? PortHolderKind::Docker : PortHolderKind::DockerInfra;
            if (candidate) {
                h.container = candidate->container;
                h.workdir = candidate->workdir;
            }
        } else {
            h.kind = PortHolderKind::Native;
            if (auto f = folders.find(h.pid); f != folders.end()) h.cwd = f->second;
            h.identity = identity(h.pid);
        }
        holders.push_back(std::move(h));
    }
    return holders;
}

std::optional<std::string> container_id_text(std::string_view output) {
    std::string text = utf8_lossy(output);
    std::string_view id = trim_unicode_whitespace(text);
    if (id.size() != 64) return std::nullopt;
    for (char c : id) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return std::nullopt;
    }
    return std::string(id);
}

Task<Result<std::vector<PortHolder>>> find_port_holders(Runtime& runtime,
                                                        const PortSources& sources, uint16_t port) {
    ListenerScan scan = co_await scan_listeners(runtime, sources, port);
    if (!scan.native) co_return fail(scan.native.error());
    auto job = [sources, port, listeners = std::move(*scan.native),
                candidate = docker_candidate(scan.docker, port)]() {
        return holders_blocking(sources, port, listeners, candidate);
    };
    co_return co_await runtime.blocking(std::move(job));
}

}  // namespace qv
