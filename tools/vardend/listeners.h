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
// A listener that fails after its socket file was made removes the file.
// Errors: each failure prints the failed step through perror (or a line
// in that form) and one line saying what failed, and returns nothing (or
// false); the daemon then ends with status 1.
#ifndef VARDEN_TOOLS_VARDEND_LISTENERS_H
#define VARDEN_TOOLS_VARDEND_LISTENERS_H

#include <sys/types.h>

#include <optional>
#include <string>

#include "options.h"
#include "socket_janitor.h"

namespace vardend {

// The socket file a UNIX-domain listener made, so that it alone is removed
// at the end (a file put at the path since then stays).
using SocketFile = varden_tool::OwnedSocket;

// Each returns the listening descriptor, non-blocking, or nothing after
// printing why it could not be created.
std::optional<int> open_udp_listener(const Config &config);
std::optional<int> open_tcp_listener(const Config &config);
// `made`, when given, receives the socket file it created.
std::optional<int> open_unix_listener(const Config &config, SocketFile *made = nullptr);
// The policy service's listeners: TCP on the same address, and a
// UNIX-domain socket with the same owner, group and mode settings.
std::optional<int> open_policy_tcp_listener(const Config &config);
std::optional<int> open_policy_unix_listener(const Config &config, SocketFile *made = nullptr);
// The metrics listener on --address and --metrics-port.
std::optional<int> open_metrics_listener(const Config &config);
// Removes the socket file if it is still the one the listener made.
void remove_socket_file(const SocketFile &file);

// Gives the socket file the configured owner, group and mode (called by
// open_unix_listener between bind and listen).
bool apply_socket_ownership(const Config &config);
// Drops supplementary groups, sets the group, then the user.
bool drop_privileges(const Config &config);

}  // namespace vardend

#endif
