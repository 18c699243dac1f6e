#include "update/release_plugin.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/child_env.hpp"
#include "platform/process_tree.hpp"
#include "platform/program_loader.hpp"
#include "platform/spawn.hpp"
#include "update/http_fetch.hpp"
#include "update/minisign.hpp"
#include "update/program_folder.hpp"
#include "update/release_archive.hpp"

namespace qv {

namespace {

// What the bridge's answer may depend on and nothing else: none of the user's tokens or keys.
std::vector<std::string> bare_environment(const LibraryVariables& library_only) {
    std::vector<std::string> env;
    for (const auto& [name, value] : current_environment(library_only)) {
        if (name == "PATH" || name == "LANG" || name == "LD_LIBRARY_PATH") {
            env.push_back(name + "=" + value);
        }
    }
    return env;
}

// Runs a program of the new release with our bare environment, no standard input and the limit,
// and tells whether it ended with exit code 0 and, when one is asked, that first line.
InstallStatus check_answer(SpawnOptions o, std::chrono::milliseconds limit,
                           std::optional<std::string_view> first_line, const char* reason) {
    o.env = bare_environment(o.library_only);
    std::string asked = o.program;
    for (const auto& arg : o.args) asked += " " + arg;
    auto run = run_captured(o, limit, 64 * 1024);
    if (!run) return fail_with(InstallFailure(asked + ": " + run.error(), "spawn", reason));
    if (run->timed_out) {
        return fail_with(
            InstallFailure(asked + ": no answer within " + std::to_string(limit.count()) + " ms",
                           "timeout", reason));
    }
    if (run->status->code != 0) {
        return fail_with(InstallFailure(
            asked + ": " +
                (run->status->code ? "exit code " + std::to_string(*run->status->code)
                                   : "signal " + std::to_string(run->status->signal)),
            "invalid", reason));
    }
    if (first_line && run->out.substr(0, run->out.find('\n')) != *first_line) {
        return fail_with(InstallFailure(
            asked + ": it did not answer \"" + std::string(*first_line) + "\"", "invalid", reason));
    }
    return {};
}

HttpFetch fetch_of(const ReleaseSettings& s, std::string url, std::string accept,
                   uint64_t max_bytes) {
    HttpFetch f;
    f.url = std::move(url);
    f.accept = std::move(accept);
    f.user_agent = "quorvane/" + s.current_version;
    f.ca_file = s.ca_file;
    f.allow_http = s.allow_http;
    f.max_bytes = max_bytes;
    f.connect_limit = s.connect_limit;
    f.stall_limit = s.stall_limit;
    return f;
}

}  // namespace

ReleaseSettings this_program_release_settings(const Timings& timings) {
    ReleaseSettings s;
    if (auto folder = running_program_folder()) s.program_folder = *folder;
    s.connect_limit = timings.update_connect_limit;
    s.stall_limit = timings.update_stall_limit;
    s.loader_check_limit = timings.update_loader_check_limit;
    s.start_limit = timings.update_start_limit;
    s.settled_limit = timings.update_settled_limit;
#ifdef QUORVANE_TEST_HOOKS
    // A test build pointed at a test's loopback server installs only into the test's own folder
    // (none given: installing fails), never over the build folder it runs from.
    if (const char* endpoint = std::getenv("QUORVANE_TEST_UPDATE_ENDPOINT");
        endpoint && *endpoint) {
        auto text = [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
        };
        s.endpoint = endpoint;
        s.allow_http = true;
        s.public_key = text("QUORVANE_TEST_UPDATE_PUBLIC_KEY");
        s.program_folder = text("QUORVANE_TEST_UPDATE_PROGRAM_FOLDER");
    }
    // A test's shorter watch of the new program's start.
    if (const char* limit = std::getenv("QUORVANE_TEST_UPDATE_START_LIMIT_MS"); limit && *limit)
        s.start_limit = std::chrono::milliseconds(std::strtoll(limit, nullptr, 10));
#endif
    return s;
}

InstallStatus check_release_starts(const std::filesystem::path& folder,
                                   std::chrono::milliseconds limit,
                                   const LibraryVariables& library_only) {
    for (auto name : kReleasePrograms) {
        const auto program = folder / name;
        // The keeper may be linked statically, with no loader to ask: its file is checked.
        Status s = name == kKeeperProgram && !program_loader_of(program)
                       ? check_static_program(program)
                       : check_program_loads(program, limit, library_only);
        if (!s) return fail_with(InstallFailure(s.error(), "invalid", "loader"));
    }
    SpawnOptions bridge;
    bridge.program = (folder / kBridgeProgram).string();
    bridge.args = {"--version"};
    bridge.library_only = library_only;
    if (auto s = check_answer(bridge, limit, std::nullopt, "bridge-version"); !s) return s;
    // The keeper runs before every start where no job cgroup can be made: it must be ours, of
    // this release, and run here.
    SpawnOptions keeper;
    keeper.program = (folder / kKeeperProgram).string();
    keeper.args = {"--version"};
    keeper.library_only = library_only;
    const std::string keeper_answer = std::string(kKeeperProgram) + " " + QUORVANE_VERSION;
    if (auto s = check_answer(keeper, limit, keeper_answer, "keeper-version"); !s) return s;

    // The desktop program builds its core in a scratch folder, removed after.
    auto scratch = make_scratch_folder();
    if (!scratch) return fail_with(InstallFailure(scratch.error(), "io", "start-check"));
    SpawnOptions program;
    program.program = (folder / kDesktopProgram).string();
    program.args = {kStartCheckOption, scratch->string()};
    program.library_only = library_only;
    InstallStatus answered = check_answer(program, limit, kStartCheckAnswer, "start-check");
    remove_folder(*scratch);
    return answered;
}

Result<std::optional<UpdateRecord>> ReleasePlugin::check() {
    // A key that cannot be read would fail every download: the check fails instead.
    if (auto key = read_minisign_public_key(settings_.public_key); !key) return fail(key.error());
    auto text = http_fetch(
        fetch_of(settings_, settings_.endpoint, "application/json", settings_.max_manifest_bytes));
    if (!text) return fail(text.error());
    auto manifest = read_release_manifest(*text, settings_.platform);
    if (!manifest) return fail(manifest.error());
    return offered_update(*manifest, settings_.current_version);
}

Result<std::string> ReleasePlugin::download(const UpdateRecord& record,
                                            const DownloadProgress& progress) {
    HttpFetch f =
        fetch_of(settings_, record.url, "application/octet-stream", settings_.max_release_bytes);
    f.on_chunk = progress.chunk;
    auto bytes = http_fetch(f);
    if (!bytes) return fail(bytes.error());
    if (progress.finished) progress.finished();
    if (auto s = verify_release_signature(settings_.public_key, record.signature, *bytes,
                                          release_trusted_comment(record.version));
        !s) {
        return fail(s.error());
    }
    return std::move(*bytes);
}

InstallStatus ReleasePlugin::install(const UpdateRecord& record, const std::string& bytes,
                                     const std::function<void()>& before_exit) {
    auto io = [](std::string text) {
        return fail_with(InstallFailure(std::move(text), "io", "folder"));
    };
    const auto& folder = settings_.program_folder;
    if (folder.empty()) return io("the program's folder is unknown");
    if (auto s = check_program_folder(folder); !s) return io(s.error());
    auto staging = make_sibling_folder(folder);
    if (!staging) return io(staging.error());
    InstallStatus staged = {};
    if (Status s = extract_release(bytes, *staging); !s) {
        staged = fail_with(InstallFailure(s.error(), "invalid", "layout"));
    }
    if (staged)
        staged =
            check_release_starts(*staging, settings_.loader_check_limit, settings_.library_only);
    if (staged) {
        if (Status s = exchange_folders(*staging, folder); !s) staged = io(s.error());
    }
    if (!staged) {
        remove_folder(*staging);
        return staged;
    }
    // From here the old release waits under the staging name until the new program's start has
    // settled, which removes it; the watch brings it back when the new one does not start well.
    auto watch = watch_release_start(folder, *staging, record.version,
                                     {settings_.start_limit, settings_.settled_limit},
                                     settings_.instance_lock, settings_.library_only);
    if (!watch) {
        if (exchange_folders(*staging, folder)) remove_folder(*staging);
        return fail_with(InstallFailure(watch.error(), "spawn", "watch"));
    }

    if (before_exit) before_exit();
    // The new image keeps this pid and start time: the old guard would take it for this
    // program's death, and the old instance cgroup for its own.
    Status started = release_tree_guard();
    std::vector<HandedDescriptor> handed = {{watch->get(), kReadyFdVariable}};
    if (settings_.instance_lock)
        handed.push_back({*settings_.instance_lock, kInstanceLockFdVariable});
    if (started) started = exec_program(folder / kDesktopProgram, handed, settings_.library_only);
    // Only this stream: flushing all would wait for the lock of standard input, which a reading
    // thread may hold for as long as its read blocks.
    std::fprintf(stderr, "quorvane: installing the update to %s failed after the shut-down: %s\n",
                 record.version.c_str(), started.error().c_str());
    std::fflush(stderr);
    // The runtime was shut down with its threads still there: no destructors, no exit handlers.
    // The watch sees this end and starts the previous release.
    std::_Exit(101);
}

int run_release_check(const std::filesystem::path& folder) {
    const Timings timings;
    InstallStatus checked = check_release_starts(folder, timings.update_loader_check_limit, {});
    if (!checked) {
        std::fprintf(stderr, "quorvane: the release is refused: %s\n",
                     checked.error().text.c_str());
        return 1;
    }
    std::printf("%s\n", kReleaseCheckAnswer);
    return 0;
}

UpdaterHandle register_updater(AppShell& app, ReleaseSettings settings,
                               std::optional<PutBack> put_back) {
    auto updater = std::make_shared<Updater>(std::make_shared<ReleasePlugin>(std::move(settings)));
    app.manage<Updater>(updater);
    recall_refused_update(app, *updater);
    if (put_back) note_put_back(app, *updater, put_back->version, put_back->reason);
    return updater;
}

}  // namespace qv
