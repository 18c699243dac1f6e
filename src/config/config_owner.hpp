#pragma once
// ConfigOwner: the single owner of "config.json" for the life of the process. It holds the
// lock that keeps every other instance of the same identity away, the configuration with the
// digest of the file as it last read or wrote it, and the one serialised commit through which
// every change reaches the disk. Readers only ever get copies.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/crypto.hpp"
#include "common/error_codes.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "config/config_document.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/unique_fd.hpp"

namespace qv {

class AppShell;

inline constexpr const char* kConfigFileName = "config.json";
inline constexpr const char* kConfigLockFileName = "config-owner.lock";

// Opening failures (each ends the start-up with its text).
inline constexpr const char* kOwnerUnavailableText = "Configuration owner unavailable.";
inline constexpr const char* kOwnerTakenText =
    "Configuration owner unavailable: another Quorvane instance owns this identity.";
inline constexpr const char* kMigrationFailedText = "Legacy configuration migration failed.";
inline constexpr const char* kCannotReadConfigText =
    "Configuration owner unavailable: cannot read config.";
inline constexpr const char* kRecoveryFailedText = "Configuration recovery failed.";

// Commit refusals.
inline constexpr const char* kRecoveryRequiredText = "config-recovery-required";
inline constexpr const char* kExternalChangeText = "config-external-change";
inline constexpr const char* kClientGoneText = kUnavailableText;
inline constexpr const char* kAlreadySentText = "already-sent";

// The owner's state, behind its one mutex.
struct ConfigState {
    AppConfig config;
    Native native;
    // SHA-256 of config.json as the owner last read or wrote it; none while no file exists.
    std::optional<Sha256Digest> digest;
    // A damaged file was set aside at opening; only the front end's save may commit.
    bool recovery_required = false;
};

enum class WriterKind {
    FrontendSave,  // always carries an expectation; may commit during recovery
    AgentTool,     // expectation optional; refused during recovery
    Internal,      // pairing, connection text, close-to-tray notice; refused during recovery
};

// The snapshot a writer worked from, compared byte for byte with the owner's.
struct Expectation {
    std::string store_epoch;
    std::string revision;
};

struct CommitGuard {
    WriterKind writer = WriterKind::Internal;
    std::optional<Expectation> expected;
};

// A writer's change: edits the copy of the state it is given, or refuses with a text.
using ConfigChange = std::function<Status(ConfigState&)>;

class ConfigOwner {
  public:
    // Locates and creates the folder, takes the lock, copies the legacy file once, reads the
    // file and sets a damaged one aside. Fails with one of the opening texts above.
    static Result<std::shared_ptr<ConfigOwner>> open(const AppFolders& folders,
                                                     FileOps& ops = default_file_ops());

    ConfigOwner(const ConfigOwner&) = delete;
    ConfigOwner& operator=(const ConfigOwner&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A deep copy of the whole state.
    Result<ConfigState> snapshot();
    // The configuration snapshot of the current state.
    Result<ConfigSnapshot> snapshot_reply();

    // The commit. client_fd is the requesting agent's connection: after the new document is
    // written and flushed, a client that has gone refuses the commit with "unavailable".
    // Returns the snapshot of the new state or a refusal text.
    Result<ConfigSnapshot> transact(const CommitGuard& guard, const ConfigChange& change,
                                    std::optional<int> client_fd = std::nullopt);

  private:
    ConfigOwner(std::filesystem::path path, UniqueFd lock, FileOps& ops, ConfigState state)
        : path_(std::move(path)), lock_(std::move(lock)), ops_(ops), state_(std::move(state)) {}
    Result<ConfigSnapshot> commit_locked(ConfigState& state, const CommitGuard& guard,
                                         const ConfigChange& change, std::optional<int> client_fd);

    std::filesystem::path path_;
    UniqueFd lock_;  // held, never touched again: the lock ends with the process
    // A save must not fail because running services hold every descriptor: the commit's opens
    // draw on a reserved one.
    ReservedFileOps ops_;
    Guarded<ConfigState> state_;
};

// Opens the owner for the shell's folders and registers it as managed state.
Result<std::shared_ptr<ConfigOwner>> open_config_owner(AppShell& app,
                                                       FileOps& ops = default_file_ops());

// The configuration folder, not created here.
Result<std::filesystem::path> config_folder(const AppFolders& folders);

// The configuration folder (created with its parents) joined with "config.json".
Result<std::filesystem::path> config_file_path(const AppFolders& folders);
Result<std::filesystem::path> config_file_path(const AppShell& app);

// SHA-256 of the file's bytes; none when it does not exist; "save-failed" when it exists but
// cannot be read (a folder or other non-regular file included). Its open draws on `reserve`
// when one is given.
Result<std::optional<Sha256Digest>> config_file_digest(const std::filesystem::path& path,
                                                       DescriptorReserve* reserve = nullptr);

// The registered owner's configuration, menu_bar_notice_sent included.
Result<AppConfig> current_config(const AppShell& app);

ConfigSnapshot snapshot_reply(const ConfigState& state);

// Drops created projects whose project is no longer configured.
void prune_created_projects(Native& native, const AppConfig& config);

// "unavailable" when the agent's connection has closed.
Status ensure_client_connected(int fd);

// The changes of the writers whose effect the commit itself defines.
// The front end's save: the configuration becomes the request's, except menu_bar_notice_sent.
ConfigChange frontend_save_change(AppConfig incoming);
// An agent's service edit: replaces the service with the same id and project id.
ConfigChange service_edit_change(Service edited);
// The close-to-tray notice: sets menu_bar_notice_sent once ("already-sent" after that).
ConfigChange menu_bar_notice_change();
// Pairing and connection text: nothing changes, but the commit still writes a new revision.
ConfigChange no_change();
// For the agent's creations: appends a receipt unless its connection already holds 256 or the
// list would grow past 2 MiB as compact JSON ("capacity-exceeded").
Status append_creation_receipt(Native& native, Json receipt);

}  // namespace qv
