#include "config/config_owner.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "host/app_shell.hpp"
#include "platform/file_lock.hpp"
#include "platform/peer_socket.hpp"

namespace qv {

namespace fs = std::filesystem;

Result<fs::path> config_folder(const AppFolders& folders) {
    if (folders.config.empty())
        return fail("cannot resolve app config dir: no configuration folder is known");
    return folders.config;
}

Result<fs::path> config_file_path(const AppFolders& folders) {
    if (auto folder = config_folder(folders); !folder) return fail(folder.error());
    if (auto st = ensure_dir(folders.config); !st)
        return fail("cannot create config dir: " + st.error());
    return folders.config / kConfigFileName;
}

Result<fs::path> config_file_path(const AppShell& app) {
    return config_file_path(app.folders());
}

Result<std::optional<Sha256Digest>> config_file_digest(const fs::path& path,
                                                       DescriptorReserve* reserve) {
    auto read = [&path] { return read_file_if_exists(path); };
    auto bytes = reserve ? reserve->retry(read) : read();
    if (!bytes) return fail(kSaveFailedText);
    if (!bytes->has_value()) return std::optional<Sha256Digest>();
    return std::optional<Sha256Digest>(sha256(**bytes));
}

namespace {

// The former identifier's file, consulted only by a program with our own identifier.
std::optional<fs::path> legacy_candidate(const AppFolders& folders) {
    if (folders.config.filename() != kAppIdentifier) return std::nullopt;
    if (!folders.config.has_parent_path() || folders.config.parent_path() == folders.config)
        return std::nullopt;
    return legacy_config_file(folders);
}

// Copies the legacy file once: only while config.json does not exist in any form (a dangling
// symbolic link counts as existing, so the copy never writes through it).
Status migrate_legacy(const fs::path& path, const std::optional<fs::path>& legacy, FileOps& ops) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return {};
    if (!legacy || !fs::is_regular_file(*legacy, ec)) return {};
    auto bytes = read_file(*legacy);
    if (!bytes) return fail(bytes.error());
    // Atomic, so a crash mid-copy cannot leave a half file that the next start sets aside.
    return replace_file_atomic(path, *bytes, ops);
}

ConfigState fresh_state() {
    ConfigState state;
    state.native = new_native_section();
    return state;
}

// Reads config.json into a state; a damaged file is set aside under a new name.
Result<ConfigState> load_state(const fs::path& path, FileOps& ops) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return fail(kCannotReadConfigText);
    if (!bytes->has_value()) return fresh_state();
    if (auto doc = read_config_document(**bytes)) {
        ConfigState state;
        state.config = std::move(doc->config);
        state.native = std::move(doc->native);
        // The digest of the bytes just parsed: a re-read could adopt an outside write made in
        // between, which the first commit would then silently overwrite.
        state.digest = sha256(**bytes);
        return state;
    }
    fs::path aside =
        path.parent_path() / (std::string(kConfigFileName) + "." + uuid_v4() + ".corrupt");
    if (auto st = ops.rename(path, aside); !st) return fail(kRecoveryFailedText);
    ConfigState state = fresh_state();
    state.recovery_required = true;
    return state;
}

}  // namespace

Result<std::shared_ptr<ConfigOwner>> ConfigOwner::open(const AppFolders& folders, FileOps& ops) {
    auto path = config_file_path(folders);
    if (!path) return fail(path.error());
    auto legacy = legacy_candidate(folders);
    fs::path dir = path->parent_path();
    if (dir.empty() || !ensure_dir(dir)) return fail(kSaveFailedText);

    auto lock = open_lock_file(dir / kConfigLockFileName);
    if (!lock) return fail(kOwnerUnavailableText);
    if (!try_lock_exclusive(lock->get())) return fail(kOwnerTakenText);
    // From here every failure drops `lock`, which closes the handle and so the lock.

    if (!migrate_legacy(*path, legacy, ops)) return fail(kMigrationFailedText);
    auto state = load_state(*path, ops);
    if (!state) return fail(state.error());
    return std::shared_ptr<ConfigOwner>(
        new ConfigOwner(std::move(*path), std::move(*lock), ops, std::move(*state)));
}

Result<std::shared_ptr<ConfigOwner>> open_config_owner(AppShell& app, FileOps& ops) {
    auto owner = ConfigOwner::open(app.folders(), ops);
    if (!owner) return owner;
    app.manage<ConfigOwner>(*owner);
    return owner;
}

Result<ConfigState> ConfigOwner::snapshot() {
    auto lock = state_.lock();
    if (!lock) return fail(lock.error());
    return ConfigState(lock->get());
}

Result<ConfigSnapshot> ConfigOwner::snapshot_reply() {
    auto state = snapshot();
    if (!state) return fail(state.error());
    return qv::snapshot_reply(*state);
}

ConfigSnapshot snapshot_reply(const ConfigState& state) {
    return make_config_snapshot(state.config, state.native);
}

Result<AppConfig> current_config(const AppShell& app) {
    auto owner = app.state<ConfigOwner>();
    if (!owner) return fail(kOwnerUnavailableText);
    auto state = owner->snapshot();
    if (!state) return fail(state.error());
    return std::move(state->config);
}

void prune_created_projects(Native& native, const AppConfig& config) {
    std::erase_if(native.created_projects, [&](const auto& entry) {
        return std::none_of(config.projects.begin(), config.projects.end(),
                            [&](const Project& p) { return p.id == entry.first; });
    });
}

Status ensure_client_connected(int fd) {
    if (!socket_peer_connected(fd)) return fail(kClientGoneText);
    return {};
}

Result<ConfigSnapshot> ConfigOwner::transact(const CommitGuard& guard, const ConfigChange& change,
                                             std::optional<int> client_fd) {
    // Held across all file work, so commits are strictly serialised and readers never see a
    // half-made state. Nothing else is locked while it is held.
    auto lock = state_.lock();
    if (!lock) return fail(lock.error());
    return commit_locked(lock->get(), guard, change, client_fd);
}

Result<ConfigSnapshot> ConfigOwner::commit_locked(ConfigState& state, const CommitGuard& guard,
                                                  const ConfigChange& change,
                                                  std::optional<int> client_fd) {
    if (guard.expected && (guard.expected->store_epoch != state.native.store_epoch ||
                           guard.expected->revision != state.native.revision))
        return fail(kStateChangedText);
    if (guard.writer != WriterKind::FrontendSave && state.recovery_required)
        return fail(kRecoveryRequiredText);

    auto on_disk = config_file_digest(path_, &ops_.reserve());
    if (!on_disk) return fail(kSaveFailedText);
    if (*on_disk != state.digest) return fail(kExternalChangeText);

    ConfigState next = state;
    if (auto st = change(next); !st) return fail(st.error());
    prune_created_projects(next.native, next.config);

    auto revision = parse_revision_text(state.native.revision);
    if (!revision) return fail(kSaveFailedText);
    if (*revision == std::numeric_limits<uint64_t>::max()) return fail(kCapacityExceededText);
    next.native.revision = std::to_string(*revision + 1);

    auto text = render_config_document(next.config, next.native);
    if (!text) return fail(kSaveFailedText);
    // Dropping `pending` on any refusal below deletes the temporary file.
    auto pending = prepare_replace(path_, *text, ops_);
    if (!pending) return fail(kSaveFailedText);
    if (guard.writer == WriterKind::AgentTool && client_fd) {
        if (auto st = ensure_client_connected(*client_fd); !st) return fail(st.error());
    }
    auto committed = pending->commit();
    // The temporary file is closed now: the reserve is taken back while that descriptor is free.
    ops_.reserve().refill();
    if (!committed) return fail(kSaveFailedText);

    // The digest of the bytes just written, never a re-read: a re-read would adopt an outside
    // write made since the move, and a failed one would call a save that happened a failure.
    next.digest = sha256(*text);
    next.recovery_required = false;
    state = std::move(next);
    return qv::snapshot_reply(state);
}

ConfigChange frontend_save_change(AppConfig incoming) {
    return [incoming = std::move(incoming)](ConfigState& state) -> Status {
        bool notice_sent = state.config.menu_bar_notice_sent;
        state.config = incoming;
        state.config.menu_bar_notice_sent = notice_sent;
        return {};
    };
}

ConfigChange service_edit_change(Service edited) {
    return [edited = std::move(edited)](ConfigState& state) -> Status {
        auto& services = state.config.services;
        auto it = std::find_if(services.begin(), services.end(), [&](const Service& s) {
            return s.id == edited.id && s.project_id == edited.project_id;
        });
        if (it == services.end()) return fail(kStateChangedText);
        *it = edited;
        return {};
    };
}

ConfigChange menu_bar_notice_change() {
    return [](ConfigState& state) -> Status {
        if (state.config.menu_bar_notice_sent) return fail(kAlreadySentText);
        state.config.menu_bar_notice_sent = true;
        return {};
    };
}

ConfigChange no_change() {
    return [](ConfigState&) -> Status { return {}; };
}

Status append_creation_receipt(Native& native, Json receipt) {
    const Json* connection = receipt.is_object() && receipt.contains("connection_id")
                                 ? &receipt["connection_id"]
                                 : nullptr;
    size_t held = std::count_if(
        native.creation_receipts.begin(), native.creation_receipts.end(), [&](const Json& r) {
            return connection && r.is_object() && r.contains("connection_id") &&
                   r["connection_id"] == *connection;
        });
    if (held >= kMaxReceiptsPerConnection) return fail(kCapacityExceededText);
    std::vector<Json> grown = native.creation_receipts;
    grown.push_back(std::move(receipt));
    if (compact_json_size(grown) > kMaxCreationReceiptsBytes) return fail(kCapacityExceededText);
    // Anything else the reader would refuse must not reach the file: the next start would set
    // the whole configuration aside.
    if (!check_creation_receipts(grown)) return fail(kSaveFailedText);
    native.creation_receipts = std::move(grown);
    return {};
}

}  // namespace qv
