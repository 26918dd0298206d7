// tool_write: see tool_write.h for the contract.
#include "tool_write.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace varden_tool {

bool write_all(int fd, std::string_view text, size_t *written) {
    size_t off = 0;
    bool socket = true;  // until the descriptor says it is not one
    bool ok = true;
    while (off < text.size()) {
        const char *at = text.data() + off;
        size_t left = text.size() - off;
        ssize_t n = socket ? send(fd, at, left, MSG_NOSIGNAL) : write(fd, at, left);
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing would never end the loop.
            if (n == 0) errno = EIO;
            ok = false;
            break;
        }
        off += static_cast<size_t>(n);
    }
    if (written != nullptr) *written = off;
    return ok;
}

}  // namespace varden_tool
