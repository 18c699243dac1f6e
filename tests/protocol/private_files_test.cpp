// What a private file must be before its bytes are trusted, on real files in a temporary folder.

#include "protocol/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "support/temp_dir.hpp"

namespace qv {
namespace {

const std::string kProfile =
    R"({"connection_id":"c","token":"t","identity":"com.mirtoll.quorvane","store_epoch":"e",)"
    R"("descriptor":"/d/endpoint.json"})";

// A POSIX access ACL that also grants a named user, in the kernel's extended-attribute form.
bool add_named_user_acl(const std::filesystem::path& path) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    const Entry entries[] = {{0x01, 6, 0xFFFFFFFF},
                             {0x02, 4, 65534},
                             {0x04, 0, 0xFFFFFFFF},
                             {0x10, 0, 0xFFFFFFFF},
                             {0x20, 0, 0xFFFFFFFF}};
    std::string value(4, '\0');
    const uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    value.append(reinterpret_cast<const char*>(entries), sizeof entries);
    return ::setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

class PrivateFiles : public ::testing::Test {
  protected:
    PrivateFiles() {
        folder_ = dir_ / "mcp-v1";
        std::filesystem::create_directory(folder_);
        ::chmod(folder_.c_str(), 0700);
    }
    std::filesystem::path file(const std::string& name, const std::string& text, mode_t mode) {
        auto p = folder_ / name;
        test::write_text(p, text);
        ::chmod(p.c_str(), mode);
        return p;
    }
    Result<Profile> read(const std::filesystem::path& p) {
        return read_private_json<Profile>(p, kPrivateJsonLimit, &read_profile);
    }

    test::TempDir dir_;
    std::filesystem::path folder_;
};

TEST_F(PrivateFiles, OwnerOnlyRegularFileIsRead) {
    auto profile = read(file("p.json", kProfile, 0600));
    ASSERT_TRUE(profile.ok()) << profile.error();
    EXPECT_EQ(profile->descriptor, "/d/endpoint.json");
    EXPECT_TRUE(read(file("r.json", kProfile, 0400)).ok());
    // Exactly the limit is read; one byte more is refused.
    const std::string padded = kProfile + std::string(kPrivateJsonLimit - kProfile.size(), ' ');
    EXPECT_TRUE(read(file("limit.json", padded, 0600)).ok());
    auto over = read(file("over.json", padded + " ", 0600));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "unauthorized");
}

TEST_F(PrivateFiles, RefusalsAndTheirCodes) {
    struct Case {
        const char* name;
        std::function<std::filesystem::path()> arrange;
        std::string code;
    };
    const Case cases[] = {
        {"missing file", [&] { return folder_ / "none.json"; }, "app-unavailable"},
        {"missing folder", [&] { return dir_ / "none" / "p.json"; }, "app-unavailable"},
        {"relative path", [&] { return std::filesystem::path("mcp-v1/p.json"); }, "unauthorized"},
        {"open to the group", [&] { return file("g.json", kProfile, 0640); }, "unauthorized"},
        {"open to everyone", [&] { return file("o.json", kProfile, 0644); }, "unauthorized"},
        {"symbolic link to a good file",
         [&] {
             auto target = file("t.json", kProfile, 0600);
             std::filesystem::create_symlink(target, folder_ / "l.json");
             return folder_ / "l.json";
         },
         "unauthorized"},
        {"FIFO",
         [&] {
             ::mkfifo((folder_ / "f.json").c_str(), 0600);
             return folder_ / "f.json";
         },
         "unauthorized"},
        {"folder in place of the file",
         [&] {
             std::filesystem::create_directory(folder_ / "d.json");
             ::chmod((folder_ / "d.json").c_str(), 0700);
             return folder_ / "d.json";
         },
         "unauthorized"},
        {"folder open to others",
         [&] {
             auto p = file("p.json", kProfile, 0600);
             ::chmod(folder_.c_str(), 0755);
             return p;
         },
         "unauthorized"},
        {"folder behind a symbolic link",
         [&] {
             file("p.json", kProfile, 0600);
             std::filesystem::create_directory_symlink(folder_, dir_ / "link");
             return dir_ / "link" / "p.json";
         },
         "unauthorized"},
        {"another record", [&] { return file("x.json", R"({"a":1})", 0600); }, "unauthorized"},
        {"a key twice",
         [&] {
             return file("k.json", kProfile.substr(0, kProfile.size() - 1) + R"(,"token":"t"})",
                         0600);
         },
         "unauthorized"},
    };
    for (const Case& c : cases) {
        ::chmod(folder_.c_str(), 0700);
        auto result = read(c.arrange());
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.code) << c.name;
    }
}

TEST_F(PrivateFiles, AnotherOwnerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    auto p = file("p.json", kProfile, 0600);
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(p).error(), "unauthorized");
    ASSERT_EQ(::chown(p.c_str(), 0, 0), 0);
    ::chown(folder_.c_str(), 65534, 65534);
    EXPECT_EQ(read(p).error(), "unauthorized");
}

TEST_F(PrivateFiles, ExtendedAclIsRefusedEvenWhenTheModeLooksPrivate) {
    auto p = file("p.json", kProfile, 0600);
    if (!add_named_user_acl(p)) GTEST_SKIP() << "this file system keeps no ACLs";
    ::chmod(p.c_str(), 0600);  // the ACL mask to nothing: the mode shows no group bits
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 077, 0u);
    EXPECT_EQ(read(p).error(), "unauthorized");
    EXPECT_EQ(check_private_path(p, false).error(), "unauthorized");
}

TEST_F(PrivateFiles, PathChecksExpectTheRightKind) {
    auto p = file("p.json", kProfile, 0600);
    EXPECT_TRUE(check_private_path(folder_, true).ok());
    EXPECT_TRUE(check_private_path(p, false).ok());
    EXPECT_EQ(check_private_path(folder_, false).error(), "unauthorized");
    EXPECT_EQ(check_private_path(p, true).error(), "unauthorized");
    EXPECT_EQ(check_private_path(folder_ / "none", true).error(), "app-unavailable");
}

}  // namespace
}  // namespace qv
