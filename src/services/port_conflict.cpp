#include "services/port_conflict.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/take_lock.hpp"
#include "common/utf8.hpp"
#include "config/config_owner.hpp"
#include "platform/shell.hpp"
#include "services/definitions.hpp"
#include "services/logs.hpp"
#include "services/service_start.hpp"
#include "terminal/ansi.hpp"

namespace qv {

namespace {

// How many times the watch looks whether the crashed run's output has ended.
constexpr int kOutputPolls = 20;

// The record still has this generation, is crashed, has no stop requested and no pending
// recovery.
bool launch_current(const ServiceRuntime& r, uint64_t generation) {
    return r.generation == generation && r.process_status == ProcessStatus::Crashed &&
           !r.stop_requested->load() && !recovery_pending(r);
}

bool is_launch_current(ProcessManager& manager, const std::string& service_id,
                       uint64_t generation) {
    auto services = take_lock(manager.services);
    auto it = services->find(service_id);
    return it != services->end() && launch_current(it->second, generation);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool reports_address_in_use(std::string_view line) {
    std::string lower = ascii_lower(line);
    for (auto pattern : ADDRESS_IN_USE_PATTERNS) {
        if (lower.find(pattern) != std::string::npos) return true;
    }
    return false;
}

// Inside `key` or holding it: "/a/b" against "/a/b/c" either way.
bool inside(const std::string& inner, const std::string& outer) {
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

// The session's retained output, once its stream has ended (or the wait has run out); none when
// the run is no longer current or the session is gone or replaced. The exit watcher marks the
// session ended before the watch starts, while the reader may still be draining the terminal:
// the wait is for the reader's end of stream, or the last lines could be missing.
Task<std::optional<std::string>> crashed_output(const ConflictWatch& w) {
    ProcessManager& m = *w.manager;
    for (int i = 0; i < kOutputPolls; ++i) {
        if (!is_launch_current(m, w.service_id, w.generation)) co_return std::nullopt;
        auto read = m.terminals.terminal_read(w.service_id, 0);
        if (!read || read->generation != w.session_generation || read->output_ended) break;
        co_await sleep_for(m.timings().conflict_output_poll);
    }
    auto read = m.terminals.terminal_read(w.service_id, 0);
    if (!read || read->generation != w.session_generation) co_return std::nullopt;
    std::string_view bytes(reinterpret_cast<const char*>(read->bytes.data()), read->bytes.size());
    co_return utf8_lossy(bytes);
}

PortConflict new_conflict(std::vector<PortHolder> holders, uint64_t issue_revision, uint16_t port,
                          bool config_matches, const HolderMatch& match) {
    PortConflict c;
    c.holders = std::move(holders);
    c.issue_revision = issue_revision;
    c.port = port;
    c.config_matches = config_matches;
    c.match_kind = match.match_kind;
    c.default_action = match.default_action;
    return c;
}

// Under the definitions lock: the saved definition against the run's, then the conflict stored
// while the run is still current. True when it was stored.
bool store_conflict(const ConflictWatch& w, uint16_t port, std::vector<PortHolder> holders,
                    const HolderMatch& match) {
    ProcessManager& m = *w.manager;
    auto definitions = take_lock(m.definitions_lock);
    std::optional<Service> saved;
    if (auto config = current_config(*w.app)) {
        for (const auto& s : config->services) {
            if (s.id == w.service_id) saved = s;
        }
    }
    auto services = take_lock(m.services);
    auto it = services->find(w.service_id);
    if (it == services->end() || !launch_current(it->second, w.generation)) return false;
    bool config_matches = service_definition_equal(it->second.definition, saved);
    uint64_t revision = m.next_revision();
    it->second.revision = revision;
    it->second.conflict = new_conflict(std::move(holders), revision, port, config_matches, match);
    return true;
}

// Another user's process cannot be looked into, so its socket has no holder to offer adopt or
// replace for; the socket's own user is still known, and the user learns who keeps the port.
Task<void> name_hidden_owners(const ConflictWatch& w, uint16_t port) {
    if (!w.sources.hidden_owners) co_return;
    // Made before the co_await: g++ 12 destroys the by-value arguments of a coroutine
    // called inside a co_await expression twice.
    auto look = w.manager->runtime().blocking(
        [hidden_owners = w.sources.hidden_owners, port] { return hidden_owners(port); });
    auto users = co_await std::move(look);
    if (users.empty() || !is_launch_current(*w.manager, w.service_id, w.generation)) co_return;
    std::string named;
    for (const auto& user : users) named += (named.empty() ? "" : ", ") + user;
    log_system_line(*w.app, w.manager->logs, w.service_id,
                    fmt::format("port :{} is held by a process of user {} that cannot be looked "
                                "into from here",
                                port, named));
}

}  // namespace

std::optional<uint16_t> last_port_candidate(std::string_view line) {
    std::optional<uint16_t> last;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] != ':') {
            ++i;
            continue;
        }
        size_t start = ++i;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
        if (i == start) continue;
        // Leading zeros are allowed; a long run is simply above 65535.
        uint32_t value = 0;
        for (size_t k = start; k < i && value <= 65535; ++k) value = value * 10 + (line[k] - '0');
        if (value >= 1 && value <= 65535) last = static_cast<uint16_t>(value);
    }
    return last;
}

std::optional<uint16_t> address_in_use_port(const std::vector<std::string>& newest_first) {
    for (const auto& line : newest_first) {
        if (!reports_address_in_use(line)) continue;
        if (auto port = last_port_candidate(line)) return port;
    }
    return std::nullopt;
}

HolderMatch holder_folder_match(const std::string& folder, const std::vector<PortHolder>& holders) {
    std::string key = normalize_path_for_compare(folder);
    HolderMatch match;
    for (const auto& h : holders) {
        const auto& own = h.workdir ? h.workdir : h.cwd;
        if (!own) continue;
        std::string k = normalize_path_for_compare(*own);
        if (k == key) {
            match.match_kind = ConflictMatch::Exact;
            break;
        }
        if (inside(k, key) || inside(key, k)) match.match_kind = ConflictMatch::Partial;
    }
    if (match.match_kind != ConflictMatch::None) {
        std::optional<uint32_t> group;
        bool one_group = true;
        for (const auto& h : holders) {
            if (h.kind != PortHolderKind::Native) continue;
            if (group && *group != h.pgid) one_group = false;
            group = h.pgid;
        }
        match.default_action = group && one_group ? ConflictAction::Adopt : ConflictAction::Cancel;
    } else {
        bool only_machinery = std::all_of(holders.begin(), holders.end(), [](const PortHolder& h) {
            return h.kind == PortHolderKind::DockerInfra;
        });
        match.default_action = only_machinery ? ConflictAction::Cancel : ConflictAction::Kill;
    }
    return match;
}

Task<void> watch_launch_conflict(ConflictWatch w) {
    ProcessManager& m = *w.manager;
    auto text = co_await crashed_output(w);
    if (!text) co_return;
    auto port = address_in_use_port(plain_output_lines(*text, 40));
    if (!port) co_return;
    auto holders = co_await find_port_holders(m.runtime(), w.sources, *port);
    if (!holders) co_return;
    if (!is_launch_current(m, w.service_id, w.generation)) co_return;
    if (holders->empty()) {
        co_await name_hidden_owners(w, *port);
        co_return;
    }
    if (w.event) {
        // Recorded before the final checks: the port was found held, whether or not it is stored.
        w.event->set_fact("port", *port);
        m.record(std::move(*w.event));
    }
    HolderMatch match = holder_folder_match(w.folder, *holders);
    if (store_conflict(w, *port, std::move(*holders), match)) {
        publish_service_status(*w.app, m, w.service_id);
    }
}

void start_conflict_watch(const AppHandle& app, const ManagerHandle& manager,
                          const std::string& service_id, const std::string& folder,
                          uint64_t generation, uint64_t session_generation) {
    std::optional<Event> event;
    with_record(*manager, service_id, generation, [&](const ServiceRuntime& r) {
        event = new_event(EventName::PortConflict, service_scopes(r.project_id, service_id),
                          Severity::Info, Outcome::Observed)
                    .with_run(r.run_id)
                    .with_operation(r.operation_id)
                    .with_fact("result", "detected");
    });
    ConflictWatch watch;
    watch.manager = manager;
    watch.app = app;
    watch.service_id = service_id;
    watch.folder = folder;
    watch.generation = generation;
    watch.session_generation = session_generation;
    watch.event = std::move(event);
    watch.sources = manager->port_sources;
    manager->spawn(watch_launch_conflict(std::move(watch)), OnShutdown::Cancel);
}

void record_port_conflict(AppShell& app, ProcessManager& manager, const std::string& service_id,
                          uint64_t generation, const std::string& operation_id, uint16_t port,
                          const Service& definition, std::vector<PortHolder> holders) {
    // The folder keys touch the file system: computed before the lock (they do not depend on
    // the record).
    HolderMatch match = holder_folder_match(definition.path, holders);
    {
        auto services = take_lock(manager.services);
        auto it = services->find(service_id);
        if (it == services->end()) return;
        auto& r = it->second;
        if (!recovery_still_pending(&r, RecoveryExpectation{operation_id, generation})) return;
        uint64_t revision = manager.next_revision();
        r.revision = revision;
        bool config_matches = r.definition && service_definition_equal(r.definition, definition);
        r.conflict = new_conflict(std::move(holders), revision, port, config_matches, match);
    }
    publish_service_status(app, manager, service_id);
}

}  // namespace qv
