// Whole-buffer writing: a text larger than a pipe holds goes out whole, a
// full non-blocking pipe says how far it got, and a socket whose peer is
// gone fails without raising SIGPIPE.
#include "tool_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace {

// Reads `fd` to its end.
std::string read_all(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return got;
        got.append(buf, static_cast<size_t>(n));
    }
}

const std::string kText = [] {
    std::string text(1 << 20, 'x');  // more than a pipe buffers
    for (size_t i = 0; i < text.size(); i += 4093) text[i] = static_cast<char>('a' + i % 26);
    return text;
}();

TEST(WriteAll, PipeTakesTheWholeText) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    std::thread reader([&] { got = read_all(p[0]); });
    size_t written = 0;
    EXPECT_TRUE(varden_tool::write_all(p[1], kText, &written));
    close(p[1]);
    reader.join();
    close(p[0]);
    EXPECT_EQ(written, kText.size());
    EXPECT_TRUE(got == kText) << got.size() << " bytes arrived";
}

TEST(WriteAll, FullNonBlockingPipeSaysHowFarItGot) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK), 0);
    size_t written = 0;
    EXPECT_FALSE(varden_tool::write_all(p[1], kText, &written));
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    close(p[1]);
    std::string got = read_all(p[0]);
    close(p[0]);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, kText.size());
    EXPECT_TRUE(got == kText.substr(0, written)) << got.size() << " bytes arrived, " << written << " said";
}

TEST(WriteAll, SocketWithoutPeerFailsWithoutSignal) {
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    close(s[1]);
    // SIGPIPE keeps its default action here: a signal would end the test.
    size_t written = 1;
    EXPECT_FALSE(varden_tool::write_all(s[0], "reply\n", &written));
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(written, 0u);
    close(s[0]);
}

}  // namespace
