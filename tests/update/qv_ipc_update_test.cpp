// The whole update through the headless harness: qv-ipc checks a loopback server, downloads and
// verifies a release signed here, and a manual finish swaps a temporary program folder and
// starts the new program in place of qv-ipc, after stopping a running service and letting go of
// the configuration lock and the tree guard.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "release_server.hpp"
#include "support/ipc_session.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "update_fixture.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::IpcSession;

const char* const kReleaseNames[] = {"quorvane", "quorvane-mcp", "com.mirtoll.quorvane.desktop"};

std::string sha256sum_of(const fs::path& folder) {
    SpawnOptions o;
    o.program = "sha256sum";
    for (const char* name : kReleaseNames) o.args.push_back(name);
    o.cwd = folder.string();
    auto run = run_captured(o, std::chrono::milliseconds(10000));
    EXPECT_TRUE(run && run->status && run->status->code == 0);
    return run ? run->out : "";
}

std::vector<pid_t> live_pids_with(const std::string& marker) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = test::read_text(e.path() / "cmdline");
        if (cmdline.find(marker) != std::string::npos && !test::process_gone(std::stoi(name))) {
            out.push_back(std::stoi(name));
        }
    }
    return out;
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

TEST(QvIpcUpdate, AManualFinishSwapsTheFolderAndStartsTheNewProgram) {
    test::TempDir dir;
    for (const char* d :
         {"config/com.mirtoll.quorvane", "data", "run", "home", "app/quorvane", "expected"}) {
        fs::create_directories(dir / d);
    }
    ::chmod((dir / "run").c_str(), 0700);
    const fs::path folder = dir / "app" / "quorvane";
    const fs::path marker = dir / "started";
    const fs::path lock = dir / "config/com.mirtoll.quorvane/config-owner.lock";
    for (const auto& e : test::release_entries("#!/bin/sh\necho old >" + marker.string() + "\n")) {
        test::write_text(folder / e.name, e.content);
        ::chmod((folder / e.name).c_str(), 0755);
    }

    // The new program reports who it is and what it holds.
    const std::string new_program =
        "#!/bin/sh\n{\n  echo \"pid=$$\"\n"
        "  if flock -n " +
        lock.string() +
        " true; then echo lock=free; else echo lock=held; fi\n"
        "  if pgrep -P $$ -x quorvane-guard >/dev/null; then echo "
        "guard=alive; else echo guard=gone; fi\n"
        "  for f in /proc/$$/fd/*; do echo \"fd=${f##*/} "
        "$(readlink $f)\"; done\n} >" +
        marker.string() + ".tmp\nmv " + marker.string() + ".tmp " + marker.string() + "\n";
    const auto entries = test::release_entries(new_program, "#!/bin/sh\necho bridge 1.4.0\n",
                                               "[Desktop Entry]\nName=Quorvane 1.4.0\n");
    for (const auto& e : entries) test::write_text(dir / "expected" / e.name, e.content);
    const std::string archive = test::make_archive(entries);

    test::SigningKey key;
    test::ReleaseServer server;
    ASSERT_TRUE(server.ok());
    server.route("/releases/quorvane-1.4.0.tar.gz", {200, archive});
    server.route("/updates/latest.json",
                 {200, test::manifest_text("1.4.0", server.url("/releases/quorvane-1.4.0.tar.gz"),
                                           key.sign(archive, "quorvane 1.4.0"))});

    IpcSession ipc({{"XDG_CONFIG_HOME", (dir / "config").string()},
                    {"XDG_DATA_HOME", (dir / "data").string()},
                    {"XDG_RUNTIME_DIR", (dir / "run").string()},
                    {"HOME", (dir / "home").string()}},
                   {"--update-endpoint", server.url("/updates/latest.json"), "--update-public-key",
                    key.public_key(), "--program-folder", folder.string(), "--tree-guard"});
    ASSERT_TRUE(ipc.started());
    auto kind_is = [](const char* kind) {
        return [kind](const OrderedJson& p) { return p["kind"] == kind; };
    };

    ipc.send(R"({"cmd":"update_state"})");
    EXPECT_EQ(ipc.next_answer(), R"({"reply":{"revision":0,"kind":"idle"}})");
    ipc.send(R"({"cmd":"check_for_update"})");
    EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");
    ASSERT_TRUE(ipc.wait_event("update-state", kind_is("available")));
    ipc.send(R"({"cmd":"install_update"})");
    EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");
    ASSERT_TRUE(ipc.wait_event("update-state", kind_is("ready")));

    const std::string service_marker = "qvmark" + random_alnum(12);
    OrderedJson service = {{"id", "web"},
                           {"project_id", "p1"},
                           {"name", "web"},
                           {"path", dir.path().string()},
                           {"command", "exec -a " + service_marker + " sleep 60"},
                           {"readiness", nullptr}};
    ipc.send(dump_json(OrderedJson{{"cmd", "start_service"}, {"args", {{"service", service}}}}));
    EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");
    ASSERT_TRUE(test::eventually([&] { return !live_pids_with(service_marker).empty(); }));

    ipc.send(R"({"cmd":"update_state"})");
    auto state = parse_ordered_json(ipc.next_answer());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["reply"]["kind"], "ready");
    ipc.send(R"({"cmd":"finish_update","args":{"attemptId":"update-1","mode":"manual"}})");
    EXPECT_EQ(ipc.next_answer(), R"({"reply":null})");

    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker); }, std::chrono::seconds(20)));
    EXPECT_EQ(ipc.finish(), 0);

    // Every status left in revision order, the last ones on the way out.
    auto events = ipc.events_named("update-state");
    std::vector<std::string> kinds;
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].payload["revision"], i + 1);
        if (kinds.empty() || kinds.back() != events[i].payload["kind"]) {
            kinds.push_back(events[i].payload["kind"]);
        }
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"checking", "available", "downloading", "verifying",
                                               "ready", "installing", "restarting"}));

    // The folder holds the release, nothing is left beside it, the service is gone.
    EXPECT_EQ(sha256sum_of(folder), sha256sum_of(dir / "expected"));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir / "app")) beside.push_back(e.path().filename());
    EXPECT_EQ(beside, std::vector<std::string>{"quorvane"});
    EXPECT_TRUE(live_pids_with(service_marker).empty());

    // The new program is the same process, with the lock free and nothing of the old one.
    auto fields = marker_fields(test::read_text(marker));
    EXPECT_EQ(fields["pid"], std::to_string(ipc.pid()) + "\n");
    EXPECT_EQ(fields["lock"], "free\n");
    EXPECT_EQ(fields["guard"], "gone\n");
    std::istringstream fds(fields["fd"]);
    std::string line;
    while (std::getline(fds, line)) {
        EXPECT_EQ(line.find("config-owner.lock"), std::string::npos) << line;
        EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace qv
