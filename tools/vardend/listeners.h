// vardend listeners: the UDP, TCP and UNIX-domain sockets, and the steps
// that give up root once they are open.
//
// What it does: creates each listener with its start-up message (the
// socket file gets its owner, group and mode before it listens), and
// after all are open drops supplementary groups, the group and the user.
// Owns: the descriptors it returns belong to the caller (the daemon keeps
// them open until it ends).
// Trust: the configuration comes from the operator; the socket path is
// checked (length, kind of file) before anything is removed or bound.
// Limits: a socket path must fit sun_path with its terminator; a TCP
// connection idle for kDaemonKeepIdleSeconds is probed, and ends when
// kDaemonKeepProbes probes go unanswered.
// Errors: each failure prints the failed step through perror (or a line
// in that form) and one line saying what failed, and returns nothing (or
// false); the daemon then ends with status 1.
#ifndef VARDEN_TOOLS_VARDEND_LISTENERS_H
#define VARDEN_TOOLS_VARDEND_LISTENERS_H

#include <optional>

#include "options.h"

namespace vardend {

// Each returns the listening descriptor, non-blocking, or nothing after
// printing why it could not be created.
std::optional<int> open_udp_listener(const Config &config);
std::optional<int> open_tcp_listener(const Config &config);
std::optional<int> open_unix_listener(const Config &config);
// The policy service's listeners: TCP on the same address, and a
// UNIX-domain socket with the same owner, group and mode settings.
std::optional<int> open_policy_tcp_listener(const Config &config);
std::optional<int> open_policy_unix_listener(const Config &config);

// Gives the socket file the configured owner, group and mode (called by
// open_unix_listener between bind and listen).
bool apply_socket_ownership(const Config &config);
// Drops supplementary groups, sets the group, then the user.
bool drop_privileges(const Config &config);

}  // namespace vardend

#endif
