// The read tools and the dispatch around them, through the real socket: what the trusted local
// connection and a scoped one may see, redaction of definitions, stored values beyond the
// catalogue's input bounds, the refusals of dispatch in their order, the envelope's size limit
// and page cursors over a long project list.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "agent/tool_dispatch.hpp"
#include "protocol/envelope.hpp"
#include "services/admission.hpp"
#include "support/temp_dir.hpp"
#include "tools_fixture.hpp"

namespace qv {
namespace {

using test::kLocal;
using test::kScoped;
using test::outcome;
using test::ToolsFixture;

constexpr const char* kShop = "11111111-1111-4111-8111-111111111111";
constexpr const char* kHidden = "22222222-2222-4222-8222-222222222222";
constexpr const char* kCreated = "33333333-3333-4333-8333-333333333333";
constexpr const char* kMetadataOnly = "44444444-4444-4444-8444-444444444444";
// No project with this id is stored. Only a grant of the scoped connection names it, which gives
// the case of a grant that outlived its project.
constexpr const char* kDeleted = "55555555-5555-4555-8555-555555555555";
constexpr const char* kWeb = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kLong = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kHiddenService = "aaaaaaaa-0000-4000-8000-000000000003";
constexpr const char* kCreatedService = "aaaaaaaa-0000-4000-8000-000000000004";
constexpr const char* kMetadataService = "aaaaaaaa-0000-4000-8000-000000000005";
constexpr const char* kTest = "bbbbbbbb-0000-4000-8000-000000000001";
constexpr const char* kBuild = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* kHiddenAction = "bbbbbbbb-0000-4000-8000-000000000003";

// A project carries its actions inside it but not its services, so the expected service_count
// values come from counting the services that name its id.
Json project(const char* id, const std::string& name, const std::string& description = "",
             Json actions = Json::array()) {
    return Json{{"id", id}, {"name", name}, {"description", description}, {"actions", actions}};
}

// Services form one flat list and belong to a project only through project_id. A service id paired
// with another project's id must therefore be refused.
Json service(const char* id, const char* project_id, const std::string& name,
             const std::string& path, const std::string& command) {
    return Json{{"id", id},
                {"project_id", project_id},
                {"name", name},
                {"path", path},
                {"command", command}};
}

// The name is built from the id, so expected answers can rebuild it the same way.
Json action(const char* id, const std::string& path, const std::string& command) {
    return Json{
        {"id", id}, {"name", std::string("run ") + id}, {"command", command}, {"path", path}};
}

// Returns a fragment without outer braces and with a trailing comma, for splicing in front of
// further members of a configuration object.
std::string members(const Json& projects, const Json& services) {
    return "\"projects\":" + dump_json(projects) + ",\"services\":" + dump_json(services) + ",";
}

// Values the program stores but the catalogue's input bounds would refuse.
const std::string kLongName(300, 'n');
// Plain letters need no JSON escaping and match no redaction rule, so the command is expected back
// unchanged with definition_redacted false.
const std::string kLongCommand(16384, 'x');

// Four projects the scoped connection meets differently, and one grant whose project is gone.
class ReadTools : public ::testing::Test {
  protected:
    // The four flags of a grant are in the order metadata, runtime, definitions, add_services, as
    // in grant_view. Shop, with true, true, false, false, can be listed and its status read, but
    // its commands stay out of the answers. The last argument of scoped_connection lets it create
    // projects.
    ReadTools()
        : f(members(
                Json::array(
                    {project(kShop, "Shop",
                             "Deploy with postgres://admin:hunter2@db:5432/shop when ready",
                             Json::array({action(kTest, "", "npm test"),
                                          action(kBuild, folder.path().string(),
                                                 "make build --token=abc123")})),
                     project(kHidden, "Hidden", "", Json::array({action(kHiddenAction, "", "ls")})),
                     project(kCreated, "Created"), project(kMetadataOnly, kLongName)}),
                Json::array(
                    {service(kWeb, kShop, "web", folder.path().string(),
                             "API_TOKEN=abc123 npm run dev"),
                     service(kLong, kShop, kLongName, "", kLongCommand),
                     service(kHiddenService, kHidden, "db", folder.path().string(), "postgres"),
                     service(kCreatedService, kCreated, "api", "", "node api.js"),
                     service(kMetadataService, kMetadataOnly, "worker", "", "node worker.js")})),
            {test::local_connection(),
             test::scoped_connection({{kShop, true, true, false, false},
                                      {kHidden, false, false, false, false},
                                      {kMetadataOnly, true, false, false, false},
                                      {kDeleted, true, true, true, false}},
                                     true)}) {
        // The scoped connection created one project, as an applied creation records it.
        auto done = f.owner().transact(CommitGuard{}, [](ConfigState& s) -> Status {
            // Recording the creation is what makes this project readable to the scoped connection,
            // which holds no grant for it. This commit also moves the revision from "0" to "1",
            // the value the tests below expect.
            s.native.created_projects[kCreated] = kScoped;
            return {};
        });
        EXPECT_TRUE(done.ok());
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a
    // failure the caller gets a null Json if the envelope has no data, and its own comparison
    // fails too.
    Json data(const std::string& connection, const std::string& tool, Json args = Json::object()) {
        Json envelope = f.call(connection, tool, std::move(args));
        EXPECT_EQ(outcome(envelope), "ok") << tool << " " << envelope.dump();
        return envelope.value("data", Json());
    }

    // Keeps the order of the items, so comparing with a vector checks the order as well as the
    // membership. A missing key throws and fails the test.
    std::vector<std::string> ids(const Json& items, const char* key = "id") {
        std::vector<std::string> out;
        for (const Json& item : items) out.push_back(item.at(key).get<std::string>());
        return out;
    }

    // Must stay declared before f: members are initialised in declaration order, and the
    // initialiser of f calls folder.path() for the stored paths.
    test::TempDir folder;
    ToolsFixture f;
};

// The arguments follow the order of the flags in the fixture's grants, so an expected view can be
// read beside the grant it comes from.
Json grant_view(const char* id, bool m, bool r, bool d, bool a) {
    return Json{{"project_id", id},
                {"metadata", m},
                {"runtime", r},
                {"definitions", d},
                {"add_services", a}};
}

// The two answers have the same members but a different source: the local connection gets every
// stored project with all flags true, the scoped one gets its stored grants.
TEST_F(ReadTools, CapabilitiesOfEachConnection) {
    Json local = f.call(kLocal, "get_capabilities");
    ASSERT_EQ(outcome(local), "ok") << local.dump();
    EXPECT_EQ(local["app_instance_id"], f.app_instance_id());
    EXPECT_EQ(local["store_epoch"], test::kEpoch);
    // One commit, the one in the fixture's constructor, stands behind this "1". Revisions travel
    // as strings, while schema_version is a number.
    EXPECT_EQ(local["config_revision"], "1");
    EXPECT_EQ(local["schema_version"], 1);
    EXPECT_EQ(local["data"],
              (Json{{"api_major", 1},
                    {"platform", "linux"},
                    {"supported_protocol_versions", {"2025-06-18", "2025-11-25", "2026-07-28"}},
                    {"all_projects", true},
                    {"readable_projects",
                     {grant_view(kShop, true, true, true, true),
                      grant_view(kHidden, true, true, true, true),
                      grant_view(kCreated, true, true, true, true),
                      grant_view(kMetadataOnly, true, true, true, true)}},
                    {"create_projects", true},
                    {"extend_created_projects", true},
                    {"control_available", true},
                    {"service_edit_available", true},
                    {"output_available", true}}));

    // Stored grants whose project exists, with their own flags; a project readable only
    // because this connection created it is not among them.
    EXPECT_EQ(data(kScoped, "get_capabilities"),
              (Json{{"api_major", 1},
                    {"platform", "linux"},
                    {"supported_protocol_versions", {"2025-06-18", "2025-11-25", "2026-07-28"}},
                    {"all_projects", false},
                    {"readable_projects",
                     {grant_view(kShop, true, true, false, false),
                      grant_view(kHidden, false, false, false, false),
                      grant_view(kMetadataOnly, true, false, false, false)}},
                    {"create_projects", true},
                    {"extend_created_projects", false},
                    {"control_available", false},
                    {"service_edit_available", false},
                    {"output_available", false}}));
}

// Compares what the two connections get for the same projects, then checks that a project kept
// from a connection and one that does not exist are refused alike.
TEST_F(ReadTools, ProjectsAndTheirDefinitions) {
    Json all = data(kLocal, "list_projects");
    EXPECT_EQ(ids(all["items"]),
              (std::vector<std::string>{kShop, kHidden, kCreated, kMetadataOnly}));
    // The two are web and the long-named service, the only stored services whose project_id is
    // Shop's.
    EXPECT_EQ(all["items"][0], (Json{{"id", kShop}, {"name", "Shop"}, {"service_count", 2}}));
    EXPECT_EQ(all["items"][3]["name"], kLongName);
    // Four projects fit on the first page, whose default size is 50, so there is nothing to
    // continue.
    EXPECT_TRUE(all["next_cursor"].is_null());
    // Metadata false hides a granted project; the created one shows.
    EXPECT_EQ(ids(data(kScoped, "list_projects")["items"]),
              (std::vector<std::string>{kShop, kCreated, kMetadataOnly}));

    EXPECT_EQ(data(kLocal, "get_project", {{"project_id", kShop}}),
              (Json{{"project", {{"id", kShop}, {"name", "Shop"}, {"service_count", 2}}},
                    {"service_ids", {kWeb, kLong}},
                    {"action_ids", {kTest, kBuild}},
                    {"description", "Deploy with [redacted]db:5432/shop when ready"},
                    {"definition_redacted", true}}));
    // Without definitions access: no description at all.
    Json scoped = data(kScoped, "get_project", {{"project_id", kShop}});
    // Tests for absence, not for null: a caller must be able to tell "not shown to you" from an
    // empty description.
    EXPECT_FALSE(scoped.contains("description"));
    EXPECT_FALSE(scoped.contains("definition_redacted"));
    // The scoped connection holds no grant for this project. The entry in created_projects alone
    // opens it.
    EXPECT_EQ(data(kScoped, "get_project", {{"project_id", kCreated}})["project"]["name"],
              "Created");

    struct Refused {
        const char* connection;
        const char* project;
    };
    // The first project exists but its grant has metadata false, the second has a full-looking
    // grant but no project, and the third is unknown even to the local connection. All share one
    // code, so the answer does not reveal whether a project exists.
    for (const Refused& r :
         {Refused{kScoped, kHidden}, Refused{kScoped, kDeleted}, Refused{kLocal, kDeleted}}) {
        Json envelope = f.call(r.connection, "get_project", {{"project_id", r.project}});
        EXPECT_EQ(outcome(envelope), "not-found-or-not-authorized") << r.project;
        // A handler's failure carries the state it saw.
        EXPECT_EQ(envelope["config_revision"], "1");
        // The refusal came from a handler that had read the configuration, so epoch and revision
        // are filled in. Refusals made earlier in dispatch leave them null.
        EXPECT_EQ(envelope["store_epoch"], test::kEpoch);
        EXPECT_EQ(envelope["app_instance_id"], f.app_instance_id());
    }
}

// Services and actions are redacted alike but treat an empty path differently: a service keeps it
// as "", an action leaves the member out.
TEST_F(ReadTools, ServicesAndActions) {
    Json services = data(kLocal, "list_services", {{"project_id", kShop}});
    ASSERT_EQ(services["items"].size(), 2u);
    // The whole assignment goes, name included: "API_TOKEN=abc123 npm run dev" becomes "[redacted]
    // npm run dev".
    EXPECT_EQ(services["items"][0], (Json{{"id", kWeb},
                                          {"project_id", kShop},
                                          {"name", "web"},
                                          {"path", folder.path().string()},
                                          {"command", "[redacted] npm run dev"},
                                          {"definition_redacted", true}}));
    // An empty path stays a member; a 16,384-character command and a 300-character name pass.
    EXPECT_EQ(services["items"][1], (Json{{"id", kLong},
                                          {"project_id", kShop},
                                          {"name", kLongName},
                                          {"path", ""},
                                          {"command", kLongCommand},
                                          {"definition_redacted", false}}));
    // Without definitions access, names only; never-run services have no status.
    EXPECT_EQ(data(kScoped, "list_services", {{"project_id", kShop}})["items"],
              (Json{{{"id", kWeb}, {"project_id", kShop}, {"name", "web"}},
                    {{"id", kLong}, {"project_id", kShop}, {"name", kLongName}}}));

    Json actions = data(kLocal, "list_actions", {{"project_id", kShop}});
    // The first action was stored with an empty path and has no path member here. In the second,
    // the option name is cut along with its value, so "make build --token=abc123" becomes "make
    // build [redacted]".
    EXPECT_EQ(actions["items"], (Json{{{"id", kTest},
                                       {"project_id", kShop},
                                       {"name", std::string("run ") + kTest},
                                       {"command", "npm test"},
                                       {"definition_redacted", false}},
                                      {{"id", kBuild},
                                       {"project_id", kShop},
                                       {"name", std::string("run ") + kBuild},
                                       {"path", folder.path().string()},
                                       {"command", "make build [redacted]"},
                                       {"definition_redacted", true}}}));
    // Path, command and definition_redacted all depend on definitions access, so only the
    // identifying members are left.
    EXPECT_EQ(data(kScoped, "list_actions", {{"project_id", kShop}})["items"][0],
              (Json{{"id", kTest}, {"project_id", kShop}, {"name", std::string("run ") + kTest}}));

    // An action that exists but has not run is a success with a null run, which keeps it apart
    // from an action that cannot be found.
    EXPECT_EQ(data(kLocal, "get_action_run", {{"project_id", kShop}, {"action_id", kTest}}),
              (Json{{"run", nullptr}}));
    // The local connection may see this action, but under another project. The lookup has to match
    // project and action together, not the action id alone.
    EXPECT_EQ(outcome(f.call(kLocal, "get_action_run",
                             {{"project_id", kShop}, {"action_id", kHiddenAction}})),
              "not-found-or-not-authorized");
    EXPECT_EQ(outcome(f.call(kScoped, "get_action_run",
                             {{"project_id", kMetadataOnly}, {"action_id", kTest}})),
              "not-found-or-not-authorized");
}

// A service without a run still gets a complete answer: every member is present, with null where
// there is nothing to report.
TEST_F(ReadTools, ServiceStatusAndOutputOfServicesThatNeverRan) {
    // The counters are the strings "0", and "idle" stands for both statuses. Comparing the whole
    // object also catches a member that is added or dropped.
    EXPECT_EQ(data(kLocal, "get_service_status", {{"project_id", kShop}, {"service_id", kWeb}}),
              (Json{{"project_id", kShop},
                    {"service_id", kWeb},
                    {"process_status", "idle"},
                    {"status", "idle"},
                    {"generation", "0"},
                    {"runtime_revision", "0"},
                    {"exit_code", nullptr},
                    {"readiness", nullptr},
                    {"failure_code", nullptr},
                    {"ports", nullptr},
                    {"ports_sampled_at", nullptr},
                    {"metrics", nullptr},
                    {"config_matches", true}}));
    // Missing output is a successful answer with available false and a reason, not an error. The
    // lines member stays an empty array, so a reader can loop over it without a check.
    EXPECT_EQ(data(kLocal, "get_service_logs", {{"project_id", kShop}, {"service_id", kWeb}}),
              (Json{{"project_id", kShop},
                    {"service_id", kWeb},
                    {"generation", "0"},
                    {"available", false},
                    {"unavailable_reason", "not-captured"},
                    {"scope", "retained-service-output"},
                    {"includes_previous_runs", true},
                    {"untrusted_content", true},
                    {"lines", Json::array()},
                    {"truncated", false},
                    {"redacted", false},
                    {"ordering", "system-context-then-terminal-output"}}));
    // The runtime of a created project may be read without a grant.
    EXPECT_EQ(data(kScoped, "get_service_status",
                   {{"project_id", kCreated}, {"service_id", kCreatedService}})["status"],
              "idle");

    struct Refused {
        const char* connection;
        const char* tool;
        const char* project;
        const char* service;
        const char* code;
    };
    // In the first and fourth rows the service exists but belongs to Shop, so the pair fails even
    // for the local connection. The metadata-only project is refused because status needs the
    // runtime flag. In the last row Shop is visible to the scoped connection, so the missing right
    // to its output can be named as "unauthorized" instead of being hidden behind the not-found
    // code.
    const Refused cases[] = {
        {kLocal, "get_service_status", kHidden, kWeb, "not-found-or-not-authorized"},
        {kScoped, "get_service_status", kMetadataOnly, kMetadataService,
         "not-found-or-not-authorized"},
        {kScoped, "get_service_status", kHidden, kHiddenService, "not-found-or-not-authorized"},
        {kLocal, "get_service_logs", kHidden, kWeb, "not-found-or-not-authorized"},
        {kScoped, "get_service_logs", kShop, kWeb, "unauthorized"},
    };
    for (const Refused& c : cases) {
        EXPECT_EQ(outcome(f.call(c.connection, c.tool,
                                 {{"project_id", c.project}, {"service_id", c.service}})),
                  c.code)
            << c.tool << " " << c.project;
    }
}

// ----- Dispatch --------------------------------------------------------------------------------

TEST(ToolDispatch, RefusalsBeforeAnyHandlerRuns) {
    ToolsFixture f("", {test::local_connection()});
    // The closing sentence shared by these messages, except for create_project, which explains its
    // preview token instead.
    const std::string generic = " Read the tool schema for nested values and limits.";
    // The message is held as a pointer so that null can select the shared text. The strings it
    // points into are locals that outlive the loop.
    struct Case {
        const char* tool;
        Json arguments;
        const char* message;  // null: the shared message
    };
    // Allowed fields come out in alphabetical order, while the required ones keep an order of
    // their own, project_id first. The two lists must not be sorted alike.
    const std::string start_message =
        "Invalid start_service arguments. Allowed fields: [expected_app_instance_id, "
        "expected_generation, expected_revision, project_id, service_id]. Required: [project_id, "
        "service_id, expected_app_instance_id, expected_revision, expected_generation]." +
        generic;
    const std::string capabilities_message =
        "Invalid get_capabilities arguments. Allowed fields: []. Required: []." + generic;
    const std::string project_message =
        "Invalid get_project arguments. Allowed fields: [project_id]. Required: [project_id]." +
        generic;
    const std::string list_message =
        "Invalid list_projects arguments. Allowed fields: [cursor, page_size]. Required: []." +
        generic;
    const std::string create_message =
        "Invalid create_project arguments. Allowed fields: [allow_duplicate_name, description, "
        "mode, name, preview_token, request_created_at, request_key, services]. Required: [mode, "
        "request_key, request_created_at, name]. Preview omits preview_token; apply requires its "
        "matching token.";
    // Each row fails for one reason: an unknown name, a name in the wrong case, an extra field,
    // missing required fields, a malformed id, a number below its minimum, and an apply without
    // its preview_token.
    const Case cases[] = {
        {"no_such_tool", Json::object(), nullptr},
        {"Get_Capabilities", Json::object(), nullptr},
        {"get_capabilities", {{"verbose", true}}, capabilities_message.c_str()},
        {"start_service", Json::object(), start_message.c_str()},
        // Formats are asserted: 32 hex digits without hyphens are no UUID here.
        {"get_project",
         {{"project_id", "11111111111141118111111111111111"}},
         project_message.c_str()},
        {"list_projects", {{"page_size", 0}}, list_message.c_str()},
        {"create_project",
         {{"mode", "apply"},
          {"request_key", "66666666-6666-4666-8666-666666666666"},
          {"request_created_at", "2026-03-01T12:00:00Z"},
          {"name", "New"}},
         create_message.c_str()},
    };
    for (const Case& c : cases) {
        Json envelope = f.call(kLocal, c.tool, c.arguments);
        ASSERT_EQ(outcome(envelope), "invalid-argument") << c.tool << " " << envelope.dump();
        const std::string message = envelope["error"]["message"];
        // An unknown tool has no schema to describe, so it gets the shared message; the others
        // name their tool and its fields.
        EXPECT_EQ(message, c.message ? c.message : kSharedErrorMessage) << c.tool;
        // Null members show that the refusal was made before any configuration was looked at.
        EXPECT_TRUE(envelope["app_instance_id"].is_null());
        EXPECT_TRUE(envelope["store_epoch"].is_null());
        EXPECT_TRUE(envelope["config_revision"].is_null());
    }
}

// Calls the message builder directly with a small catalogue, because the length needed here
// depends on having many long field names.
TEST(ToolDispatch, ArgumentMessageIsCutToFiveHundredCharacters) {
    std::string tool = "t";
    std::string names;
    // Sixty names of seven or eight characters, with their separators, make 588 characters, well
    // past the limit. The accented letter takes two bytes in UTF-8, so cutting by bytes would give
    // a different count. Each piece starts with a comma, and substr(1) drops the first one.
    for (int i = 0; i < 60; ++i) names += R"(,"fieldé)" + std::to_string(i) + R"(":{})";
    const std::string catalogue = R"({"tools":[{"name":"t","inputSchema":{"properties":{)" +
                                  names.substr(1) + R"(},"required":[]}}]})";
    std::string message = invalid_arguments_message(catalogue, tool);
    EXPECT_EQ(message.rfind("Invalid t arguments. Allowed fields: [field", 0), 0u);
    size_t chars = 0;
    // Counts every byte except UTF-8 continuation bytes, which have the form 10xxxxxx. For the
    // accented letter, 0xC3 is counted and 0xA9 is not, so two bytes make one character.
    for (unsigned char ch : message) chars += (ch & 0xC0) != 0x80;
    EXPECT_EQ(chars, 500u);
}

TEST(ToolDispatch, UpdateFinalizationRefusesControlButNotReads) {
    ToolsFixture f("", {test::local_connection()});
    // The callback reports no blockers, so the finalization can begin. It then stays open while
    // both calls below are made.
    auto begun = f.host().manager().admission->begin_finalization(
        false, [] { return std::vector<UpdateBlocker>{}; });
    ASSERT_TRUE(begun.ok());
    // The arguments satisfy the tool's schema and carry the current instance id, so the call gets
    // past the argument check and is stopped by admission.
    Json start = f.call(kLocal, "start_service",
                        {{"project_id", kShop},
                         {"service_id", kWeb},
                         {"expected_app_instance_id", f.app_instance_id()},
                         {"expected_revision", "0"},
                         {"expected_generation", "0"}});
    EXPECT_EQ(outcome(start), "unavailable");
    EXPECT_TRUE(start["config_revision"].is_null());
    EXPECT_EQ(outcome(f.call(kLocal, "list_projects")), "ok");
    // Ends what begin_finalization started, so the fixture is not torn down with a finalization
    // still open.
    f.host().manager().admission->abort_finalization();
}

// A client that has gone, and a configuration that moved to another store epoch since the
// connection was paired: dispatch answers before any handler runs.
TEST(ToolDispatch, GoneClientAndOtherStoreEpoch) {
    ToolsFixture f("", {test::local_connection()});
    int pair[2];
    // Two connected ends in one process: ours is the descriptor dispatch is given for the client,
    // and peer plays the client. Each UniqueFd owns its end.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd ours(pair[0]);
    UniqueFd peer(pair[1]);
    Request request = test::request_for(kLocal, test::kTokenA, "get_capabilities");

    // dispatch_tool is called directly here, not through the fixture's call, so the test itself
    // takes the lock and holds it for all three calls.
    auto lock = f.host().guarded().lock();
    ASSERT_TRUE(lock.ok());
    Connection connection = test::local_connection();
    // The control case: this same request succeeds, so each refusal below can come only from the
    // one thing changed for it.
    ToolCall live{f.host(), **lock, connection, request, ours.get()};
    EXPECT_EQ(outcome(dispatch_tool(live)), "ok");

    Connection older = connection;
    // Only the copy of the connection changes; the configuration keeps its epoch. The mismatch
    // alone must be enough for a refusal, even with a good request and a live client.
    older.store_epoch = "9f0e8d7c-6b5a-4938-8271-605f4e3d2c1b";
    ToolCall stale{f.host(), **lock, older, request, ours.get()};
    Json refused = dispatch_tool(stale);
    EXPECT_EQ(outcome(refused), "unauthorized");
    EXPECT_TRUE(refused["store_epoch"].is_null());

    // Closing the peer is the hang-up. The descriptor in ours stays open and valid, so dispatch
    // has to learn of it from the state of the socket. This comes last because the pair cannot be
    // used for a live client afterwards.
    peer.reset();
    ToolCall gone{f.host(), **lock, connection, request, ours.get()};
    EXPECT_EQ(outcome(dispatch_tool(gone)), "unavailable");
}

// The compact envelope may be exactly 261,632 bytes; one byte more is "capacity-exceeded".
TEST(ToolDispatch, EnvelopeSizeLimit) {
    // Both ids have the same length, so the two envelopes differ only in the length of their
    // descriptions.
    constexpr const char* kExact = "66666666-6666-4666-8666-666666666661";
    constexpr const char* kOver = "66666666-6666-4666-8666-666666666662";
    // The envelope of get_project around a description of n bytes, to find n.
    auto size_with = [&](size_t n) {
        Json data{{"project", {{"id", kExact}, {"name", "P"}, {"service_count", 0}}},
                  {"service_ids", Json::array()},
                  {"action_ids", Json::array()},
                  {"description", std::string(n, 'd')},
                  {"definition_redacted", false}};
        // Only the lengths matter: a UUID has 36 characters whatever its value, the revision is
        // "0" because nothing is committed, and the time must be as long as the one the program
        // writes. A member added to the real envelope must be added here too.
        Json envelope{{"app_instance_id", uuid_v4()},
                      {"config_revision", "0"},
                      {"data", data},
                      {"observed_at", "2026-03-01T12:00:00Z"},
                      {"ok", true},
                      {"schema_version", 1},
                      {"store_epoch", test::kEpoch}};
        return dump_json(envelope).size();
    };
    // The letter d is one byte and needs no escaping, so each one adds exactly one byte. If the
    // empty envelope took 500 bytes, n would be 261,632 - 500 = 261,132.
    const size_t n = kEnvelopeLimit - size_with(0);
    ASSERT_EQ(size_with(n), kEnvelopeLimit);
    ToolsFixture f(members(Json::array({project(kExact, "P", std::string(n, 'd')),
                                        project(kOver, "P", std::string(n + 1, 'd'))}),
                           Json::array()),
                   {test::local_connection()});
    Json exact = f.call(kLocal, "get_project", {{"project_id", kExact}});
    ASSERT_EQ(outcome(exact), "ok");
    // Measures the real answer as well, which proves that the envelope built above has the same
    // size as the one dispatch makes.
    EXPECT_EQ(dump_json(exact).size(), kEnvelopeLimit);
    Json over = f.call(kLocal, "get_project", {{"project_id", kOver}});
    EXPECT_EQ(outcome(over), "capacity-exceeded");
    // The finished answer is dropped and replaced by an error without state, unlike a handler's
    // own failure, which keeps its revision.
    EXPECT_TRUE(over["config_revision"].is_null());
}

// ----- Page cursors ----------------------------------------------------------------------------

std::string numbered_id(size_t i) {
    // Pads to eight digits, so 50 gives "00000050-0000-4000-8000-000000000000" and each id has the
    // standard UUID length.
    return fmt::format("{:08}-0000-4000-8000-000000000000", i);
}

// Both tests page through the same 1,200 projects. The second connection has no grants and is
// there to present a cursor issued to the first.
class Cursors : public ::testing::Test {
  protected:
    static std::string many_projects() {
        Json projects = Json::array();
        // More than the 1,000 entries get_capabilities lists, and an exact multiple of the page
        // size of 100 used below.
        for (int i = 0; i < 1200; ++i) {
            projects.push_back(project(numbered_id(i).c_str(), "project " + std::to_string(i)));
        }
        return members(projects, Json::array());
    }

    Json page(const std::string& connection, Json args) {
        return f.call(connection, "list_projects", std::move(args));
    }

    // The initialiser runs before each test body, so every test has its own clock, revision and
    // cursors.
    ToolsFixture f{many_projects(), {test::local_connection(), test::scoped_connection({}, false)}};
};

TEST_F(Cursors, EveryProjectOnceAcrossPages) {
    Json capabilities = f.call(kLocal, "get_capabilities");
    // The list stops at 1,000 of the 1,200 projects while all_projects stays true, so the full set
    // has to come from list_projects.
    EXPECT_EQ(capabilities["data"]["readable_projects"].size(), 1000u);
    EXPECT_EQ(capabilities["data"]["all_projects"], true);

    std::vector<std::string> seen;
    // An integral float counts as the integer.
    Json args{{"page_size", 100.0}};
    size_t pages = 0;
    // Only a null next_cursor ends the loop normally; a refused page ends the test through the
    // ASSERT, so a failure cannot make it spin.
    for (;;) {
        Json envelope = page(kLocal, args);
        ASSERT_EQ(outcome(envelope), "ok") << envelope.dump().substr(0, 300);
        ++pages;
        for (const Json& item : envelope["data"]["items"])
            seen.push_back(item["id"].get<std::string>());
        if (envelope["data"]["next_cursor"].is_null()) break;
        args = Json{{"page_size", 100}, {"cursor", envelope["data"]["next_cursor"]}};
    }
    // 1,200 / 100 = 12. The last page is full and still has a null cursor, so a thirteenth, empty
    // page must not appear.
    EXPECT_EQ(pages, 12u);
    ASSERT_EQ(seen.size(), 1200u);
    // With the total already known to be 1,200, matching each position rules out skipped, repeated
    // and reordered projects.
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], numbered_id(i));
    }
}

TEST_F(Cursors, StaleCursorsAndAcceptedReplays) {
    Json first = page(kLocal, Json::object());
    const std::string cursor = first["data"]["next_cursor"];
    const Json second = page(kLocal, {{"cursor", cursor}});
    ASSERT_EQ(outcome(second), "ok");
    // The default page size is 50: the first page holds projects 0 to 49 and the second starts at
    // 50.
    EXPECT_EQ(second["data"]["items"][0]["id"], "00000050-0000-4000-8000-000000000000");

    // Replayed with nothing changed: the same page again; upper-case digits read the same.
    EXPECT_EQ(page(kLocal, {{"cursor", cursor}})["data"]["items"], second["data"]["items"]);
    std::string upper = cursor;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(page(kLocal, {{"cursor", upper}})["data"]["items"], second["data"]["items"]);

    std::string forged = cursor;
    // Swapping to 0 or 1 guarantees a change and keeps the character a valid hex digit, so
    // decoding still works and the signature is what no longer fits.
    forged[10] = forged[10] == '0' ? '1' : '0';
    // Dropping two digits removes one whole byte, so the rest is still well-formed hex and only
    // its length is wrong.
    const std::string signature_cut = cursor.substr(0, cursor.size() - 2);
    struct Case {
        const char* name;
        std::string connection;
        Json args;
    };
    // The last two rows contain the genuine cursor in full. Extra text after it, or another
    // connection presenting it, is enough to void it.
    const Case cases[] = {
        {"one payload digit changed", kLocal, {{"cursor", forged}}},
        {"signature cut short", kLocal, {{"cursor", signature_cut}}},
        {"a second full stop", kLocal, {{"cursor", cursor + ".00"}}},
        {"another connection", kScoped, {{"cursor", cursor}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(outcome(page(c.connection, c.args)), "stale-cursor") << c.name;

    // The cursor lives 300 seconds from its issue second.
    f.clock().advance_ms(300'000);
    // The limit is inclusive: at exactly 300 seconds the cursor still works, and one second later
    // it does not. Using it here does not extend its life.
    EXPECT_EQ(outcome(page(kLocal, {{"cursor", cursor}})), "ok");
    f.clock().advance_ms(1'000);
    EXPECT_EQ(outcome(page(kLocal, {{"cursor", cursor}})), "stale-cursor");

    // A commit, even one that changes nothing else, voids every cursor issued before it.
    const std::string fresh = page(kLocal, Json::object())["data"]["next_cursor"];
    // Using the cursor once before the commit shows it was good, so the refusal that follows can
    // come only from the commit.
    EXPECT_EQ(outcome(page(kLocal, {{"cursor", fresh}})), "ok");
    f.commit_nothing();
    Json after = page(kLocal, {{"cursor", fresh}});
    EXPECT_EQ(outcome(after), "stale-cursor");
    // A stale cursor is found while handling the call, so the answer carries the revision it saw:
    // "1", after the single commit above.
    EXPECT_EQ(after["config_revision"], "1");
}

}  // namespace
}  // namespace qv
