#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/crypto.hpp"
#include "common/guarded.hpp"
#include "common/os_error.hpp"
#include "platform/file_io.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

TEST(Crypto, Sha256KnownVectors) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, UuidV4TextAndForms) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string u = uuid_v4();
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        EXPECT_TRUE(is_uuid_text(u));
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
    const char* good[] = {
        "67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}", "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
    for (auto g : good) EXPECT_TRUE(is_uuid_text(g)) << g;
    const char* bad[] = {"",
                         "67e55044-10b1-426f-9247-bb680e5fe0c",
                         "67e55044x10b1-426f-9247-bb680e5fe0c8",
                         "{67e55044-10b1-426f-9247-bb680e5fe0c8",
                         "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
                         "g7e5504410b1426f9247bb680e5fe0c8"};
    for (auto b : bad) EXPECT_FALSE(is_uuid_text(b)) << b;
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

TEST(Crypto, DecodeHex) {
    EXPECT_EQ(decode_hex(""), std::string());
    EXPECT_EQ(decode_hex("00fFa0"), std::string("\x00\xff\xa0", 3));
    for (const char* bad : {"abc", "0g", "0x12", "12 ", "1.2"})
        EXPECT_EQ(decode_hex(bad), std::nullopt) << bad;
}

TEST(OsError, TextForm) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EAGAIN), "Resource temporarily unavailable (os error 11)");
}

TEST(Guarded, BreaksWhenAHolderFailsWithAnException) {
    Guarded<int> g(5);
    {
        auto l = g.lock();
        ASSERT_TRUE(l.ok());
        **l = 6;
    }
    EXPECT_FALSE(g.broken());
    try {
        auto l = g.lock();
        **l = 7;
        throw std::runtime_error("holder fails");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(g.broken());
    auto later = g.lock();
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error(), kBrokenLockText);
}

class FailingOps : public FileOps {
  public:
    enum class Step { None, Write, Copy, Flush, Rename };
    explicit FailingOps(Step s) : step_(s) {}
    Status write_all(int fd, std::string_view b) override {
        if (step_ == Step::Write) return fail_os(ENOSPC);
        return FileOps::write_all(fd, b);
    }
    Status copy_all(int from_fd, int to_fd) override {
        if (step_ == Step::Copy) return fail_os(ENOSPC);
        return FileOps::copy_all(from_fd, to_fd);
    }
    Status flush(int fd) override {
        if (step_ == Step::Flush) return fail_os(EIO);
        return FileOps::flush(fd);
    }
    Status rename(const fs::path& a, const fs::path& b) override {
        if (step_ == Step::Rename) return fail_os(EXDEV);
        return FileOps::rename(a, b);
    }

  private:
    Step step_;
};

TEST(AtomicReplace, ReplacesOwnerOnlyAndLeavesNoTemporaryFileOnFailure) {
    test::TempDir dir;
    auto target = dir / "config.json";
    test::write_text(target, "old");
    ASSERT_TRUE(replace_file_atomic(target, "new").ok());
    EXPECT_EQ(test::read_text(target), "new");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.json"});
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    for (auto step : {FailingOps::Step::Write, FailingOps::Step::Flush, FailingOps::Step::Rename}) {
        // Bare, and under a reserve, which must pass every step on.
        FailingOps ops(step);
        ReservedFileOps reserved(ops);
        for (FileOps* used : {static_cast<FileOps*>(&ops), static_cast<FileOps*>(&reserved)}) {
            auto st = replace_file_atomic(target, "lost", *used);
            EXPECT_FALSE(st.ok());
            EXPECT_EQ(test::read_text(target), "new");
            EXPECT_EQ(dir.entries(), std::vector<std::string>{"config.json"});
        }
    }
    // A folder in place of the target: the move fails, nothing is left behind.
    auto blocked = dir / "blocked";
    fs::create_directory(blocked);
    fs::create_directory(blocked / "inner");
    EXPECT_FALSE(replace_file_atomic(blocked, "x").ok());
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"blocked", "config.json"}));
}

// A copy of another file replaces the target by the same steps, owner-only, and a source that is
// missing or not a regular file is refused before any temporary file exists.
TEST(AtomicReplace, ACopyOfAFileReplacesTheSameWay) {
    test::TempDir dir;
    fs::create_directory(dir / "pics");
    const auto source = dir / "pics/pick.png";
    test::write_text(source, std::string("\x89PNG\0data", 9));
    fs::create_symlink(source, dir / "pics/link.png");
    auto target = dir / "logo.png";
    test::write_text(target, "old");
    ASSERT_TRUE(replace_file_with_copy(target, dir / "pics/link.png").ok());
    EXPECT_EQ(test::read_text(target), std::string("\x89PNG\0data", 9));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    for (auto step : {FailingOps::Step::Copy, FailingOps::Step::Flush, FailingOps::Step::Rename}) {
        FailingOps ops(step);
        ReservedFileOps reserved(ops);
        for (FileOps* used : {static_cast<FileOps*>(&ops), static_cast<FileOps*>(&reserved)}) {
            EXPECT_FALSE(replace_file_with_copy(target, source, *used).ok());
            EXPECT_EQ(test::read_text(target), std::string("\x89PNG\0data", 9));
            EXPECT_EQ(dir.entries(), (std::vector<std::string>{"logo.png", "pics"}));
        }
    }
    EXPECT_EQ(replace_file_with_copy(target, dir / "none.png").error(), os_error_text(ENOENT));
    EXPECT_EQ(replace_file_with_copy(target, dir / "pics").error(), os_error_text(EISDIR));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"logo.png", "pics"}));
}

// Where the kernel will not copy between the two (here from a pipe), the bytes go through a
// buffer from where the source stands.
TEST(CopyToEnd, FromAPipeThroughTheBuffer) {
    test::TempDir dir;
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    UniqueFd read_end(pipe_fds[0]);
    const std::string bytes = "skipped|" + std::string(100000, 'x') + "end";
    std::thread writer([&] {
        (void)write_fully(pipe_fds[1], bytes);
        ::close(pipe_fds[1]);
    });
    // However the test ends, the writer gets its bytes read and is joined.
    struct Joined {
        std::thread& writer;
        int fd;
        ~Joined() {
            char rest[4096];
            while (::read(fd, rest, sizeof rest) > 0) {
            }
            writer.join();
        }
    } joined{writer, read_end.get()};
    char skipped[8];
    ASSERT_EQ(::read(read_end.get(), skipped, sizeof skipped), 8);
    auto out = open_file(dir / "out", FileAccess::ReadWrite);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(copy_to_end(read_end.get(), out->get()).ok());
    EXPECT_EQ(test::read_text(dir / "out"), bytes.substr(8));
}

TEST(AtomicReplace, PendingReplaceDroppedDeletesTheTemporaryFile) {
    test::TempDir dir;
    auto target = dir / "a.json";
    {
        auto pending = prepare_replace(target, "x");
        ASSERT_TRUE(pending.ok());
        EXPECT_EQ(pending->temp_path().filename().string().substr(0, 4), ".tmp");
        EXPECT_EQ(pending->temp_path().filename().string().size(), 10u);
        EXPECT_TRUE(fs::exists(pending->temp_path()));
    }
    EXPECT_TRUE(dir.entries().empty());
}

TEST(Folders, XdgVariablesAndDefaults) {
    auto env = [](std::map<std::string, std::string> m) -> EnvLookup {
        return [m](const std::string& n) -> std::optional<std::string> {
            auto it = m.find(n);
            if (it == m.end()) return std::nullopt;
            return it->second;
        };
    };
    auto f = resolve_app_folders(env({{"HOME", "/home/u"}}));
    EXPECT_EQ(f.config, "/home/u/.config/com.mirtoll.quorvane");
    EXPECT_EQ(f.data, "/home/u/.local/share/com.mirtoll.quorvane");
    EXPECT_EQ(f.runtime.parent_path(), "/tmp");
    EXPECT_EQ(legacy_config_file(f), "/home/u/.config/com.vaskel.desktop/config.json");
    auto g = resolve_app_folders(env({{"HOME", "/home/u"},
                                      {"XDG_CONFIG_HOME", "/x/c"},
                                      {"XDG_DATA_HOME", "relative/ignored"},
                                      {"XDG_RUNTIME_DIR", "/run/user/7"}}));
    EXPECT_EQ(g.config, "/x/c/com.mirtoll.quorvane");
    EXPECT_EQ(g.data, "/home/u/.local/share/com.mirtoll.quorvane");
    EXPECT_EQ(g.runtime, "/run/user/7/com.mirtoll.quorvane");
    // Without HOME a folder without its own variable is unresolved; the others still resolve.
    auto h = resolve_app_folders(env({{"XDG_CONFIG_HOME", "/x/c"}, {"XDG_DATA_HOME", "rel"}}));
    EXPECT_EQ(h.config, "/x/c/com.mirtoll.quorvane");
    EXPECT_TRUE(h.data.empty());
    EXPECT_FALSE(h.runtime.empty());
    auto none = resolve_app_folders(env({}));
    EXPECT_TRUE(none.config.empty());
    EXPECT_TRUE(none.data.empty());
    EXPECT_FALSE(check_socket_path(std::string(108, 'a')).ok());
    EXPECT_TRUE(check_socket_path(std::string(107, 'a')).ok());
}

TEST(Folders, PrivateFolderRefusesWideModes) {
    test::TempDir dir;
    auto p = dir / "rt";
    ASSERT_TRUE(ensure_private_dir(p).ok());
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all);
    fs::permissions(p, fs::perms::group_read, fs::perm_options::add);
    EXPECT_FALSE(ensure_private_dir(p).ok());
}

// A test's temporary folder goes with everything in it, also folders a test locked its own
// user out of (run as root, nothing is locked out: this shows the fault as a plain user).
TEST(TestFolders, GoWithFoldersTheirOwnerMayNotEnterOrChange) {
    fs::path kept;
    {
        test::TempDir dir;
        kept = dir.path();
        fs::create_directories(dir / "a/locked/inside");
        fs::create_directories(dir / "a/read-only");
        test::write_text(dir / "a/locked/inside/file", "x");
        test::write_text(dir / "a/read-only/file", "x");
        ASSERT_EQ(::chmod((dir / "a/locked/inside").c_str(), 0), 0);
        ASSERT_EQ(::chmod((dir / "a/locked").c_str(), 0), 0);
        ASSERT_EQ(::chmod((dir / "a/read-only").c_str(), 0500), 0);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept))) << kept;
}

}  // namespace
}  // namespace qv
