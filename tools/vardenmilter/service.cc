// service: see service.h for the contract.
#include "service.h"

#include <fcntl.h>
#include <grp.h>
#include <libmilter/mfapi.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <varden/spf_server.h>

#include "diag/spf_handles.h"
#include "milter.h"
#include "milter_log.h"
#include "socket_janitor.h"
#include "tool_server.h"
#include "tool_write.h"

namespace vardenmilter {
namespace {

// Whether a process answers on the unix socket at `path`. A full backlog
// (EAGAIN) is a live listener too.
bool unix_socket_alive(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    bool alive = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 ||
                 errno == EAGAIN || errno == EINPROGRESS;
    close(fd);
    return alive;
}

// libmilter's connection text for the socket: the IPv6 address goes
// without brackets.
std::string milter_connection(const SocketSpec &sock) {
    switch (sock.kind) {
    case SocketSpec::kUnix: return "unix:" + sock.path;
    case SocketSpec::kInet: return "inet:" + std::to_string(sock.port) + "@" + sock.host;
    case SocketSpec::kInet6: return "inet6:" + std::to_string(sock.port) + "@" + sock.host;
    case SocketSpec::kNone: break;
    }
    return "";
}

bool open_socket(const Settings &settings) {
    const SocketSpec &sock = settings.socket;
    const char *given = sock.text.c_str();
    if (sock.kind == SocketSpec::kUnix) {
        struct stat st;
        if (lstat(sock.path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                log_line(LOG_ERR, "cannot listen on %s: %s exists and is not a socket", given,
                         sock.path.c_str());
                return false;
            }
            if (unix_socket_alive(sock.path)) {
                log_line(LOG_ERR, "cannot listen on %s: a running process listens there", given);
                return false;
            }
        }
    }
    // libmilter keeps the pointer it is given.
    static std::string connection;
    connection = milter_connection(sock);
    if (smfi_setconn(connection.data()) != MI_SUCCESS) {
        log_line(LOG_ERR, "cannot listen on %s: libmilter refuses the socket", given);
        return false;
    }
    // A unix socket admits its owner and group only.
    mode_t old_mask = umask(0007);
    errno = 0;
    int opened = smfi_opensocket(true);
    int error = errno;
    umask(old_mask);
    if (opened != MI_SUCCESS) {
        log_line(LOG_ERR, "cannot listen on %s: %s", given,
                 error != 0 ? std::strerror(error) : "libmilter could not open it");
        return false;
    }
    if (sock.kind == SocketSpec::kUnix && settings.user &&
        chown(sock.path.c_str(), settings.user->uid, settings.user->gid) != 0) {
        log_line(LOG_ERR, "cannot give %s to user %s: %s", sock.path.c_str(),
                 settings.user->name.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool drop_privileges(const RunAs &user) {
    const char *name = user.name.c_str();
    if (geteuid() == 0 && initgroups(name, user.gid) != 0) {
        log_line(LOG_ERR, "cannot run as user %s: %s", name, std::strerror(errno));
        return false;
    }
    if (setgid(user.gid) != 0 || setuid(user.uid) != 0) {
        log_line(LOG_ERR, "cannot run as user %s: %s", name, std::strerror(errno));
        return false;
    }
    if (user.uid != 0 && setuid(0) == 0) {
        log_line(LOG_ERR, "cannot run as user %s: root could be regained", name);
        return false;
    }
    return true;
}

bool write_pidfile(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        log_line(LOG_ERR, "cannot write pid file %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string text = std::to_string(getpid()) + "\n";
    bool ok = varden_tool::write_all(fd, text);
    ok = close(fd) == 0 && ok;
    if (!ok) log_line(LOG_ERR, "cannot write pid file %s", path.c_str());
    return ok;
}

// Forks; the parent waits for the child to say it is ready (one byte on
// the pipe) and returns its exit status through *status; the child
// returns true with the pipe's writing end in *ready_fd.
bool detach(int *ready_fd, int *status) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        log_line(LOG_ERR, "cannot detach: %s", std::strerror(errno));
        *status = 1;
        return false;
    }
    pid_t pid = fork();
    if (pid < 0) {
        log_line(LOG_ERR, "cannot detach: %s", std::strerror(errno));
        *status = 1;
        return false;
    }
    if (pid > 0) {
        close(fds[1]);
        char byte = 0;
        ssize_t n;
        do n = read(fds[0], &byte, 1);
        while (n < 0 && errno == EINTR);
        close(fds[0]);
        // The child has written its own line when it gave up.
        *status = n == 1 ? 0 : 1;
        if (n != 1) waitpid(pid, nullptr, 0);
        return false;
    }
    close(fds[0]);
    setsid();
    if (chdir("/") != 0) {
        log_line(LOG_ERR, "cannot change to /: %s", std::strerror(errno));
        _exit(1);
    }
    *ready_fd = fds[1];
    return true;
}

void to_dev_null() {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
}

}  // namespace

int run_service(const Settings &settings) {
    signal(SIGPIPE, SIG_IGN);
    log_open(true);  // start-up problems go to the terminal or the service manager

    // Connection threads may outlive smfi_main; the server lives as long as
    // the process does.
    static varden::ServerPtr server;
    varden_tool::ServerSettings wanted;
    wanted.rfc7208 = true;
    wanted.check_timeout_seconds = settings.check_timeout_seconds;
    wanted.resolver = settings.resolver;
    wanted.fetch_ahead = settings.fetch_ahead;
    if (!settings.dns_servers.empty()) wanted.dns_servers = settings.dns_servers;
    if (!settings.authserv_id.empty()) wanted.authserv_id = settings.authserv_id;
    varden_tool::ServerFault fault;
    server = varden_tool::make_server(wanted, &fault);
    if (!server) {
        log_line(LOG_ERR, "%s: %s", fault.call, SPF_errcode_text(fault.code));
        log_line(LOG_ERR, "Failed to create the SPF server");
        return 1;
    }
    static Service service;
    service.server = server.get();
    service.settings = &settings;
    const char *id = SPF_server_get_authserv_id(server.get());
    service.authserv_id = id != nullptr ? id : "";

    if (!milter_register(&service)) {
        log_line(LOG_ERR, "libmilter refused to register the filter");
        return 1;
    }
    if (!open_socket(settings)) return 1;

    int ready_fd = -1;
    if (!settings.foreground) {
        int status = 0;
        if (!detach(&ready_fd, &status)) return status;
    }
    if (!settings.pidfile.empty() && !write_pidfile(settings.pidfile)) return 1;
    // Once root is left behind, the socket's directory (root's) may no
    // longer let us remove the socket: a janitor that keeps root does so
    // when the milter ends (socket_janitor.h).
    if (settings.user && settings.user->uid != 0 && geteuid() == 0 &&
        settings.socket.kind == SocketSpec::kUnix &&
        !varden_tool::start_socket_janitor({varden_tool::owned_socket_at(settings.socket.path)}))
        return 1;
    if (settings.user && !drop_privileges(*settings.user)) return 1;

    if (!settings.foreground) log_open(false);
    log_line(LOG_INFO, "listening on %s, authserv-id %s, reject %s, defer %s",
             settings.socket.text.c_str(), service.authserv_id.c_str(),
             settings.reject.empty() ? "(none)" : settings.reject.text().c_str(),
             settings.defer.empty() ? "(none)" : settings.defer.text().c_str());
    if (ready_fd >= 0) {
        to_dev_null();
        char byte = 1;
        if (write(ready_fd, &byte, 1) != 1) return 1;
        close(ready_fd);
    }

    int rc = smfi_main();
    log_line(LOG_INFO, "stopped");
    if (!settings.pidfile.empty()) unlink(settings.pidfile.c_str());
    // Without a drop from root the socket is ours to remove; after one,
    // the janitor removes it.
    if (settings.socket.kind == SocketSpec::kUnix && (!settings.user || geteuid() == 0))
        unlink(settings.socket.path.c_str());
    return rc == MI_SUCCESS ? 0 : 1;
}

}  // namespace vardenmilter
