// Pairing, the connection texts of paired and local connections, editing and revoking, through
// the program's command rows, with the resulting token used on the real socket.

#include "agent/pairing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include "agent/connection_edits.hpp"
#include "connections_fixture.hpp"
#include "protocol/envelope.hpp"
#include "protocol/private_files.hpp"

namespace qv {
namespace {

using test::AgentFixture;
using test::Client;
using test::config_changes;
using test::config_members;
using test::grant;
using test::grants_json;
using test::kEpoch;
using test::kProjectApi;
using test::kProjectWeb;
using test::project;
using test::replied;
using test::Seen;
using test::stored_registry;

// The only project most tests here configure: grants on kProjectWeb can be accepted, and an id
// outside this list is refused.
const std::string kWebOnly = config_members({project(kProjectWeb, "web")});

// What the connection's tool sees: its id and how many projects it is granted.
Json grants_tool(ToolCall& call) {
    // The answer is built from the connection carried by the call, not from registry.json, so a
    // test can read over the socket which grants and revision were in force for that request.
    Json e = Json::object();
    e["ok"] = true;
    e["data"] = Json{{"connection", call.connection.id},
                     {"projects", call.connection.grants.projects.size()},
                     {"revision", call.connection.permission_revision}};
    return e;
}

Json pair_args(const std::string& label, const Json& grants) {
    return Json{{"label", label}, {"grants", grants}};
}

// The profile a codex text names, read back from that text.
std::filesystem::path profile_of(const std::string& codex_text) {
    // The profile path is the second entry of args. If a key on the way is missing the result is
    // an empty path, which fails the caller's comparison.
    toml::table t = toml::parse(codex_text);
    return t["mcp_servers"]["quorvane"]["args"][1].value<std::string>().value_or("");
}

// Each request gets its own id, while the credentials and the store epoch come unchanged from the
// profile, as a real client would send them.
Request request_of(const Profile& profile) {
    Request r;
    r.id = uuid_v4();
    r.connection_id = profile.connection_id;
    r.token = profile.token;
    r.store_epoch = profile.store_epoch;
    r.method = "get_capabilities";
    return r;
}

// Opens a new connection for each call, so one call's outcome cannot depend on a socket an earlier
// one used.
Json call_tool(const std::string& socket, const Profile& profile) {
    Client client(socket);
    return test::reply_result(client.exchange(*request_line(request_of(profile))));
}

// A failed parse gives a default Profile without recording a failure here; it shows up later, when
// the empty token or id does not match.
Profile read_profile_file(const std::filesystem::path& path) {
    auto value = parse_record_text(test::read_text(path));
    return value ? read_profile(*value).value_or(Profile{}) : Profile{};
}

TEST(AgentPairing, PairUseEditAndRevokeThroughTheRows) {
    AgentFixture f({}, "run", kWebOnly);
    // Seeded as enabled, so the new token can be tried on the socket without another step.
    f.seed_registry(true, {});
    auto host = f.start(grants_tool);
    // Empties the operation log, so that the pairing's entry is the only one found below.
    f.operations();

    // The label has spaces at both ends and a tab inside. The stored label further down shows that
    // the ends are trimmed and the inner tab is kept.
    Json reply = replied(
        f.call("mcp_pair", pair_args("  reviewer\tbot ", grants_json({grant(kProjectWeb)}))));
    ASSERT_TRUE(reply.is_object()) << reply;
    const std::string id = reply["id"];
    EXPECT_TRUE(is_canonical_uuid(id));
    // A pairing goes through one configuration commit, even though it adds no project.
    EXPECT_EQ(config_changes(f), std::vector<std::string>{"native 1"});
    EXPECT_EQ(f.operations(), std::vector<std::string>{"pair ok"});

    // The profile: the five members in order, owner-only, its token's digest in the registry.
    const std::filesystem::path profile_path = profile_of(reply["configuration"]);
    EXPECT_EQ(profile_path, f.storage() / (id + ".json"));
    const std::string text = test::read_text(profile_path);
    const Profile profile = read_profile_file(profile_path);
    // The profile points to endpoint.json and not to the socket itself. The socket path changes
    // with each listening period, so a profile naming it would go stale once the endpoint was
    // switched off and on.
    EXPECT_EQ(text, R"({"connection_id":")" + id + R"(","token":")" + profile.token +
                        R"(","identity":"com.mirtoll.quorvane","store_epoch":")" + kEpoch +
                        R"(","descriptor":")" + (f.storage() / "endpoint.json").string() + "\"}");
    EXPECT_TRUE(check_private_path(profile_path, false).ok());
    const Registry stored = stored_registry(f);
    ASSERT_EQ(stored.connections.size(), 1u);
    const Connection& c = stored.connections.back();
    EXPECT_EQ(c.label, "reviewer\tbot");
    // The registry holds only the digest. The plain token exists in the profile alone, and the
    // next check searches the whole registry text to prove it.
    EXPECT_EQ(c.token_hash, sha256_hex(profile.token));
    EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName).find(profile.token),
              std::string::npos);
    // The count starts at 0, so the two edits below must bring it to exactly 2.
    EXPECT_EQ(c.permission_revision, 0u);
    EXPECT_FALSE(c.trusted_local);

    // The token works at once.
    Json answered = call_tool(f.socket_path(), profile);
    EXPECT_EQ(answered["data"]["connection"], id);
    EXPECT_EQ(answered["data"]["projects"], 1);

    // Edited grants (the same ones again count too) raise the permission revision each time.
    Json edit_args{{"id", id}, {"grants", grants_json({}, true)}};
    // The new grants name no project and only allow creating them. Sending the same arguments
    // twice takes the revision from 0 to 1 and then to 2.
    Json view = replied(f.call("mcp_edit", edit_args));
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["connections"][0]["grants"]["create_projects"], true);
    ASSERT_TRUE(replied(f.call("mcp_edit", edit_args)).is_object());
    EXPECT_EQ(stored_registry(f).connections.back().permission_revision, 2u);
    // The token from before the edits is still good; only what it may do has changed, from one
    // project to none, and it applies to the very next call.
    answered = call_tool(f.socket_path(), profile);
    EXPECT_EQ(answered["data"]["projects"], 0);
    EXPECT_EQ(answered["data"]["revision"], 2);
    EXPECT_EQ(config_changes(f).size(), 1u);  // edits leave config.json alone

    // Revoked: gone from the view and the file, its profile deleted, its token refused.
    view = replied(f.call("mcp_revoke", Json{{"id", id}}));
    ASSERT_TRUE(view.is_object());
    EXPECT_TRUE(view["connections"].empty());
    EXPECT_FALSE(std::filesystem::exists(profile_path));
    EXPECT_TRUE(stored_registry(f).connections.empty());
    Client late(f.socket_path());
    Seen seen = late.exchange(*request_line(request_of(profile)));
    // A revoked connection gets no reply at all, just a closed socket. That differs from the
    // "unauthorized" answer for a request caught by an edit in the last test of this file.
    EXPECT_EQ(seen.kind, Seen::Closed);
    // Revoking twice is an error and not a silent success.
    EXPECT_EQ(f.call("mcp_revoke", Json{{"id", id}}), R"(reject:"not-found")");
}

TEST(AgentPairing, LabelsAndGrantsAreCheckedBeforeAnythingIsWritten) {
    std::vector<Project> projects;
    for (int i = 0; i < 1001; ++i) {
        // The fixed part is 24 characters and the padded number 12, which gives the 36 of a UUID
        // and one more for the closing NUL. For i = 1000 the id ends in 000000001000.
        char id[37];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        projects.push_back(project(id, "p" + std::to_string(i)));
    }
    // kProjectWeb joins the numbered projects, but kProjectApi is left out on purpose: the "no
    // such project" case uses it.
    projects.push_back(project(kProjectWeb, "web"));
    AgentFixture f({}, "run", config_members(projects));
    f.seed_registry(true, {});
    auto host = f.start();

    std::vector<Grant> thousand;
    // The first thousand ids are used here, and the list below adds the project at index 1000. All
    // 1001 exist in the configuration, so only their number can be the reason for a refusal.
    for (int i = 0; i < 1000; ++i) thousand.push_back(grant(projects[static_cast<size_t>(i)].id));
    std::vector<Grant> too_many = thousand;
    too_many.push_back(grant(projects[1000].id));
    std::string upper = kProjectWeb;
    // The cast to unsigned char is needed because toupper is undefined for a negative char.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string eighty(80, 'x');
    std::string eighty_wide;
    // Eighty signs of three bytes make 240 bytes. The pairing must succeed, so the label limit has
    // to count characters and not bytes.
    for (int i = 0; i < 80; ++i) eighty_wide += "\xE2\x82\xAC";  // a euro sign: three bytes

    struct Case {
        const char* name;
        std::string label;
        Json grants;
        const char* answer;  // a rejection text, or nullptr for a pairing
    };
    // The NUL case passes its length because a string built from the bare literal would end at the
    // NUL and become a valid "a". The blank label includes a no-break space, so trimming has to
    // know more than ASCII blanks. The two accepted rows are the 80 wide characters and the list
    // of 1000 projects.
    const Case cases[] = {
        {"80 wide characters", eighty_wide, grants_json({}), nullptr},
        {"81 characters", eighty + "xy", grants_json({}), "invalid-argument"},
        {"spaces only", " \t\u00A0 ", grants_json({}), "invalid-argument"},
        {"a NUL", std::string("a\0b", 3), grants_json({}), "invalid-argument"},
        {"1000 projects", "many", grants_json(thousand), nullptr},
        {"1001 projects", "many", grants_json(too_many), "invalid-argument"},
        {"a project twice", "twice", grants_json({grant(kProjectWeb), grant(kProjectWeb)}),
         "invalid-argument"},
        {"an id in upper case", "upper", grants_json({grant(upper)}), "invalid-argument"},
        {"not a UUID", "bad", grants_json({grant("web")}), "invalid-argument"},
        {"no such project", "gone", grants_json({grant(test::kProjectApi)}), "invalid-argument"},
        {"runtime without metadata", "rt", grants_json({grant(kProjectWeb, false, true)}),
         "invalid-argument"},
        {"extend without create", "ext", grants_json({}, false, true), "invalid-argument"},
    };
    for (const Case& c : cases) {
        // Counted anew for each row, since the accepted rows add a connection and a commit that
        // later rows must not be blamed for.
        const size_t before = stored_registry(f).connections.size();
        const size_t changes = config_changes(f).size();
        std::string answer = f.call("mcp_pair", pair_args(c.label, c.grants));
        if (c.answer) {
            EXPECT_EQ(answer, std::string("reject:\"") + c.answer + "\"") << c.name;
            // A refused pairing may leave no trace in the registry, nor, on the next line, in the
            // configuration: the arguments are judged before the commit.
            EXPECT_EQ(stored_registry(f).connections.size(), before) << c.name;
            EXPECT_EQ(config_changes(f).size(), changes) << c.name;
        } else {
            EXPECT_TRUE(replied(answer).is_object()) << c.name << ": " << answer;
            EXPECT_EQ(stored_registry(f).connections.size(), before + 1) << c.name;
        }
    }
    // Malformed grants never reach the body.
    Json extra = grants_json({});
    extra["everything"] = true;
    EXPECT_EQ(
        f.call("mcp_pair", pair_args("x", extra)),
        R"(reject:"invalid args `grants` for command `mcp_pair`: unknown key \"everything\" in grants")");
    Json short_grant = grants_json({grant(kProjectWeb)});
    // A missing permission is an error and is not read as false, so a caller has to state each
    // one.
    short_grant["projects"][0].erase("add_services");
    EXPECT_EQ(
        f.call("mcp_pair", pair_args("x", short_grant)),
        R"(reject:"invalid args `grants` for command `mcp_pair`: missing key \"add_services\"")");
}

TEST(AgentPairing, CapacityAndASwitchedOffEndpoint) {
    AgentFixture f({}, "run", kWebOnly);
    std::vector<Connection> seeded;
    // Seven scoped connections with one shared token, which does no harm because no request is
    // authenticated in this test.
    for (int i = 0; i < 7; ++i) seeded.push_back(test::paired(uuid_v4(), test::kTokenA));
    Connection local = test::paired(uuid_v4(), test::kTokenB, "Local MCP");
    local.trusted_local = true;
    seeded.push_back(local);
    f.seed_registry(false, seeded);
    auto host = f.start();

    // With the endpoint off the pairing is turned away before the commit, so no configuration
    // change is announced.
    EXPECT_EQ(f.call("mcp_pair", pair_args("eighth", grants_json({}))), R"(reject:"unavailable")");
    EXPECT_TRUE(config_changes(f).empty());
    ASSERT_TRUE(mcp_enable(*host, true).ok());
    // The local connection does not count: seven scoped ones leave room for an eighth.
    EXPECT_TRUE(replied(f.call("mcp_pair", pair_args("eighth", grants_json({})))).is_object());
    EXPECT_EQ(f.call("mcp_pair", pair_args("ninth", grants_json({}))),
              R"(reject:"capacity-exceeded")");
    // Seven seeded, the local one and the eighth scoped one make nine entries; the refused ninth
    // pairing added nothing.
    EXPECT_EQ(stored_registry(f).connections.size(), 9u);
}

TEST(AgentPairing, FailuresAfterTheCommitLeaveNoConnection) {
    AgentFixture f({}, "run", kWebOnly);
    f.seed_registry(true, {});
    McpHostOptions options;
    // The options name a program folder without the bridge. The second half adds the bridge while
    // the same host keeps running, so it must be looked up at each pairing and not once at load.
    options.executable = f.program(false);
    auto host = f.load(std::move(options));
    // The command rows find the host through the shell, so it has to be registered there before
    // the first call.
    f.shell()->manage<McpHost>(host);

    // Without the bridge program: the commit happened and was announced, nothing else remains.
    EXPECT_EQ(f.call("mcp_pair", pair_args("a", grants_json({}))),
              R"(reject:"MCP helper unavailable. Build the helper before pairing.")");
    EXPECT_EQ(config_changes(f), std::vector<std::string>{"native 1"});
    EXPECT_TRUE(stored_registry(f).connections.empty());
    // The exact listing rules out a leftover profile or temporary file.
    EXPECT_EQ(test::entries(f.storage()),
              (std::vector<std::string>{"endpoint.json", "registry.json"}));

    // registry.json that cannot be replaced: the profile written just before is gone again.
    f.program(true);
    std::filesystem::remove(f.storage() / kRegistryFileName);
    // The non-empty folder in the registry's place makes the save fail after the profile has been
    // written, which forces the pairing to undo its own file.
    std::filesystem::create_directories(f.storage() / kRegistryFileName / "keep");
    EXPECT_EQ(f.call("mcp_pair", pair_args("a", grants_json({}))), R"(reject:"save-failed")");
    // registry.json is still listed, now as the folder made above.
    EXPECT_EQ(test::entries(f.storage()),
              (std::vector<std::string>{"endpoint.json", "registry.json"}));
    // The failed pairing is gone from the host's memory as well as from the disk.
    EXPECT_TRUE(replied(f.call("mcp_state"))["connections"].empty());
}

TEST(AgentPairing, ConnectionTextsForEitherClient) {
    AgentFixture f({}, "run", kWebOnly);
    f.seed_registry(true, {});
    auto host = f.start();
    Json paired = replied(f.call("mcp_pair", pair_args("a", grants_json({}))));
    const std::string id = paired["id"];
    const std::string profile = (f.storage() / (id + ".json")).string();
    // The bridge is expected in the same folder as the program itself.
    const std::string bridge = (f.program().parent_path() / "quorvane-mcp").string();

    struct Case {
        const char* name;
        Json args;
        std::string answer;
    };
    // The expected answers come from connection_text itself, encoded as a JSON string like the
    // reply. The cases thus test which client form is chosen and which paths go into it, not the
    // wording of the text.
    auto codex = [&] { return Json(*connection_text(bridge, profile, McpClient::Codex)).dump(); };
    auto claude = [&] {
        return Json(*connection_text(bridge, profile, McpClient::ClaudeDesktop)).dump();
    };
    // A missing client and a null one both mean codex. The client may also be a map with one key,
    // where the key names the client and its value, 0 here, does not matter.
    const Case cases[] = {
        {"no client", {{"id", id}}, codex()},
        {"null client", {{"id", id}, {"client", nullptr}}, codex()},
        {"codex", {{"id", id}, {"client", "codex"}}, codex()},
        {"claude-desktop", {{"id", id}, {"client", "claude-desktop"}}, claude()},
        {"a single-key map", {{"id", id}, {"client", {{"claude-desktop", 0}}}}, claude()},
        {"a number",
         {{"id", id}, {"client", 1}},
         R"(reject:"invalid args `client` for command `mcp_configuration`: invalid type: number, expected string or map")"},
        {"an unknown client",
         {{"id", id}, {"client", "gemini"}},
         R"(reject:"invalid args `client` for command `mcp_configuration`: unknown variant `gemini`, expected `codex` or `claude-desktop`")"},
        {"an unknown id", {{"id", uuid_v4()}}, R"(reject:"not-found")"},
    };
    for (const Case& c : cases) EXPECT_EQ(f.call("mcp_configuration", c.args), c.answer) << c.name;
    // The pairing reply already carries the default codex text, the same as a later request for
    // it.
    EXPECT_EQ(paired["configuration"].dump(), codex());

    // The text never changes the connection, and needs no running endpoint.
    const std::string registry = test::read_text(f.storage() / kRegistryFileName);
    ASSERT_TRUE(mcp_enable(*host, false).ok());
    const std::string off_registry = test::read_text(f.storage() / kRegistryFileName);
    EXPECT_EQ(f.call("mcp_configuration", {{"id", id}}), codex());
    EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName), off_registry);
    EXPECT_NE(registry, off_registry);  // only "enabled" differs

    // A profile deleted by hand fails the text until the connection is revoked.
    std::filesystem::remove(profile);
    const std::string answer = f.call("mcp_configuration", {{"id", id}});
    // The message of the private path check is passed on unchanged as the rejection.
    EXPECT_EQ(answer, "reject:\"" + check_private_path(profile, false).error() + "\"");
    // This rejection does not mean the connection was kept. It is removed first and only the
    // deletion of its profile fails, as the "not-found" on the next call shows.
    EXPECT_EQ(f.call("mcp_revoke", {{"id", id}}),
              R"(reject:"Connection revoked; profile cleanup failed.")");
    EXPECT_EQ(f.call("mcp_configuration", {{"id", id}}), R"(reject:"not-found")");
}

TEST(AgentPairing, LocalConnectionIsMadeOnceAndReused) {
    AgentFixture f({}, "run", kWebOnly);
    f.seed_registry(false, {});
    auto host = f.start();

    // While the endpoint is off the request is refused, and it does not create the connection
    // either.
    EXPECT_EQ(f.call("mcp_local_configuration"), R"(reject:"unavailable")");
    EXPECT_TRUE(stored_registry(f).connections.empty());
    ASSERT_TRUE(mcp_enable(*host, true).ok());

    const std::string first = f.call("mcp_local_configuration");
    // A reply is either a JSON text or begins with "reject:", so the prefix tells success from
    // failure.
    ASSERT_EQ(first.rfind("reject:", 0), std::string::npos) << first;
    EXPECT_EQ(config_changes(f), std::vector<std::string>{"native 1"});
    Registry stored = stored_registry(f);
    ASSERT_EQ(stored.connections.size(), 1u);
    const Connection local = stored.connections[0];
    EXPECT_TRUE(local.trusted_local);
    EXPECT_EQ(local.label, "Local MCP");
    // The connection has no grants of its own; the trusted_local flag is what sets it apart from a
    // scoped one.
    EXPECT_TRUE(local.grants.projects.empty() && !local.grants.create_projects);
    // The reply is a JSON string, so it is decoded first and only then read as TOML.
    EXPECT_EQ(profile_of(Json::parse(first).get<std::string>()),
              f.storage() / (local.id + ".json"));

    // Reused: the same text, no commit, no second connection; the other client's form.
    EXPECT_EQ(f.call("mcp_local_configuration"), first);
    // For the other client the text must equal what the ordinary configuration command gives for
    // the same id.
    EXPECT_EQ(f.call("mcp_local_configuration", {{"client", "claude-desktop"}}),
              f.call("mcp_configuration", {{"id", local.id}, {"client", "claude-desktop"}}));
    EXPECT_EQ(config_changes(f).size(), 1u);
    EXPECT_EQ(stored_registry(f).connections.size(), 1u);

    // Revoked, it is made anew with a new id on the next request.
    ASSERT_TRUE(replied(f.call("mcp_revoke", {{"id", local.id}})).is_object());
    const std::string second = f.call("mcp_local_configuration");
    stored = stored_registry(f);
    ASSERT_EQ(stored.connections.size(), 1u);
    // The profile file is named after the connection's id, so a new id also means a new path and a
    // different text.
    EXPECT_NE(stored.connections[0].id, local.id);
    EXPECT_NE(second, first);

    // Without the bridge program the commit still happens, but no connection is left.
    std::filesystem::remove(f.program().parent_path() / "quorvane-mcp");
    // The existing local connection has to go first, or the next request would simply reuse it and
    // never come to look for the bridge.
    ASSERT_TRUE(replied(f.call("mcp_revoke", {{"id", stored.connections[0].id}})).is_object());
    EXPECT_EQ(f.call("mcp_local_configuration"),
              R"(reject:"MCP helper unavailable. Build the helper before pairing.")");
    // One commit each for the first creation, the second one and the attempt that failed. Reusing
    // and revoking add none.
    EXPECT_EQ(config_changes(f), (std::vector<std::string>{"native 1", "native 2", "native 3"}));
    EXPECT_TRUE(stored_registry(f).connections.empty());
}

TEST(AgentPairing, EditsAndRevocationsChangeOnlyWhatTheySay) {
    AgentFixture f({}, "run", kWebOnly);
    // Both connections are written straight into the registry, so neither has a profile file. That
    // matters for the revocation further down.
    f.seed_registry(false, {test::paired(test::kConnectionA, test::kTokenA),
                            test::paired(test::kConnectionB, test::kTokenB)});
    auto host = f.start();
    const std::string a = test::kConnectionA;
    std::string upper = a;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    // Grants are checked before the id; ids match byte for byte. MCP is off throughout.
    EXPECT_EQ(f.call("mcp_edit", {{"id", uuid_v4()}, {"grants", grants_json({grant("web")})}}),
              R"(reject:"invalid-argument")");
    EXPECT_EQ(f.call("mcp_edit", {{"id", upper}, {"grants", grants_json({})}}),
              R"(reject:"not-found")");
    EXPECT_EQ(f.call("mcp_revoke", {{"id", upper}}), R"(reject:"not-found")");
    // A refused edit must not raise the revision.
    EXPECT_EQ(stored_registry(f).connections[0].permission_revision, 0u);

    // The raw reply is kept because the search below depends on the order of the keys as sent.
    const std::string edited =
        f.call("mcp_edit", {{"id", a}, {"grants", grants_json({grant(kProjectWeb)})}});
    Json view = replied(edited);
    ASSERT_TRUE(view.is_object());
    EXPECT_EQ(view["enabled"], false);
    // The view's keys in byte order.
    EXPECT_NE(
        edited.find(R"("grants":{"create_projects":false,"extend_created_projects":false,)"
                    R"("projects":[{"add_services":false,"definitions":false,"metadata":true,)"
                    R"("project_id":")" +
                    std::string(kProjectWeb) + R"(","runtime":false}]})"),
        std::string::npos)
        << edited;
    Registry stored = stored_registry(f);
    EXPECT_EQ(stored.connections[0].permission_revision, 1u);
    EXPECT_EQ(stored.connections[1].permission_revision, 0u);
    // The digest is untouched by the edit, so the client's profile goes on working.
    EXPECT_EQ(stored.connections[0].token_hash, sha256_hex(test::kTokenA));
    EXPECT_EQ(f.operations(), std::vector<std::string>{"edit ok"});

    // A registry that cannot be written keeps the old grants and the connection.
    std::filesystem::remove(f.storage() / kRegistryFileName);
    std::filesystem::create_directories(f.storage() / kRegistryFileName / "keep");
    EXPECT_EQ(f.call("mcp_edit", {{"id", a}, {"grants", grants_json({})}}),
              R"(reject:"save-failed")");
    EXPECT_EQ(f.call("mcp_revoke", {{"id", a}}), R"(reject:"save-failed")");
    view = replied(f.call("mcp_state"));
    EXPECT_EQ(view["connections"].size(), 2u);
    // One project is the grant from the successful edit above; the failed edit would have left
    // none.
    EXPECT_EQ(view["connections"][0]["grants"]["projects"].size(), 1u);
    // Neither failed attempt is logged as an operation.
    EXPECT_TRUE(f.operations().empty());
    // With the folder out of the way the next save can succeed. The old file is gone, so the
    // registry is written again from what the host holds in memory.
    std::filesystem::remove_all(f.storage() / kRegistryFileName);

    // Revoking one whose profile was never written (seeded) still revokes it.
    EXPECT_EQ(f.call("mcp_revoke", {{"id", a}}),
              R"(reject:"Connection revoked; profile cleanup failed.")");
    // The operation counts as done although the reply was a rejection: only the profile's deletion
    // failed.
    EXPECT_EQ(f.operations(), std::vector<std::string>{"revoke ok"});
    stored = stored_registry(f);
    ASSERT_EQ(stored.connections.size(), 1u);
    EXPECT_EQ(stored.connections[0].id, test::kConnectionB);

    // While an update is being finalized both are refused.
    auto begun = f.manager()->admission->begin_finalization(
        false, [] { return std::vector<UpdateBlocker>{}; });
    // The empty list shows that finalization is under way; without it the refusals below would
    // prove nothing.
    ASSERT_TRUE(begun.ok() && begun->empty());
    EXPECT_EQ(f.call("mcp_revoke", {{"id", test::kConnectionB}}),
              R"(reject:"Update finalization is in progress.")");
    EXPECT_EQ(f.call("mcp_edit", {{"id", test::kConnectionB}, {"grants", grants_json({})}}),
              R"(reject:"Update finalization is in progress.")");
}

TEST(AgentPairing, RequestInFlightAcrossAnEditIsRefused) {
    AgentFixture f({}, "run", kWebOnly);
    f.seed_registry(true, {});
    // Atomic because the tool need not run on the test's own thread.
    std::atomic<bool> edit_during_call{true};
    // The first call stands in for one whose reply is not written yet when the user's edit lands.
    auto host = f.start([&](ToolCall& call) {
        // exchange returns the old value and clears it in one step, so only the first call makes
        // the edit.
        if (edit_during_call.exchange(false)) {
            // The request came in under revision 0 and the edit raises it to 1 before the tool has
            // answered.
            Status edited = edit_connection(call.host, call.state, call.connection.id,
                                            Grants{{grant(kProjectWeb)}, false, false});
            EXPECT_TRUE(edited.ok()) << edited.error();
        }
        // The tool itself reports success in both calls. That the first client still reads
        // "unauthorized" shows the connection is checked again after the tool returns.
        return grants_tool(call);
    });
    Json reply = replied(f.call("mcp_pair", pair_args("a", grants_json({}))));
    const Profile profile = read_profile_file(profile_of(reply["configuration"]));

    Json refused = call_tool(f.socket_path(), profile);
    EXPECT_EQ(refused["error"]["code"], "unauthorized");
    // The edit did not revoke anything: the same profile is accepted on its next call and now sees
    // one project at revision 1.
    Json answered = call_tool(f.socket_path(), profile);
    EXPECT_EQ(answered["data"]["projects"], 1);
    EXPECT_EQ(answered["data"]["revision"], 1);
}

}  // namespace
}  // namespace qv
