// The small platform pieces the configuration owner stands on: the file lock, the peer check
// of a stream socket, and reading a file that may be missing or may not be a regular file.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.hpp"
#include "platform/file_lock.hpp"
#include "platform/files.hpp"
#include "platform/peer_socket.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

TEST(FileLock, SecondOpenIsRefusedUntilTheFirstDescriptorCloses) {
    test::TempDir dir;
    auto path = dir / "x.lock";
    auto first = open_lock_file(path);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(try_lock_exclusive(first->get()).ok());
    // The file is created empty and owner-only.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = open_lock_file(path);
    ASSERT_TRUE(second.ok());
    auto refused = try_lock_exclusive(second->get());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), os_error_text(EWOULDBLOCK));

    first->reset();
    EXPECT_TRUE(try_lock_exclusive(second->get()).ok());
}

TEST(FileLock, ALinkInTheLocksPlaceIsRefusedNotFollowed) {
    test::TempDir dir;
    std::filesystem::create_symlink(dir / "target", dir / "x.lock");
    auto opened = open_lock_file(dir / "x.lock");
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), os_error_text(ELOOP));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "target")));
}

TEST(PeerSocket, OnlyAFullCloseCountsAsGone) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_TRUE(socket_peer_connected(sv[0]));
    // Unread data and a half-close leave the peer able to read our reply.
    ASSERT_EQ(::write(sv[1], "x", 1), 1);
    ASSERT_EQ(::shutdown(sv[1], SHUT_WR), 0);
    EXPECT_TRUE(socket_peer_connected(sv[0]));
    ::close(sv[1]);
    EXPECT_FALSE(socket_peer_connected(sv[0]));
    ::close(sv[0]);
    EXPECT_FALSE(socket_peer_connected(sv[0]));
    EXPECT_FALSE(socket_peer_connected(-1));
}

TEST(ReadFileIfExists, MissingRegularFolderAndFifo) {
    test::TempDir dir;
    auto missing = read_file_if_exists(dir / "none");
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());

    test::write_text(dir / "f", std::string("a\0b", 3));
    auto regular = read_file_if_exists(dir / "f");
    ASSERT_TRUE(regular.ok());
    EXPECT_EQ(**regular, std::string("a\0b", 3));

    std::filesystem::create_directory(dir / "d");
    auto folder = read_file_if_exists(dir / "d");
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), os_error_text(EISDIR));

    // A FIFO with no writer would block a plain open; it must be refused at once.
    ASSERT_EQ(::mkfifo((dir / "p").c_str(), 0600), 0);
    EXPECT_FALSE(read_file_if_exists(dir / "p").ok());
}

}  // namespace
}  // namespace qv
