// vardend sending: see sending.h for the contract.
#include "sending.h"

#include <poll.h>

#include <cerrno>
#include <chrono>

#include "daemon_limits.h"

namespace vardend {

// Tries the send first and polls only while the buffer is full, until the datagram leaves, another
// error ends it or the deadline set on entry passes.
bool send_datagram(int fd, std::string_view text, const sockaddr *peer, socklen_t peer_length) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(varden::kDaemonSendWaitMs);
    for (;;) {
        if (sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, peer, peer_length) >= 0) return true;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        // Rounds down, so less than 1 ms left counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;  // errno still says why
        pollfd p{fd, POLLOUT, 0};
        // A timeout also loops back: one last sendto either succeeds or sets the errno returned.
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
}

}  // namespace vardend
