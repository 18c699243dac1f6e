#include "update/updater.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include "diagnostics/event.hpp"
#include "diagnostics/recorder.hpp"
#include "platform/files.hpp"
#include "services/process.hpp"

namespace qv {

// ----- Vocabularies ---------------------------------------------------------------------------

const char* check_origin_name(CheckOrigin origin) {
    return origin == CheckOrigin::Startup ? "startup" : "manual";
}

const char* update_stage_name(UpdateStage stage) {
    switch (stage) {
        case UpdateStage::Check:
            return "check";
        case UpdateStage::Download:
            return "download";
        case UpdateStage::Verify:
            return "verify";
        case UpdateStage::Install:
            return "install";
        case UpdateStage::Restart:
            return "restart";
        case UpdateStage::ConfigSave:
            return "config-save";
    }
    return "check";
}

const char* update_retry_name(UpdateRetry retry) {
    switch (retry) {
        case UpdateRetry::Check:
            return "check";
        case UpdateRetry::Download:
            return "download";
        case UpdateRetry::Finish:
            return "finish";
    }
    return "check";
}

std::optional<FinishMode> finish_mode_from_text(std::string_view text) {
    if (text == "automatic") return FinishMode::Automatic;
    if (text == "manual") return FinishMode::Manual;
    if (text == "defer") return FinishMode::Defer;
    return std::nullopt;
}

std::optional<UpdateBlocker> update_blocker_from_text(std::string_view text) {
    for (int i = 0; i <= static_cast<int>(UpdateBlocker::StateUnavailable); ++i) {
        auto blocker = static_cast<UpdateBlocker>(i);
        if (text == update_blocker_name(blocker)) return blocker;
    }
    return std::nullopt;
}

// ----- Status ---------------------------------------------------------------------------------

namespace {

struct StatusWriter {
    OrderedJson& out;

    void attempt(const std::string& attempt_id, const std::string& version) {
        out["attempt_id"] = attempt_id;
        out["version"] = version;
    }
    void operator()(const update_kind::Idle&) { out["kind"] = "idle"; }
    void operator()(const update_kind::Checking& s) {
        out["kind"] = "checking";
        out["origin"] = check_origin_name(s.origin);
    }
    void operator()(const update_kind::UpToDate&) { out["kind"] = "up-to-date"; }
    void operator()(const update_kind::Available& s) {
        out["kind"] = "available";
        out["version"] = s.version;
    }
    void operator()(const update_kind::Downloading& s) {
        out["kind"] = "downloading";
        attempt(s.attempt_id, s.version);
        out["percent"] = optional_value(s.percent);
    }
    void operator()(const update_kind::Verifying& s) {
        out["kind"] = "verifying";
        attempt(s.attempt_id, s.version);
    }
    void operator()(const update_kind::Ready& s) {
        out["kind"] = "ready";
        attempt(s.attempt_id, s.version);
        out["manual_only"] = s.manual_only;
        out["blocked_by"] = to_json(s.blocked_by);
    }
    void operator()(const update_kind::Installing& s) {
        out["kind"] = "installing";
        attempt(s.attempt_id, s.version);
    }
    void operator()(const update_kind::Restarting& s) {
        out["kind"] = "restarting";
        attempt(s.attempt_id, s.version);
    }
    void operator()(const update_kind::Failed& s) {
        out["kind"] = "error";
        out["stage"] = update_stage_name(s.stage);
        out["version"] = optional_value(s.version);
        out["attempt_id"] = optional_value(s.attempt_id);
        out["retry"] = update_retry_name(s.retry);
    }
};

}  // namespace

OrderedJson to_json(const UpdateStatus& status) {
    OrderedJson out = OrderedJson::object();
    out["revision"] = status.revision;
    std::visit(StatusWriter{out}, status.body);
    return out;
}

std::optional<uint8_t> download_percent(uint64_t received, std::optional<uint64_t> content_length) {
    if (!content_length || *content_length == 0) return std::nullopt;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t scaled = received > kMax / 100 ? kMax : received * 100;
    return static_cast<uint8_t>(std::min<uint64_t>(scaled / *content_length, 100));
}

std::string update_version_fact(std::string_view version) {
    bool plain = !version.empty() && version.size() <= 64 &&
                 std::all_of(version.begin(), version.end(), [](char c) {
                     return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-';
                 });
    return plain ? std::string(version) : "unknown";
}

// ----- The record -----------------------------------------------------------------------------

void Updater::set_shell_cleanup(std::function<void()> cleanup) {
    std::lock_guard lock(cleanup_mutex_);
    shell_cleanup_ = std::move(cleanup);
}

void Updater::run_shell_cleanup() {
    std::function<void()> cleanup;
    {
        std::lock_guard lock(cleanup_mutex_);
        cleanup = shell_cleanup_;
    }
    if (cleanup) cleanup();
}

Result<UpdateStatus> current_update_status(Updater& updater) {
    auto lock = updater.state.lock();
    if (!lock) return fail(lock.error());
    return UpdateStatus{(*lock)->revision, (*lock)->status};
}

namespace {

using State = Updater::State;

// Replaces the status and emits it; the caller holds the Updater's lock, so events leave in
// revision order. The shell drops what it cannot deliver: update_state still answers it.
void publish(AppShell& app, State& st, UpdateStatusBody body) {
    st.revision = std::min(st.revision + 1, kMaxUpdateRevision);
    st.status = std::move(body);
    app.emit("update-state", to_json(UpdateStatus{st.revision, st.status}));
}

std::string attempt_id_of(const State& st) {
    return "update-" + std::to_string(st.attempt_counter);
}

template <class Kind>
bool is(const State& st) {
    return std::holds_alternative<Kind>(st.status);
}

bool failed_with_retry(const State& st, UpdateRetry retry) {
    auto* failed = std::get_if<update_kind::Failed>(&st.status);
    return failed && failed->retry == retry;
}

std::optional<Diagnostics> recorder_of(const AppShell& app) {
    auto recorder = app.state<Diagnostics>();
    if (!recorder) return std::nullopt;
    return *recorder;
}

Operation begin_update_operation(const AppShell& app, const char* stage) {
    Event e =
        new_event(EventName::UpdaterOperation, {app_scope()}, Severity::Info, Outcome::Requested)
            .with_fact("stage", stage);
    return Operation::begin(recorder_of(app), std::move(e));
}

// Update tasks block on the network, the disk and the shut-down: the runtime's blocking pool.
void run_in_background(const AppShell& app, std::function<void()> job) {
    if (auto manager = app.state<ProcessManager>()) {
        manager->runtime().post_blocking(std::move(job));
    } else {
        std::thread(std::move(job)).detach();
    }
}

// ----- The check

void update_check_task(Operation& op, const AppHandle& app, const UpdaterHandle& updater,
                       CheckOrigin origin) {
    op.accept();
    Result<std::optional<UpdateRecord>> found = fail("the check did not run");
    try {
        found = updater->plugin().check();
    } catch (const std::exception& e) {
        found = fail(e.what());
    }
    auto lock = updater->state.lock();
    if (!lock) return;  // the operation is dropped: failed
    State& st = **lock;
    // A start-up check after a put-back leaves the install error shown, unless it finds a newer
    // release than the one put back; the candidate is kept for "Retry update".
    if (origin == CheckOrigin::Startup && st.put_back_version &&
        failed_with_retry(st, UpdateRetry::Download) && !st.candidate) {
        op.finish(found ? Outcome::Succeeded : Outcome::Failed);
        if (found && *found && (*found)->version != *st.put_back_version) {
            st.candidate = std::move(**found);
            publish(*app, st, update_kind::Available{st.candidate->version});
        } else if (found && *found) {
            st.candidate = std::move(**found);
        }
        return;
    }
    if (!found) {
        op.finish(Outcome::Failed);
        if (origin == CheckOrigin::Manual) {
            publish(*app, st,
                    update_kind::Failed{UpdateStage::Check, std::nullopt, std::nullopt,
                                        UpdateRetry::Check});
        } else {
            // A failed start-up check leaves no trace in the front end.
            publish(*app, st, update_kind::Idle{});
        }
    } else if (!*found) {
        op.finish(Outcome::Succeeded);
        publish(*app, st, update_kind::UpToDate{});
    } else {
        std::string version = (*found)->version;
        op.set_fact("version", update_version_fact(version));
        op.finish(Outcome::Succeeded);
        st.candidate = std::move(**found);
        publish(*app, st, update_kind::Available{std::move(version)});
    }
}

// ----- The download

struct DownloadAttempt {
    std::string attempt_id;
    std::string version;
    UpdateRecord record;
};

void update_download_task(Operation& op, const DownloadAttempt& attempt, const AppHandle& app,
                          const UpdaterHandle& updater) {
    op.set_fact("version", update_version_fact(attempt.version));
    op.accept();
    op.set_run(attempt.attempt_id);

    uint64_t received = 0;
    std::optional<uint8_t> last_percent;
    bool arrived = false;
    std::optional<Operation> verify;

    DownloadProgress progress;
    progress.chunk = [&](uint64_t chunk, std::optional<uint64_t> content_length) {
        received = chunk > std::numeric_limits<uint64_t>::max() - received
                       ? std::numeric_limits<uint64_t>::max()
                       : received + chunk;
        auto percent = download_percent(received, content_length);
        if (percent == last_percent) return;
        last_percent = percent;
        if (auto lock = updater->state.lock()) {
            publish(*app, **lock,
                    update_kind::Downloading{attempt.attempt_id, attempt.version, percent});
        }
    };
    progress.finished = [&] {
        arrived = true;
        verify.emplace(begin_update_operation(*app, "verify"));
        verify->set_run(attempt.attempt_id);
        verify->accept();
        if (auto lock = updater->state.lock()) {
            publish(*app, **lock, update_kind::Verifying{attempt.attempt_id, attempt.version});
        }
    };

    Result<std::string> bytes = fail("the download did not run");
    try {
        bytes = updater->plugin().download(attempt.record, progress);
    } catch (const std::exception& e) {
        bytes = fail(e.what());
    }
    Outcome outcome = bytes ? Outcome::Succeeded : Outcome::Failed;
    if (verify) verify->finish(outcome);
    op.finish(outcome);

    auto lock = updater->state.lock();
    if (!lock) return;
    State& st = **lock;
    if (bytes) {
        st.verified_download = std::move(*bytes);
        std::vector<UpdateBlocker> blocked;
        if (st.manual_only && st.refused_version != attempt.version)
            blocked.push_back(UpdateBlocker::WindowHidden);
        publish(*app, st,
                update_kind::Ready{attempt_id_of(st), attempt.version, st.manual_only,
                                   std::move(blocked)});
    } else {
        // A release refused for its signature says why on the error stream, as an install
        // refused by its checks does; the status the user sees stays the same.
        if (arrived) {
            std::fprintf(stderr, "quorvane: the update to %s was not installed: %s\n",
                         attempt.version.c_str(), bytes.error().c_str());
            std::fflush(stderr);
        }
        st.verified_download.reset();
        publish(*app, st,
                update_kind::Failed{arrived ? UpdateStage::Verify : UpdateStage::Download,
                                    attempt.version, attempt_id_of(st), UpdateRetry::Download});
    }
}

// ----- The install

struct InstallAttempt {
    std::string attempt_id;
    std::string version;
    UpdateRecord record;
    std::string bytes;
};

void update_install_task(InstallAttempt& attempt, const AppHandle& app,
                         const UpdaterHandle& updater) {
    Operation op = begin_update_operation(*app, "install");
    op.set_run(attempt.attempt_id);
    op.accept();
    if (auto lock = updater->state.lock()) {
        publish(*app, **lock, update_kind::Restarting{attempt.attempt_id, attempt.version});
    }

    InstallStatus installed = fail("the install did not run");
    try {
        installed = updater->plugin().install(attempt.record, attempt.bytes,
                                              [&] { before_update_exit(*app, *updater); });
    } catch (const std::exception& e) {
        installed = fail(e.what());
    }
    if (installed) {
        op.finish(Outcome::Succeeded);
        return;
    }
    // Why goes to the error stream in words and to diagnostics as words of the registry; the
    // status the user sees stays the same.
    const InstallFailure& why = installed.error();
    std::fprintf(stderr, "quorvane: the update to %s was not installed: %s\n",
                 attempt.version.c_str(), why.text.c_str());
    std::fflush(stderr);
    if (!why.category.empty()) op.set_fact("category", why.category);
    if (!why.reason.empty()) op.set_fact("reason", why.reason);
    op.finish(Outcome::Failed);
    // The gate opens and quitting clears before the Updater is taken: never two locks at once.
    if (auto manager = app->state<ProcessManager>()) abort_update_finalization(*manager);
    auto lock = updater->state.lock();
    if (!lock) return;
    State& st = **lock;
    st.verified_download = std::move(attempt.bytes);
    st.manual_only = true;
    publish(*app, st,
            update_kind::Failed{UpdateStage::Install, attempt.version, attempt.attempt_id,
                                UpdateRetry::Finish});
}

std::optional<std::filesystem::path> refused_update_file(const AppShell& app) {
    const auto& data = app.folders().data;
    if (data.empty()) return std::nullopt;
    return data / kRefusedUpdateFile;
}

bool is_runtime_blocker(UpdateBlocker b) {
    return b == UpdateBlocker::Services || b == UpdateBlocker::Actions ||
           b == UpdateBlocker::Terminals || b == UpdateBlocker::ProjectOperations;
}

}  // namespace

// ----- Steps ----------------------------------------------------------------------------------

Status begin_update_check(const AppHandle& app, const UpdaterHandle& updater, CheckOrigin origin) {
    auto op = std::make_shared<Operation>(begin_update_operation(*app, "check"));
    {
        auto lock = updater->state.lock();
        if (!lock) return fail(lock.error());
        State& st = **lock;
        bool busy = is<update_kind::Checking>(st) || is<update_kind::Downloading>(st) ||
                    is<update_kind::Verifying>(st) || is<update_kind::Installing>(st) ||
                    is<update_kind::Restarting>(st);
        if (busy || st.candidate) {
            op->finish(Outcome::Cancelled);
            return fail(kUpdatePendingText);
        }
        // The install error of a put-back stays shown while the start-up check runs.
        bool put_back_shown = st.put_back_version && failed_with_retry(st, UpdateRetry::Download);
        if (origin == CheckOrigin::Manual || !put_back_shown)
            publish(*app, st, update_kind::Checking{origin});
    }
    run_in_background(*app,
                      [op, app, updater, origin] { update_check_task(*op, app, updater, origin); });
    return {};
}

void note_put_back(AppShell& app, Updater& updater, const std::string& version,
                   const std::string& reason) {
    Operation op = begin_update_operation(app, "install");
    op.set_fact("version", update_version_fact(version));
    op.accept();
    // A start that missed a limit timed out; any other failed start was refused by its result.
    bool timed_out = reason == "start-limit" || reason == "settle-limit";
    op.set_fact("category", timed_out ? "timeout" : "invalid");
    if (!reason.empty()) op.set_fact("reason", reason);
    op.finish(Outcome::Failed);
    if (auto file = refused_update_file(app)) {
        Status kept = ensure_dir(file->parent_path());
        if (kept) kept = replace_file_atomic(*file, version);
        if (!kept) {
            std::fprintf(stderr, "quorvane: the refused update %s could not be kept: %s\n",
                         version.c_str(), kept.error().c_str());
            std::fflush(stderr);
        }
    }
    auto lock = updater.state.lock();
    if (!lock) return;
    State& st = **lock;
    st.put_back_version = version;
    st.refused_version = version;
    // Nothing is held to finish again: the retry is a new download, which waits for a click.
    publish(
        app, st,
        update_kind::Failed{UpdateStage::Install, version, std::nullopt, UpdateRetry::Download});
}

void recall_refused_update(AppShell& app, Updater& updater) {
    auto file = refused_update_file(app);
    if (!file) return;
    // Unreadable or implausible: nothing is refused, as before any put-back.
    auto text = read_file_if_exists(*file);
    if (!text || !*text || (*text)->empty() || (*text)->size() > 256) return;
    if (auto lock = updater.state.lock()) (*lock)->refused_version = std::move(**text);
}

void run_startup_update_check(const AppHandle& app) {
    if (auto updater = app->state<Updater>()) {
        (void)begin_update_check(app, updater, CheckOrigin::Startup);
    }
}

Status install_update(const AppHandle& app, const UpdaterHandle& updater) {
    auto op = std::make_shared<Operation>(begin_update_operation(*app, "download"));
    DownloadAttempt attempt;
    {
        auto lock = updater->state.lock();
        if (!lock) return fail(lock.error());
        State& st = **lock;
        if (!is<update_kind::Available>(st) && !failed_with_retry(st, UpdateRetry::Download)) {
            op->finish(Outcome::Cancelled);
            return fail(kDownloadUnavailableText);
        }
        if (!st.candidate) return fail(kNoCandidateText);  // the operation is dropped: failed
        attempt.record = *st.candidate;
        attempt.version = st.candidate->version;
        ++st.attempt_counter;
        attempt.attempt_id = attempt_id_of(st);
        st.verified_download.reset();
        // A version a watch put back is installed again only by an explicit click.
        st.manual_only = st.refused_version == attempt.version;
        st.automatic_attempted = st.manual_only;
        publish(*app, st,
                update_kind::Downloading{attempt.attempt_id, attempt.version, std::nullopt});
    }
    run_in_background(*app, [op, attempt = std::move(attempt), app, updater] {
        update_download_task(*op, attempt, app, updater);
    });
    return {};
}

Status finish_update(const AppHandle& app, const UpdaterHandle& updater,
                     const std::string& attempt_id, FinishMode mode,
                     std::optional<UpdateBlocker> reason) {
    auto lock = updater->state.lock();
    if (!lock) return fail(lock.error());
    State& st = **lock;
    Operation op = begin_update_operation(*app, "finish");
    op.set_run(attempt_id_of(st));

    if (attempt_id != attempt_id_of(st) ||
        !(is<update_kind::Ready>(st) || failed_with_retry(st, UpdateRetry::Finish))) {
        op.finish(Outcome::Cancelled);
        return fail(kAttemptNotReadyText);
    }
    if (!st.verified_download) {
        op.finish(Outcome::Cancelled);
        return fail(kNoVerifiedUpdateText);
    }
    if (mode == FinishMode::Automatic) {
        if (st.manual_only || st.automatic_attempted) {
            op.finish(Outcome::Cancelled);
            return fail(kExplicitClickText);
        }
        st.automatic_attempted = true;
    }
    if (!st.candidate) return fail(kNoVerifiedUpdateText);  // the operation is dropped: failed
    UpdateRecord record = *st.candidate;

    if (mode == FinishMode::Defer) {
        if (reason && is_runtime_blocker(*reason)) {
            op.finish(Outcome::Cancelled);
            return fail(kInvalidDeferralText);
        }
        st.manual_only = true;
        st.automatic_attempted = true;
        op.accept();
        op.finish(Outcome::Cancelled);
        publish(*app, st,
                update_kind::Ready{attempt_id_of(st),
                                   record.version,
                                   true,
                                   {reason.value_or(UpdateBlocker::StateUnavailable)}});
        return {};
    }

    auto manager = app->state<ProcessManager>();
    if (!manager) return fail("the service runtime is not running");
    // Asked under the Updater's lock: no status change can come between the answer and its
    // publication.
    auto blockers = begin_update_finalization(*manager, mode == FinishMode::Automatic, *app);
    if (!blockers) return fail(blockers.error());  // the operation is dropped: failed
    if (!blockers->empty()) {
        st.manual_only = true;
        op.accept();
        op.finish(Outcome::Cancelled);
        bool config_save = std::find(blockers->begin(), blockers->end(),
                                     UpdateBlocker::ConfigSave) != blockers->end();
        if (config_save) {
            publish(*app, st,
                    update_kind::Failed{UpdateStage::ConfigSave, record.version, attempt_id,
                                        UpdateRetry::Finish});
        } else {
            publish(
                *app, st,
                update_kind::Ready{attempt_id_of(st), record.version, true, std::move(*blockers)});
        }
        return {};
    }

    auto attempt = std::make_shared<InstallAttempt>();
    attempt->attempt_id = attempt_id;
    attempt->version = record.version;
    attempt->record = std::move(record);
    attempt->bytes = std::move(*st.verified_download);
    st.verified_download.reset();
    op.accept();
    op.finish(Outcome::Succeeded);
    publish(*app, st, update_kind::Installing{attempt_id, attempt->version});
    // Started while the lock is held; its first publish waits for this finish to return.
    run_in_background(*app,
                      [attempt, app, updater] { update_install_task(*attempt, app, updater); });
    return {};
}

Status restart_for_update(const AppHandle& app, const UpdaterHandle& updater) {
    std::string attempt_id;
    {
        auto lock = updater->state.lock();
        if (!lock) return fail(lock.error());
        attempt_id = attempt_id_of(**lock);
    }
    return finish_update(app, updater, attempt_id, FinishMode::Manual, std::nullopt);
}

void note_window_hidden(AppShell& app, Updater& updater) {
    auto lock = updater.state.lock();
    if (!lock) return;
    State& st = **lock;
    if (!is<update_kind::Downloading>(st) && !is<update_kind::Verifying>(st) &&
        !is<update_kind::Ready>(st)) {
        return;
    }
    st.manual_only = true;
    st.automatic_attempted = true;
    if (is<update_kind::Ready>(st) && st.candidate) {
        publish(app, st,
                update_kind::Ready{
                    attempt_id_of(st), st.candidate->version, true, {UpdateBlocker::WindowHidden}});
    }
}

void before_update_exit(AppShell& app, Updater& updater) {
    if (auto manager = app.state<ProcessManager>()) manager->shutdown();
    if (auto diagnostics = app.state<Diagnostics>()) diagnostics->flush();
    updater.run_shell_cleanup();
}

}  // namespace qv
