// socket_janitor: see socket_janitor.h for the contract.
#include "socket_janitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace varden_tool {

OwnedSocket owned_socket_at(const std::string &path) {
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0) return OwnedSocket{};
    return OwnedSocket{path, st.st_dev, st.st_ino};
}

bool remove_owned_socket(const OwnedSocket &socket) {
    if (socket.path.empty()) return true;
    struct stat st;
    // Someone may have put another file there since: that one stays.
    if (lstat(socket.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != socket.device ||
        st.st_ino != socket.inode)
        return true;
    return unlink(socket.path.c_str()) == 0;
}

bool start_socket_janitor(const std::vector<OwnedSocket> &sockets) {
    bool any = false;
    for (const OwnedSocket &s : sockets) any = any || !s.path.empty();
    if (!any) return true;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        std::perror("pipe");
        std::fputs("Failed to start the socket janitor\n", stderr);
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::fputs("Failed to start the socket janitor\n", stderr);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid > 0) {
        close(fds[0]);
        return true;  // fds[1] stays open until the daemon ends
    }
    // The janitor: nothing but the pipe's reading end.
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGHUP, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_NAME, "socket-janitor");
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    int wait_fd = fds[0] == 3 ? 3 : dup2(fds[0], 3);
    close_range(4, ~0U, 0);
    char byte;
    ssize_t n;
    // Nothing is ever written: the read returns at the daemon's end.
    do n = read(wait_fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    for (const OwnedSocket &s : sockets) remove_owned_socket(s);
    _exit(0);
}

}  // namespace varden_tool
