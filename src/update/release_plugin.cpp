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

// After the shut-down, with the new program refused: the old release goes back in place and
// starts again as after a launch. Never returns.
[[noreturn]] void restart_old_release(const std::filesystem::path& folder,
                                      const std::filesystem::path& old_release,
                                      const std::string& version, const std::string& failure) {
    const std::string what =
        "quorvane: installing the update to " + version + " failed after the shut-down: " + failure;
    Status restarted = exchange_folders(old_release, folder);
    if (restarted) {
        // Only this stream: flushing all would wait for the lock of standard input, which a
        // reading thread may hold for as long as its read blocks.
        std::fprintf(stderr, "%s; starting the previous release again\n", what.c_str());
        std::fflush(stderr);
        restarted = exec_program(folder / kDesktopProgram);
    }
    std::fprintf(stderr, "%s; the previous release could not be started again: %s\n", what.c_str(),
                 restarted.error().c_str());
    std::fflush(stderr);
    // The runtime was shut down with its threads still there: no destructors, no exit handlers.
    std::_Exit(101);
}

// What the bridge's answer may depend on and nothing else: none of the user's tokens or keys.
std::vector<std::string> bare_environment() {
    std::vector<std::string> env;
    for (const auto& [name, value] : current_environment()) {
        if (name == "PATH" || name == "LANG" || name == "LD_LIBRARY_PATH") {
            env.push_back(name + "=" + value);
        }
    }
    return env;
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
#endif
    return s;
}

Status check_release_starts(const std::filesystem::path& folder, std::chrono::milliseconds limit) {
    for (auto name : {kDesktopProgram, kBridgeProgram}) {
        if (auto s = check_program_loads(folder / name, limit); !s) return s;
    }
    SpawnOptions o;
    o.program = (folder / kBridgeProgram).string();
    o.args = {"--version"};
    o.env = bare_environment();
    const std::string asked = o.program + " --version";
    auto run = run_captured(o, limit, 64 * 1024);
    if (!run) return fail(asked + ": " + run.error());
    if (run->timed_out) {
        return fail(asked + ": no answer within " + std::to_string(limit.count()) + " ms");
    }
    if (run->status->code != 0) {
        return fail(asked + ": " +
                    (run->status->code ? "exit code " + std::to_string(*run->status->code)
                                       : "signal " + std::to_string(run->status->signal)));
    }
    return {};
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

Status ReleasePlugin::install(const UpdateRecord& record, const std::string& bytes,
                              const std::function<void()>& before_exit) {
    const auto& folder = settings_.program_folder;
    if (folder.empty()) return fail("the program's folder is unknown");
    if (auto s = check_program_folder(folder); !s) return s;
    auto staging = make_sibling_folder(folder);
    if (!staging) return fail(staging.error());
    Status staged = extract_release(bytes, *staging);
    if (staged) staged = check_release_starts(*staging, settings_.loader_check_limit);
    if (staged) staged = exchange_folders(*staging, folder);
    if (!staged) {
        remove_folder(*staging);
        return staged;
    }
    // The old release stays under the staging name until the new program has started; the
    // next start-up removes it.

    if (before_exit) before_exit();
    // The new image keeps this pid and start time: the old guard would take it for this
    // program's death, and the old instance cgroup for its own.
    Status started = release_tree_guard();
    if (started) started = exec_program(folder / kDesktopProgram);
    restart_old_release(folder, *staging, record.version, started.error());
}

UpdaterHandle register_updater(AppShell& app, ReleaseSettings settings) {
    remove_leftover_releases(settings.program_folder);
    auto updater = std::make_shared<Updater>(std::make_shared<ReleasePlugin>(std::move(settings)));
    app.manage<Updater>(updater);
    return updater;
}

}  // namespace qv
