#include "platform/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Pty, OpensWithSizeFlagsAndResizes) {
    auto pair = open_pty(100, 30);
    ASSERT_TRUE(pair.ok()) << pair.error();
    auto size = pty_size(pair->slave.get());
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, (std::pair<uint16_t, uint16_t>{100, 30}));

    EXPECT_TRUE(fcntl(pair->master.fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(pair->master.fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(pair->slave.get(), F_GETFD) & FD_CLOEXEC);

    ASSERT_TRUE(pair->master.resize(120, 40).ok());
    EXPECT_EQ(*pty_size(pair->slave.get()), (std::pair<uint16_t, uint16_t>{120, 40}));

    PtyMaster closed;
    auto bad = closed.resize(1, 1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "Bad file descriptor (os error 9)");
}

TEST(Pty, ReadWaitsForOutputAndEndsWhenTheSlaveCloses) {
    auto pair = open_pty(100, 30);
    ASSERT_TRUE(pair.ok());
    ASSERT_EQ(::write(pair->slave.get(), "hi\n", 3), 3);
    uint8_t buf[8192];
    auto n = pty_read(pair->master.fd(), buf);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "hi\r\n");  // ONLCR

    pair->slave.reset();
    n = pty_read(pair->master.fd(), buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);  // EIO is the normal end
}

TEST(Pty, WriteToAReaderlessTerminalFailsAtTheDeadline) {
    auto pair = open_pty(100, 30);
    ASSERT_TRUE(pair.ok());
    // Lines, so the line discipline keeps them for a reader that never comes.
    std::string lines;
    while (lines.size() < (1u << 20)) lines += std::string(63, 'x') + "\n";
    const auto t0 = std::chrono::steady_clock::now();
    Status r =
        pty_write_all(pair->master.fd(),
                      {reinterpret_cast<const uint8_t*>(lines.data()), lines.size()}, t0 + 200ms);
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)");
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 5s);

    // Small writes go through while there is room.
    auto other = open_pty(100, 30);
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(pty_write_all(other->master.fd(), {reinterpret_cast<const uint8_t*>("ok\n"), 3},
                              std::chrono::steady_clock::now() + 200ms)
                    .ok());
}

}  // namespace
}  // namespace qv
