// The agent endpoint through the headless harness, as a script drives it: the program switches
// MCP on, a client from outside the program is answered over the socket, and switching it off
// removes the socket and the descriptor.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_fixture.hpp"
#include "protocol/envelope.hpp"
#include "support/ipc_session.hpp"

namespace qv {
namespace {

using test::Client;
using test::kConnectionA;
using test::kEpoch;
using test::kTokenA;
using test::kTokenB;
using test::paired;
using test::request_for;

// The harness stays one process from the first command to finish(), and each command is sent and
// its answer read before the next. Skipping a read would leave an old answer for the next check.
TEST(AgentHarness, EnableAnswerAndDisableFromOutsideTheProgram) {
    test::TempDir dir;
    const auto config = dir / "config" / kAppIdentifier;
    const auto data = dir / "data" / kAppIdentifier;
    const auto storage = data / kAgentStorageFolder;
    for (const auto& d : {config, storage, dir / "run", dir / "home"})
        std::filesystem::create_directories(d);
    ::chmod((dir / "run").c_str(), 0700);
    ::chmod(storage.c_str(), 0700);
    // The store epoch written here is the one the seeded registry and its connection carry. A
    // connection from another epoch is refused as "unauthorized", so the two files must agree.
    test::write_text(config / "config.json",
                     std::string(R"({"_quorvane_native":{"schema_version":1,"store_epoch":")") +
                         kEpoch +
                         R"(","revision":"0","creation_receipts":[],"created_projects":{}}})");
    // Seeded as pairing would leave it: pairing needs the bridge program beside the harness.
    test::write_text(storage / kRegistryFileName,
                     dump_json(to_json(Registry{false, kEpoch, {paired(kConnectionA, kTokenA)}})));
    ::chmod((storage / kRegistryFileName).c_str(), 0600);

    // These variables lead the harness to the folders made above, so it reads the seeded
    // configuration and registry and not those of the user running the test.
    test::IpcSession ipc({{"XDG_CONFIG_HOME", (dir / "config").string()},
                          {"XDG_DATA_HOME", (dir / "data").string()},
                          {"XDG_RUNTIME_DIR", (dir / "run").string()},
                          {"HOME", (dir / "home").string()}});
    ipc.send(R"({"cmd":"mcp_state"})");
    // The whole text is compared, so member order counts as well as the values. The last outcome
    // is null because no call has been made yet.
    EXPECT_EQ(ipc.next_answer(),
              R"({"reply":{"connections":[{"created_at":"2026-03-01T12:00:00Z","grants":)"
              R"({"create_projects":false,"extend_created_projects":false,"projects":[]},"id":")" +
                  std::string(kConnectionA) +
                  R"(","label":"agent","last_outcome":null,"status":"Paired"}],"enabled":false,)"
                  R"("supported":true}})");
    ipc.send(R"({"cmd":"mcp_enable","args":{"enabled":true}})");
    EXPECT_NE(ipc.next_answer().find(R"("enabled":true)"), std::string::npos);

    // Read only after the enable answer has arrived, which means the descriptor must be complete
    // on disk before the program replies.
    auto descriptor = parse_record_text(test::read_text(storage / kDescriptorFileName));
    ASSERT_TRUE(descriptor.ok());
    const std::string socket = (*descriptor)["socket"].get<std::string>();
    const std::string instance = (*descriptor)["app_instance_id"].get<std::string>();

    // An authorized call is answered by the tool; a wrong token "unauthorized".
    Client good(socket);
    auto answered =
        test::reply_result(good.exchange(*request_line(request_for(kConnectionA, kTokenA))));
    EXPECT_EQ(answered["ok"], true);
    EXPECT_EQ(answered["app_instance_id"], instance);
    EXPECT_EQ(answered["data"]["platform"], "linux");
    // The connection id is the paired one and only the token differs, so the refusal comes from
    // the token check and not from an unknown connection.
    Client bad(socket);
    EXPECT_EQ(test::error_code(bad.exchange(*request_line(request_for(kConnectionA, kTokenB)))),
              "unauthorized");

    ipc.send(R"({"cmd":"mcp_state"})");
    // The refused call came after the good one, yet the outcome still reads "Succeeded": a call
    // with a wrong token does not overwrite it.
    EXPECT_NE(ipc.next_answer().find(R"("last_outcome":"Succeeded")"), std::string::npos);
    ipc.send(R"({"cmd":"mcp_enable","args":{"enabled":false}})");
    EXPECT_NE(ipc.next_answer().find(R"("enabled":false)"), std::string::npos);
    // No waiting here: both files must already be gone when the answer to the disable command is
    // read.
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(storage / kDescriptorFileName));
    ipc.send(R"({"cmd":"mcp_enable","args":{"enabled":"yes"}})");
    EXPECT_EQ(
        ipc.next_answer(),
        R"({"reject":"invalid args `enabled` for command `mcp_enable`: invalid type: string \"yes\", expected a boolean"})");

    // Quitting with MCP on removes the socket; the registry still says enabled.
    ipc.send(R"({"cmd":"mcp_enable","args":{"enabled":true}})");
    ipc.next_answer();
    auto again = parse_record_text(test::read_text(storage / kDescriptorFileName));
    ASSERT_TRUE(again.ok());
    // Switching on again gives a new instance id, so an id remembered from the earlier run no
    // longer matches.
    EXPECT_NE((*again)["app_instance_id"], instance);
    EXPECT_EQ(ipc.finish(), 0);
    EXPECT_FALSE(std::filesystem::exists((*again)["socket"].get<std::string>()));
    EXPECT_FALSE(std::filesystem::exists(storage / kDescriptorFileName));
    // The text equals the seeded registry except for the enabled flag, so neither the answered
    // call nor the refused one left a trace in the stored connection.
    EXPECT_EQ(test::read_text(storage / kRegistryFileName),
              dump_json(to_json(Registry{true, kEpoch, {paired(kConnectionA, kTokenA)}})));
}

}  // namespace
}  // namespace qv
