// Project creation and service addition, called as dispatch calls them: the host mutex and the
// definitions lock held, an apply admitted as a configuration write, a real client socket whose
// peer may have gone, real folders, and a clock the test moves.

#include "agent/creation.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "agent/connection_edits.hpp"
#include "config/config_owner.hpp"
#include "connections_fixture.hpp"
#include "services/admission.hpp"
#include "services/definitions.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::kProjectApi;
using test::kProjectWeb;

// In seconds, as receipts store it; the manual clock takes it times 1000. It is the same instant
// as the request time in create() and add(), so requests are of age zero until a test moves the
// clock.
constexpr int64_t kNow = 1'772'366'400;  // 2026-03-01T12:00:00Z
constexpr const char* kLocal = "11111111-2222-4333-8444-555555555555";
constexpr const char* kCreator = "22222222-3333-4444-8555-666666666666";
constexpr const char* kPlain = "33333333-4444-4555-8666-777777777777";
constexpr const char* kWebAdder = "44444444-5555-4666-8777-888888888888";

Json service_input(const std::string& name, const fs::path& path, const std::string& command) {
    return Json{{"name", name}, {"path", path.string()}, {"command", command}};
}

class CreationTools : public ::testing::Test {
  protected:
    // The seeded service points at dir / "site", so dir has to be constructed before f. The folder
    // itself is made later, in SetUp.
    CreationTools()
        : f({}, "run",
            test::config_members(
                {test::project(kProjectWeb, "web"), test::project(kProjectApi, "api")},
                {test::service("7b7b7b7b-0000-4000-8000-000000000001", kProjectWeb, "site",
                               (dir / "site").string(), "npm run dev")})) {}

    void SetUp() override {
        fs::create_directories(dir / "site");
        fs::create_directories(dir / "worker");
        test::write_text(dir / "notes.txt", "");

        // Four connections that differ in their rights: the local one is trusted, the creator may
        // create projects and extend its own, plain may only create, and the adder may add
        // services to the web project. Several tests rest on a pair that differs in a single
        // right.
        Connection local = test::paired(kLocal, test::kTokenA, "Local MCP");
        local.trusted_local = true;
        Connection creator = test::paired(kCreator, test::kTokenA, "creator");
        creator.grants.create_projects = true;
        creator.grants.extend_created_projects = true;
        Connection plain = test::paired(kPlain, test::kTokenA, "plain");
        plain.grants.create_projects = true;
        Connection adder = test::paired(kWebAdder, test::kTokenA, "adder");
        adder.grants.projects = {test::grant(kProjectWeb, true, false, false, true)};
        f.seed_registry(true, {local, creator, plain, adder});
        host = f.start({}, clock);

        // A connected pair stands in for the agent's socket. The peer end is kept open in the
        // fixture so that the client end looks alive when an apply commits.
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        client.reset(pair[0]);
        peer.reset(pair[1]);
    }

    // One call of the tool as dispatch makes it.
    Result<Json> run(const std::string& connection_id, const std::string& tool, const Json& args) {
        // The order matters: the host mutex first, then the admission for an apply, then the
        // definitions lock. The guards are released in the reverse order on return.
        auto lock = host->guarded().lock();
        if (!lock) return fail(lock.error());
        HostState& state = **lock;
        // A copy, so the call keeps the rights as they were found even if the registry changes.
        // The id must be a registered one, since the lookup is dereferenced unchecked.
        const Connection connection = *find_connection(state.registry.connections, connection_id);
        // Empty for a preview, which writes nothing and needs no admission. Declared outside the
        // if so that an apply's admission lasts until the handler has returned.
        std::optional<AdmissionGuard> admitted;
        if (args.value("mode", "") == "apply")
            admitted.emplace(*admit(f.manager()->admission, AdmissionKind::ConfigurationWrite));
        auto definitions = f.manager()->definitions_lock.lock();
        Request request;
        request.connection_id = connection_id;
        request.method = tool;
        request.arguments = args;
        // As dispatch does: the handler reads the state taken under the definitions lock.
        auto snapshot = f.shell()->state<ConfigOwner>()->snapshot();
        EXPECT_TRUE(snapshot.ok());
        ToolCall call{*host, state, connection, request, client.get()};
        // Points at a local, which is enough because the handler has finished with the call before
        // this function returns.
        call.snapshot = &*snapshot;
        return handle_creation(call);
    }

    std::string code(const Result<Json>& r) { return r.ok() ? "ok" : r.error(); }

    // The request time is a fixed text, so two calls with the same arguments are the same request.
    // That is what the replay and conflict tests need.
    Json create(const std::string& key, const std::string& name, const Json& services,
                const std::string& token = "") {
        Json args{{"mode", token.empty() ? "preview" : "apply"},
                  {"request_key", key},
                  {"request_created_at", "2026-03-01T12:00:00Z"},
                  {"name", name},
                  {"services", services}};
        if (!token.empty()) args["preview_token"] = token;
        return args;
    }

    // An empty revision means the current one, read when the arguments are built. After a commit
    // the same call therefore builds different content, so a test that wants a true retry passes
    // the revision itself.
    Json add(const std::string& key, const std::string& project_id, const Json& services,
             const std::string& token = "", const std::string& revision = "") {
        Json args{{"mode", token.empty() ? "preview" : "apply"},
                  {"request_key", key},
                  {"request_created_at", "2026-03-01T12:00:00Z"},
                  {"project_id", project_id},
                  {"expected_revision", revision.empty() ? current_revision() : revision},
                  {"services", services}};
        if (!token.empty()) args["preview_token"] = token;
        return args;
    }

    std::string current_revision() {
        return f.shell()->state<ConfigOwner>()->snapshot_reply()->revision;
    }
    std::string config_text() { return test::read_text(f.folders().config / "config.json"); }
    ConfigDocument config() { return *read_config_document(config_text()); }
    // The temporary guard holds the host mutex until the count has been read, so this must not be
    // called from code that already holds it.
    size_t pending() { return (*host->guarded().lock())->pending_previews.size(); }

    // A write of the user's in between: the configuration as it is, saved again.
    void user_save() {
        // Saves the same configuration under the epoch and revision just read. The content stays
        // equal but the revision moves on, which is what makes an earlier preview stale.
        auto owner = f.shell()->state<ConfigOwner>();
        auto snapshot = owner->snapshot_reply();
        auto state = owner->snapshot();
        auto saved =
            owner->transact(CommitGuard{WriterKind::FrontendSave,
                                        Expectation{snapshot->store_epoch, snapshot->revision}},
                            frontend_save_change(state->config));
        ASSERT_TRUE(saved.ok()) << saved.error();
    }

    // Members are constructed in this order. dir comes first because the initializer of f builds a
    // service path from it.
    test::TempDir dir;
    test::AgentFixture f;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow * 1000);
    std::shared_ptr<McpHost> host;
    UniqueFd client;
    UniqueFd peer;
};

TEST_F(CreationTools, CreateProjectPreviewApplyAndReplay) {
    const std::string key = uuid_v4();
    // The spaces around " api " and " shop " are there to be trimmed: the preview and the stored
    // names must lack them, while the retries below send them again unchanged.
    const Json services = Json::array({service_input(" api ", dir / "worker", "go run ."),
                                       service_input("web", dir / "site", "npm run dev")});
    const std::string before = config_text();

    auto preview = run(kCreator, "create_project", create(key, " shop ", services));
    ASSERT_TRUE(preview.ok()) << preview.error();
    const std::string token = (*preview)["preview_token"];
    EXPECT_EQ(token.size(), 64u);
    // The token is checked by length alone and taken out, so that the rest can be compared as
    // exact text. expires_at is 12:05:00, the clock's 12:00:00 plus 300 s.
    Json shown = *preview;
    shown.erase("preview_token");
    EXPECT_EQ(dump_json(shown),
              R"({"expected_revision":"0","expires_at":"2026-03-01T12:05:00Z","persisted":false,)"
              R"("project_id":null,"project_name":"shop","service_names":["api","web"],)"
              R"("warnings":[]})");
    // Previewing again gives the same preview; nothing is written.
    EXPECT_EQ(*run(kCreator, "create_project", create(key, " shop ", services)), *preview);
    // The second preview found the first under the same key and content, so there is still a
    // single entry.
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(config_text(), before);
    // The service ids are chosen at preview time and used by the apply. They are copied here
    // because a successful apply removes the pending entry.
    const std::vector<std::string> ids = (*host->guarded().lock())->pending_previews[0].service_ids;

    auto applied = run(kCreator, "create_project", create(key, " shop ", services, token));
    ASSERT_TRUE(applied.ok()) << applied.error();
    const std::string project_id = (*applied)["project_id"];
    EXPECT_EQ(dump_json(*applied),
              R"({"commit_revision":"1","project_id":")" + project_id +
                  R"(","project_name":"shop","replayed":false,"services":[{"id":")" + ids[0] +
                  R"(","name":"api"},{"id":")" + ids[1] + R"(","name":"web"}],"started":false})");
    EXPECT_EQ(pending(), 0u);
    EXPECT_TRUE(f.manager()->admission->definitions_settled());

    ConfigDocument doc = config();
    EXPECT_EQ(doc.native.revision, "1");
    // Two seeded projects and the new one, which is appended last.
    ASSERT_EQ(doc.config.projects.size(), 3u);
    const Project& made = doc.config.projects.back();
    EXPECT_EQ(made.id, project_id);
    EXPECT_EQ(made.name, "shop");
    EXPECT_EQ(made.action_groups, (std::vector<ActionGroup>{{"default", "Actions"}}));
    EXPECT_TRUE(made.actions.empty() && made.links.empty() && !made.logo);
    ASSERT_EQ(doc.config.services.size(), 3u);
    // Index 0 is the seeded "site". The new service is compared as a whole, so a member that isn't
    // left at its default would fail too.
    EXPECT_EQ(doc.config.services[1],
              test::service(ids[0], project_id, "api", (dir / "worker").string(), "go run ."));
    EXPECT_EQ(doc.config.services[2].id, ids[1]);
    EXPECT_FALSE(doc.config.services[2].readiness);
    // The creator is recorded beside the project. This entry is what later lets that connection
    // see and extend what it made.
    EXPECT_EQ(doc.native.created_projects.at(project_id), kCreator);
    ASSERT_EQ(doc.native.creation_receipts.size(), 1u);
    const Json& receipt = doc.native.creation_receipts[0];
    EXPECT_EQ(receipt["connection_id"], kCreator);
    EXPECT_EQ(receipt["request_key"], key);
    EXPECT_EQ(receipt["created_at"], kNow);
    // The receipt keeps the reply as first given, with replayed false; the flag is set when the
    // result is served again.
    EXPECT_EQ(receipt["result"], *applied);
    EXPECT_EQ(test::config_changes(f), std::vector<std::string>{"mcp 1"});

    // Retried in either mode: the stored result, replayed, and nothing written.
    const std::string after = config_text();
    Json expected = *applied;
    expected["replayed"] = true;
    EXPECT_EQ(*run(kCreator, "create_project", create(key, " shop ", services, token)), expected);
    // A preview of an applied request answers with the stored result and not with a new preview,
    // so an agent that lost the reply can't create the project twice.
    EXPECT_EQ(*run(kCreator, "create_project", create(key, " shop ", services)), expected);
    EXPECT_EQ(config_text(), after);
    EXPECT_EQ(test::config_changes(f).size(), 1u);
    // The same key with other content, or another request time, is a conflict.
    EXPECT_EQ(code(run(kCreator, "create_project", create(key, "shop2", services))),
              "request-conflict");
    // The same instant written with +00:00 in place of Z. It still conflicts, so the request time
    // is compared as text.
    Json moved = create(key, " shop ", services);
    moved["request_created_at"] = "2026-03-01T12:00:00+00:00";
    EXPECT_EQ(code(run(kCreator, "create_project", moved)), "request-conflict");
    // Another connection's key of the same text is its own.
    EXPECT_EQ(code(run(kLocal, "create_project", create(key, "other", Json::array()))), "ok");
}

TEST_F(CreationTools, ApplyNeedsItsLivePreview) {
    const Json none = Json::array();
    const std::string key = uuid_v4();
    EXPECT_EQ(code(run(kPlain, "create_project", create(key, "a", none, std::string(64, 'a')))),
              "preview-expired");
    auto preview = run(kPlain, "create_project", create(key, "a", none));
    ASSERT_TRUE(preview.ok());
    const std::string token = (*preview)["preview_token"];
    // A wrong token gets the same answer as a missing preview, and it leaves the pending one in
    // place: the right token is still recognized further down.
    EXPECT_EQ(code(run(kPlain, "create_project", create(key, "a", none, std::string(64, 'b')))),
              "preview-expired");
    EXPECT_EQ(code(run(kPlain, "create_project", create(key, "b", none))), "request-conflict");

    // Another write since the preview: the apply is stale, and previewing again keeps the old.
    user_save();
    EXPECT_EQ(code(run(kPlain, "create_project", create(key, "a", none, token))), "state-changed");
    // The old preview comes back with its old token and old revision, so previewing under this key
    // doesn't refresh it. The next step takes a new key.
    EXPECT_EQ((*run(kPlain, "create_project", create(key, "a", none)))["preview_token"], token);
    // None of these reached a commit, so the gate was told nothing.
    EXPECT_TRUE(f.manager()->admission->definitions_settled());

    // At 300 s the preview is gone.
    const std::string fresh = uuid_v4();
    auto second = run(kPlain, "create_project", create(fresh, "c", none));
    ASSERT_TRUE(second.ok());
    // Exactly the lifetime, not beyond it: a preview is already gone at its expiry time.
    clock->advance_ms(300'000);
    EXPECT_EQ(
        code(run(kPlain, "create_project", create(fresh, "c", none, (*second)["preview_token"]))),
        "preview-expired");
    // The stale preview made at the start of the test has expired with the other one.
    EXPECT_EQ(pending(), 0u);
}

TEST_F(CreationTools, ClientGoneAtTheCommitKeepsThePreview) {
    const std::string key = uuid_v4();
    auto preview = run(kPlain, "create_project", create(key, "a", Json::array()));
    ASSERT_TRUE(preview.ok());
    const std::string before = config_text();
    // The live end is set aside, not closed, so the same apply can be retried with it below.
    UniqueFd live = std::move(client);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // One end of a new pair whose other end is closed at once, so the handler finds a client that
    // has hung up when it comes to commit.
    client.reset(pair[0]);
    ::close(pair[1]);

    const Json apply = create(key, "a", Json::array(), (*preview)["preview_token"]);
    EXPECT_EQ(code(run(kPlain, "create_project", apply)), "unavailable");
    EXPECT_EQ(config_text(), before);
    // The failed commit must not use up the preview, or the retry below would be told that it had
    // expired.
    EXPECT_EQ(pending(), 1u);
    // The commit ran and failed: the definitions count as unsettled until one succeeds.
    EXPECT_FALSE(f.manager()->admission->definitions_settled());
    client = std::move(live);
    // The identical arguments and token succeed once a live client is back, and this success is
    // what settles the definitions again.
    EXPECT_EQ(code(run(kPlain, "create_project", apply)), "ok");
    EXPECT_TRUE(f.manager()->admission->definitions_settled());
}

TEST_F(CreationTools, AddServicesChecksItsInputs) {
    const std::string rev = current_revision();
    struct Case {
        const char* name;
        std::string connection;
        Json args;
        std::string code;
    };
    // The same id in upper case. Ids are matched exactly, so it names no project.
    std::string upper = kProjectWeb;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const Json worker = Json::array({service_input("worker", dir / "worker", "go")});
    // Each case is a preview, so refusals come before any token exists. The revision "7" is stale
    // because nothing has been written and the current one is still "0". A hidden project and a
    // missing grant give the same answer, so a caller can't learn from it that a project exists.
    const Case cases[] = {
        {"a taken name", kWebAdder,
         add(uuid_v4(), kProjectWeb, Json::array({service_input(" site", dir / "worker", "go")})),
         "name-conflict"},
        {"a file as folder", kWebAdder,
         add(uuid_v4(), kProjectWeb, Json::array({service_input("w", dir / "notes.txt", "go")})),
         "invalid-argument"},
        {"a stale revision", kWebAdder, add(uuid_v4(), kProjectWeb, worker, "", "7"),
         "state-changed"},
        {"an id in upper case", kWebAdder, add(uuid_v4(), upper, worker),
         "not-found-or-not-authorized"},
        {"a project it cannot see", kWebAdder, add(uuid_v4(), kProjectApi, worker),
         "not-found-or-not-authorized"},
        {"no grant at all", kPlain, add(uuid_v4(), kProjectWeb, worker),
         "not-found-or-not-authorized"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(code(run(c.connection, "add_services", c.args)), c.code) << c.name;

    // A repeated folder and command is a warning, and the apply adds the service.
    const std::string key = uuid_v4();
    // The trailing "." makes the text differ from the seeded path while naming the same folder.
    // The warning shows that folders are compared by meaning, and the path is still stored as it
    // was sent.
    const Json again = Json::array({service_input("site2", dir / "site" / ".", "npm run dev")});
    auto preview = run(kWebAdder, "add_services", add(key, kProjectWeb, again));
    ASSERT_TRUE(preview.ok()) << preview.error();
    EXPECT_EQ((*preview)["project_id"], kProjectWeb);
    EXPECT_EQ((*preview)["project_name"], "web");
    EXPECT_EQ(dump_json((*preview)["warnings"]),
              R"([{"code":"same-path-command","service_name":"site2"}])");
    auto applied = run(kWebAdder, "add_services",
                       add(key, kProjectWeb, again, (*preview)["preview_token"], rev));
    ASSERT_TRUE(applied.ok()) << applied.error();
    EXPECT_EQ(config().config.services.back().name, "site2");
    EXPECT_EQ(config().config.services.back().path, (dir / "site" / ".").string());
    // The same key for the other tool is a conflict, against a receipt or a pending preview.
    EXPECT_EQ(code(run(kWebAdder, "add_services", add(key, kProjectWeb, worker))),
              "request-conflict");
    // This key stays at the preview stage and has no receipt, so the conflict below comes from the
    // pending entry. That entry remembers which tool it was made for.
    const std::string local_key = uuid_v4();
    ASSERT_EQ(code(run(kLocal, "add_services", add(local_key, kProjectWeb, worker))), "ok");
    EXPECT_EQ(code(run(kLocal, "create_project", create(local_key, "x", Json::array()))),
              "request-conflict");
}

TEST_F(CreationTools, WhoMayCreateAndExtend) {
    const Json one = Json::array({service_input("w", dir / "worker", "go")});
    // create_projects alone: an empty project only.
    EXPECT_EQ(code(run(kPlain, "create_project", create(uuid_v4(), "p", one))), "unauthorized");
    const std::string key = uuid_v4();
    auto preview = run(kPlain, "create_project", create(key, "mine", Json::array()));
    ASSERT_TRUE(preview.ok());
    auto made = run(kPlain, "create_project",
                    create(key, "mine", Json::array(), (*preview)["preview_token"]));
    ASSERT_TRUE(made.ok());
    // No grant names this project. The connection sees it because it is recorded as the creator.
    const std::string mine = (*made)["project_id"];
    // It sees its project, but may not extend it without extend_created_projects.
    EXPECT_EQ(code(run(kPlain, "add_services", add(uuid_v4(), mine, one))), "unauthorized");
    // The creator connection may extend projects, but those it made itself. For another
    // connection's project it gets the same answer as for one that doesn't exist.
    EXPECT_EQ(code(run(kCreator, "add_services", add(uuid_v4(), mine, one))),
              "not-found-or-not-authorized");
    // Names: a visible project's name (spaces aside) conflicts unless allowed; a hidden one not.
    EXPECT_EQ(code(run(kPlain, "create_project", create(uuid_v4(), " mine ", Json::array()))),
              "name-conflict");
    Json allowed = create(uuid_v4(), "mine", Json::array());
    allowed["allow_duplicate_name"] = true;
    EXPECT_EQ(code(run(kPlain, "create_project", allowed)), "ok");
    // The web project exists but is hidden from this connection. A conflict here would give its
    // existence away, so the name is accepted. The local connection sees the project and does get
    // the conflict.
    EXPECT_EQ(code(run(kPlain, "create_project", create(uuid_v4(), "web", Json::array()))), "ok");
    EXPECT_EQ(code(run(kLocal, "create_project", create(uuid_v4(), "web", Json::array()))),
              "name-conflict");
    // A space and a tab trim to an empty name, which is refused.
    EXPECT_EQ(code(run(kPlain, "create_project", create(uuid_v4(), " \t", Json::array()))),
              "invalid-argument");
    // The trusted local connection may do everything.
    EXPECT_EQ(code(run(kLocal, "add_services", add(uuid_v4(), kProjectApi, one))), "ok");
}

TEST_F(CreationTools, PreviewCapsAndWhatDropsPreviews) {
    // Fills this connection's allowance of eight pending previews. The ninth is refused, while
    // another connection can still preview, so the cap counts per connection.
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(code(run(kPlain, "create_project",
                           create(uuid_v4(), "p" + std::to_string(i), Json::array()))),
                  "ok");
    EXPECT_EQ(code(run(kPlain, "create_project", create(uuid_v4(), "p9", Json::array()))),
              "capacity-exceeded");
    EXPECT_EQ(code(run(kCreator, "create_project", create(uuid_v4(), "c", Json::array()))), "ok");
    // An edit of the connection drops its previews; an apply then finds none.
    const std::string key = uuid_v4();
    auto preview = run(kCreator, "create_project", create(key, "d", Json::array()));
    ASSERT_TRUE(preview.ok());
    // These grants equal the ones the connection already has, so it is the edit itself that drops
    // previews and not a loss of rights.
    auto edited = mcp_edit(*host, kCreator, Grants{{}, true, true});
    ASSERT_TRUE(edited.ok()) << edited.error();
    // Ten were pending: eight of the plain connection and two of the creator. The edit removed the
    // creator's two and left the others.
    EXPECT_EQ(pending(), 8u);
    EXPECT_EQ(code(run(kCreator, "create_project",
                       create(key, "d", Json::array(), (*preview)["preview_token"]))),
              "preview-expired");
    // Once they expire there is room again.
    clock->advance_ms(300'000);
    EXPECT_EQ(code(run(kPlain, "create_project", create(uuid_v4(), "p9", Json::array()))), "ok");
    // The eight expired previews were cleared before the cap was checked, which leaves the new
    // one.
    EXPECT_EQ(pending(), 1u);
}

TEST_F(CreationTools, ReplayAfterTheProjectWasDeleted) {
    const std::string key = uuid_v4();
    const Json none = Json::array();
    auto preview = run(kPlain, "create_project", create(key, "gone", none));
    auto made =
        run(kPlain, "create_project", create(key, "gone", none, (*preview)["preview_token"]));
    ASSERT_TRUE(made.ok());
    // A second project made by the local connection, so that a creator with narrow rights and a
    // trusted one can be compared once both projects are gone.
    const std::string local_key = uuid_v4();
    auto local_preview = run(kLocal, "create_project", create(local_key, "gone too", none));
    ASSERT_TRUE(run(kLocal, "create_project",
                    create(local_key, "gone too", none, (*local_preview)["preview_token"]))
                    .ok());

    // The user removes both projects.
    auto owner = f.shell()->state<ConfigOwner>();
    auto state = owner->snapshot();
    // The first two projects are the seeded ones, so cutting the list to two removes exactly the
    // two made above. Their receipts are what the retries below run into.
    state->config.projects.resize(2);
    auto snapshot = owner->snapshot_reply();
    ASSERT_TRUE(owner
                    ->transact(CommitGuard{WriterKind::FrontendSave,
                                           Expectation{snapshot->store_epoch, snapshot->revision}},
                               frontend_save_change(state->config))
                    .ok());
    // Its creator no longer sees it; the local connection learns that it is gone.
    EXPECT_EQ(code(run(kPlain, "create_project", create(key, "gone", none))), "unauthorized");
    // The receipt says the project was made, but it no longer exists, so neither a replay nor a
    // second creation would be right.
    EXPECT_EQ(code(run(kLocal, "create_project", create(local_key, "gone too", none))),
              "outcome-unknown");
}

TEST_F(CreationTools, RequestTimeComesFirst) {
    Json old = create(uuid_v4(), "a", Json::array());
    // About four weeks before the clock's time, which is too old for a request. The other
    // arguments are good, so the time alone decides the answer.
    old["request_created_at"] = "2026-02-01T00:00:00Z";
    EXPECT_EQ(code(run(kPlain, "create_project", old)), "request-expired");
    // Text that isn't a timestamp is a fault in the argument and gets a different code from one
    // that is merely too old.
    old["request_created_at"] = "soon";
    EXPECT_EQ(code(run(kPlain, "create_project", old)), "invalid-argument");
}

}  // namespace
}  // namespace qv
