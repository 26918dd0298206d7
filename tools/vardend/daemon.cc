// vardend daemon: see daemon.h for the contract.
#include "daemon.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <varden/spf_log.h>
#include <varden/spf_server.h>

#include "diag/spf_handles.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
#include "tool_escape.h"
#include "tool_reports.h"
#include "tool_server.h"

namespace vardend {
namespace {

using Clock = std::chrono::steady_clock;

// What every request's answer needs.
struct Context {
    SPF_server_t *server;
    Metrics &metrics;
    LogQueue &log;
    // The reply to a request that waited past the deadline for a worker;
    // empty: no deadline.
    std::string expired_reply;
};

// Every text a stranger sent reaches the console through the programs'
// one escaping rule (log_escape): printable ASCII as it is, control and
// 8-bit bytes as \xNN, so no terminal runs a peer's escape sequences.
void report_invalid_keys(LogQueue &log, const std::vector<std::string> &keys) {
    for (const auto &key : keys) log.err("Invalid key " + varden_tool::log_escape(key));
}

// The reply that refuses a request for `reason`.
std::string refusal_reply(const std::string &reason) {
    ReplyFields refused;
    refused.kind = ReplyKind::kRefused;
    refused.reason = reason.c_str();
    return format_reply(refused);
}

// Every request is answered the same way, whatever brought it: the echo
// line, the check (or the refusal), the echo line, the counters.
std::string answer(const Context &ctx, const Query &query) {
    report_invalid_keys(ctx.log, query.invalid_keys);
    const std::string sender = query.sender ? varden_tool::log_escape(*query.sender) : "(null)";
    ctx.log.out(std::string("| ") + sender);
    auto start = Clock::now();
    const char *result = "unknown";
    std::string reply;
    if (query.line_too_long) {
        ctx.metrics.refused(Refusal::kLineTooLong);
        reply = refusal_reply(line_too_long_reason());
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
    std::string expired_reply() const override { return ctx_.expired_reply; }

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
    std::string key;  // the peer address's share key
    Clock::time_point received_at{};
};

// The UDP listener: one request per datagram, a bounded batch per turn so
// that a steady flood cannot keep connections from being served. One peer
// address holds at most its share of the workers at once: its other
// datagrams are kept back (kDaemonDatagramsWaiting at most, in order) while
// other peers' are served; the listener is not read while that store is
// full. A kept datagram that has waited past the deadline is answered with
// the expired reply at once (sent without waiting for room: a peer whose
// socket is full loses it, as it would lose any datagram).
// Threads: the loop thread reads and hands out datagrams; a worker that
// ends gives its peer's share back under mutex_ and wakes the loop when
// datagrams wait for it. mutex_ guards the counts and the kept datagrams;
// only the loop changes the kept ones, so it reads them without the lock,
// and it takes the lock for one datagram's count at a time, never across
// a receive, so that workers ending meanwhile do not wait for a batch.
class DatagramService : public DatagramHandler {
  public:
    DatagramService(const Context &ctx, int fd, WorkerPool &pool, int share_percent, int wait_ms,
                    std::function<void()> wake)
        : ctx_(ctx), fd_(fd), pool_(pool), share_(std::max(1, pool.size() * share_percent / 100)),
          bounded_(share_percent < 100), wait_(std::chrono::milliseconds(wait_ms)), wake_(std::move(wake)) {}
    bool has_room() override {
        return waiting_.size() < varden::kDaemonDatagramsWaiting && pool_.has_room();
    }
    void take_turn() override {
        if (waiting_.empty()) return;
        hand_out_waiting();
        if (wait_.count() > 0) expire_waiting(Clock::now());
    }
    Clock::time_point next_turn() const override {
        // The oldest kept datagram is the first.
        if (wait_.count() <= 0 || waiting_.empty()) return Clock::time_point::max();
        return waiting_.front().received_at + wait_;
    }
    void on_readable() override {
        char buf[varden::kDaemonDatagramMax + 1];
        for (int taken = 0; taken < varden::kDaemonDatagramBatch && pool_.has_room() &&
                            waiting_.size() < varden::kDaemonDatagramsWaiting;
             ++taken) {
            Datagram d;
            d.peer_length = sizeof d.peer;
            // MSG_TRUNC gives the datagram's whole length: one that does
            // not fit is refused, never checked in part.
            ssize_t n = recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr *>(&d.peer), &d.peer_length);
            if (n < 0) return;  // nothing waiting (or a receive error): no worker
            d.too_long = static_cast<size_t>(n) > varden::kDaemonDatagramMax;
            if (!d.too_long) d.bytes.assign(buf, static_cast<size_t>(n));
            d.received_at = Clock::now();
            // Unkeyed datagrams are never held back nor counted.
            if (bounded_) d.key = peer_address_key(d.peer);
            if (take_share(d.key)) {
                start(std::move(d));
            } else {
                std::lock_guard<std::mutex> lock(mutex_);
                waiting_.push_back(std::move(d));
            }
        }
    }

  private:
    // On the loop: counts a worker for `key` when it is below its share.
    bool take_share(const std::string &key) {
        if (key.empty()) return true;
        std::lock_guard<std::mutex> lock(mutex_);
        int &n = held_[key];
        if (n >= share_) return false;
        ++n;
        return true;
    }
    // On the loop, its worker counted: runs it.
    void start(Datagram d) {
        const Context *ctx = &ctx_;
        int fd = fd_;
        pool_.submit([this, ctx, fd, d = std::move(d)] {
            serve(*ctx, fd, d);
            done(d.key);
        });
    }
    // The kept datagrams whose peers are within their share again, in order.
    void hand_out_waiting() {
        for (auto it = waiting_.begin(); it != waiting_.end() && pool_.has_room();) {
            if (!take_share(it->key)) {
                ++it;
                continue;
            }
            Datagram d = std::move(*it);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                it = waiting_.erase(it);
            }
            start(std::move(d));
        }
    }
    // The kept datagrams that waited too long, answered now: they are the
    // oldest, so they are at the front.
    void expire_waiting(Clock::time_point now) {
        while (!waiting_.empty() && now - waiting_.front().received_at >= wait_) {
            const Datagram &d = waiting_.front();
            if (sendto(fd_, ctx_.expired_reply.data(), ctx_.expired_reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr *>(&d.peer), d.peer_length) < 0)
                ctx_.metrics.dropped(Drop::kReplyNotSent);
            ctx_.metrics.expired();
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.pop_front();
        }
    }
    // On a worker: its peer's share back.
    void done(const std::string &key) {
        if (key.empty()) return;
        bool wanted;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto at = held_.find(key);
            if (--at->second == 0) held_.erase(at);
            wanted = !waiting_.empty();
        }
        if (wanted) wake_();
    }

    static void serve(const Context &ctx, int fd, const Datagram &d) {
        ctx.metrics.worker_started();
        std::string reply;
        if (d.too_long) {
            ctx.metrics.refused(Refusal::kDatagramTooLong);
            reply = refusal_reply(datagram_too_long_reason());
            ctx.metrics.count_reply("unknown", Clock::duration::zero());
        } else {
            Query query = parse_datagram(d.bytes);
            query.datagram = true;
            reply = answer(ctx, query);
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
    const int share_;
    const bool bounded_;  // a share of the whole pool bounds nothing: datagrams go unkeyed
    const Clock::duration wait_;  // the deadline of a kept datagram; 0: none
    const std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, int> held_;  // workers each peer holds; none: no entry
    std::deque<Datagram> waiting_;
};


// The loop a signal stops; set once it exists. These two are all a
// signal handler touches (an atomic pointer and a sig_atomic_t), which is
// why they stay globals and not members of the daemon's state.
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

// The policy service's own workers: as many as the query port's unless
// given.
int policy_worker_count(const Config &config) {
    return config.policy_workers > 0 ? config.policy_workers : config.workers;
}

// Raises the open-file limit to fit the connections, the listeners and
// the workers' DNS sockets; lowers the connection cap when the hard limit
// does not allow it, so the cap (which evicts) is met before the limit
// (which refuses).
int fit_file_limit(const Config &config) {
    const long others = (static_cast<long>(config.workers) * 2 + policy_worker_count(config)) *
                            varden::kDaemonFilesPerWorker +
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

// While the daemon serves, the library's warning, info and debug lines
// take the console's bounded queue like every other line, so a console
// nobody reads never holds up a check. The text is the library's own:
// "<file:line padded to 20> <word>: <message>" on standard error, info
// lines as they are on standard output. Errors keep the library's channel,
// which ends the process. The library's hooks carry no context, so the
// queue they write to is a global of its own.
LogQueue *library_log = nullptr;  // set before any worker runs; lives until the end

void queue_report(const char *word, const char *file, int line, const char *message) {
    if (file == nullptr) {
        library_log->err(std::string(word) + ": " + varden_tool::log_escape(message));
        return;
    }
    char location[64];
    std::snprintf(location, sizeof location, "%s:%d", file, line);
    char head[96];
    std::snprintf(head, sizeof head, "%-20s %s: ", location, word);
    library_log->err(head + varden_tool::log_escape(message));
}
void queued_warning(const char *file, int line, const char *message) { queue_report("Warning", file, line, message); }
void queued_debug(const char *file, int line, const char *message) { queue_report("Debug", file, line, message); }
void queued_info(const char *, int, const char *message) { library_log->out(varden_tool::log_escape(message)); }

}  // namespace

// What a running daemon keeps, built step by step by run_daemon. It is
// never freed: workers may still use it when the loop returns, and the
// process ends right after. Reachable through `kept_daemon` to the end (a
// leak checker sees it as in use, not lost), which is visible outside this
// file so that no compiler drops the store as never read.
struct Daemon {
    explicit Daemon(const Config &c) : config(c) {}
    const Config config;
    varden::ServerPtr server;         // the query protocol's
    varden::ServerPtr policy_server;  // the policy service's; none without it
    std::unique_ptr<LibraryChecker> policy_checker;
    std::unique_ptr<PolicyDecider> policy;
    // The listening descriptors (-1: not configured) and the socket files
    // the UNIX-domain listeners made.
    int udp = -1, tcp = -1, unix_domain = -1, metrics_fd = -1, policy_tcp = -1, policy_unix = -1;
    SocketFile socket_file, policy_socket_file;
    int max_connections = 0;  // after fitting the open-file limit
    std::unique_ptr<LogQueue> log;
    std::unique_ptr<Metrics> metrics;
    std::unique_ptr<Context> ctx;
    // Each service's own workers: UDP, the query port's connections, and
    // the policy service, which no other traffic can take.
    std::unique_ptr<WorkerPool> datagram_pool, stream_pool, policy_pool;
    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<QueryHandler> queries;
    std::unique_ptr<PolicyHandler> policy_handler;
    std::unique_ptr<DatagramService> datagrams;
};
extern Daemon *kept_daemon;
Daemon *kept_daemon = nullptr;

namespace {

// The query protocol's server, from the daemon's options.
varden_tool::ServerSettings query_server_settings(const Config &config) {
    varden_tool::ServerSettings s;
    s.debug = config.debug;
    s.rfc7208 = config.rfc7208;
    s.check_timeout_seconds = config.check_timeout;
    s.resolver = config.resolver;
    s.fetch_ahead = config.fetch_ahead;
    if (!config.dns_servers.empty()) s.dns_servers = config.dns_servers;
    return s;
}

// The policy service's server: always in RFC 7208 mode, whatever the query
// protocol's server does; --check-timeout bounds a policy check as it
// bounds a query.
varden_tool::ServerSettings policy_server_settings(const Config &config) {
    varden_tool::ServerSettings s = query_server_settings(config);
    s.rfc7208 = true;
    s.authserv_id = config.policy.authserv_id;
    return s;
}

// Makes a server, or prints the call that failed and `what` could not be
// made.
varden::ServerPtr make_server_or_say(const varden_tool::ServerSettings &settings, const char *what) {
    varden_tool::ServerFault fault;
    varden::ServerPtr server = varden_tool::make_server(settings, &fault);
    if (!server)
        std::fprintf(stderr, "%s: %s\nFailed to create %s\n", fault.call, SPF_errcode_text(fault.code), what);
    return server;
}

// The servers the configured services check with, and the policy
// service's checker and decider.
bool make_servers(Daemon &d) {
    if (!d.config.policy.stdio) {
        d.server = make_server_or_say(query_server_settings(d.config), "the SPF server");
        if (!d.server) return false;
    }
    if (!d.config.policy.any_listener()) return true;
    d.policy_server = make_server_or_say(policy_server_settings(d.config), "the policy service's SPF server");
    if (!d.policy_server) return false;
    d.policy_checker = std::make_unique<LibraryChecker>(d.policy_server.get());
    d.policy = std::make_unique<PolicyDecider>(d.config.policy.settings, *d.policy_checker,
                                               varden::kPolicyInstancesMax,
                                               std::chrono::seconds(varden::kPolicyInstanceSeconds));
    return true;
}

// A policy service line to syslog (facility mail): a decision's line
// ("spf ...") as information, anything else as a warning.
void syslog_policy_line(const std::string &line) {
    int priority = line.rfind("spf ", 0) == 0 ? LOG_INFO : LOG_WARNING;
    syslog(LOG_MAIL | priority, "policy: %s", line.c_str());
}

// --policy-stdio: one connection on standard input and output.
int serve_policy_stdio(Daemon &d) {
    openlog("vardend", LOG_PID, LOG_MAIL);
    varden_tool::route_library_reports(syslog_report);
    if (!drop_privileges(d.config)) return 1;
    // No loop to wind down: a stop signal ends the process at once.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    serve_policy_stream(0, 1, *d.policy, syslog_policy_line);
    return 0;
}

// Opens every configured listener, each printing why when it cannot.
bool open_listeners(Daemon &d) {
    const Config &config = d.config;
    // One listener: its descriptor, or false when it could not be opened.
    auto take = [](std::optional<int> fd, int &into) {
        if (!fd) return false;
        into = *fd;
        return true;
    };
    return (config.udp_port == 0 || take(open_udp_listener(config), d.udp)) &&
           (config.tcp_port == 0 || take(open_tcp_listener(config), d.tcp)) &&
           (!config.path || take(open_unix_listener(config, &d.socket_file), d.unix_domain)) &&
           (config.policy.port == 0 || take(open_policy_tcp_listener(config), d.policy_tcp)) &&
           (!config.policy.path ||
            take(open_policy_unix_listener(config, &d.policy_socket_file), d.policy_unix)) &&
           (config.metrics_port == 0 || take(open_metrics_listener(config), d.metrics_fd));
}

// Removes the socket files the listeners made (a start-up that fails, and
// the stop).
void remove_socket_files(const Daemon &d) {
    remove_socket_file(d.socket_file);
    remove_socket_file(d.policy_socket_file);
}

// With every listener open: fits the open-file limit, then gives up root.
// A daemon that leaves root behind may no longer remove its socket files
// (their directory is root's): a janitor that keeps root does so at the
// end (socket_janitor.h), and the daemon leaves them to it.
bool settle_process(Daemon &d) {
    d.max_connections = fit_file_limit(d.config);
    const bool leaves_root = geteuid() == 0 && ((d.config.set_user && *d.config.set_user != 0) ||
                                                (d.config.set_group && *d.config.set_group != 0));
    if (leaves_root) {
        if (!varden_tool::start_socket_janitor({d.socket_file, d.policy_socket_file})) return false;
        if (!drop_privileges(d.config)) return false;
        d.socket_file = SocketFile{};
        d.policy_socket_file = SocketFile{};
        return true;
    }
    return drop_privileges(d.config);
}

// The console's queue (the library's reports included), the counters, the
// two worker pools and the loop. False, after saying so, when the loop
// cannot be made.
bool start_loop(Daemon &d) {
    d.log = std::make_unique<LogQueue>();
    library_log = d.log.get();
    SPF_warning_handler = queued_warning;
    SPF_info_handler = queued_info;
    SPF_debug_handler = queued_debug;
    d.metrics = std::make_unique<Metrics>();
    d.ctx = std::make_unique<Context>(Context{d.server.get(), *d.metrics, *d.log, std::string()});
    if (d.config.queue_wait > 0) d.ctx->expired_reply = refusal_reply(waited_too_long_reason(d.config.queue_wait));
    // The loop is never freed, so a worker ending late still finds it.
    auto wake = [] {
        if (EventLoop *l = running_loop.load()) l->wake();
    };
    const int workers = d.config.workers;
    d.datagram_pool = std::make_unique<WorkerPool>(workers, wake);
    // Stream requests are already read and parsed: a backlog of them lets
    // a busy worker go straight from one connection to the next.
    d.stream_pool = std::make_unique<WorkerPool>(workers, wake, workers);
    if (d.policy) {
        const int policy_workers = policy_worker_count(d.config);
        d.policy_pool = std::make_unique<WorkerPool>(policy_workers, wake, policy_workers);
    }
    LoopSettings settings;
    settings.max_connections = d.max_connections;
    settings.idle_timeout_seconds = d.config.idle_timeout;
    settings.grace_ms = varden::kDaemonShutdownGraceMs;
    settings.queue_wait_ms = d.config.queue_wait * 1000;
    d.loop = std::make_unique<EventLoop>(settings, *d.stream_pool, *d.metrics, *d.log);
    if (!d.loop->ok()) {
        std::perror("epoll");
        return false;
    }
    return true;
}

// Hands every listener to the loop with its handler. False, after saying
// so, when the loop cannot watch one.
bool watch_listeners(Daemon &d) {
    EventLoop &loop = *d.loop;
    d.queries = std::make_unique<QueryHandler>(*d.ctx);
    // The query port's peers are strangers: each address gets its share.
    ListenerShare by_peer;
    by_peer.by_peer = true;
    by_peer.percent = d.config.client_share;
    bool ok = (d.tcp < 0 || loop.add_stream_listener(d.tcp, *d.queries, nullptr, by_peer)) &&
              (d.unix_domain < 0 || loop.add_stream_listener(d.unix_domain, *d.queries));
    if (ok && d.policy) {
        LogQueue *policy_log = d.log.get();
        PolicyLog to_log = [policy_log](const std::string &line) { policy_log->err("policy: " + line); };
        if (d.config.policy.syslog) {
            openlog("vardend", LOG_PID, LOG_MAIL);
            to_log = syslog_policy_line;
        }
        d.policy_handler = std::make_unique<PolicyHandler>(*d.policy, std::move(to_log), d.metrics.get());
        // Every peer of a policy listener is the MTA: a request's share is
        // its SMTP client's (and a connection holds one worker at most).
        ListenerShare by_client;
        by_client.percent = d.config.policy_client_share;
        ok = (d.policy_tcp < 0 ||
              loop.add_stream_listener(d.policy_tcp, *d.policy_handler, d.policy_pool.get(), by_client)) &&
             (d.policy_unix < 0 ||
              loop.add_stream_listener(d.policy_unix, *d.policy_handler, d.policy_pool.get(), by_client));
    }
    if (ok && d.udp >= 0) {
        d.datagrams = std::make_unique<DatagramService>(*d.ctx, d.udp, *d.datagram_pool, d.config.client_share,
                                                        d.config.queue_wait * 1000, [] {
            if (EventLoop *l = running_loop.load()) l->wake();
        });
        ok = loop.add_datagram_listener(d.udp, *d.datagrams);
    }
    if (!ok) std::perror("epoll_ctl");
    return ok;
}

// The metrics listener's thread, when one is configured.
void start_metrics(Daemon &d) {
    if (d.metrics_fd < 0) return;
    Metrics *metrics = d.metrics.get();
    LogQueue *log = d.log.get();
    start_metrics_server(d.metrics_fd, [servers = std::vector<SPF_server_t *>{d.server.get(), d.policy_server.get()},
                                        metrics, log] { return metrics->format(servers, log); });
}

// Runs the loop until a stop signal (one that came during start-up
// included) or a failed wait ends it.
void serve(Daemon &d) {
    running_loop.store(d.loop.get());
    if (stop_signalled) d.loop->request_stop();
    d.loop->run();
}

// Stopped: the socket files go, and the console gets what is queued (as
// far as it takes it in time).
void stop(Daemon &d) {
    remove_socket_files(d);
    d.log->flush(std::chrono::milliseconds(varden::kDaemonLogFlushMs));
}

}  // namespace

int run_daemon(const Config &config) {
    install_signals();
    Daemon &d = *(kept_daemon = new Daemon(config));
    if (!make_servers(d)) return 1;
    if (config.policy.stdio) return serve_policy_stdio(d);
    // A start-up that fails after a socket file was made removes it.
    if (!open_listeners(d) || !settle_process(d) || !start_loop(d) || !watch_listeners(d)) {
        remove_socket_files(d);
        return 1;
    }
    start_metrics(d);
    serve(d);
    stop(d);
    return 0;
}

}  // namespace vardend
