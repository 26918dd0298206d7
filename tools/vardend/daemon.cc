// vardend daemon: see daemon.h for the contract.
#include "daemon.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <varden/spf_log.h>
#include <varden/spf_server.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "daemon_limits.h"
#include "listeners.h"
#include "policy_check.h"
#include "policy_service.h"
#include "pool.h"
#include "protocol.h"
#include "sending.h"

namespace vardend {
namespace {

// Console echo: one flushed line, never torn by another worker's.
void echo(char mark, const Query &query) {
    flockfile(stdout);
    std::fprintf(stdout, "%c %s\n", mark, query.sender ? query.sender->c_str() : "(null)");
    std::fflush(stdout);
    funlockfile(stdout);
}

void report_invalid_keys(const std::vector<std::string> &keys) {
    for (const auto &key : keys) std::fprintf(stderr, "Invalid key %s\n", key.c_str());
}

// Both workers answer a request the same way; only the sending differs.
std::string answer(SPF_server_t *server, const Query &query) {
    report_invalid_keys(query.invalid_keys);
    echo('|', query);
    std::string reply = answer_query(server, query);
    echo('-', query);
    return reply;
}

// One received datagram, owned by its job.
struct Datagram {
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    std::string bytes;
};

void serve_datagram(SPF_server_t *server, int udp, const Datagram &d) {
    std::string reply = answer(server, parse_datagram(d.bytes));
    if (!send_datagram(udp, reply, reinterpret_cast<const sockaddr *>(&d.peer), d.peer_length))
        std::perror("sendto");
}

// One connection: requests until end of input, the last one completed by
// end of input included. A failed write costs that reply only; reading
// goes on until the peer is done.
void serve_connection(SPF_server_t *server, int fd) {
    ConnectionParser parser;
    std::vector<Query> done;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        parser.feed(std::string_view(buf, static_cast<size_t>(n)), done);
        for (const auto &query : done) send_all(fd, answer(server, query));
        done.clear();
        report_invalid_keys(parser.take_invalid_keys());
    }
    send_all(fd, answer(server, parser.finish()));
    close(fd);
}

// Descriptors of the running daemon; -1 for a listener not configured.
struct Listeners {
    int udp = -1;
    int tcp = -1;
    int unix_domain = -1;
    int policy_tcp = -1;
    int policy_unix = -1;
};

// The policy service: its own RFC 7208 server, the checker and the
// decider, alive until the process ends.
struct PolicyService {
    SPF_server_t *server = nullptr;
    LibraryChecker *checker = nullptr;
    PolicyDecider *decider = nullptr;
};
PolicyService policy;

void policy_log_stderr(const std::string &line) {
    flockfile(stderr);
    std::fprintf(stderr, "policy: %s\n", line.c_str());
    funlockfile(stderr);
}

// Under spawn(8) standard error goes to Postfix with standard output:
// every report goes to syslog instead.
void policy_log_syslog(const std::string &line) { syslog(LOG_MAIL | LOG_WARNING, "policy: %s", line.c_str()); }
void syslog_report(int priority, const char *file, int line, const char *message) {
    if (file != nullptr)
        syslog(LOG_MAIL | priority, "%s:%d %s", file, line, message);
    else
        syslog(LOG_MAIL | priority, "%s", message);
}
void syslog_error(const char *file, int line, const char *message) {
    syslog_report(LOG_ERR, file, line, message);
    abort();
}
void syslog_warning(const char *file, int line, const char *message) {
    syslog_report(LOG_WARNING, file, line, message);
}
void syslog_info(const char *file, int line, const char *message) {
    syslog_report(LOG_INFO, file, line, message);
}
void syslog_debug(const char *file, int line, const char *message) {
    syslog_report(LOG_DEBUG, file, line, message);
}

void accept_policy_connection(int listener, WorkerPool &pool) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    bool taken = pool.submit([fd] {
        serve_policy_stream(fd, fd, *policy.decider, policy_log_stderr);
        close(fd);
    });
    if (!taken) close(fd);
}

// Workers wake the dispatch loop through this pipe when a full pool gets
// room again, so the loop never polls.
int wake_pipe[2] = {-1, -1};

void wake_dispatcher() {
    char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost by failing.
    ssize_t ignored = write(wake_pipe[1], &byte, 1);
    (void)ignored;
}

void drain_wake_pipe() {
    char buf[64];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

// Takes the datagrams waiting on the UDP listener while a worker is free,
// a bounded batch at a time: under a steady flood the queue never runs
// dry, and the connection listeners must still get their turn.
void receive_datagrams(SPF_server_t *server, int udp, WorkerPool &pool) {
    char buf[varden::kDaemonDatagramMax + 1];
    for (int taken = 0; taken < varden::kDaemonDatagramBatch && pool.has_room(); ++taken) {
        Datagram d;
        d.peer_length = sizeof d.peer;
        ssize_t n = recvfrom(udp, buf, varden::kDaemonDatagramMax, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr *>(&d.peer), &d.peer_length);
        if (n < 0) return;  // nothing waiting (or a receive error): no worker
        d.bytes.assign(buf, static_cast<size_t>(n));
        pool.submit([server, udp, d = std::move(d)] { serve_datagram(server, udp, d); });
    }
}

// Accepts one waiting connection for a free worker.
void accept_connection(SPF_server_t *server, int listener, WorkerPool &pool) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    if (!pool.submit([server, fd] { serve_connection(server, fd); })) close(fd);
}

void dispatch(SPF_server_t *server, const Listeners &l, WorkerPool &datagrams,
              WorkerPool &connections) {
    for (;;) {
        // A listener is watched only while a worker could take its work;
        // otherwise the work waits in the kernel's queue.
        fd_set read_set;
        FD_ZERO(&read_set);
        FD_SET(wake_pipe[0], &read_set);
        int highest = wake_pipe[0];
        auto watch = [&](int fd) {
            FD_SET(fd, &read_set);
            highest = std::max(highest, fd);
        };
        bool datagram_room = l.udp >= 0 && datagrams.has_room();
        bool connection_room = connections.has_room();
        if (datagram_room) watch(l.udp);
        if (connection_room && l.tcp >= 0) watch(l.tcp);
        if (connection_room && l.unix_domain >= 0) watch(l.unix_domain);
        if (connection_room && l.policy_tcp >= 0) watch(l.policy_tcp);
        if (connection_room && l.policy_unix >= 0) watch(l.policy_unix);

        if (select(highest + 1, &read_set, nullptr, nullptr, nullptr) == -1) return;

        if (FD_ISSET(wake_pipe[0], &read_set)) drain_wake_pipe();
        if (datagram_room && FD_ISSET(l.udp, &read_set)) receive_datagrams(server, l.udp, datagrams);
        if (connection_room && l.tcp >= 0 && FD_ISSET(l.tcp, &read_set) && connections.has_room())
            accept_connection(server, l.tcp, connections);
        if (connection_room && l.unix_domain >= 0 && FD_ISSET(l.unix_domain, &read_set) &&
            connections.has_room())
            accept_connection(server, l.unix_domain, connections);
        for (int fd : {l.policy_tcp, l.policy_unix})
            if (connection_room && fd >= 0 && FD_ISSET(fd, &read_set) && connections.has_room())
                accept_policy_connection(fd, connections);
    }
}

}  // namespace

int run_daemon(const Config &config) {
    // Peers that close early must not end the daemon, whatever writes.
    std::signal(SIGPIPE, SIG_IGN);

    // Every start-up failure below releases the server; once the loop
    // runs it lives until the process ends, as the workers use it.
    std::unique_ptr<SPF_server_t, decltype(&SPF_server_free)> owned(
        SPF_server_new(SPF_DNS_CACHE, config.debug), SPF_server_free);
    SPF_server_t *server = owned.get();

    if (config.policy.any_listener()) {
        policy.server = make_policy_server(config);
        if (policy.server == nullptr) {
            std::fprintf(stderr, "Failed to create the policy service's SPF server\n");
            return 1;
        }
        policy.checker = new LibraryChecker(policy.server);
        policy.decider = new PolicyDecider(config.policy.settings, *policy.checker,
                                           varden::kPolicyInstancesMax,
                                           std::chrono::seconds(varden::kPolicyInstanceSeconds));
    }
    if (config.policy.stdio) {
        openlog("vardend", LOG_PID, LOG_MAIL);
        SPF_error_handler = syslog_error;
        SPF_warning_handler = syslog_warning;
        SPF_info_handler = syslog_info;
        SPF_debug_handler = syslog_debug;
        if (!drop_privileges(config)) return 1;
        serve_policy_stream(0, 1, *policy.decider, policy_log_syslog);
        return 0;
    }

    Listeners l;
    if (config.udp_port != 0) {
        auto fd = open_udp_listener(config);
        if (!fd) return 1;
        l.udp = *fd;
    }
    if (config.tcp_port != 0) {
        auto fd = open_tcp_listener(config);
        if (!fd) return 1;
        l.tcp = *fd;
    }
    if (config.path) {
        auto fd = open_unix_listener(config);
        if (!fd) return 1;
        l.unix_domain = *fd;
    }
    if (config.policy.port != 0) {
        auto fd = open_policy_tcp_listener(config);
        if (!fd) return 1;
        l.policy_tcp = *fd;
    }
    if (config.policy.path) {
        auto fd = open_policy_unix_listener(config);
        if (!fd) return 1;
        l.policy_unix = *fd;
    }
    if (!drop_privileges(config)) return 1;

    if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        std::perror("pipe");
        return 1;
    }
    // The pools live until the process ends: connection workers may still
    // be waiting on their peers when the loop stops.
    auto *datagrams = new WorkerPool(config.workers, wake_dispatcher);
    auto *connections = new WorkerPool(config.workers, wake_dispatcher);
    owned.release();
    dispatch(server, l, *datagrams, *connections);
    return 0;
}

}  // namespace vardend
