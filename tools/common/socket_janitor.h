/*
 * socket_janitor: removing a daemon's UNIX-domain socket files at its end
 * when the daemon itself, having given up root, may no longer do so.
 *
 * What it does: a socket file lives in a directory, and removing it needs
 * write permission on that directory, not on the file. A daemon that made
 * its socket as root in a directory of root's (/run/vardend, made by the
 * service manager) and then dropped to its own user cannot unlink it at
 * the stop. So before the drop it forks a janitor: a process that keeps
 * the start-up's user, holds nothing else (no listener, no other
 * descriptor, no input from anyone), ignores the stop signals, and waits
 * for the daemon's end, seen as the end of a pipe whose writing end only
 * the daemon holds. Then it removes each socket file that is still the
 * one the daemon made (same device and inode: a file someone put there
 * since stays), and exits. It runs also when the daemon is killed or
 * crashes.
 * Owns: the janitor process (not waited for: it ends after the daemon) and
 * the pipe's writing end, kept open for the daemon's life (close on exec).
 * Trust: the janitor reads nothing but the end of its pipe; the paths are
 * the operator's, checked by lstat before the unlink.
 * Limits: none.
 * Errors: false after printing why when the pipe or the fork fails (the
 * daemon then stops: it could not clean up after itself).
 * Threads: start_socket_janitor forks, so it runs before any thread
 * starts.
 */
#ifndef VARDEN_TOOLS_SOCKET_JANITOR_H
#define VARDEN_TOOLS_SOCKET_JANITOR_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace varden_tool {

// A socket file a listener made: its path and identity.
struct OwnedSocket {
    std::string path;  // empty: none
    dev_t device = 0;
    ino_t inode = 0;
};

// The identity of the file now at `path` (lstat); an empty path when
// there is none.
OwnedSocket owned_socket_at(const std::string &path);

// Removes the file if it is still the socket that was made; returns
// false (and leaves errno) when the unlink failed.
bool remove_owned_socket(const OwnedSocket &socket);

// Forks the janitor for `sockets` (those with an empty path are left
// out); prints to standard error and returns false when it cannot.
bool start_socket_janitor(const std::vector<OwnedSocket> &sockets);

}  // namespace varden_tool

#endif
