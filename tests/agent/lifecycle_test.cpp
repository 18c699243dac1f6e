// Switching the endpoint on and off through its command, checked on disk: endpoint.json, the
// socket file, registry.json, their modes, and what a client sees across the change.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/mcp_commands.hpp"
#include "agent_fixture.hpp"
#include "platform/unix_socket.hpp"
#include "protocol/envelope.hpp"
#include "support/processes.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::AgentFixture;
using test::Client;
using test::kConnectionA;
using test::kEpoch;
using test::kTokenA;
using test::paired;
using test::request_for;
using test::Seen;

// Uses lstat, so a symbolic link is reported as a link and not as its target. The result keeps the
// file type bits beside the permissions: callers mask with 07777 or ask S_ISSOCK. A path that
// cannot be read gives 0, which matches none of the modes expected below.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

struct Endpoint {
    std::string text;  // endpoint.json
    Descriptor descriptor;
};

// Keeps the raw text for exact comparison and the parsed fields for use. A text that does not
// parse records a failure but does not stop the test; the caller then goes on with a default
// Descriptor.
Endpoint read_endpoint(const AgentFixture& f) {
    Endpoint e;
    e.text = test::read_text(f.storage() / kDescriptorFileName);
    auto value = parse_record_text(e.text);
    EXPECT_TRUE(value.ok()) << e.text;
    if (value) e.descriptor = read_descriptor(*value).value_or(Descriptor{});
    return e;
}

TEST(AgentLifecycle, EnableDisableEnableOnDisk) {
    AgentFixture f;
    // Seeded as switched off, so loading the host must not publish endpoint.json; what appears
    // later is the work of mcp_enable.
    f.seed_registry(false, {paired(kConnectionA, kTokenA)});
    auto host = f.load([](ToolCall&) { return Json{{"ok", true}}; });
    EXPECT_FALSE(std::filesystem::exists(f.storage() / kDescriptorFileName));
    // Those of earlier tests in this process may still be closing.
    const std::set<std::string> sockets = test::open_socket_names();

    auto view = mcp_enable(*host, true);
    ASSERT_TRUE(view.ok()) << view.error();
    // Comparing the whole text also proves that the view shows neither the token nor its hash.
    EXPECT_EQ(
        dump_json(*view),
        R"({"connections":[{"created_at":"2026-03-01T12:00:00Z","grants":{"create_projects":false,)"
        R"("extend_created_projects":false,"projects":[]},"id":")" +
            std::string(kConnectionA) +
            R"(","label":"agent","last_outcome":null,"status":"Paired"}],"enabled":true,"supported":true})");

    const Endpoint first = read_endpoint(f);
    const std::string socket = f.folders().runtime.string() + "/quorvane-mcp-";
    // The id and the socket path differ from run to run, so they are taken from the parsed file
    // itself. This comparison therefore fixes the members, their order and the spacing; the checks
    // after it judge the two values.
    EXPECT_EQ(first.text,
              R"({"api_major":1,"identity":"com.mirtoll.quorvane","app_instance_id":")" +
                  first.descriptor.app_instance_id + R"(","socket":")" + first.descriptor.socket +
                  R"("})");
    EXPECT_TRUE(is_canonical_uuid(first.descriptor.app_instance_id));
    EXPECT_TRUE(socket_path_usable(first.descriptor.socket));
    EXPECT_EQ(first.descriptor.socket.rfind(socket, 0), 0u);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(mode_of(f.storage() / kDescriptorFileName) & 07777, 0600u);
    EXPECT_TRUE(S_ISSOCK(mode_of(first.descriptor.socket)));
    EXPECT_EQ(mode_of(first.descriptor.socket) & 07777, 0600u);
    EXPECT_EQ(mode_of(f.folders().runtime) & 07777, 0700u);
    EXPECT_EQ(mode_of(f.storage()) & 07777, 0700u);
    EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName),
              dump_json(to_json(Registry{true, kEpoch, {paired(kConnectionA, kTokenA)}})));
    EXPECT_EQ(mode_of(f.storage() / kRegistryFileName) & 07777, 0600u);

    // Enabling again keeps the listening period.
    ASSERT_TRUE(mcp_enable(*host, true).ok());
    // Both the instance id and the socket path are in this text, and a real restart changes both,
    // as the last part of this test shows. Equal text means the listener was left alone.
    EXPECT_EQ(read_endpoint(f).text, first.text);

    // A client accepted before the endpoint stops still gets its answer: "unauthorized". Its
    // connect returns while it waits in the backlog, so the test waits for the accepted socket.
    const std::set<std::string> before_early = test::open_socket_names();
    Client early(first.descriptor.socket);
    ASSERT_TRUE(early.connected());
    const std::string early_socket = test::socket_name(early.fd());
    // The server runs in this same process, so its accepted end shows up among the open socket
    // names: one that was not there before the connect and is not the client's own.
    ASSERT_TRUE(test::eventually([&] {
        for (const std::string& s : test::open_socket_names())
            if (!before_early.contains(s) && s != early_socket) return true;
        return false;
    }));
    // Reading the operations also empties the log, so the later check sees only what the late
    // request adds.
    f.operations();
    auto off = mcp_enable(*host, false);
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_EQ((*off)["enabled"], false);
    EXPECT_FALSE(std::filesystem::exists(f.storage() / kDescriptorFileName));
    EXPECT_FALSE(std::filesystem::exists(first.descriptor.socket));
    // Switching off flips the flag and keeps the pairing, which is why the same token works again
    // after the next enable.
    EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName),
              dump_json(to_json(Registry{false, kEpoch, {paired(kConnectionA, kTokenA)}})));
    // Id and token are both right here, so the refusal comes from the endpoint being off and not
    // from the credentials.
    Seen late = early.exchange(*request_line(request_for(kConnectionA, kTokenA)));
    EXPECT_EQ(test::error_code(late), "unauthorized");
    EXPECT_TRUE(f.operations().empty());
    EXPECT_FALSE(Client(first.descriptor.socket).connected());
    // The stopped listener lets go of its socket; the early client's has closed too: of the
    // sockets opened since the start, only the client's own is left.
    EXPECT_TRUE(test::eventually([&] {
        for (const std::string& s : test::open_socket_names())
            if (!sockets.contains(s) && s != early_socket) return false;
        return true;
    }));

    ASSERT_TRUE(mcp_enable(*host, true).ok());
    const Endpoint second = read_endpoint(f);
    // A new listening period gets a new path and a new id, so a client must read endpoint.json
    // again after each change.
    EXPECT_NE(second.descriptor.socket, first.descriptor.socket);
    EXPECT_NE(second.descriptor.app_instance_id, first.descriptor.app_instance_id);
    Client client(second.descriptor.socket);
    EXPECT_TRUE(envelope_ok(
        test::reply_result(client.exchange(*request_line(request_for(kConnectionA, kTokenA))))));
    // One request on a new connection logs two entries, the connect first.
    EXPECT_EQ(f.operations(), (std::vector<std::string>{"connect ok", "read ok"}));
}

TEST(AgentLifecycle, RefusedWhileAnUpdateIsBeingFinalized) {
    AgentFixture f;
    f.seed_registry(false, {});
    auto host = f.load();
    auto begun = f.manager()->admission->begin_finalization(
        false, [] { return std::vector<UpdateBlocker>{}; });
    // The callback reports no blockers, so the empty list shows that finalization has begun; the
    // refusal below depends on it.
    ASSERT_TRUE(begun.ok() && begun->empty());
    auto refused = mcp_enable(*host, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Update finalization is in progress.");
    EXPECT_FALSE(std::filesystem::exists(f.storage() / kDescriptorFileName));
    EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName),
              dump_json(to_json(Registry{false, kEpoch, {}})));
}

TEST(AgentLifecycle, FailedRegistrySaveStopsTheEndpointItStarted) {
    AgentFixture f;
    f.seed_registry(false, {});
    auto host = f.load();
    // A folder in the registry's place cannot be replaced by a rename.
    std::filesystem::remove(f.storage() / kRegistryFileName);
    // This makes both registry.json and a child inside it. With the child there, the folder could
    // not be cleared by a plain rmdir either, so the save is sure to fail.
    std::filesystem::create_directories(f.storage() / kRegistryFileName / "keep");
    auto refused = mcp_enable(*host, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "save-failed");
    EXPECT_FALSE(std::filesystem::exists(f.storage() / kDescriptorFileName));
    // The socket file lives in the runtime folder, so an empty folder shows that the listener's
    // file was taken away again.
    EXPECT_TRUE(std::filesystem::is_empty(f.folders().runtime));
    auto view = mcp_state_view(*host);
    // The failed switch must not linger in memory either: the host still reports itself as off.
    EXPECT_EQ((*view)["enabled"], false);
    // rfind with position 0 matches only at the start of the name, so this looks for temporary
    // files the failed save left behind.
    for (const auto& e : std::filesystem::directory_iterator(f.storage()))
        EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << e.path();
}

TEST(AgentLifecycle, ExitStopsTheEndpointButKeepsTheRegistryEnabled) {
    AgentFixture f;
    f.seed_registry(true, {});
    // The registry says enabled, so loading alone starts the endpoint, with no call to mcp_enable.
    auto host = f.load();
    const std::string socket = f.socket_path();
    ASSERT_TRUE(std::filesystem::exists(socket));
    shutdown_mcp(*host);
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(f.storage() / kDescriptorFileName));
    // Unlike mcp_enable with false, a shutdown leaves the flag true, so the next load starts the
    // endpoint again.
    EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName),
              dump_json(to_json(Registry{true, kEpoch, {}})));
}

TEST(AgentLifecycle, StaleSocketFilesAreRemovedAtStart) {
    AgentFixture f;
    f.seed_registry(false, {});
    const auto stale = f.folders().runtime / ("quorvane-mcp-" + uuid_v4());
    {
        // A socket file left by a listener that is gone: nobody accepts behind it.
        auto left = listen_unix_socket(stale, 1);
        // The listener goes away with this block, but closing a Unix socket does not delete its
        // file.
        ASSERT_TRUE(left.ok()) << left.error();
    }
    // Shares the prefix with real sockets but is a plain file without a UUID in its name, so a
    // cleanup that went by the prefix alone would delete it.
    const auto other = f.folders().runtime / "quorvane-mcp-notes";
    test::write_text(other, "not a socket");
    auto host = f.load();
    ASSERT_TRUE(mcp_enable(*host, true).ok());
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(std::filesystem::exists(f.socket_path()));
}

TEST(AgentLifecycle, SocketPathTooLongIsAClearError) {
    // Ninety characters here, 14 for "/quorvane-mcp-" and 36 for a UUID make 140 bytes, more than
    // the 108 a Unix socket address holds on Linux.
    AgentFixture f({}, std::string(90, 'r'));
    f.seed_registry(false, {});
    auto host = f.load();
    auto refused = mcp_enable(*host, true);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("socket path is too long"), std::string::npos)
        << refused.error();
    EXPECT_TRUE(std::filesystem::is_empty(f.folders().runtime));
    EXPECT_FALSE(std::filesystem::exists(f.storage() / kDescriptorFileName));
    EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName),
              dump_json(to_json(Registry{false, kEpoch, {}})));
}

// No host is loaded here. Asking for the state still succeeds, with a view that names the problem,
// while enabling is rejected.
TEST(AgentCommands, WithoutAHostStateIsTheFallbackAndEnableIsUnavailable) {
    AgentFixture f;
    auto state = mcp_state_command(*f.shell());
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(
        dump_json(*state),
        R"({"connections":[],"enabled":false,"error":"MCP storage unavailable","supported":false})");
    auto enable = mcp_enable_command(*f.shell(), true);
    ASSERT_FALSE(enable.ok());
    EXPECT_EQ(enable.error(), "unavailable");
}

}  // namespace
}  // namespace qv
