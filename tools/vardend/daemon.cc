// vardend daemon: see daemon.h for the contract.
#include "daemon.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <varden/spf_log.h>
#include <varden/spf_server.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "connections.h"
#include "daemon_limits.h"
#include "listeners.h"
#include "log_queue.h"
#include "metrics.h"
#include "metrics_server.h"
#include "policy_check.h"
#include "policy_service.h"
#include "pool.h"
#include "protocol.h"
#include "sending.h"

namespace vardend {
namespace {

using Clock = std::chrono::steady_clock;

// What every request's answer needs.
struct Context {
    SPF_server_t *server;
    Metrics &metrics;
    LogQueue &log;
};

void report_invalid_keys(LogQueue &log, const std::vector<std::string> &keys) {
    for (const auto &key : keys) log.err("Invalid key " + key);
}

// Every request is answered the same way, whatever brought it: the echo
// line, the check (or the refusal), the echo line, the counters.
std::string answer(const Context &ctx, const Query &query) {
    report_invalid_keys(ctx.log, query.invalid_keys);
    const char *sender = query.sender ? query.sender->c_str() : "(null)";
    ctx.log.out(std::string("| ") + sender);
    auto start = Clock::now();
    const char *result = "unknown";
    std::string reply;
    if (query.line_too_long) {
        ctx.metrics.refused(Refusal::kLineTooLong);
        ReplyFields refused;
        refused.kind = ReplyKind::kRefused;
        const std::string reason = line_too_long_reason();
        refused.reason = reason.c_str();
        reply = format_reply(refused);
    } else {
        reply = answer_query(ctx.server, query, &result);
    }
    ctx.metrics.count_reply(result, Clock::now() - start);
    ctx.log.out(std::string("- ") + sender);
    return reply;
}

// The key=value protocol on a connection.
class QuerySession : public StreamSession {
  public:
    explicit QuerySession(const Context &ctx) : ctx_(ctx) {}
    void feed(std::string_view bytes, std::vector<StreamWork> &done) override {
        std::vector<Query> queries;
        parser_.feed(bytes, queries);
        for (auto &q : queries) done.push_back(work(std::move(q)));
        report_invalid_keys(ctx_.log, parser_.take_invalid_keys());
    }
    void finish(std::vector<StreamWork> &done) override { done.push_back(work(parser_.finish())); }

  private:
    StreamWork work(Query q) {
        const Context *ctx = &ctx_;
        return [ctx, q = std::move(q)] { return answer(*ctx, q); };
    }
    const Context &ctx_;
    ConnectionParser parser_;
};

class QueryHandler : public StreamHandler {
  public:
    explicit QueryHandler(const Context &ctx) : ctx_(ctx) {}
    std::unique_ptr<StreamSession> open_session() override { return std::make_unique<QuerySession>(ctx_); }

  private:
    const Context &ctx_;
};

// One received datagram, owned by its job.
struct Datagram {
    sockaddr_storage peer{};
    socklen_t peer_length = 0;
    std::string bytes;
    bool too_long = false;
};

// The UDP listener: one request per datagram, a bounded batch per turn so
// that a steady flood cannot keep connections from being served.
class DatagramService : public DatagramHandler {
  public:
    DatagramService(const Context &ctx, int fd, WorkerPool &pool) : ctx_(ctx), fd_(fd), pool_(pool) {}
    bool has_room() override { return pool_.has_room(); }
    void on_readable() override {
        char buf[varden::kDaemonDatagramMax + 1];
        for (int taken = 0; taken < varden::kDaemonDatagramBatch && pool_.has_room(); ++taken) {
            Datagram d;
            d.peer_length = sizeof d.peer;
            // MSG_TRUNC gives the datagram's whole length: one that does
            // not fit is refused, never checked in part.
            ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr *>(&d.peer), &d.peer_length);
            if (n < 0) return;  // nothing waiting (or a receive error): no worker
            d.too_long = static_cast<size_t>(n) > varden::kDaemonDatagramMax;
            if (!d.too_long) d.bytes.assign(buf, static_cast<size_t>(n));
            const Context *ctx = &ctx_;
            int fd = fd_;
            pool_.submit([ctx, fd, d = std::move(d)] { serve(*ctx, fd, d); });
        }
    }

  private:
    static void serve(const Context &ctx, int fd, const Datagram &d) {
        ctx.metrics.worker_started();
        std::string reply;
        if (d.too_long) {
            ctx.metrics.refused(Refusal::kDatagramTooLong);
            ReplyFields refused;
            refused.kind = ReplyKind::kRefused;
            const std::string reason = datagram_too_long_reason();
            refused.reason = reason.c_str();
            reply = format_reply(refused);
            ctx.metrics.count_reply("unknown", Clock::duration::zero());
        } else {
            reply = answer(ctx, parse_datagram(d.bytes));
        }
        if (!send_datagram(fd, reply, reinterpret_cast<const sockaddr *>(&d.peer), d.peer_length)) {
            ctx.log.err(std::string("sendto: ") + std::strerror(errno));
            ctx.metrics.dropped(Drop::kReplyNotSent);
        }
        ctx.metrics.worker_done();
    }

    const Context &ctx_;
    const int fd_;
    WorkerPool &pool_;
};


// The loop a signal stops; set once it exists.
std::atomic<EventLoop *> running_loop{nullptr};
volatile sig_atomic_t stop_signalled = 0;

extern "C" void on_stop_signal(int) {
    int saved = errno;
    stop_signalled = 1;
    if (EventLoop *loop = running_loop.load()) loop->request_stop();
    errno = saved;
}

// Our own handlers even when the parent left the signals ignored: a
// service manager must be able to stop the daemon cleanly. SIGHUP, which
// ends a process by default, is ignored: the daemon has no files to
// reopen, and a closed terminal must not end it.
void install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &sa, nullptr);
    // Peers that close early must not end the daemon, whatever writes.
    sigaction(SIGPIPE, &sa, nullptr);
}

// Raises the open-file limit to fit the connections, the listeners and
// the workers' DNS sockets; lowers the connection cap when the hard limit
// does not allow it, so the cap (which evicts) is met before the limit
// (which refuses).
int fit_file_limit(const Config &config) {
    const long others = static_cast<long>(config.workers) * 2 * varden::kDaemonFilesPerWorker +
                        varden::kDaemonFileReserve;
    const long want = config.max_connections + others;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return config.max_connections;
    if (lim.rlim_cur != RLIM_INFINITY && static_cast<long>(lim.rlim_cur) < want) {
        rlimit raised = lim;
        raised.rlim_cur = static_cast<rlim_t>(want);
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < raised.rlim_cur) {
            raised.rlim_max = raised.rlim_cur;  // root may raise the hard limit
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
                raised.rlim_cur = raised.rlim_max = lim.rlim_max;
                (void)setrlimit(RLIMIT_NOFILE, &raised);
            }
        } else {
            (void)setrlimit(RLIMIT_NOFILE, &raised);
        }
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur == RLIM_INFINITY || static_cast<long>(lim.rlim_cur) >= want) return config.max_connections;
    long fits = static_cast<long>(lim.rlim_cur) - others;
    if (fits < 1) fits = 1;
    std::fprintf(stderr, "Open-file limit %ld allows %ld connections, not %d\n", static_cast<long>(lim.rlim_cur),
                 fits, config.max_connections);
    return static_cast<int>(fits);
}

// Under spawn(8) standard error reaches Postfix along with standard
// output, so with --policy-stdio every report goes to syslog instead.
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

// While the daemon serves, the library's warning, info and debug lines
// take the console's bounded queue like every other line, so a console
// nobody reads never holds up a check. The text is the library's own:
// "<file:line padded to 20> <word>: <message>" on standard error, info
// lines as they are on standard output. Errors keep the library's channel,
// which ends the process.
LogQueue *library_log = nullptr;  // set before any worker runs; lives until the end

void queue_report(const char *word, const char *file, int line, const char *message) {
    if (file == nullptr) {
        library_log->err(std::string(word) + ": " + message);
        return;
    }
    char location[64];
    std::snprintf(location, sizeof location, "%s:%d", file, line);
    char head[96];
    std::snprintf(head, sizeof head, "%-20s %s: ", location, word);
    library_log->err(head + std::string(message));
}
void queued_warning(const char *file, int line, const char *message) { queue_report("Warning", file, line, message); }
void queued_debug(const char *file, int line, const char *message) { queue_report("Debug", file, line, message); }
void queued_info(const char *, int, const char *message) { library_log->out(message); }

// The policy service: its server, checker and decider. Kept here, not
// only in run_daemon's frame: workers use them until the process ends.
struct PolicyParts {
    SPF_server_t *server = nullptr;
    LibraryChecker *checker = nullptr;
    PolicyDecider *decider = nullptr;
    PolicyHandler *handler = nullptr;
};
PolicyParts policy_parts;

// Frees the policy service once nothing can use it any more.
void free_policy_parts() {
    delete policy_parts.decider;
    delete policy_parts.checker;
    SPF_server_free(policy_parts.server);
    policy_parts = PolicyParts{};
}

// --policy-stdio: one connection on standard input and output.
int serve_policy_stdio(const Config &config, PolicyDecider &decider) {
    openlog("vardend", LOG_PID, LOG_MAIL);
    SPF_error_handler = syslog_error;
    SPF_warning_handler = syslog_warning;
    SPF_info_handler = syslog_info;
    SPF_debug_handler = syslog_debug;
    if (!drop_privileges(config)) return 1;
    // No loop to wind down: a stop signal ends the process at once.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    serve_policy_stream(0, 1, decider, [](const std::string &line) {
        syslog(LOG_MAIL | LOG_WARNING, "policy: %s", line.c_str());
    });
    return 0;
}

}  // namespace

// What a running daemon keeps until the process ends: workers may still
// use it when the loop returns. Kept here, it stays reachable to the end
// (a leak checker sees it as in use, not lost); visible outside this file
// so that no compiler drops the stores as never read.
struct Running {
    SPF_server_t *server = nullptr;
    LogQueue *log = nullptr;
    Metrics *metrics = nullptr;
    Context *ctx = nullptr;
    WorkerPool *datagram_pool = nullptr;
    WorkerPool *stream_pool = nullptr;
    QueryHandler *queries = nullptr;
    DatagramService *datagrams = nullptr;
};
extern Running running;
Running running;

int run_daemon(const Config &config) {
    install_signals();

    // Every start-up failure below releases the server; once the loop
    // runs it lives until the process ends, as the workers use it.
    std::unique_ptr<SPF_server_t, decltype(&SPF_server_free)> owned(
        SPF_server_new(SPF_DNS_CACHE, config.debug), SPF_server_free);
    SPF_server_t *server = owned.get();
    if (config.check_timeout) SPF_server_set_check_timeout(server, *config.check_timeout * 1000);
    if (config.rfc7208) SPF_server_set_rfc7208(server, 1);

    // The policy service checks with a server of its own: always in RFC
    // 7208 mode, whatever the query protocol's server does.
    PolicyDecider *policy = nullptr;
    if (config.policy.any_listener()) {
        policy_parts.server = make_policy_server(config);
        if (policy_parts.server == nullptr) {
            std::fprintf(stderr, "Failed to create the policy service's SPF server\n");
            return 1;
        }
        policy_parts.checker = new LibraryChecker(policy_parts.server);
        policy = policy_parts.decider =
            new PolicyDecider(config.policy.settings, *policy_parts.checker, varden::kPolicyInstancesMax,
                              std::chrono::seconds(varden::kPolicyInstanceSeconds));
    }
    if (config.policy.stdio) {
        int status = serve_policy_stdio(config, *policy);
        free_policy_parts();
        return status;
    }

    int udp = -1, tcp = -1, unix_domain = -1, metrics_fd = -1, policy_tcp = -1, policy_unix = -1;
    SocketFile socket_file, policy_socket_file;
    // A start-up that fails after a socket file was made removes it.
    auto failed = [&socket_file, &policy_socket_file] {
        remove_socket_file(socket_file);
        remove_socket_file(policy_socket_file);
        return 1;
    };
    if (config.udp_port != 0) {
        auto fd = open_udp_listener(config);
        if (!fd) return 1;
        udp = *fd;
    }
    if (config.tcp_port != 0) {
        auto fd = open_tcp_listener(config);
        if (!fd) return 1;
        tcp = *fd;
    }
    if (config.path) {
        auto fd = open_unix_listener(config, &socket_file);
        if (!fd) return 1;
        unix_domain = *fd;
    }
    if (config.policy.port != 0) {
        auto fd = open_policy_tcp_listener(config);
        if (!fd) return failed();
        policy_tcp = *fd;
    }
    if (config.policy.path) {
        auto fd = open_policy_unix_listener(config, &policy_socket_file);
        if (!fd) return failed();
        policy_unix = *fd;
    }
    if (config.metrics_port != 0) {
        auto fd = open_metrics_listener(config);
        if (!fd) return failed();
        metrics_fd = *fd;
    }
    Config run_config = config;
    run_config.max_connections = fit_file_limit(config);
    if (!drop_privileges(config)) return failed();

    // These live until the process ends: workers may still be running
    // when the loop returns after its grace period.
    auto *log = running.log = new LogQueue;
    library_log = log;
    SPF_warning_handler = queued_warning;
    SPF_info_handler = queued_info;
    SPF_debug_handler = queued_debug;
    auto *metrics = running.metrics = new Metrics;
    auto *ctx = running.ctx = new Context{server, *metrics, *log};
    // The loop is never freed, so a worker ending late still finds it.
    auto wake = [] {
        if (EventLoop *l = running_loop.load()) l->wake();
    };
    auto *datagram_pool = running.datagram_pool = new WorkerPool(config.workers, wake);
    // Stream requests are already read and parsed: a backlog of them lets
    // a busy worker go straight from one connection to the next.
    auto *stream_pool = running.stream_pool = new WorkerPool(config.workers, wake, config.workers);
    LoopSettings settings;
    settings.max_connections = run_config.max_connections;
    settings.idle_timeout_seconds = config.idle_timeout;
    settings.grace_ms = varden::kDaemonShutdownGraceMs;
    auto *loop = new EventLoop(settings, *stream_pool, *metrics, *log);
    if (!loop->ok()) {
        std::perror("epoll");
        return failed();
    }
    auto *queries = running.queries = new QueryHandler(*ctx);
    if ((tcp >= 0 && !loop->add_stream_listener(tcp, *queries)) ||
        (unix_domain >= 0 && !loop->add_stream_listener(unix_domain, *queries))) {
        std::perror("epoll_ctl");
        return failed();
    }
    if (policy != nullptr) {
        LogQueue *policy_log = log;
        auto *policy_handler = policy_parts.handler =
            new PolicyHandler(*policy, [policy_log](const std::string &line) { policy_log->err("policy: " + line); },
                              metrics);
        if ((policy_tcp >= 0 && !loop->add_stream_listener(policy_tcp, *policy_handler)) ||
            (policy_unix >= 0 && !loop->add_stream_listener(policy_unix, *policy_handler))) {
            std::perror("epoll_ctl");
            return failed();
        }
    }
    if (udp >= 0 &&
        !loop->add_datagram_listener(udp, *(running.datagrams = new DatagramService(*ctx, udp, *datagram_pool)))) {
        std::perror("epoll_ctl");
        return failed();
    }
    if (metrics_fd >= 0)
        start_metrics_server(metrics_fd, [servers = std::vector<SPF_server_t *>{server, policy_parts.server}, metrics,
                                          log] { return metrics->format(servers, log); });
    running.server = owned.release();

    running_loop.store(loop);
    if (stop_signalled) loop->request_stop();
    loop->run();

    // Stopped: the socket file goes, the console gets what is queued (as
    // far as it takes it in time), and the process ends.
    remove_socket_file(socket_file);
    remove_socket_file(policy_socket_file);
    log->flush(std::chrono::milliseconds(varden::kDaemonLogFlushMs));
    return 0;
}

}  // namespace vardend
