// vardend sending: getting a reply datagram out.
//
// What it does: sends a reply datagram on the shared UDP listener,
// waiting for room in its send buffer when it is full.
// Owns: nothing; the caller owns the descriptors and the texts.
// Trust: the peers may stop reading or vanish at any time; no send may
// raise SIGPIPE (MSG_NOSIGNAL).
// Limits: a datagram waits at most kDaemonSendWaitMs for buffer room.
// Errors: false with errno set when the text could not be sent.
#ifndef VARDEN_TOOLS_VARDEND_SENDING_H
#define VARDEN_TOOLS_VARDEND_SENDING_H

#include <sys/socket.h>

#include <string_view>

namespace vardend {

// Sends `text` as one datagram to `peer`. The UDP listener is
// non-blocking (the dispatch loop shares it), so a full send buffer means
// waiting for room rather than losing the reply.
bool send_datagram(int fd, std::string_view text, const sockaddr *peer, socklen_t peer_length);

}  // namespace vardend

#endif
