// The agent storage: the registry's exact bytes, its reading rules and value rules, the
// owner-only file replacement, and the start-up load on real folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent/mcp_commands.hpp"
#include "agent_fixture.hpp"

namespace qv {
namespace {

using test::AgentFixture;
using test::kConnectionA;
using test::kConnectionB;
using test::kEpoch;
using test::kTokenA;
using test::kTokenB;
using test::paired;

const std::string kProject = "5c0e7b1a-9d2f-4e3c-8b7a-6f5e4d3c2b1a";

TEST(AgentRegistry, WrittenCompactInDeclaredOrder) {
    Connection c = paired(kConnectionA, kTokenA, "Zoë \"laptop\"\n");
    c.trusted_local = true;
    c.permission_revision = 18446744073709551615u;
    c.grants.projects.push_back(Grant{kProject, true, false, true, false});
    c.grants.create_projects = true;
    Registry r{true, kEpoch, {c}};
    const std::string text = dump_json(to_json(r));
    EXPECT_EQ(text,
              std::string(R"({"enabled":true,"store_epoch":")") + kEpoch +
                  R"(","connections":[{"trusted_local":true,"id":")" + kConnectionA +
                  R"(","label":"Zoë \"laptop\"\n","created_at":"2026-03-01T12:00:00Z",)"
                  R"("token_hash":")" +
                  sha256_hex(kTokenA) + R"(","store_epoch":")" + kEpoch +
                  R"(","permission_revision":18446744073709551615,"grants":{"projects":[)"
                  R"({"project_id":")" +
                  kProject +
                  R"(","metadata":true,"runtime":false,"definitions":true,"add_services":false}],)"
                  R"("create_projects":true,"extend_created_projects":false}}]})");
    auto back = deserialize_registry(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(dump_json(to_json(*back)), text);
    EXPECT_EQ(
        dump_json(to_json(Registry{false, kEpoch, {}})),
        std::string(R"({"enabled":false,"store_epoch":")") + kEpoch + R"(","connections":[]})");
}

TEST(AgentRegistry, ReadingRules) {
    const std::string grants =
        R"({"projects":[],"create_projects":false,"extend_created_projects":false})";
    auto registry_with = [&](const std::string& connection) {
        return std::string(R"({"enabled":false,"store_epoch":")") + kEpoch +
               R"(","connections":[)" + connection + "]}";
    };
    auto connection_with = [&](const std::string& extra, const std::string& grants_text) {
        return std::string(R"({"id":")") + kConnectionA +
               R"(","label":"a","created_at":"t","token_hash":"h","store_epoch":"e",)"
               R"("permission_revision":PR,"grants":)" +
               grants_text + extra + "}";
    };
    auto plain = [&](const std::string& revision, const std::string& extra = "") {
        std::string c = connection_with(extra, grants);
        c.replace(c.find("PR"), 2, revision);
        return registry_with(c);
    };

    // Unknown keys of a registry and a connection are skipped and dropped at the next save;
    // a connection without trusted_local is not the local one.
    auto loose = deserialize_registry(R"({"later":1,)" + plain("7", R"(,"note":"x")").substr(1));
    ASSERT_TRUE(loose.ok()) << loose.error();
    EXPECT_FALSE(loose->connections.at(0).trusted_local);
    EXPECT_EQ(loose->connections.at(0).permission_revision, 7u);
    EXPECT_EQ(dump_json(to_json(*loose)).find("note"), std::string::npos);
    EXPECT_EQ(
        dump_json(to_json(loose->connections.at(0))).rfind(R"({"trusted_local":false,"id":)", 0),
        0u);

    struct Case {
        const char* name;
        std::string text;
    };
    std::string grant_extra = connection_with(
        "", R"({"projects":[],"create_projects":false,"extend_created_projects":false,"x":1})");
    grant_extra.replace(grant_extra.find("PR"), 2, "0");
    std::string project_extra = connection_with(
        "",
        R"({"projects":[{"project_id":"p","metadata":true,"runtime":false,"definitions":false,"add_services":false,"x":1}],"create_projects":false,"extend_created_projects":false})");
    project_extra.replace(project_extra.find("PR"), 2, "0");
    std::string null_label = plain("0");
    null_label.replace(null_label.find(R"("label":"a")"), 11, R"("label":null)");
    const Case refused[] = {
        {"unknown key in grants", registry_with(grant_extra)},
        {"unknown key in a grant", registry_with(project_extra)},
        {"negative revision", plain("-1")},
        {"fractional revision", plain("1.5")},
        {"revision past 64 bits", plain("18446744073709551616")},
        {"repeated key", plain("0", R"(,"label":"b")")},
        {"label null", null_label},
        {"text after the value", plain("0") + " x"},
        {"enabled as text",
         std::string(R"({"enabled":"true","store_epoch":")") + kEpoch + R"(","connections":[]})"},
        {"missing connections", std::string(R"({"enabled":true,"store_epoch":")") + kEpoch + "\"}"},
    };
    for (const Case& c : refused) EXPECT_FALSE(deserialize_registry(c.text).ok()) << c.name;
}

TEST(AgentRegistry, ValueRulesOfTheStartupLoad) {
    auto valid = [] {
        Connection local = paired(kConnectionB, kTokenB, "Local MCP");
        local.trusted_local = true;
        return Registry{true, kEpoch, {paired(kConnectionA, kTokenA), local}};
    };
    ASSERT_TRUE(validate_registry(valid()).ok());

    struct Case {
        const char* name;
        std::function<void(Registry&)> change;
        bool loads;
    };
    auto first = [](Registry& r) -> Connection& { return r.connections.front(); };
    auto scoped = [](int n) {
        return [n](Registry& r) {
            for (int i = 0; i < n; ++i) {
                Connection c = paired(uuid_v4(), kTokenA);
                r.connections.push_back(c);
            }
        };
    };
    auto grant = [](std::string id, bool metadata = true) {
        return Grant{std::move(id), metadata, true, false, false};
    };
    const Case cases[] = {
        {"label of 80 characters",
         [&](Registry& r) {
             std::string l;
             for (int i = 0; i < 80; ++i) l += "é";
             first(r).label = l;
         },
         true},
        {"label of 81 characters", [&](Registry& r) { first(r).label = std::string(81, 'x'); },
         false},
        {"empty label", [&](Registry& r) { first(r).label = ""; }, false},
        {"label of white space", [&](Registry& r) { first(r).label = " \t\u3000"; }, false},
        {"digest in upper case",
         [&](Registry& r) {
             for (char& c : first(r).token_hash) c = static_cast<char>(std::toupper(c));
         },
         true},
        {"digest of 63 digits", [&](Registry& r) { first(r).token_hash.pop_back(); }, false},
        {"digest of 65 digits", [&](Registry& r) { first(r).token_hash += "0"; }, false},
        {"eight scoped connections", scoped(7), true},
        {"nine scoped connections", scoped(8), false},
        {"two local connections", [&](Registry& r) { first(r).trusted_local = true; }, false},
        {"registry epoch in upper case",
         [&](Registry& r) {
             r.store_epoch = "2B7E1F0C-5D3A-4C1E-9F6B-0A8D7C6E5F41";
             for (auto& c : r.connections) c.store_epoch = r.store_epoch;
         },
         false},
        {"connection of another epoch",
         [&](Registry& r) { first(r).store_epoch = "11111111-2222-4333-8444-555555555555"; },
         false},
        {"connection id in braces", [&](Registry& r) { first(r).id = "{" + first(r).id + "}"; },
         false},
        {"connection id twice", [&](Registry& r) { r.connections.back().id = kConnectionA; },
         false},
        {"grant id without hyphens",
         [&](Registry& r) {
             first(r).grants.projects.push_back(grant("5c0e7b1a9d2f4e3c8b7a6f5e4d3c2b1a"));
         },
         true},
        {"same project granted twice",
         [&](Registry& r) {
             first(r).grants.projects = {grant(kProject), grant(kProject)};
         },
         false},
        {"grant id no UUID",
         [&](Registry& r) { first(r).grants.projects.push_back(grant("project-1")); }, false},
        {"runtime without metadata",
         [&](Registry& r) { first(r).grants.projects.push_back(grant(kProject, false)); }, false},
        {"extend without create",
         [&](Registry& r) { first(r).grants.extend_created_projects = true; }, false},
        {"1000 grants",
         [&](Registry& r) {
             for (int i = 0; i < 1000; ++i) first(r).grants.projects.push_back(grant(uuid_v4()));
         },
         true},
        {"1001 grants",
         [&](Registry& r) {
             for (int i = 0; i < 1001; ++i) first(r).grants.projects.push_back(grant(uuid_v4()));
         },
         false},
    };
    for (const Case& c : cases) {
        Registry r = valid();
        c.change(r);
        EXPECT_EQ(validate_registry(r).ok(), c.loads) << c.name;
    }
}

TEST(AgentRegistry, ReplacementLeavesNoTemporaryFileBehind) {
    test::TempDir dir;
    const auto target = dir / "registry.json";
    ASSERT_TRUE(save_registry(target, Registry{false, kEpoch, {}}).ok());
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A folder in the target's place cannot be replaced.
    const auto blocked = dir / "endpoint.json";
    std::filesystem::create_directories(blocked / "keep");
    auto refused = replace_private_file(blocked, "{}");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "save-failed");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"endpoint.json", "registry.json"}));
    EXPECT_EQ(test::read_text(target), dump_json(to_json(Registry{false, kEpoch, {}})));

    auto no_folder = replace_private_file("registry.json", "{}");
    ASSERT_FALSE(no_folder.ok());
    EXPECT_EQ(no_folder.error(), "unavailable");
}

// ----- Start-up load ---------------------------------------------------------------------------

TEST(AgentLoad, FirstStartCreatesTheFolderAndWritesNothing) {
    AgentFixture f;
    auto host = f.load();
    struct stat st {};
    ASSERT_EQ(::lstat(f.storage().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::is_empty(f.storage()));
    auto lock = host->guarded().lock();
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE((*lock)->registry.enabled);
    EXPECT_FALSE((*lock)->listening);
    EXPECT_EQ((*lock)->registry.store_epoch, kEpoch);
    EXPECT_EQ(host->storage_dir(), std::filesystem::canonical(f.storage()));
}

TEST(AgentLoad, NewStoreEpochResetsTheStorage) {
    AgentFixture f;
    const std::string old_epoch = "11111111-2222-4333-8444-555555555555";
    Connection a = paired(kConnectionA, kTokenA);
    a.store_epoch = old_epoch;
    f.seed_registry_text(dump_json(to_json(Registry{true, old_epoch, {a}})));
    test::write_text(f.storage() / profile_file_name(kConnectionA), "{}");
    test::write_text(f.storage() / "notes.txt", "kept");

    auto host = f.load();
    EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName),
              dump_json(to_json(Registry{false, kEpoch, {}})));
    EXPECT_FALSE(std::filesystem::exists(f.storage() / profile_file_name(kConnectionA)));
    EXPECT_TRUE(std::filesystem::exists(f.storage() / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(f.storage() / kDescriptorFileName));
    EXPECT_TRUE(std::filesystem::is_empty(f.folders().runtime));
}

TEST(AgentLoad, StorageThatCannotBeTrustedKeepsTheEndpointOff) {
    struct Case {
        const char* name;
        std::function<void(AgentFixture&)> arrange;
        bool loads;
    };
    auto pad_to = [](size_t size) {
        std::string text = dump_json(to_json(Registry{false, kEpoch, {}}));
        return text + std::string(size - text.size(), ' ');
    };
    const Case cases[] = {
        {"registry of exactly 2 MiB",
         [&](AgentFixture& f) { f.seed_registry_text(pad_to(kRegistryFileLimit)); }, true},
        {"registry one byte larger",
         [&](AgentFixture& f) { f.seed_registry_text(pad_to(kRegistryFileLimit + 1)); }, false},
        {"registry open to others",
         [](AgentFixture& f) {
             f.seed_registry(false, {});
             ::chmod((f.storage() / kRegistryFileName).c_str(), 0644);
         },
         false},
        {"registry behind a symbolic link",
         [](AgentFixture& f) {
             f.seed_registry(false, {});
             std::filesystem::rename(f.storage() / kRegistryFileName, f.storage() / "real.json");
             std::filesystem::create_symlink(f.storage() / "real.json",
                                             f.storage() / kRegistryFileName);
         },
         false},
        {"folder open to the group",
         [](AgentFixture& f) {
             f.seed_registry(false, {});
             ::chmod(f.storage().c_str(), 0750);
         },
         false},
        {"registry that breaks a rule",
         [](AgentFixture& f) {
             Connection a = paired(kConnectionA, kTokenA), b = paired(kConnectionB, kTokenB);
             a.trusted_local = b.trusted_local = true;
             f.seed_registry(false, {a, b});
         },
         false},
        {"enabled, but the runtime folder is open to others",
         [](AgentFixture& f) {
             f.seed_registry(true, {});
             ::chmod(f.folders().runtime.c_str(), 0755);
         },
         false},
    };
    for (const Case& c : cases) {
        AgentFixture f;
        c.arrange(f);
        const std::string before = test::read_text(f.storage() / kRegistryFileName);
        auto host = load_mcp_host(f.shell(), {});
        EXPECT_EQ(host.ok(), c.loads) << c.name;
        EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName), before) << c.name;
        EXPECT_FALSE(std::filesystem::exists(f.storage() / kDescriptorFileName)) << c.name;
    }
}

TEST(AgentLoad, RuleBreakingRegistryOfAnotherEpochIsNotReset) {
    AgentFixture f;
    const std::string old_epoch = "11111111-2222-4333-8444-555555555555";
    Connection a = paired(kConnectionA, kTokenA, "");
    a.store_epoch = old_epoch;
    const std::string text = dump_json(to_json(Registry{false, old_epoch, {a}}));
    f.seed_registry_text(text);
    test::write_text(f.storage() / profile_file_name(kConnectionA), "{}");
    EXPECT_FALSE(load_mcp_host(f.shell(), {}).ok());
    EXPECT_EQ(test::read_text(f.storage() / kRegistryFileName), text);
    EXPECT_TRUE(std::filesystem::exists(f.storage() / profile_file_name(kConnectionA)));
}

TEST(AgentLoad, StartupPrintsOneNoticeAndRunsWithoutTheEndpoint) {
    AgentFixture f;
    f.seed_registry_text("{not json");
    testing::internal::CaptureStderr();
    start_agent_endpoint(f.shell());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "quorvane: MCP storage unavailable\n");
    EXPECT_EQ(f.shell()->state<McpHost>(), nullptr);

    AgentFixture g;
    g.seed_registry(true, {});
    testing::internal::CaptureStderr();
    start_agent_endpoint(g.shell());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_NE(g.shell()->state<McpHost>(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(g.socket_path()));
    shutdown_agent_endpoint(*g.shell());
    EXPECT_FALSE(std::filesystem::exists(g.storage() / kDescriptorFileName));
}

}  // namespace
}  // namespace qv
