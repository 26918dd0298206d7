// vardend listeners: see listeners.h for the contract.
#include "listeners.h"

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon_limits.h"

namespace vardend {
namespace {

// Prints the failed step and its line, closes what was opened.
std::optional<int> fail(int fd, const char *step, const char *line) {
    std::perror(step);
    std::fprintf(stderr, "%s\n", line);
    if (fd >= 0) close(fd);
    return std::nullopt;
}

bool set_nonblocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The dispatch loop never blocks on a listener: a peer that vanishes
// between the wait and accept must not stall every other client.
std::optional<int> ready(int fd, const char *line) {
    if (!set_nonblocking(fd)) return fail(fd, "fcntl", line);
    return fd;
}

sockaddr_in inet_address(const Config &config, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = config.address;
    sa.sin_port = htons(static_cast<uint16_t>(port & 0xffff));
    return sa;
}

// Accepted connections inherit these. A peer whose host goes away never
// closes its end; without probes its connection would stay open until the
// idle time-out.
// Live peers answer the probes, so an idle connection stays open. A
// failure here only leaves the kernel's defaults.
void keep_probing(int fd) {
    const int options[][3] = {
        {SOL_SOCKET, SO_KEEPALIVE, 1},
        {IPPROTO_TCP, TCP_KEEPIDLE, varden::kDaemonKeepIdleSeconds},
        {IPPROTO_TCP, TCP_KEEPINTVL, varden::kDaemonKeepIntervalSeconds},
        {IPPROTO_TCP, TCP_KEEPCNT, varden::kDaemonKeepProbes},
    };
    for (const auto &o : options) (void)setsockopt(fd, o[0], o[1], &o[2], sizeof o[2]);
}

// A TCP listener on --address and `port` with `backlog` connections
// waiting, their peers probed when `probed`; says `listening` and the port
// once it listens.
std::optional<int> open_inet_stream(const Config &config, int port, int backlog, bool probed,
                                    const char *listening) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fd, "socket", "Failed to create socket");
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (probed) keep_probing(fd);
    sockaddr_in sa = inet_address(config, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return fail(fd, "bind", "Failed to bind socket");
    if (listen(fd, backlog) != 0) return fail(fd, "listen", "Failed to listen on socket");
    std::fprintf(stderr, "%s %d\n", listening, port);
    return ready(fd, "Failed to listen on socket");
}

// Whether a UNIX-domain socket file has nobody listening on it. The probe
// does not wait: a live listener with a full queue counts as live.
bool socket_is_stale(const sockaddr_un &sa) {
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    bool stale = connect(probe, reinterpret_cast<const sockaddr *>(&sa), sizeof sa) != 0 &&
                 errno == ECONNREFUSED;
    close(probe);
    return stale;
}

// Removes a stale socket left at the path. A missing file is fine; a live
// socket stays (bind then reports it in use); any other kind of file is
// the operator's and is never removed.
bool remove_stale_socket(const char *path, const sockaddr_un &sa) {
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        std::perror("unlink");
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "unlink: %s is not a socket\n", path);
        return false;
    }
    if (!socket_is_stale(sa)) return true;
    if (unlink(path) != 0 && errno != ENOENT) {
        std::perror("unlink");
        return false;
    }
    return true;
}

}  // namespace

std::optional<int> open_udp_listener(const Config &config) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fd, "socket", "Failed to create socket");
    // Room for a burst of queries while every worker is busy.
    int size = varden::kDaemonUdpReceiveBuffer;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in sa = inet_address(config, config.udp_port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return fail(fd, "bind", "Failed to bind socket");
    std::fprintf(stderr, "Accepting datagrams on %d\n", config.udp_port);
    return ready(fd, "Failed to create socket");
}

std::optional<int> open_tcp_listener(const Config &config) {
    return open_inet_stream(config, config.tcp_port, varden::kDaemonListenBacklog, true, "Accepting connections on");
}

std::optional<int> open_unix_listener(const Config &config, SocketFile *made) {
    const std::string &path = *config.path;
    sockaddr_un sa{};
    if (path.size() >= sizeof sa.sun_path) {
        std::fprintf(stderr, "Socket path %s is too long: at most %zu bytes\n", path.c_str(),
                     sizeof sa.sun_path - 1);
        std::fprintf(stderr, "Failed to bind socket\n");
        return std::nullopt;
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fd, "socket", "Failed to create socket");
    if (!remove_stale_socket(path.c_str(), sa)) {
        std::fprintf(stderr, "Failed to unlink socket\n");
        close(fd);
        return std::nullopt;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return fail(fd, "bind", "Failed to bind socket");
    SocketFile file = varden_tool::owned_socket_at(path);
    file.path = path;
    // Before listening: until then nobody can connect, so no client gets
    // in under the mode the file was created with. A socket that fails
    // any step leaves no file behind.
    if (!apply_socket_ownership(config)) {
        remove_socket_file(file);
        close(fd);
        return std::nullopt;
    }
    if (listen(fd, varden::kDaemonListenBacklog) != 0) {
        remove_socket_file(file);
        return fail(fd, "listen", "Failed to listen on socket");
    }
    std::fprintf(stderr, "Accepting connections on %s\n", path.c_str());
    auto listening = ready(fd, "Failed to listen on socket");
    if (!listening) {
        remove_socket_file(file);
        return std::nullopt;
    }
    if (made != nullptr) *made = file;
    return listening;
}

void remove_socket_file(const SocketFile &file) {
    if (!varden_tool::remove_owned_socket(file)) std::perror("unlink");
}

std::optional<int> open_metrics_listener(const Config &config) {
    return open_inet_stream(config, config.metrics_port, varden::kDaemonMetricsClients, false, "Serving metrics on");
}

// The policy listeners are made like the query ones, on their own port
// or path.
std::optional<int> open_policy_tcp_listener(const Config &config) {
    Config policy = config;
    policy.tcp_port = config.policy.port;
    return open_tcp_listener(policy);
}

std::optional<int> open_policy_unix_listener(const Config &config, SocketFile *made) {
    Config policy = config;
    policy.path = config.policy.path;
    return open_unix_listener(policy, made);
}

bool apply_socket_ownership(const Config &config) {
    if (!config.path) return true;
    const char *path = config.path->c_str();
    if (config.path_user || config.path_group) {
        uid_t uid = config.path_user ? *config.path_user : static_cast<uid_t>(-1);
        gid_t gid = config.path_group ? *config.path_group : static_cast<gid_t>(-1);
        if (chown(path, uid, gid) != 0) {
            std::perror("chown");
            std::fprintf(stderr, "Failed to set the owner of socket %s\n", path);
            return false;
        }
    }
    if (config.path_mode && chmod(path, *config.path_mode) != 0) {
        std::perror("chmod");
        std::fprintf(stderr, "Failed to set the mode of socket %s\n", path);
        return false;
    }
    return true;
}

bool drop_privileges(const Config &config) {
    std::optional<gid_t> gid = config.set_group;
    if (!gid && config.set_user) gid = config.set_user_group;
    if (!gid) return true;  // neither user nor group asked for
    // Supplementary groups first: only root may change them, and keeping
    // root's would leave the daemon in group root and others.
    if (geteuid() == 0 && setgroups(1, &*gid) != 0) {
        std::perror("setgroups");
        std::fprintf(stderr, "Failed to drop supplementary groups\n");
        return false;
    }
    if (setgid(*gid) != 0) {
        std::perror("setgid");
        std::fprintf(stderr, "Failed to set group %u\n", static_cast<unsigned>(*gid));
        return false;
    }
    if (config.set_user) {
        if (setuid(*config.set_user) != 0) {
            std::perror("setuid");
            std::fprintf(stderr, "Failed to set user %u\n", static_cast<unsigned>(*config.set_user));
            return false;
        }
        // A user other than root must not be able to get root back.
        if (*config.set_user != 0 && (setuid(0) == 0 || geteuid() == 0)) {
            std::fprintf(stderr, "Failed to set user %u: root could be regained\n",
                         static_cast<unsigned>(*config.set_user));
            return false;
        }
    }
    return true;
}

}  // namespace vardend
