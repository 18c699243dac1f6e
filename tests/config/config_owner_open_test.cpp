// Opening the configuration owner: folder, lock, legacy copy, damaged files.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include "host/app_shell.hpp"
#include "support/owner_support.hpp"
#include "support/processes.hpp"

// Checks ConfigOwner::open by planting files, folders or links on disk, opening an owner, and
// comparing its snapshot with what is left in the folder. An owner holds a lock for as long as it
// lives, so a test that opens the same folder twice must first destroy the earlier owner, unless
// refusal is the point. Outcomes fall into three groups: a usable state (fresh, loaded or copied
// from the legacy file), an empty state with recovery_required set, or an error text. Commits
// through transact show how the opened epoch and revision reach the file. Forked processes cover
// what one process cannot show about the lock.
extern char** environ;

namespace qv {
namespace {

using test::OwnerFolders;
using test::read_text;
using test::write_text;

// Fixed so that a test can tell an epoch loaded from the file from one made at opening.
constexpr const char* kEpoch = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A readable document with one project, one service and the notice flag set.
std::string stored_document(const std::string& revision = "4") {
    // The same revision must give the same bytes on each call: tests hash or compare a second
    // call's result against the file. The revision is stored as a JSON string, "4" and not 4.
    return R"({"projects":[{"id":"p1","name":"Web"}],)"
           R"("services":[{"id":"s1","project_id":"p1","name":"api","path":"/srv",)"
           R"("command":"npm run dev"}],"menu_bar_notice_sent":true,)"
           R"("_quorvane_native":{"schema_version":1,"store_epoch":")" +
           std::string(kEpoch) + R"(","revision":")" + revision +
           R"(","creation_receipts":[],"created_projects":{}}})";
}

// Whether the process has a descriptor open on a file of that name.
bool holds_open_file(pid_t pid, const std::string& name) {
    // If the folder cannot be listed, for instance because the process is gone, ec is set, the
    // loop is skipped and the answer is false. False alone therefore does not show that the
    // process is still running.
    std::error_code ec;
    std::filesystem::directory_iterator fds("/proc/" + std::to_string(pid) + "/fd", ec);
    for (; !ec && fds != std::filesystem::directory_iterator(); fds.increment(ec)) {
        // A descriptor may close between the listing and the read of its link; that entry is
        // skipped and the scan goes on.
        std::error_code link_ec;
        auto target = std::filesystem::read_symlink(fds->path(), link_ec);
        // Compares the last path component, so a file of that name in any folder counts.
        if (!link_ec && target.filename() == name) return true;
    }
    return false;
}

// Names of the form config.json.<36 characters>.corrupt, 12 + 36 + 8 = 56 characters long. What
// the middle part contains is left to the caller to check.
std::vector<std::string> corrupt_files(const OwnerFolders& f) {
    std::vector<std::string> out;
    for (const auto& name : f.entries()) {
        const std::string prefix = "config.json.", suffix = ".corrupt";
        // rfind with position 0 can match at the start alone, so this is a prefix test. The exact
        // length is what lets a caller take substr(12, 36) without running into the suffix.
        if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 36 + suffix.size() &&
            name.ends_with(suffix))
            out.push_back(name);
    }
    return out;
}

TEST(ConfigOwnerOpen, EmptyFolderOpensFreshWithoutWritingTheFile) {
    OwnerFolders f;
    auto owner = ConfigOwner::open(f.folders);
    ASSERT_TRUE(owner.ok()) << owner.error();
    // Comparing the whole listing rules out config.json and leftover temporary files in one step.
    EXPECT_EQ(f.entries(), std::vector<std::string>{kConfigLockFileName});
    struct stat st {};
    ASSERT_EQ(::stat(f.config_dir().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((f.config_dir() / kConfigLockFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);

    auto state = (*owner)->snapshot();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->native.revision, "0");
    EXPECT_TRUE(is_uuid_text(state->native.store_epoch));
    EXPECT_EQ(state->native.store_epoch.size(), 36u);
    // No file was read, so there are no bytes to have a digest of.
    EXPECT_FALSE(state->digest.has_value());
    EXPECT_FALSE(state->recovery_required);
    EXPECT_EQ(state->config, AppConfig{});

    // Until the first commit every start makes a new store epoch.
    std::string first_epoch = state->native.store_epoch;
    // Destroying the owner gives up the lock; with it still alive the next open would be refused,
    // even in this process.
    owner->reset();
    auto again = ConfigOwner::open(f.folders);
    ASSERT_TRUE(again.ok()) << again.error();
    auto reply = (*again)->snapshot_reply();
    ASSERT_TRUE(reply.ok());
    EXPECT_NE(reply->store_epoch, first_epoch);
    EXPECT_EQ(reply->revision, "0");

    // The first commit writes revision "1" under the epoch made at opening.
    auto committed = (*again)->transact({WriterKind::Internal, std::nullopt}, no_change());
    // The guard carries no expectation, so no epoch or revision has to match. A change that alters
    // nothing still counts as a commit and moves the revision from "0" to "1".
    ASSERT_TRUE(committed.ok()) << committed.error();
    EXPECT_EQ(committed->revision, "1");
    EXPECT_EQ(committed->store_epoch, reply->store_epoch);
    // Parsed from disk and not asked of the owner, so this shows what was really written.
    auto doc = read_config_document(read_text(f.config_file()));
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(doc->native.revision, "1");
    EXPECT_EQ(doc->native.store_epoch, reply->store_epoch);
    ASSERT_EQ(::stat(f.config_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ConfigOwnerOpen, ReadsAStoredDocumentWithItsDigest) {
    OwnerFolders f;
    fs::create_directories(f.config_dir());
    write_text(f.config_file(), stored_document());
    auto owner = ConfigOwner::open(f.folders);
    ASSERT_TRUE(owner.ok()) << owner.error();
    auto state = (*owner)->snapshot();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->native.store_epoch, kEpoch);
    EXPECT_EQ(state->native.revision, "4");
    ASSERT_EQ(state->config.services.size(), 1u);
    EXPECT_TRUE(state->config.menu_bar_notice_sent);
    // The digest covers the stored bytes as they are; hashing a re-serialised document could give
    // another value.
    EXPECT_EQ(state->digest, sha256(stored_document()));
    EXPECT_FALSE(state->recovery_required);
}

TEST(ConfigOwnerOpen, SecondProcessIsRefusedAndLeavesTheFileAlone) {
    OwnerFolders f;
    auto owner = ConfigOwner::open(f.folders);
    ASSERT_TRUE(owner.ok()) << owner.error();
    // Opening alone writes no config.json, so a commit is needed to have a file to compare later.
    ASSERT_TRUE((*owner)->transact({WriterKind::Internal, std::nullopt}, no_change()).ok());
    std::string before = read_text(f.config_file());
    struct stat st_before {};
    ASSERT_EQ(::stat(f.config_file().c_str(), &st_before), 0);

    // The child returns its result as text and the comparison happens here, because an assertion
    // failing in another process would not fail this test.
    auto child = test::run_in_child([&] {
        auto second = ConfigOwner::open(f.folders);
        return second ? std::string("opened") : second.error();
    });
    ASSERT_TRUE(WIFEXITED(child.status));
    EXPECT_EQ(child.output, kOwnerTakenText);

    // Within one process a second owner is refused the same way.
    auto same_process = ConfigOwner::open(f.folders);
    // A POSIX record lock belongs to the process and would not by itself refuse this second open.
    ASSERT_FALSE(same_process.ok());
    EXPECT_EQ(same_process.error(), kOwnerTakenText);

    struct stat st_after {};
    ASSERT_EQ(::stat(f.config_file().c_str(), &st_after), 0);
    EXPECT_EQ(read_text(f.config_file()), before);
    // Equal text is not enough: a replacement by rename would change the inode, and a rewrite in
    // place would touch the modification time.
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    EXPECT_EQ(f.temp_files(), 0u);
}

bool process_alive(pid_t pid) {
    // Signal 0 delivers nothing; kill only checks that the process exists and may be signalled.
    return ::kill(pid, 0) == 0;
}

TEST(ConfigOwnerOpen, SpawnedChildDoesNotKeepTheLockAfterTheOwnerExits) {
    OwnerFolders f;
    // report carries the sleeper's pid from the owner process to the test; go carries the one byte
    // that tells the owner process to exit.
    int report[2], go[2];
    // Close-on-exec keeps both pipes out of the sleeper once it has started.
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    pid_t owner_pid = ::fork();
    // The forked child passes here too, with 0; only a failed fork, -1, stops the test.
    ASSERT_GE(owner_pid, 0);
    if (owner_pid == 0) {
        // The owner process: open, spawn a long-lived child that closes no descriptor of its
        // own accord, say so, and exit when told.
        auto owner = ConfigOwner::open(f.folders);
        // Stays -1 if opening or spawning fails, which the test's ASSERT_GT on the received pid
        // turns into a failure.
        pid_t sleeper = -1;
        if (owner) {
            // Long enough to outlive the checks, yet it ends by itself if an assertion returns
            // before the kill at the end.
            const char* argv[] = {"sleep", "60", nullptr};
            if (::posix_spawn(&sleeper, "/bin/sleep", nullptr, nullptr,
                              const_cast<char* const*>(argv), environ) != 0)
                sleeper = -1;
        }
        (void)!::write(report[1], &sleeper, sizeof sleeper);
        // The read blocks with the owner alive, so the lock stays held until the byte comes. _exit
        // then runs no destructors, leaving it to the kernel's closing of descriptors to release
        // the lock.
        char c;
        (void)!::read(go[0], &c, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    ::close(go[0]);
    pid_t sleeper = -1;
    ASSERT_EQ(::read(report[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
    ASSERT_GT(sleeper, 0);

    // Shows that the lock is really held now; without this, the successful open further down would
    // prove nothing.
    auto while_owner_lives = ConfigOwner::open(f.folders);
    ASSERT_FALSE(while_owner_lives.ok());
    EXPECT_EQ(while_owner_lives.error(), kOwnerTakenText);

    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    // Once waitpid returns, the owner process has ended and its own descriptors are closed, so
    // only the sleeper could still hold the lock file.
    ASSERT_EQ(::waitpid(owner_pid, &status, 0), owner_pid);
    EXPECT_TRUE(process_alive(sleeper));
    // The spawn returned to the owner before the child's exec closed its inherited descriptors;
    // under load the child may still be between the two, holding the lock's open file.
    EXPECT_TRUE(test::eventually([&] { return !holds_open_file(sleeper, kConfigLockFileName); }))
        << "the child kept the lock file open after its exec";
    auto after_exit = ConfigOwner::open(f.folders);
    EXPECT_TRUE(after_exit.ok()) << after_exit.error();
    EXPECT_TRUE(process_alive(sleeper));  // the lock went although the child still runs
    ::kill(sleeper, SIGKILL);
    ::close(report[0]);
    ::close(go[1]);
}

TEST(ConfigOwnerOpen, DamagedFileIsSetAsideAndTheOwnerStartsEmpty) {
    // The first four fail as JSON text; the other four are valid JSON with a shape or value that
    // is refused. An empty file counts as damaged, unlike a missing one, which opens fresh.
    const std::vector<std::string> damaged = {
        "",                                    // zero bytes
        "{",                                   // invalid JSON
        "\xEF\xBB\xBF{}",                      // byte-order mark
        "{} {}",                               // trailing data
        "[]",                                  // not an object
        R"({"projects":null})",                // a record refused
        R"({"_quorvane_native":null})",        // native section refused
        R"({"menu_bar_notice_sent":"true"})",  // wrong kind
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        // New folders for each text, so exactly one set-aside file is expected per round.
        OwnerFolders f;
        fs::create_directories(f.config_dir());
        write_text(f.config_file(), text);
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_TRUE(owner.ok()) << owner.error();
        auto state = (*owner)->snapshot();
        ASSERT_TRUE(state.ok());
        // This flag is what sets the state apart from a fresh start: config, revision "0" and the
        // absent digest are the same in both.
        EXPECT_TRUE(state->recovery_required);
        EXPECT_EQ(state->config, AppConfig{});
        EXPECT_EQ(state->native.revision, "0");
        EXPECT_FALSE(state->digest.has_value());
        // The damaged file was moved away and nothing takes its place at opening.
        EXPECT_FALSE(fs::exists(f.config_file()));
        auto aside = corrupt_files(f);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(is_uuid_text(aside[0].substr(12, 36)));
        EXPECT_EQ(read_text(f.config_dir() / aside[0]), text);
    }
}

TEST(ConfigOwnerOpen, SetAsideNamesNeverRepeat) {
    OwnerFolders f;
    fs::create_directories(f.config_dir());
    for (int i = 0; i < 3; ++i) {
        // The earlier round moved config.json away, so it is written anew, and that round's owner
        // has already gone out of scope with its lock. A reused name would replace an older file
        // and leave fewer than three.
        write_text(f.config_file(), "not json " + std::to_string(i));
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_TRUE(owner.ok()) << owner.error();
    }
    EXPECT_EQ(corrupt_files(f).size(), 3u);
}

TEST(ConfigOwnerOpen, LegacyFileIsCopiedOnceAndLeftInPlace) {
    OwnerFolders f;
    fs::create_directories(f.legacy_file().parent_path());
    // The revisions tell the sources apart: "9" is the legacy copy, "10" the commit made on top of
    // it, and "100" a later legacy file that must not show up.
    write_text(f.legacy_file(), stored_document("9"));
    {
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_TRUE(owner.ok()) << owner.error();
        auto state = (*owner)->snapshot();
        ASSERT_TRUE(state.ok());
        EXPECT_EQ(state->native.revision, "9");
        EXPECT_EQ(state->config.projects.size(), 1u);
        EXPECT_EQ(state->digest, sha256(stored_document("9")));
        // The copy is byte for byte; opening does not raise the revision.
        EXPECT_EQ(read_text(f.config_file()), stored_document("9"));
        EXPECT_EQ(read_text(f.legacy_file()), stored_document("9"));
        ASSERT_TRUE((*owner)->transact({WriterKind::Internal, std::nullopt}, no_change()).ok());
    }
    // config.json exists now: the legacy file is never consulted again.
    write_text(f.legacy_file(), stored_document("100"));
    auto owner = ConfigOwner::open(f.folders);
    ASSERT_TRUE(owner.ok()) << owner.error();
    // 9 + 1 from the commit in the block above, whose end released the lock for this second open.
    EXPECT_EQ((*owner)->snapshot()->native.revision, "10");
    EXPECT_EQ(read_text(f.legacy_file()), stored_document("100"));
}

TEST(ConfigOwnerOpen, LegacyCandidatesThatAreNotCopied) {
    {
        SCOPED_TRACE("the legacy candidate is a folder");
        OwnerFolders f;
        // Creates a folder at the very path where the legacy file would be.
        fs::create_directories(f.legacy_file());
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_TRUE(owner.ok()) << owner.error();
        EXPECT_FALSE(fs::exists(f.config_file()));
        EXPECT_EQ((*owner)->snapshot()->native.revision, "0");
    }
    {
        SCOPED_TRACE("another identifier never looks for the legacy file");
        OwnerFolders f;
        f.folders.config = f.dir / "xdg" / "com.example.other";
        fs::create_directories(f.legacy_file().parent_path());
        // The legacy file is readable here, so only the different configuration folder explains
        // why it is not copied.
        write_text(f.legacy_file(), stored_document());
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_TRUE(owner.ok()) << owner.error();
        EXPECT_FALSE(fs::exists(f.config_file()));
    }
    {
        SCOPED_TRACE("a dangling symbolic link named config.json");
        OwnerFolders f;
        fs::create_directories(f.config_dir());
        fs::create_directories(f.legacy_file().parent_path());
        write_text(f.legacy_file(), stored_document());
        // An existence check that follows links would report config.json as absent. Revision "0",
        // not the legacy file's "4", shows that the link still keeps the copy from being made.
        fs::create_symlink(f.dir / "elsewhere.json", f.config_file());
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_TRUE(owner.ok()) << owner.error();
        EXPECT_FALSE(fs::exists(f.dir / "elsewhere.json"));
        EXPECT_EQ((*owner)->snapshot()->native.revision, "0");
    }
}

TEST(ConfigOwnerOpen, DamagedLegacyCopyIsSetAsideLikeAnyOther) {
    OwnerFolders f;
    fs::create_directories(f.legacy_file().parent_path());
    write_text(f.legacy_file(), "{oops");
    auto owner = ConfigOwner::open(f.folders);
    ASSERT_TRUE(owner.ok()) << owner.error();
    // The legacy text is copied first and judged afterwards as config.json, so the copy is set
    // aside while the original stays.
    EXPECT_TRUE((*owner)->snapshot()->recovery_required);
    auto aside = corrupt_files(f);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(f.config_dir() / aside[0]), "{oops");
    EXPECT_EQ(read_text(f.legacy_file()), "{oops");
}

TEST(ConfigOwnerOpen, FailuresEndOpeningWithTheirTextAndReleaseTheLock) {
    {
        OwnerFolders f;
        f.folders.config.clear();
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_FALSE(owner.ok());
        // Only the start is compared, since the rest of the message is not fixed here.
        EXPECT_EQ(owner.error().rfind("cannot resolve app config dir: ", 0), 0u) << owner.error();
    }
    {
        OwnerFolders f;
        // The configuration folder lies below xdg, so creating it runs into a plain file and gives
        // ENOTDIR.
        write_text(f.dir / "xdg", "a file where the folder should be");
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_FALSE(owner.ok());
        EXPECT_EQ(owner.error(), "cannot create config dir: " + os_error_text(ENOTDIR));
    }
    {
        OwnerFolders f;
        // A folder under the lock's name cannot serve as the lock file. The text differs from
        // kOwnerTakenText, as no other owner is involved.
        fs::create_directories(f.config_dir() / kConfigLockFileName);
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_FALSE(owner.ok());
        EXPECT_EQ(owner.error(), kOwnerUnavailableText);
    }
    // After the lock is taken: each failure closes it, so the next opening can succeed.
    auto expect_failure_then_open = [](OwnerFolders& f, test::FaultyOps& ops, const char* text,
                                       const std::function<void()>& repair) {
        auto owner = ConfigOwner::open(f.folders, ops);
        ASSERT_FALSE(owner.ok());
        EXPECT_EQ(owner.error(), text);
        // Removes a cause that lies on disk. Where the failure comes from ops, repair is empty and
        // resetting failing is the cure.
        repair();
        ops.failing = test::FaultyOps::Step::None;
        auto next = ConfigOwner::open(f.folders, ops);
        EXPECT_TRUE(next.ok()) << next.error();
    };
    {
        SCOPED_TRACE("config.json is a folder");
        OwnerFolders f;
        test::FaultyOps ops;
        // The inner folder makes config.json a non-empty directory, so the repair needs
        // remove_all.
        fs::create_directories(f.config_file() / "inner");
        expect_failure_then_open(f, ops, kCannotReadConfigText,
                                 [&] { fs::remove_all(f.config_file()); });
    }
    {
        SCOPED_TRACE("the legacy copy fails");
        OwnerFolders f;
        test::FaultyOps ops;
        ops.failing = test::FaultyOps::Step::Write;
        fs::create_directories(f.legacy_file().parent_path());
        write_text(f.legacy_file(), stored_document());
        expect_failure_then_open(f, ops, kMigrationFailedText, [] {});
        // Checked after both openings: neither the failed copy nor the successful one leaves a
        // temporary file.
        EXPECT_EQ(f.temp_files(), 0u);
    }
    {
        SCOPED_TRACE("the damaged file cannot be renamed");
        OwnerFolders f;
        test::FaultyOps ops;
        // Setting a damaged file aside is a rename, so this step fails with "{" still to be dealt
        // with, and the second opening can then move it.
        ops.failing = test::FaultyOps::Step::Rename;
        fs::create_directories(f.config_dir());
        write_text(f.config_file(), "{");
        expect_failure_then_open(f, ops, kRecoveryFailedText, [] {});
    }
}

// Links planted in the configuration folder, as a new user of the machine could: the program
// never creates or writes a file through one.
TEST(ConfigOwnerOpen, LinksInTheFolderAreNeverFollowedForWriting) {
    {
        SCOPED_TRACE("a dangling link as the owner lock");
        OwnerFolders f;
        fs::create_directories(f.config_dir());
        fs::create_symlink(f.dir / "planted", f.config_dir() / kConfigLockFileName);
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_FALSE(owner.ok());
        EXPECT_EQ(owner.error(), kOwnerUnavailableText);
        // symlink_status does not follow links, so anything at all created under that name would
        // be noticed.
        EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir / "planted")));
    }
    {
        SCOPED_TRACE("a link as the configuration file");
        OwnerFolders f;
        fs::create_directories(f.config_dir());
        write_text(f.dir / "elsewhere.json", stored_document());
        fs::create_symlink(f.dir / "elsewhere.json", f.config_file());
        auto owner = ConfigOwner::open(f.folders);
        ASSERT_TRUE(owner.ok()) << owner.error();
        // Reading through the link is allowed; the reply supplies the epoch and revision that the
        // guard below must match.
        auto snap = (*owner)->snapshot_reply();
        ASSERT_TRUE(snap.ok());
        CommitGuard guard{WriterKind::FrontendSave, Expectation{snap->store_epoch, snap->revision}};
        // Saves an empty configuration, so a write that went through the link would visibly change
        // elsewhere.json.
        ASSERT_TRUE((*owner)->transact(guard, frontend_save_change(AppConfig{})).ok());
        // The save replaced the link; what it pointed to is as it was.
        EXPECT_FALSE(fs::is_symlink(f.config_file()));
        EXPECT_EQ(read_text(f.dir / "elsewhere.json"), stored_document());
    }
}

TEST(ConfigOwnerOpen, CurrentConfigThroughTheShell) {
    OwnerFolders f;
    RecordingShell shell(f.folders);
    // No owner has been opened for this shell yet, so the call reports an error and does not open
    // one itself.
    auto missing = current_config(shell);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), kOwnerUnavailableText);

    fs::create_directories(f.config_dir());
    write_text(f.config_file(), stored_document());
    auto owner = open_config_owner(shell);
    ASSERT_TRUE(owner.ok()) << owner.error();
    // The shell holds the same owner that was returned, which lets the calls below work from the
    // shell alone.
    EXPECT_EQ(shell.state<ConfigOwner>(), *owner);
    auto config = current_config(shell);
    ASSERT_TRUE(config.ok());
    EXPECT_TRUE(config->menu_bar_notice_sent);
    EXPECT_EQ(config->projects.at(0).id, "p1");
    auto path = config_file_path(shell);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, f.config_file());
}

}  // namespace
}  // namespace qv
