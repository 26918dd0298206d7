// Sending replies: a datagram waits for room in a full send buffer
// instead of being lost.
#include "sending.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(Sending, DatagramWaitsForRoomInAFullBuffer) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
    ASSERT_EQ(fcntl(pair[0], F_SETFL, O_NONBLOCK), 0);  // as the UDP listener is
    const std::string filler(512, 'f');
    int queued = 0;
    while (send(pair[0], filler.data(), filler.size(), 0) >= 0) ++queued;
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);

    // The reader empties its queue only after the send has found it full.
    std::string last;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[1024];
        for (int i = 0; i <= queued; ++i) {
            pollfd p{pair[1], POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;  // a lost reply fails, never hangs
            ssize_t n = recv(pair[1], buf, sizeof buf, 0);
            if (n < 0) break;
            last.assign(buf, static_cast<size_t>(n));
        }
    });
    EXPECT_TRUE(vardend::send_datagram(pair[0], "result=pass\n", nullptr, 0)) << std::strerror(errno);
    reader.join();
    EXPECT_EQ(last, "result=pass\n");
    close(pair[0]);
    close(pair[1]);
}

}  // namespace
