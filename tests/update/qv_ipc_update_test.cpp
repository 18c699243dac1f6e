// The whole update through the headless harness: qv-ipc checks a loopback server, downloads and
// verifies a release signed here, and a manual finish swaps a temporary program folder and
// starts the new program in place of qv-ipc, after stopping a running service and letting go of
// the configuration lock and the tree guard. Broken releases, signed as well: one whose program
// names a loader this machine lacks fails before anything is shut down; one whose program ends
// before its start is ready, after the shut-down, has the watch put the old release back and
// start it, or say so when that cannot start either.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <memory>

#include "platform/proc.hpp"
#include "release_server.hpp"
#include "support/ipc_session.hpp"
#include "support/processes.hpp"
#include "support/programs.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::IpcSession;

const char* const kReleaseNames[] = {"quorvane", "quorvane-mcp", "quorvane-keeper",
                                     "com.mirtoll.quorvane.desktop"};

std::string sha256sum_of(const fs::path& folder) {
    SpawnOptions o;
    o.program = "sha256sum";
    for (const char* name : kReleaseNames) o.args.push_back(name);
    o.cwd = folder.string();
    auto run = run_captured(o, std::chrono::milliseconds(10000));
    EXPECT_TRUE(run && run->status && run->status->code == 0);
    return run ? run->out : "";
}

std::map<std::string, std::string> marker_fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] += line.substr(eq + 1) + "\n";
    }
    return out;
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class QvIpcUpdate : public ::testing::Test {
  protected:
    // The reporter's fields once `who` started: the lock free, no guard, and the open-file limit
    // the harness was started with.
    std::map<std::string, std::string> started(const std::string& who) {
        auto fields = marker_fields(test::read_text(marker()));
        EXPECT_EQ(fields["who"], who + "\n");
        EXPECT_EQ(fields["lock"], "free\n");
        EXPECT_EQ(fields["guard"], "gone\n");
        EXPECT_EQ(fields["nofile"], std::to_string(kStartedSoftLimit) + "\n") << "the raised limit";
        return fields;
    }

    static constexpr rlim_t kStartedSoftLimit = 1024;

    QvIpcUpdate() {
        for (const char* d :
             {"config/com.mirtoll.quorvane", "data", "run", "home", "app/quorvane", "expected"}) {
            fs::create_directories(dir / d);
        }
        ::chmod((dir / "run").c_str(), 0700);
    }

    // Each test starts qv-ipc with a soft limit of kStartedSoftLimit that it raises.
    void SetUp() override {
        rlimit ours{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
        if (ours.rlim_max <= kStartedSoftLimit)
            GTEST_SKIP() << "needs a hard open-file limit above " << kStartedSoftLimit
                         << "; here it is " << ours.rlim_max;
    }

    // A release's program that writes who it is ("who" and "pid") and what it holds into the
    // marker file: the configuration lock, a guard process, its soft open-file limit, its open
    // descriptors; then it reports its start ready.
    std::string reporter(const std::string& who) const {
        const fs::path lock = dir / "config/com.mirtoll.quorvane/config-owner.lock";
        return test::release_program(
            "{\n  echo who=" + who + "\n  echo \"pid=$$\"\n  if flock -n " + lock.string() +
            " true; then echo lock=free; else echo lock=held; fi\n"
            "  if pgrep -P $$ -x quorvane-guard >/dev/null; then echo guard=alive; else echo "
            "guard=gone; fi\n"
            "  echo \"nofile=$(ulimit -Sn)\"\n"
            "  echo \"ready=$QUORVANE_READY_FD $(readlink /proc/$$/fd/$QUORVANE_READY_FD)\"\n"
            "  for f in /proc/$$/fd/*; do echo \"fd=${f##*/} $(readlink $f)\"; done\n} >" +
            marker().string() + ".tmp\nmv " + marker().string() + ".tmp " + marker().string() +
            "\n");
    }

    // The program folder holds a release whose desktop program is `program`.
    void install_old(const std::string& program) {
        for (const auto& e : test::release_entries(program)) {
            test::write_text(folder() / e.name, e.content);
            ::chmod((folder() / e.name).c_str(), 0755);
        }
    }

    // Serves a release 1.4.0 with `program` as its desktop program, signed with the key qv-ipc
    // trusts (or `signer`, with its trusted comment `comment`); its files are also written to
    // "expected".
    void offer(const std::string& program, const test::SigningKey* signer = nullptr,
               const std::string& comment = "quorvane 1.4.0") {
        const auto entries =
            test::release_entries(program, test::script_program("echo bridge 1.4.0\n"),
                                  "[Desktop Entry]\nName=Quorvane 1.4.0\n");
        for (const auto& e : entries) test::write_text(dir / "expected" / e.name, e.content);
        const std::string archive = test::make_archive(entries);
        server.route("/releases/quorvane-1.4.0.tar.gz", {200, archive});
        server.route(
            "/updates/latest.json",
            {200, test::manifest_text("1.4.0", server.url("/releases/quorvane-1.4.0.tar.gz"),
                                      (signer ? *signer : key).sign(archive, comment))});
    }

    std::map<std::string, std::string> env() const {
        return {{"XDG_CONFIG_HOME", (dir / "config").string()},
                {"XDG_DATA_HOME", (dir / "data").string()},
                {"XDG_RUNTIME_DIR", (dir / "run").string()},
                {"HOME", (dir / "home").string()}};
    }

    // qv-ipc with the guard, pointed at the server and the program folder, its error stream
    // in the file "errors", started with a soft open-file limit of kStartedSoftLimit (it raises
    // its own); the offered release downloaded and ready, and a service running.
    std::unique_ptr<IpcSession> ready_with_a_service(const std::vector<std::string>& more = {}) {
        rlimit ours{};
        EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
        std::vector<std::string> args = {"--update-endpoint",   server.url("/updates/latest.json"),
                                         "--update-public-key", key.public_key(),
                                         "--program-folder",    folder().string(),
                                         "--tree-guard"};
        args.insert(args.end(), more.begin(), more.end());
        auto ipc = std::make_unique<IpcSession>(
            env(), args,
            std::vector<std::string>{"/usr/bin/prlimit",
                                     "--nofile=" + std::to_string(kStartedSoftLimit) + ":" +
                                         std::to_string(ours.rlim_max),
                                     "--"},
            (dir / "errors").string());
        EXPECT_TRUE(ipc->started());
        ipc->send(R"({"cmd":"update_state"})");
        EXPECT_EQ(ipc->next_answer(), R"({"reply":{"revision":0,"kind":"idle"}})");
        ipc->send(R"({"cmd":"check_for_update"})");
        EXPECT_EQ(ipc->next_answer(), R"({"reply":null})");
        EXPECT_TRUE(ipc->wait_event("update-state", kind_is("available")));
        ipc->send(R"({"cmd":"install_update"})");
        EXPECT_EQ(ipc->next_answer(), R"({"reply":null})");
        EXPECT_TRUE(ipc->wait_event("update-state", kind_is("ready")));

        OrderedJson service = {{"id", "web"},
                               {"project_id", "p1"},
                               {"name", "web"},
                               {"path", dir.path().string()},
                               {"command", "exec -a " + service_marker + " sleep 60"},
                               {"readiness", nullptr}};
        ipc->send(
            dump_json(OrderedJson{{"cmd", "start_service"}, {"args", {{"service", service}}}}));
        EXPECT_EQ(ipc->next_answer(), R"({"reply":null})");
        EXPECT_TRUE(test::eventually([&] { return service_running(); }));
        return ipc;
    }

    void finish_manually(IpcSession& ipc) {
        ipc.send(R"({"cmd":"finish_update","args":{"attemptId":"update-1","mode":"manual"}})");
        EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");
    }

    static std::function<bool(const OrderedJson&)> kind_is(const char* kind) {
        return [kind](const OrderedJson& p) { return p["kind"] == kind; };
    }

    // The status kinds in revision order, each repeat folded into one.
    static std::vector<std::string> kinds_of(const IpcSession& ipc) {
        auto events = ipc.events_named("update-state");
        std::vector<std::string> kinds;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].payload["revision"], i + 1);
            if (kinds.empty() || kinds.back() != events[i].payload["kind"]) {
                kinds.push_back(events[i].payload["kind"]);
            }
        }
        return kinds;
    }

    fs::path folder() const { return dir / "app" / "quorvane"; }
    fs::path marker() const { return dir / "started"; }
    bool service_running() const { return !test::live_pids_with(service_marker).empty(); }
    std::string errors() const { return test::read_text(dir / "errors"); }

    // What lies beside the program folder, hidden leftovers named by their prefix.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir / "app")) {
            std::string name = e.path().filename();
            names.push_back(name.rfind(".quorvane.update-", 0) == 0 ? ".quorvane.update-*" : name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path leftover() const {
        for (const auto& e : fs::directory_iterator(dir / "app"))
            if (e.path().filename() != "quorvane") return e.path();
        return {};
    }

    test::TempDir dir;
    test::SigningKey key;
    test::ReleaseServer server;
    const std::string service_marker = "qvmark" + random_alnum(12);
};

TEST_F(QvIpcUpdate, AManualFinishSwapsTheFolderAndStartsTheNewProgram) {
    ASSERT_TRUE(server.ok());
    install_old(reporter("old"));
    const std::string old_release = sha256sum_of(folder());
    offer(reporter("new"));
    auto ipc = ready_with_a_service();
    ipc->send(R"({"cmd":"update_state"})");
    auto state = parse_ordered_json(ipc->next_answer());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["reply"]["kind"], "ready");
    finish_manually(*ipc);

    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker()); }, std::chrono::seconds(20)));
    EXPECT_EQ(ipc->finish(), 0);
    // Every status left in revision order, the last ones on the way out.
    EXPECT_EQ(kinds_of(*ipc),
              (std::vector<std::string>{"checking", "available", "downloading", "verifying",
                                        "ready", "installing", "restarting"}));

    // The folder holds the release, the old one waits beside it, the service is gone.
    EXPECT_EQ(sha256sum_of(folder()), sha256sum_of(dir / "expected"));
    EXPECT_EQ(beside(), (std::vector<std::string>{".quorvane.update-*", "quorvane"}));
    EXPECT_EQ(sha256sum_of(leftover()), old_release);
    EXPECT_FALSE(service_running());

    // The new program is the same process, with the lock free and nothing of the old one.
    auto fields = started("new");
    EXPECT_EQ(fields["pid"], std::to_string(ipc->pid()) + "\n");
    std::istringstream fds(fields["fd"]);
    std::string line;
    while (std::getline(fds, line)) {
        EXPECT_FALSE(has(line, "config-owner.lock")) << line;
        EXPECT_FALSE(has(line, "socket:")) << line;
    }
    // It was handed the pipe to report its start ready on.
    EXPECT_TRUE(has(fields["ready"], " pipe:[")) << fields["ready"];
    EXPECT_EQ(errors(), "");

    // The next start-up beside that folder removes the old release.
    IpcSession next(env(), {"--program-folder", folder().string()});
    ASSERT_TRUE(next.started());
    next.send(R"({"cmd":"update_state"})");
    EXPECT_EQ(next.next_answer(), R"({"reply":{"revision":0,"kind":"idle"}})");
    EXPECT_EQ(next.finish(), 0);
    EXPECT_EQ(beside(), std::vector<std::string>{"quorvane"});
}

// A program naming a loader this machine lacks (our own loader would load it): the install fails
// as any other, before the swap and before anything is shut down, and the bytes are held for
// another try.
TEST_F(QvIpcUpdate, AProgramWhoseLoaderIsMissingFailsBeforeAnythingIsShutDown) {
    ASSERT_TRUE(server.ok());
    install_old(reporter("old"));
    const std::string old_release = sha256sum_of(folder());
    offer(test::with_missing_loader(reporter("new")));
    auto ipc = ready_with_a_service();
    const std::string failed =
        R"({"kind":"error","stage":"install","version":"1.4.0","attempt_id":"update-1","retry":"finish"})";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        finish_manually(*ipc);
        size_t errors_seen = 0;
        auto error = ipc->wait_event("update-state", [&](const OrderedJson& p) {
            return p["kind"] == "error" && ++errors_seen == static_cast<size_t>(attempt);
        });
        ASSERT_TRUE(error);
        auto payload = error->payload;
        payload.erase("revision");
        EXPECT_EQ(dump_json(payload), failed);

        EXPECT_TRUE(service_running());
        EXPECT_EQ(sha256sum_of(folder()), old_release);
        EXPECT_EQ(beside(), std::vector<std::string>{"quorvane"});
    }
    EXPECT_EQ(kinds_of(*ipc),
              (std::vector<std::string>{"checking", "available", "downloading", "verifying",
                                        "ready", "installing", "restarting", "error", "installing",
                                        "restarting", "error"}));
    // The runtime admits work again and the program ends as usual.
    ipc->send(R"({"cmd":"stop_service","args":{"serviceId":"web"}})");
    EXPECT_EQ(ipc->next_answer(), R"({"reply":null})");
    EXPECT_TRUE(test::eventually([&] { return !service_running(); }));
    EXPECT_EQ(ipc->finish(), 0);
    EXPECT_FALSE(fs::exists(marker()));
    // Each refusal says why on the error stream.
    const std::string why =
        "quorvane: the update to 1.4.0 was not installed: " + (dir / "app").string() +
        "/.quorvane.update-";
    const std::string lacking = "/quorvane names the loader ";
    std::istringstream lines(errors());
    std::string line;
    int said = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind(why, 0), 0u) << line;
        EXPECT_TRUE(has(line, lacking) && has(line, ", which this machine lacks: ")) << line;
        ++said;
    }
    EXPECT_EQ(said, 2) << errors();
}

// A release whose signature does not verify once downloaded is refused before anything else:
// the status shows the failed verification, and the error stream says why, as it does for every
// other refusal.
TEST_F(QvIpcUpdate, AReleaseRefusedForItsSignatureSaysWhyOnTheErrorStream) {
    ASSERT_TRUE(server.ok());
    install_old(reporter("old"));
    const std::string old_release = sha256sum_of(folder());
    test::SigningKey stranger;
    struct Row {
        const char* name;
        const test::SigningKey* signer;
        const char* comment;
        std::string said;
    };
    const Row rows[] = {
        {"another key", &stranger, "quorvane 1.4.0", "the signature was made with another key"},
        {"another version", nullptr, "quorvane 1.3.0",
         "the signature names \"quorvane 1.3.0\", not \"quorvane 1.4.0\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        offer(reporter("new"), row.signer, row.comment);
        IpcSession ipc(
            env(),
            {"--update-endpoint", server.url("/updates/latest.json"), "--update-public-key",
             key.public_key(), "--program-folder", folder().string()},
            {}, (dir / "errors").string());
        ASSERT_TRUE(ipc.started());
        ipc.send(R"({"cmd":"check_for_update"})");
        EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");
        ASSERT_TRUE(ipc.wait_event("update-state", kind_is("available")));
        ipc.send(R"({"cmd":"install_update"})");
        EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");
        auto failed = ipc.wait_event("update-state", kind_is("error"));
        ASSERT_TRUE(failed) << errors();
        EXPECT_EQ(failed->payload["stage"], "verify");
        EXPECT_EQ(ipc.finish(), 0);
        EXPECT_EQ(errors(), "quorvane: the update to 1.4.0 was not installed: " + row.said + "\n");
        EXPECT_EQ(sha256sum_of(folder()), old_release);
        EXPECT_FALSE(fs::exists(marker()));
    }
}

// A program that passes every check but ends before its start is ready: past the shut-down, the
// watch puts the old release back in place and starts it.
TEST_F(QvIpcUpdate, ANewProgramThatEndsBeforeItsStartIsReadyBringsTheOldOneBack) {
    ASSERT_TRUE(server.ok());
    install_old(reporter("old"));
    const std::string old_release = sha256sum_of(folder());
    offer(test::release_program("exit 3\n", false));
    auto ipc = ready_with_a_service();
    finish_manually(*ipc);

    EXPECT_EQ(ipc->wait_exit(), 3);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker()); }, std::chrono::seconds(20)))
        << errors();
    auto fields = started("old");
    EXPECT_NE(fields["pid"], std::to_string(ipc->pid()) + "\n");
    EXPECT_FALSE(service_running());

    // The folder holds the old release again; the refused one waits beside it for the next
    // start-up, and the error stream says what happened.
    EXPECT_EQ(sha256sum_of(folder()), old_release);
    EXPECT_EQ(beside(), (std::vector<std::string>{".quorvane.update-*", "quorvane"}));
    EXPECT_EQ(sha256sum_of(leftover()), sha256sum_of(dir / "expected"));
    EXPECT_EQ(errors(),
              "quorvane: the update to 1.4.0 ended before its start was ready; the previous "
              "release is back in place and starts again\n");
}

// A release's program that starts the harness in its own place on the same input and output,
// over the same folders and program folder, after `first` (shell commands).
std::string harness_release(const std::string& first, const fs::path& folder,
                            const std::string& options = {}) {
    return test::release_program(first + "\nexec '" + test::qv_ipc_binary() +
                                     "' --program-folder '" + folder.string() + "' " + options +
                                     "\n",
                                 false);
}

// The new program's start as the watch sees it, one row per way it fails: the watch puts the
// previous release back byte for byte and starts it, which publishes the failed install at its
// start and, once that start is ready, leaves nothing beside its folder.
TEST_F(QvIpcUpdate, ANewProgramWhoseStartFailsIsPutBackAndThePreviousOneSaysSo) {
    ASSERT_TRUE(server.ok());
    struct Row {
        const char* name;
        std::string program;
        const char* reason;
        std::string said;
    };
    const Row rows[] = {
        {"ready, then it ends",
         test::release_program(test::report_start("r") + "sleep 0.3\n", false), "settle-ended",
         "ended soon after its start was ready"},
        {"never ready", test::release_program("exec sleep 60\n", false), "start-limit",
         "did not report its start ready within 2 s"},
        {"its page fails",
         test::release_program(test::report_start("f") + "exec sleep 60\n", false), "page-failed",
         "reported that its page failed at its start"},
        {"it ends before ready", test::release_program("exit 3\n", false), "start-ended",
         "ended before its start was ready"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir / "app");
        fs::create_directories(folder());
        fs::remove(marker());
        // The previous release writes what its watch told it, then runs the harness.
        install_old(
            harness_release("{ echo \"who=old\"; echo \"version=$QUORVANE_UPDATE_PUT_BACK\"; "
                            "echo \"reason=$QUORVANE_UPDATE_PUT_BACK_REASON\"; } >'" +
                                marker().string() + "'",
                            folder()));
        const std::string old_release = sha256sum_of(folder());
        offer(row.program);
        auto ipc = ready_with_a_service({"--update-start-limit", "1500"});
        finish_manually(*ipc);

        // The previous release is back and started, and its harness publishes the failed install.
        auto shown = ipc->wait_event(
            "update-state",
            [](const OrderedJson& p) { return p["kind"] == "error" && p["attempt_id"].is_null(); },
            30000);
        ASSERT_TRUE(shown) << errors();
        auto payload = shown->payload;
        payload.erase("revision");
        EXPECT_EQ(
            dump_json(payload),
            R"({"kind":"error","stage":"install","version":"1.4.0","attempt_id":null,"retry":"download"})");
        auto fields = marker_fields(test::read_text(marker()));
        EXPECT_EQ(fields["who"], "old\n");
        EXPECT_EQ(fields["version"], "1.4.0\n");
        EXPECT_EQ(fields["reason"], std::string(row.reason) + "\n");
        EXPECT_EQ(sha256sum_of(folder()), old_release);
        EXPECT_FALSE(service_running());
        // Its start was ready: the refused release goes. It tells its install's error first.
        EXPECT_TRUE(test::eventually([&] {
            return beside() == std::vector<std::string>{"quorvane"};
        })) << ::testing::PrintToString(beside());
        EXPECT_EQ(errors(), "quorvane: the update to 1.4.0 " + row.said +
                                "; the previous release is back in place and starts again\n");
        ipc->send(R"({"cmd":"update_state"})");
        const std::string state = ipc->next_answer();
        EXPECT_TRUE(has(state, R"("kind":"error","stage":"install","version":"1.4.0")")) << state;
        ipc->finish();

        // A later start, told nothing by a watch, still waits for a click to finish 1.4.0.
        auto again = ready_with_a_service();
        auto ready = again->events_named("update-state");
        ASSERT_FALSE(ready.empty());
        EXPECT_EQ(ready.back().payload["kind"], "ready");
        EXPECT_EQ(ready.back().payload["manual_only"], true);
        again->send(
            R"({"cmd":"finish_update","args":{"attemptId":"update-1","mode":"automatic"}})");
        EXPECT_TRUE(has(again->next_answer(), kExplicitClickText));
        again->finish();
    }
}

// A launch during the new program's start finds the single-instance lock held (the new program
// inherited it across the exec) and does not take it; the new program starts with it, settles,
// and only then is the previous release removed.
TEST_F(QvIpcUpdate, ALaunchDuringTheNewStartLeavesTheUpdateInPlace) {
    ASSERT_TRUE(server.ok());
    install_old(reporter("old"));
    // The launch runs without the new program's descriptors, as one from the launcher would.
    const std::string launch =
        "bash -c 'for v in $QUORVANE_INSTANCE_LOCK_FD $QUORVANE_READY_FD; do eval \"exec $v>&-\";"
        " done; exec env -u QUORVANE_INSTANCE_LOCK_FD -u QUORVANE_READY_FD \"$0\" --instance-lock'"
        " '" +
        test::qv_ipc_binary() +
        "' </dev/null >/dev/null 2>&1\n"
        "echo \"launch=$?\" >'" +
        marker().string() + "'";
    offer(harness_release(launch, folder(), "--instance-lock"));
    auto ipc = ready_with_a_service({"--instance-lock"});
    finish_manually(*ipc);

    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker()); }, std::chrono::seconds(20)))
        << errors();
    // The new harness answers on the same input and output, with nothing to show.
    ipc->send(R"({"cmd":"update_state"})");
    EXPECT_EQ(ipc->next_answer(), R"({"reply":{"revision":0,"kind":"idle"}})");
    EXPECT_EQ(test::read_text(marker()), "launch=1\n");
    EXPECT_EQ(sha256sum_of(folder()), sha256sum_of(dir / "expected"));
    EXPECT_TRUE(test::eventually([&] { return beside() == std::vector<std::string>{"quorvane"}; }))
        << ::testing::PrintToString(beside());
    EXPECT_EQ(errors(), "");
    EXPECT_EQ(ipc->finish(), 0);
}

// A new program that reports its start ready and settled and ends at once, before the watch has
// read either byte (the watch is held stopped meanwhile): the bytes still count, the update stays.
TEST_F(QvIpcUpdate, AStartThatSettledJustBeforeItsEndIsKept) {
    ASSERT_TRUE(server.ok());
    install_old(reporter("old"));
    const fs::path go = dir / "go";
    offer(test::release_program("while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n" +
                                    test::report_start("rk") + "exit 0\n",
                                false));
    auto ipc = ready_with_a_service();
    finish_manually(*ipc);

    // The watch: a process of the harness's program with this test's folders that is not its
    // child (as the guard is).
    pid_t watch = 0;
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& e : fs::directory_iterator("/proc")) {
            const std::string name = e.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            std::string cmdline = test::read_text(e.path() / "cmdline");
            cmdline = cmdline.substr(0, cmdline.find('\0'));
            auto stat = read_proc_stat(pid);
            if (pid != ipc->pid() && cmdline == test::qv_ipc_binary() && stat &&
                stat->ppid != ipc->pid() &&
                has(test::read_text(e.path() / "environ"), (dir / "config").string()))
                watch = pid;
        }
        return watch > 0;
    }));
    ASSERT_EQ(::kill(watch, SIGSTOP), 0);
    test::write_text(go, "");
    // The new program ended (our child, not yet waited for).
    const fs::path stat = "/proc/" + std::to_string(ipc->pid()) + "/stat";
    EXPECT_TRUE(test::eventually([&] { return has(test::read_text(stat), ") Z "); }));
    ASSERT_EQ(::kill(watch, SIGCONT), 0);

    EXPECT_TRUE(test::eventually([&] { return test::process_gone(watch); }));
    EXPECT_EQ(sha256sum_of(folder()), sha256sum_of(dir / "expected"));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(errors(), "");
}

// When the old program cannot start either, the watch says both.
TEST_F(QvIpcUpdate, WhenTheOldProgramCannotStartEitherTheWatchSaysSo) {
    ASSERT_TRUE(server.ok());
    install_old(test::with_missing_loader(reporter("old")));
    const std::string old_release = sha256sum_of(folder());
    offer(test::release_program("exit 3\n", false));
    auto ipc = ready_with_a_service();
    finish_manually(*ipc);

    EXPECT_EQ(ipc->wait_exit(), 3);
    const std::string missing =
        "the previous release could not be started again: No such file or directory\n";
    ASSERT_TRUE(test::eventually([&] { return has(errors(), missing); }, std::chrono::seconds(20)))
        << errors();
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(service_running());
    EXPECT_EQ(sha256sum_of(folder()), old_release);
    EXPECT_TRUE(has(errors(), "the previous release is back in place and starts again\n"))
        << errors();
}

}  // namespace
}  // namespace qv
