// The commit: its checks in order, its refusals, the atomic replacement and the digest.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "support/descriptors.hpp"
#include "support/owner_support.hpp"

namespace qv {
namespace {

using test::expectation_of;
using test::FaultyOps;
using test::OwnerFolders;
using test::read_text;
using test::write_text;

constexpr const char* kProjectA = "6f1c2b9e-6c39-4d64-9d4e-3f3b1a9b8a11";
constexpr const char* kProjectB = "a3e4a1c0-50c4-4ac4-bf53-0d6a9c4f7e22";
constexpr const char* kConnection = "d2b7c8e4-1b0a-4a4f-8f5e-7e9a6b3c2d33";

std::string document_with_revision(const std::string& revision) {
    return std::string(R"({"projects":[{"id":")") + kProjectA + R"(","name":"A"},{"id":")" +
           kProjectB + R"(","name":"B"}],"services":[{"id":"s1","project_id":")" + kProjectA +
           R"(","name":"api","path":"/srv","command":"run"}],)"
           R"("_quorvane_native":{"schema_version":1,)"
           R"("store_epoch":"0f8fad5b-d9cb-469f-a165-70867728950e","revision":")" +
           revision + R"(","creation_receipts":[],"created_projects":{")" + kProjectA + R"(":")" +
           kConnection + R"(",")" + kProjectB + R"(":")" + kConnection + R"("}}})";
}

// An owner over a stored document, with a file-operation seam the test steers.
struct CommitFixture : ::testing::Test {
    OwnerFolders f;
    FaultyOps ops;
    std::shared_ptr<ConfigOwner> owner;

    void SetUp() override { open_with(document_with_revision("7")); }
    void open_with(const std::string& text) {
        fs::create_directories(f.config_dir());
        write_text(f.config_file(), text);
        auto opened = ConfigOwner::open(f.folders, ops);
        ASSERT_TRUE(opened.ok()) << opened.error();
        owner = *opened;
    }
    ConfigState state() { return *owner->snapshot(); }
    ConfigSnapshot reply() { return *owner->snapshot_reply(); }
    CommitGuard save_guard() { return {WriterKind::FrontendSave, expectation_of(reply())}; }
    Result<ConfigSnapshot> save(AppConfig config) {
        return owner->transact(save_guard(), frontend_save_change(std::move(config)));
    }
    Result<ConfigSnapshot> internal() {
        return owner->transact({WriterKind::Internal, std::nullopt}, no_change());
    }
};

// A refused commit changes neither the file nor the state and leaves no temporary file.
#define EXPECT_REFUSED_WITHOUT_TRACE(call, text)              \
    do {                                                      \
        std::string file_before = read_text(f.config_file()); \
        ConfigState state_before = state();                   \
        auto refused = (call);                                \
        ASSERT_FALSE(refused.ok());                           \
        EXPECT_EQ(refused.error(), text);                     \
        EXPECT_EQ(read_text(f.config_file()), file_before);   \
        ConfigState state_after = state();                    \
        EXPECT_EQ(state_after.native, state_before.native);   \
        EXPECT_EQ(state_after.config, state_before.config);   \
        EXPECT_EQ(state_after.digest, state_before.digest);   \
        EXPECT_EQ(f.temp_files(), 0u);                        \
    } while (0)

TEST_F(CommitFixture, SaveRaisesTheRevisionAndHoldsTheDigestOfTheWrittenBytes) {
    AppConfig changed = state().config;
    changed.last_project_id = kProjectB;
    auto saved = save(changed);
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->revision, "8");
    EXPECT_EQ(saved->store_epoch, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_FALSE(saved->config.contains("menu_bar_notice_sent"));
    EXPECT_EQ(saved->config["last_project_id"], kProjectB);

    std::string on_disk = read_text(f.config_file());
    auto rendered = render_config_document(state().config, state().native);
    ASSERT_TRUE(rendered.ok());
    EXPECT_EQ(on_disk, *rendered);
    EXPECT_EQ(state().digest, sha256(*rendered));
    EXPECT_EQ(f.temp_files(), 0u);
    auto reread = read_config_document(on_disk);
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ(reread->native.revision, "8");
    EXPECT_EQ(reread->config.last_project_id, std::optional<std::string>(kProjectB));

    // Commits without a change still write a new revision.
    ASSERT_TRUE(internal().ok());
    EXPECT_EQ(state().native.revision, "9");
}

TEST_F(CommitFixture, ExpectationIsComparedAsText) {
    ConfigSnapshot now = reply();
    std::string upper_epoch = now.store_epoch;
    for (auto& c : upper_epoch) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Expectation> stale = {
        {now.store_epoch, "6"},      {now.store_epoch, "07"},   {now.store_epoch, "8"},
        {upper_epoch, now.revision}, {uuid_v4(), now.revision},
    };
    for (const auto& e : stale) {
        SCOPED_TRACE(e.store_epoch + " " + e.revision);
        EXPECT_REFUSED_WITHOUT_TRACE(
            owner->transact({WriterKind::FrontendSave, e}, frontend_save_change(AppConfig{})),
            kStateChangedText);
        EXPECT_REFUSED_WITHOUT_TRACE(owner->transact({WriterKind::AgentTool, e}, no_change()),
                                     kStateChangedText);
    }
    // An agent tool without an expectation is not compared.
    EXPECT_TRUE(owner->transact({WriterKind::AgentTool, std::nullopt}, no_change()).ok());
}

TEST_F(CommitFixture, OutsideChangesToTheFileAreRefused) {
    std::string original = read_text(f.config_file());
    {
        SCOPED_TRACE("edited");
        write_text(f.config_file(), original + " ");
        EXPECT_REFUSED_WITHOUT_TRACE(internal(), kExternalChangeText);
    }
    {
        SCOPED_TRACE("rewritten with the very same bytes");
        write_text(f.config_file(), original);
        ASSERT_TRUE(internal().ok());
    }
    {
        SCOPED_TRACE("deleted: nothing is written");
        fs::remove(f.config_file());
        auto refused = internal();
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), kExternalChangeText);
        EXPECT_FALSE(fs::exists(f.config_file()));
        EXPECT_EQ(f.temp_files(), 0u);
    }
}

TEST(ConfigCommit, FileCreatedFromOutsideBeforeTheFirstCommit) {
    OwnerFolders f;
    auto owner = ConfigOwner::open(f.folders);
    ASSERT_TRUE(owner.ok());
    write_text(f.config_file(), "{}");
    auto refused = (*owner)->transact({WriterKind::Internal, std::nullopt}, no_change());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kExternalChangeText);
    EXPECT_EQ(read_text(f.config_file()), "{}");
}

TEST_F(CommitFixture, LargestRevisionRefusesEveryCommit) {
    fs::remove(f.config_file());
    owner.reset();
    open_with(document_with_revision(std::to_string(std::numeric_limits<uint64_t>::max())));
    EXPECT_REFUSED_WITHOUT_TRACE(save(state().config), kCapacityExceededText);
    EXPECT_REFUSED_WITHOUT_TRACE(internal(), kCapacityExceededText);
    EXPECT_REFUSED_WITHOUT_TRACE(
        owner->transact({WriterKind::Internal, std::nullopt}, menu_bar_notice_change()),
        kCapacityExceededText);
    // One below still commits, to the largest.
    owner.reset();
    fs::remove(f.config_file());
    open_with(document_with_revision("18446744073709551614"));
    auto last = internal();
    ASSERT_TRUE(last.ok()) << last.error();
    EXPECT_EQ(last->revision, "18446744073709551615");
}

TEST_F(CommitFixture, AgentWhoseSocketClosedAfterTheTemporaryFileWasWritten) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ops.after_flush = [&] {
        EXPECT_EQ(f.temp_files(), 1u);  // the document is written and flushed by now
        ::close(sv[1]);
    };
    EXPECT_REFUSED_WITHOUT_TRACE(
        owner->transact({WriterKind::AgentTool, std::nullopt}, no_change(), sv[0]),
        kClientGoneText);
    ::close(sv[0]);

    // A client still connected, even one that shut its writing side, gets its commit.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ops.after_flush = [&] { ::shutdown(sv[1], SHUT_WR); };
    auto done = owner->transact({WriterKind::AgentTool, std::nullopt}, no_change(), sv[0]);
    EXPECT_TRUE(done.ok()) << done.error();
    ::close(sv[0]);
    ::close(sv[1]);
}

TEST_F(CommitFixture, SaveFailures) {
    for (auto step : {FaultyOps::Step::Create, FaultyOps::Step::Write, FaultyOps::Step::Flush,
                      FaultyOps::Step::Rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        ops.failing = step;
        EXPECT_REFUSED_WITHOUT_TRACE(save(state().config), kSaveFailedText);
        EXPECT_REFUSED_WITHOUT_TRACE(internal(), kSaveFailedText);
    }
    ops.failing = FaultyOps::Step::None;
    ASSERT_TRUE(internal().ok());  // nothing stays blocked after a failed save

    // A folder in place of config.json.
    fs::remove(f.config_file());
    fs::create_directories(f.config_file() / "inner");
    auto refused = internal();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kSaveFailedText);
    EXPECT_TRUE(fs::is_directory(f.config_file() / "inner"));
    EXPECT_EQ(f.temp_files(), 0u);
}

TEST(ConfigCommit, FolderPutInPlaceOfANewFileFailsTheMove) {
    // No file yet, so the digest check passes with none; the move onto the folder fails.
    OwnerFolders f;
    FaultyOps ops;
    auto owner = ConfigOwner::open(f.folders, ops);
    ASSERT_TRUE(owner.ok());
    ops.after_flush = [&] { fs::create_directories(f.config_file() / "inner"); };
    auto refused = (*owner)->transact({WriterKind::Internal, std::nullopt}, no_change());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kSaveFailedText);
    EXPECT_EQ(f.temp_files(), 0u);
    EXPECT_EQ((*owner)->snapshot()->native.revision, "0");
}

TEST_F(CommitFixture, OutsideWriteRightAfterTheMoveIsNotAdopted) {
    const std::string outside = R"({"projects":[]})";
    ops.after_rename = [&] { write_text(f.config_file(), outside); };
    auto committed = internal();
    ASSERT_TRUE(committed.ok()) << committed.error();
    EXPECT_EQ(committed->revision, "8");
    ops.after_rename = nullptr;

    auto rendered = render_config_document(state().config, state().native);
    ASSERT_TRUE(rendered.ok());
    EXPECT_EQ(state().digest, sha256(*rendered));
    EXPECT_NE(state().digest, sha256(outside));
    EXPECT_REFUSED_WITHOUT_TRACE(internal(), kExternalChangeText);
    EXPECT_EQ(read_text(f.config_file()), outside);
}

TEST(ConfigCommit, RecoveryAdmitsOnlyTheFrontEndSave) {
    OwnerFolders f;
    fs::create_directories(f.config_dir());
    write_text(f.config_file(), "{damaged");
    auto opened = ConfigOwner::open(f.folders);
    ASSERT_TRUE(opened.ok());
    auto& owner = **opened;
    ASSERT_TRUE(owner.snapshot()->recovery_required);
    Service edited{"s1", "p1", "api", "/srv", "run", std::nullopt};
    for (const auto& [guard, change] : std::vector<std::pair<CommitGuard, ConfigChange>>{
             {{WriterKind::AgentTool, std::nullopt}, service_edit_change(edited)},
             {{WriterKind::Internal, std::nullopt}, menu_bar_notice_change()},
             {{WriterKind::Internal, std::nullopt}, no_change()}}) {
        auto refused = owner.transact(guard, change);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), kRecoveryRequiredText);
    }
    EXPECT_FALSE(fs::exists(f.config_file()));

    ConfigSnapshot fresh = *owner.snapshot_reply();
    EXPECT_EQ(fresh.revision, "0");
    AppConfig config;
    Project project;
    project.id = "p1";
    project.name = "Web";
    config.projects.push_back(project);
    config.services.push_back(edited);
    auto saved = owner.transact({WriterKind::FrontendSave, expectation_of(fresh)},
                                frontend_save_change(config));
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->revision, "1");
    EXPECT_EQ(saved->store_epoch, fresh.store_epoch);
    EXPECT_FALSE(owner.snapshot()->recovery_required);

    edited.command = "run --watch";
    auto edit = owner.transact({WriterKind::AgentTool, std::nullopt}, service_edit_change(edited));
    ASSERT_TRUE(edit.ok()) << edit.error();
    EXPECT_EQ(owner.snapshot()->config.services.at(0).command, "run --watch");
}

TEST_F(CommitFixture, WriterChanges) {
    // The save never resets the notice flag; the notice is recorded once.
    auto notice = owner->transact({WriterKind::Internal, std::nullopt}, menu_bar_notice_change());
    ASSERT_TRUE(notice.ok()) << notice.error();
    EXPECT_REFUSED_WITHOUT_TRACE(
        owner->transact({WriterKind::Internal, std::nullopt}, menu_bar_notice_change()),
        kAlreadySentText);
    AppConfig sent = state().config;
    sent.menu_bar_notice_sent = false;
    ASSERT_TRUE(save(sent).ok());
    EXPECT_TRUE(state().config.menu_bar_notice_sent);

    // An edit of a service that is gone, or that moved to another project.
    Service edited = state().config.services.at(0);
    edited.project_id = kProjectB;
    EXPECT_REFUSED_WITHOUT_TRACE(
        owner->transact({WriterKind::AgentTool, std::nullopt}, service_edit_change(edited)),
        kStateChangedText);

    // A save that removes a project drops its created-project entry in the same commit.
    ASSERT_EQ(state().native.created_projects.size(), 2u);
    AppConfig fewer = state().config;
    fewer.projects.erase(fewer.projects.begin() + 1);
    ASSERT_TRUE(save(fewer).ok());
    EXPECT_EQ(state().native.created_projects,
              (std::map<std::string, std::string>{{kProjectA, kConnection}}));
    EXPECT_EQ(read_config_document(read_text(f.config_file()))->native.created_projects.size(), 1u);

    // A change's own refusal ends the commit with its text.
    EXPECT_REFUSED_WITHOUT_TRACE(owner->transact({WriterKind::Internal, std::nullopt},
                                                 [](ConfigState& s) -> Status {
                                                     s.config.projects.clear();
                                                     return fail("custom-refusal");
                                                 }),
                                 "custom-refusal");
}

TEST_F(CommitFixture, ChangeThatThrowsBreaksTheOwner) {
    EXPECT_THROW(
        (void)owner->transact({WriterKind::Internal, std::nullopt},
                              [](ConfigState&) -> Status { throw std::runtime_error("x"); }),
        std::runtime_error);
    auto after = owner->snapshot();
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error(), kBrokenLockText);
    EXPECT_FALSE(internal().ok());
}

TEST_F(CommitFixture, ConcurrentWritersAreSerialised) {
    // Savers race with internal writers and readers: every success gets its own revision,
    // a saver that lost the race gets "state-changed", and readers never see a torn state.
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::vector<std::string>> revisions(kThreads);
    std::atomic<int> stale{0}, torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                if (auto s = owner->snapshot();
                    s && s->native.revision != s->config.last_project_id.value_or("7"))
                    ++torn;
                ConfigState now = *owner->snapshot();
                AppConfig next = now.config;
                next.last_project_id = std::to_string(std::stoull(now.native.revision) + 1);
                auto done = t % 2 ? owner->transact(
                                        {WriterKind::FrontendSave,
                                         Expectation{now.native.store_epoch, now.native.revision}},
                                        frontend_save_change(next))
                                  : owner->transact({WriterKind::Internal, std::nullopt},
                                                    [](ConfigState& s) -> Status {
                                                        s.config.last_project_id = std::to_string(
                                                            std::stoull(s.native.revision) + 1);
                                                        return {};
                                                    });
                if (done) {
                    revisions[static_cast<size_t>(t)].push_back(done->revision);
                } else {
                    EXPECT_EQ(done.error(), kStateChangedText);
                    ++stale;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    size_t count = 0;
    for (const auto& r : revisions) {
        all.insert(r.begin(), r.end());
        count += r.size();
    }
    EXPECT_EQ(all.size(), count);
    EXPECT_EQ(count + static_cast<size_t>(stale.load()), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(state().native.revision, std::to_string(7 + count));
    EXPECT_EQ(torn.load(), 0);
    auto doc = read_config_document(read_text(f.config_file()));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->native.revision, state().native.revision);
}

Json receipt(const std::string& connection, int n) {
    char key[37];
    std::snprintf(key, sizeof key, "00000000-0000-4000-8000-%012d", n);
    return Json{{"connection_id", connection},
                {"request_key", key},
                {"created_at", 1},
                {"digest", std::string(64, 'a')},
                {"result", {{"project_id", kProjectA}, {"services", Json::array()}}}};
}

TEST(ConfigCommit, CreationReceiptLimits) {
    Native native = new_native_section();
    for (int i = 0; i < 256; ++i)
        ASSERT_TRUE(append_creation_receipt(native, receipt(kConnection, i)).ok()) << i;
    auto full = append_creation_receipt(native, receipt(kConnection, 256));
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), kCapacityExceededText);
    EXPECT_EQ(native.creation_receipts.size(), 256u);
    // Another connection still has room; a repeated request key would make the file
    // unreadable and is refused.
    EXPECT_TRUE(append_creation_receipt(native, receipt(uuid_v4(), 0)).ok());
    std::string other = uuid_v4();
    ASSERT_TRUE(append_creation_receipt(native, receipt(other, 1)).ok());
    EXPECT_FALSE(append_creation_receipt(native, receipt(other, 1)).ok());

    // The whole list may not pass 2 MiB as compact JSON.
    Native big = new_native_section();
    Json padded = receipt(uuid_v4(), 0);
    padded["padding"] =
        std::string(kMaxCreationReceiptsBytes - compact_json_size({padded}) - 20, 'x');
    ASSERT_TRUE(append_creation_receipt(big, padded).ok());
    auto over = append_creation_receipt(big, receipt(uuid_v4(), 1));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), kCapacityExceededText);
}

// Running services may hold every descriptor the hard limit allows: a save still commits, its
// opens drawing on the owner's reserved descriptor.
TEST_F(CommitFixture, ASaveCommitsWhenTheProcessHasNoDescriptorLeft) {
    AppConfig config = state().config;
    config.projects[0].name = "Renamed";
    test::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    auto saved = save(config);
    auto again = saved ? save(config) : saved;  // the reserve is back for the next one
    taken.release();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(again) << again.error();
    EXPECT_NE(read_text(f.config_file()).find("Renamed"), std::string::npos);
    EXPECT_EQ(state().native.revision, "9");
}

}  // namespace
}  // namespace qv
