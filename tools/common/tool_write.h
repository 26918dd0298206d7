/*
 * tool_write: getting a buffer out whole to a descriptor.
 *
 * What it does: writes every byte of a text to a socket, a pipe or a
 * file, completing short writes and retrying after a signal (EINTR).
 * Owns: nothing; the caller owns the descriptor and the text.
 * Trust: the reader at the other end may stop reading or vanish at any
 * time. A socket is written with MSG_NOSIGNAL, so a vanished peer never
 * raises SIGPIPE; a pipe is written with write(2), where only a caller
 * that ignores SIGPIPE sees EPIPE instead of the signal.
 * Limits: none; a blocking descriptor waits as long as its reader does.
 * Errors: false with errno set. On a non-blocking descriptor that is
 * full, false with errno EAGAIN (or EWOULDBLOCK) after writing what fitted:
 * *written says how far it got, and the caller waits for room and
 * writes the rest.
 */
#ifndef VARDEN_TOOLS_TOOL_WRITE_H
#define VARDEN_TOOLS_TOOL_WRITE_H

#include <cstddef>
#include <string_view>

namespace varden_tool {

// Writes all of `text` to `fd`: true when every byte went out. `written`,
// when given, receives the bytes that did, on every path.
bool write_all(int fd, std::string_view text, size_t *written = nullptr);

}  // namespace varden_tool

#endif /* VARDEN_TOOLS_TOOL_WRITE_H */
