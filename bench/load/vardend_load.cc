// vardend load generator.
//
// What it does: starts the real vardend (and, for comparison, a minimal
// UDP echo server and a minimal epoll TCP echo server) on loopback ports, drives them with many concurrent
// clients and prints replies per second, latency percentiles, lost replies
// and the daemon's memory. Scenarios: the local-host shortcut over UDP and
// TCP (no DNS at all; over TCP also with 1, 32 and --connections
// connections, each against the TCP echo server), the resident memory of
// an idle connection, cached DNS-backed checks, a UDP flood, many
// concurrent TCP connections, and a run over many distinct sender domains.
// With --attack: honest clients' latency while an attacker's slow requests
// (domains the DNS server answers late) hold the workers, under an older
// build, the daemon with its limits off and with them on; with --share-cost:
// what the limits cost honest load without an attack.
// Owns: the child processes it starts; it ends them before it exits.
// Trust: talks only to loopback addresses (127.0.0.1, and 127.0.0.2 and up
// as further peers).
// Limits: every scenario is bounded in requests and in time (--deadline
// seconds per scenario); a reply not seen within 2 s counts as lost (an
// honest client under attack waits 120 s).
// Errors: a daemon that does not start ends the run with status 1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kReplyWaitMs = 2000;

struct Options {
    std::string vardend;
    int requests = 20000;   // per closed-loop scenario
    int clients = 16;       // concurrent clients
    int flood = 100000;     // datagrams of the flood
    int window = 1000;      // datagrams in flight during the flood
    int connections = 1000; // concurrent TCP connections
    int distinct = 100000;  // distinct sender domains (needs --dns)
    int collide = 20000;    // distinct domains sharing their first 16 characters
    int workers = 0;        // --workers for the daemon, 0: its default
    int deadline = 180;     // seconds per scenario
    bool dns = false;       // resolv.conf points at a server for the load zone
    bool policy = true;     // open the policy listener (off for builds without it)
    bool cached_only = false;  // only plain replies against cached DNS-backed checks
    int idle = 2000;        // idle connections for the memory figure
    bool attack = false;    // only the attack scenarios (needs --dns)
    bool share_cost = false;  // only the limits' cost without an attack
    std::string before;     // an older vardend for the attack scenarios' "before"
    std::string limits = "--client-share=25";  // the options of the "limits" setting
    // The options of the "off" setting: every limit that can be off.
    std::string off = "--policy-client-share=100 --queue-wait=0";
    int slow = 240;         // slow requests per attack
    int attack_seconds = 10;  // how long the honest clients ask during an attack
    int honest_clients = 2;   // per transport
    int hosts = 16;         // peer addresses the limits' cost rows spread their clients over
};

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// ---- processes -------------------------------------------------------------

struct Child {
    pid_t pid = -1;
    std::string err_file;
};

Child spawn(const std::vector<std::string> &args, const std::string &err_file) {
    std::vector<char *> argv;
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Child c{fork(), err_file};
    if (c.pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return c;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool wait_for_text(const Child &c, const std::string &text) {
    auto start = Clock::now();
    while (seconds_since(start) < 10) {
        if (read_file(c.err_file).find(text) != std::string::npos) return true;
        if (waitpid(c.pid, nullptr, WNOHANG) == c.pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void stop(Child &c) {
    if (c.pid <= 0) return;
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    c.pid = -1;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// 127.0.0.<host>: the loopback interface holds all of 127/8, so each host
// number is a peer address of its own to the daemon.
sockaddr_in loopback(int port, int host = 1) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(host));
    return sa;
}

// A socket whose own address is 127.0.0.<host>. Host 1 is what the kernel
// picks for loopback anyway, so it is left unbound; a stream socket gets
// its port at connect time, as an unbound one does, so thousands of short
// connections do not run out of ports held by earlier ones.
int socket_from(int type, int host) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0 || host == 1) return fd;
    int on = 1;
    if (type == SOCK_STREAM) setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    sockaddr_in sa = loopback(0, host);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The comparison point: one thread, recvfrom and sendto, nothing else.
Child start_echo_server(int port) {
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = loopback(port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) _exit(1);
        char buf[4096];
        for (;;) {
            sockaddr_storage peer;
            socklen_t len = sizeof peer;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&peer), &len);
            if (n >= 0) sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&peer), len);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return c;
}

// The comparison point for connections: one thread, epoll, every byte read
// written straight back.
Child start_tcp_echo_server(int port) {
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa = loopback(port);
        if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, 4096) != 0) _exit(1);
        int ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        char buf[65536];
        epoll_event events[256];
        for (;;) {
            int n = epoll_wait(ep, events, 256, -1);
            for (int i = 0; i < n; ++i) {
                int e = events[i].data.fd;
                if (e == fd) {
                    for (int cfd; (cfd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                        epoll_event cev{};
                        cev.events = EPOLLIN;
                        cev.data.fd = cfd;
                        epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
                    }
                    continue;
                }
                ssize_t got = recv(e, buf, sizeof buf, 0);
                if (got <= 0) {
                    close(e);
                    continue;
                }
                for (ssize_t off = 0; off < got;) {
                    ssize_t put = send(e, buf + off, static_cast<size_t>(got - off), MSG_NOSIGNAL);
                    if (put <= 0) break;
                    off += put;
                }
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return c;
}

// ---- measurements ------------------------------------------------------------

struct Stats {
    size_t sent = 0;
    size_t replies = 0;
    size_t wrong = 0;  // replies without the expected text
    double seconds = 0;
    std::vector<double> latency_us;  // per reply, in request order when kept
    std::vector<double> steady_us;   // connections: replies after each one's first kWarmReplies
    size_t lost_extra = 0;  // replies lost in further runs counted here
    size_t lost() const { return sent - replies + lost_extra; }
    void add(const Stats &other) {
        sent += other.sent;
        replies += other.replies;
        wrong += other.wrong;
        latency_us.insert(latency_us.end(), other.latency_us.begin(), other.latency_us.end());
        steady_us.insert(steady_us.end(), other.steady_us.begin(), other.steady_us.end());
    }
    double rate() const { return seconds > 0 ? static_cast<double>(replies) / seconds : 0; }
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
    return v[i];
}

void report(const char *name, const Stats &s) {
    std::printf("%-34s %8zu replies %7.2f s %9.0f replies/s  p50 %7.0f us  p99 %7.0f us  lost %zu  wrong %zu\n",
                name, s.replies, s.seconds, s.rate(), percentile(s.latency_us, 0.5),
                percentile(s.latency_us, 0.99), s.lost(), s.wrong);
    std::fflush(stdout);
}

// p99 of the first or the last 5 % of latencies kept in request order
// (-1 marks a request without reply).
double edge_p99(const std::vector<double> &ordered, bool first) {
    size_t slice = std::max<size_t>(1, ordered.size() / 20);
    size_t from = first ? 0 : ordered.size() - std::min(slice, ordered.size());
    std::vector<double> v;
    for (size_t i = from; i < std::min(ordered.size(), from + slice); ++i)
        if (ordered[i] >= 0) v.push_back(ordered[i]);
    return percentile(v, 0.99);
}

using MakeRequest = std::function<std::string(size_t)>;

// C clients, each sending one datagram and waiting for its answer (at most
// wait_ms), client c from 127.0.0.<1 + c % hosts>.
Stats udp_closed_loop(int port, size_t n, int clients, const MakeRequest &make, const std::string &expect,
                      int deadline, bool keep_order = false, int wait_ms = kReplyWaitMs, int hosts = 1) {
    Stats total;
    std::mutex m;
    std::atomic<size_t> next{0};
    std::vector<double> ordered(keep_order ? n : 0, -1);
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Stats local;
            int fd = socket_from(SOCK_DGRAM, 1 + c % hosts);
            sockaddr_in sa = loopback(port);
            connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            char buf[8192];
            for (size_t i; (i = next++) < n && seconds_since(start) < deadline;) {
                std::string req = make(i);
                auto t0 = Clock::now();
                send(fd, req.data(), req.size(), 0);
                ++local.sent;
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, wait_ms) != 1) continue;
                ssize_t got = recv(fd, buf, sizeof buf, 0);
                if (got <= 0) continue;
                double us = seconds_since(t0) * 1e6;
                ++local.replies;
                if (std::string_view(buf, static_cast<size_t>(got)).find(expect) == std::string_view::npos)
                    ++local.wrong;
                local.latency_us.push_back(us);
                if (keep_order) ordered[i] = us;
            }
            close(fd);
            std::lock_guard<std::mutex> lock(m);
            total.add(local);
        });
    }
    for (auto &t : threads) t.join();
    total.seconds = seconds_since(start);
    if (keep_order) total.latency_us = ordered;
    return total;
}

// Takes one complete reply off the front of `pending`, if there is one:
// up to the line that ends a reply (error= for checks, reason= for the
// short ones, the empty line for a policy reply).
bool read_reply_from(std::string &pending, std::string &reply) {
    size_t blank = pending.find("\n\n");
    if (pending.rfind("action=", 0) == 0 && blank != std::string::npos) {
        reply = pending.substr(0, blank + 2);
        pending.erase(0, blank + 2);
        return true;
    }
    for (const char *last : {"\nerror=", "result=unknown\nreason="}) {
        size_t at = pending.find(last);
        if (at == std::string::npos) continue;
        size_t end = pending.find('\n', at + std::strlen(last));
        if (end == std::string::npos) continue;
        reply = pending.substr(0, end + 1);
        pending.erase(0, end + 1);
        return true;
    }
    return false;
}

// Reads one reply from a connection, waiting at most wait_ms for each piece.
bool read_reply(int fd, std::string &pending, std::string &reply, int wait_ms = kReplyWaitMs) {
    for (;;) {
        if (read_reply_from(pending, reply)) return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) return false;
        char buf[8192];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return false;
        pending.append(buf, static_cast<size_t>(got));
    }
}

int connect_tcp(int port, int host = 1) {
    int fd = socket_from(SOCK_STREAM, host);
    sockaddr_in sa = loopback(port);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_unix(const std::string &path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens one client's connection (-1: refused).
using Open = std::function<int()>;

Open tcp_to(int port) {
    return [port] { return connect_tcp(port); };
}

// C clients, each with one connection carrying its requests one by one,
// each reply awaited at most wait_ms.
Stats tcp_closed_loop(const Open &open, size_t n, int clients, const MakeRequest &make, const std::string &expect,
                      int deadline, int wait_ms = kReplyWaitMs) {
    Stats total;
    std::mutex m;
    std::atomic<size_t> next{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            Stats local;
            int fd = open();
            std::string pending, reply;
            for (size_t i; fd >= 0 && (i = next++) < n && seconds_since(start) < deadline;) {
                std::string req = make(i) + "\n";
                auto t0 = Clock::now();
                ++local.sent;
                if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) break;
                if (!read_reply(fd, pending, reply, wait_ms)) break;
                local.latency_us.push_back(seconds_since(t0) * 1e6);
                ++local.replies;
                if (reply.find(expect) == std::string::npos) ++local.wrong;
            }
            if (fd >= 0) close(fd);
            std::lock_guard<std::mutex> lock(m);
            total.add(local);
        });
    }
    for (auto &t : threads) t.join();
    total.seconds = seconds_since(start);
    return total;
}

// Replies of each connection left out of its steady-state latencies: with
// many connections the first requests all arrive at once.
constexpr size_t kWarmReplies = 5;

// `conns` connections, each with one request in flight at a time, driven
// by at most 16 client threads that poll their share. `reply_end` says how
// long the complete reply at the start of the pending bytes is (0: not yet).
using ReplyEnd = std::function<size_t(const std::string &pending, const std::string &request)>;

size_t daemon_reply_end(const std::string &pending, const std::string &) {
    std::string p = pending, r;
    return read_reply_from(p, r) ? r.size() : 0;
}

size_t echo_reply_end(const std::string &pending, const std::string &request) {
    return pending.size() >= request.size() ? request.size() : 0;
}

// Thread t's connections come from 127.0.0.<1 + t % hosts>.
Stats tcp_connections_loop(int port, size_t conns, size_t n, const MakeRequest &make, const ReplyEnd &reply_end,
                           int deadline, int hosts = 1) {
    Stats total;
    std::mutex m;
    std::atomic<size_t> next{0};
    const size_t threads = std::min<size_t>(conns, 16);
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            Stats local;
            struct Conn {
                int fd;
                std::string request, pending;
                Clock::time_point t0;
                bool busy = false;
                size_t answered = 0;
            };
            std::vector<Conn> cs;
            for (size_t i = t; i < conns; i += threads) {
                int fd = connect_tcp(port, 1 + static_cast<int>(t) % hosts);
                if (fd >= 0) cs.push_back(Conn{fd, {}, {}, {}});
            }
            std::vector<pollfd> ps(cs.size());
            bool more = true;
            while (seconds_since(start) < deadline) {
                size_t busy = 0;
                for (size_t k = 0; k < cs.size(); ++k) {
                    Conn &c = cs[k];
                    if (!c.busy && more) {
                        size_t i = next++;
                        if (i >= n) {
                            more = false;
                        } else {
                            c.request = make(i) + "\n";
                            c.t0 = Clock::now();
                            ++local.sent;
                            if (send(c.fd, c.request.data(), c.request.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(c.request.size()))
                                c.busy = true;
                        }
                    }
                    ps[k] = pollfd{c.fd, static_cast<short>(c.busy ? POLLIN : 0), 0};
                    busy += c.busy ? 1 : 0;
                }
                if (busy == 0) break;
                if (poll(ps.data(), ps.size(), kReplyWaitMs) <= 0) break;
                for (size_t k = 0; k < cs.size(); ++k) {
                    Conn &c = cs[k];
                    if (!(ps[k].revents & POLLIN)) continue;
                    char buf[16384];
                    ssize_t got = recv(c.fd, buf, sizeof buf, 0);
                    if (got <= 0) {
                        c.busy = false;
                        continue;
                    }
                    c.pending.append(buf, static_cast<size_t>(got));
                    size_t end = reply_end(c.pending, c.request);
                    if (end == 0) continue;
                    c.pending.erase(0, end);
                    c.busy = false;
                    ++local.replies;
                    local.latency_us.push_back(seconds_since(c.t0) * 1e6);
                    if (++c.answered > kWarmReplies) local.steady_us.push_back(local.latency_us.back());
                }
            }
            for (auto &c : cs) close(c.fd);
            std::lock_guard<std::mutex> lock(m);
            total.add(local);
        });
    }
    for (auto &w : workers) w.join();
    total.seconds = seconds_since(start);
    return total;
}

// Resident memory per idle connection: RSS before and after opening
// `count` connections that send nothing.
double kb_per_idle_connection(pid_t pid, int port, int count) {
    long before = rss_kb(pid);
    std::vector<int> fds;
    // Without waiting: a daemon that does not accept must not stall us.
    for (int i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa = loopback(port);
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        fds.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // all accepted
    long after = rss_kb(pid);
    for (int fd : fds) close(fd);
    return fds.empty() ? 0 : static_cast<double>(after - before) / static_cast<double>(fds.size());
}

// Datagrams sent as fast as the window allows from one socket; each reply
// is matched to its request through the sender it echoes.
Stats udp_flood(int port, size_t n, size_t window, int deadline) {
    Stats s;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    sockaddr_in sa = loopback(port);
    connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    std::vector<char> seen(n, 0);
    std::vector<Clock::time_point> sent_at(n);
    std::atomic<size_t> replies{0};
    std::atomic<bool> done{false};
    auto start = Clock::now();
    std::thread receiver([&] {
        char buf[8192];
        while (!done) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            ssize_t got = recv(fd, buf, sizeof buf, 0);
            if (got <= 0) continue;
            std::string_view r(buf, static_cast<size_t>(got));
            size_t at = r.find("sender=f");
            if (at == std::string_view::npos) continue;
            size_t i = std::strtoul(std::string(r.substr(at + 8, 12)).c_str(), nullptr, 10);
            if (i >= n || seen[i]) continue;
            seen[i] = 1;
            s.latency_us.push_back(seconds_since(sent_at[i]) * 1e6);
            ++replies;
        }
    });
    auto last_progress = Clock::now();
    size_t last_replies = 0;
    for (size_t i = 0; i < n && seconds_since(start) < deadline; ++i) {
        while (i - replies.load() >= window) {
            if (replies.load() != last_replies) {
                last_replies = replies.load();
                last_progress = Clock::now();
            }
            if (seconds_since(last_progress) > kReplyWaitMs / 1000.0) break;  // stalled: some were lost
            std::this_thread::yield();
        }
        std::string req = "ip=127.0.0.1\nhelo=flood.example\nsender=f" + std::to_string(i) + "@flood.example\n";
        sent_at[i] = Clock::now();
        send(fd, req.data(), req.size(), 0);
        ++s.sent;
    }
    auto wait_start = Clock::now();
    while (replies.load() < s.sent && seconds_since(wait_start) < kReplyWaitMs / 1000.0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    done = true;
    receiver.join();
    s.replies = replies.load();
    s.seconds = seconds_since(start);
    close(fd);
    return s;
}

// Many connections open at once, each with one request, served as the
// daemon's workers get to them.
Stats tcp_concurrent(int port, size_t conns, int deadline) {
    Stats s;
    struct Conn {
        int fd;
        std::string in;
        Clock::time_point t0;
        bool written = false, finished = false;
    };
    std::vector<Conn> cs;
    auto start = Clock::now();
    for (size_t i = 0; i < conns; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa = loopback(port);
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        cs.push_back(Conn{fd, {}, Clock::now()});
        ++s.sent;
    }
    size_t open_count = conns;
    while (open_count > 0 && seconds_since(start) < deadline) {
        std::vector<pollfd> ps;
        std::vector<size_t> idx;
        for (size_t i = 0; i < cs.size(); ++i) {
            if (cs[i].finished) continue;
            ps.push_back(pollfd{cs[i].fd, static_cast<short>(cs[i].written ? POLLIN : POLLOUT), 0});
            idx.push_back(i);
        }
        if (poll(ps.data(), ps.size(), 1000) <= 0) continue;
        for (size_t k = 0; k < ps.size(); ++k) {
            Conn &c = cs[idx[k]];
            if (ps[k].revents == 0) continue;
            if (!c.written) {
                std::string req = "ip=127.0.0.1\nsender=c" + std::to_string(idx[k]) + "@conn.example\n\n";
                send(c.fd, req.data(), req.size(), MSG_NOSIGNAL);
                shutdown(c.fd, SHUT_WR);
                c.written = true;
                continue;
            }
            char buf[4096];
            ssize_t got = recv(c.fd, buf, sizeof buf, 0);
            if (got > 0) {
                c.in.append(buf, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EAGAIN) continue;
            c.finished = true;
            --open_count;
            close(c.fd);
            if (c.in.find("result=pass\n") != std::string::npos) {
                ++s.replies;
                s.latency_us.push_back(seconds_since(c.t0) * 1e6);
            }
        }
    }
    for (auto &c : cs)
        if (!c.finished) close(c.fd);
    s.seconds = seconds_since(start);
    return s;
}

// ---- the run -------------------------------------------------------------------

struct Daemon {
    Child child;
    int port = 0;
    int policy_port = 0;  // the Postfix policy listener
    std::string path;     // the query protocol's UNIX-domain socket, if asked for
};

// Starts `binary` on fresh ports with `extra` options; `unix_path`, when
// not empty, opens the UNIX-domain query socket there as well. Returns
// once every listener accepts.
Daemon start_daemon(const std::string &binary, const Options &o, const std::string &err_file,
                    const std::vector<std::string> &extra = {}, const std::string &unix_path = "") {
    Daemon d;
    d.port = free_port();
    d.path = unix_path;
    std::vector<std::string> args = {binary, "--udpport=" + std::to_string(d.port),
                                     "--tcpport=" + std::to_string(d.port)};
    std::vector<std::string> listening = {"Accepting connections on " + std::to_string(d.port) + "\n"};
    if (o.policy) {
        d.policy_port = free_port();
        args.push_back("--policy-port=" + std::to_string(d.policy_port));
        listening.push_back("Accepting connections on " + std::to_string(d.policy_port) + "\n");
    }
    if (!unix_path.empty()) {
        args.push_back("--path=" + unix_path);
        listening.push_back("Accepting connections on " + unix_path + "\n");
    }
    if (o.workers > 0) args.push_back("--workers=" + std::to_string(o.workers));
    args.insert(args.end(), extra.begin(), extra.end());
    d.child = spawn(args, err_file);
    for (const std::string &text : listening) {
        if (!wait_for_text(d.child, text)) {
            std::fprintf(stderr, "vardend_load: the daemon %s did not start:\n%s", binary.c_str(),
                         read_file(err_file).c_str());
            std::exit(1);
        }
    }
    return d;
}

Daemon start_daemon(const Options &o, const std::string &err_file) { return start_daemon(o.vardend, o, err_file); }

std::string local_request(size_t i) {
    return "ip=127.0.0.1\nhelo=mail.example.org\nsender=u" + std::to_string(i) + "@example.org\n";
}

std::string cached_request(size_t i) {
    return "ip=192.0.2." + std::to_string(1 + i % 200) + "\nhelo=mail.example.org\nsender=u" + std::to_string(i) +
           "@cached.load.vardend.test\n";
}

// A Postfix policy request at RCPT for the SMTP client `client`, of a
// message (instance) of its own, so it is checked: HELO and MAIL FROM.
std::string policy_request_from(const std::string &client, const std::string &helo, const std::string &sender,
                                const std::string &instance) {
    return "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\nclient_address=" + client +
           "\nclient_name=unknown\nhelo_name=" + helo + "\nsender=" + sender +
           "\nrecipient=r@example.org\nrecipient_count=0\ninstance=" + instance + "\nsize=0\n";
}

// HELO and MAIL FROM both cached.
std::string policy_request(size_t i) {
    return policy_request_from("192.0.2." + std::to_string(1 + i % 200), "cached.load.vardend.test",
                               "u" + std::to_string(i) + "@cached.load.vardend.test", std::to_string(i));
}

// Odd numbers have a record of their own, even ones do not exist.
std::string distinct_request(size_t i) {
    return "ip=192.0.2.1\nsender=u@d" + std::to_string(i) + ".distinct.load.vardend.test\n";
}

// Names that do not exist and agree in their first 16 characters: the
// cache hashes no further, so they all land in one bucket.
std::string colliding_request(size_t i) {
    return "ip=192.0.2.1\nsender=u@same-sixteen-chars.c" + std::to_string(i) + ".load.vardend.test\n";
}

// ---- attacks: honest clients while slow requests hold the workers ------------

// The attacker's peer address on the query port and over UDP; honest
// clients come from 127.0.0.1. Policy connections all come from the MTA,
// the stranger named only in their client_address.
constexpr int kAttackerHost = 2;
const char kStranger[] = "203.0.113.66";
// How long an honest request waits for its reply before it counts as
// unanswered: longer than any backlog of slow checks the scenarios build.
constexpr int kHonestWaitMs = 120000;

// A domain the load zone answers late (run-load.sh DELAYs each of them,
// and lets both 192.0.2.0/24 and the stranger pass); a daemon asks each
// once, so none is answered from its cache.
std::string slow_domain(size_t i) { return "s" + std::to_string(i) + ".slow.load.vardend.test"; }

std::string slow_request(size_t i) { return "ip=192.0.2.1\nsender=u@" + slow_domain(i) + "\n\n"; }

// HELO and MAIL FROM of one slow domain: the HELO check waits for its
// answer, MAIL FROM finds it cached, and both pass, so the check runs to
// the end.
std::string slow_policy_request(size_t i) {
    return policy_request_from(kStranger, slow_domain(i), "u@" + slow_domain(i), "slow" + std::to_string(i)) + "\n";
}

void send_all(int fd, const std::string &bytes) {
    if (fd >= 0) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Leaves a connection at once: a reset (SO_LINGER 0) or a plain close.
void leave(int fd, bool reset) {
    if (fd < 0) return;
    if (reset) {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(fd);
}

// An attack sends its slow requests and gives back what must stay open
// until the honest clients are done.
using Attack = std::function<std::vector<int>(const Daemon &, size_t slow)>;

// Clients that go away at once: on the query port each resets, on the
// policy port each closes (Postfix never half-closes).
std::vector<int> abandoned_reset_and_policy(const Daemon &d, size_t slow) {
    for (size_t i = 0; i < slow; ++i) {
        int fd = connect_tcp(d.port, kAttackerHost);
        send_all(fd, slow_request(i));
        leave(fd, true);
        fd = connect_tcp(d.policy_port);
        send_all(fd, slow_policy_request(slow + i));
        leave(fd, false);
    }
    return {};
}

// Query clients that close at once: to the daemon a closed sending side,
// whose reply is still owed.
std::vector<int> abandoned_plain_close(const Daemon &d, size_t slow) {
    for (size_t i = 0; i < slow; ++i) {
        int fd = connect_tcp(d.port, kAttackerHost);
        send_all(fd, slow_request(i));
        leave(fd, false);
    }
    return {};
}

// One slow request on each of `slow` connections, kept open.
std::vector<int> slow_policy_connections(const Daemon &d, size_t slow) {
    std::vector<int> fds;
    for (size_t i = 0; i < slow; ++i) {
        fds.push_back(connect_tcp(d.policy_port));
        send_all(fds.back(), slow_policy_request(i));
    }
    return fds;
}

// As above, each from an SMTP client of its own, so that no client's
// share holds them back: they queue for the policy workers.
std::vector<int> slow_policy_clients(const Daemon &d, size_t slow) {
    std::vector<int> fds;
    for (size_t i = 0; i < slow; ++i) {
        fds.push_back(connect_tcp(d.policy_port));
        const std::string client = "203.0.113." + std::to_string(1 + i % 250);
        send_all(fds.back(), policy_request_from(client, slow_domain(i), "u@" + slow_domain(i),
                                                 "queued" + std::to_string(i)) +
                                 "\n");
    }
    return fds;
}

std::vector<int> slow_query_connections(const Daemon &d, size_t slow) {
    std::vector<int> fds;
    for (size_t i = 0; i < slow; ++i) {
        fds.push_back(connect_tcp(d.port, kAttackerHost));
        send_all(fds.back(), slow_request(i));
    }
    return fds;
}

std::vector<int> slow_datagrams(const Daemon &d, size_t slow) {
    int fd = socket_from(SOCK_DGRAM, kAttackerHost);
    sockaddr_in sa = loopback(d.port);
    connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    for (size_t i = 0; i < slow; ++i) {
        std::string req = slow_request(i);
        send(fd, req.data(), req.size() - 1, 0);  // a datagram is one request: no blank line
    }
    return {fd};
}

enum class Honest { tcp, unix_domain, policy, udp };

const char *honest_name(Honest h) {
    switch (h) {
    case Honest::tcp: return "query tcp";
    case Honest::unix_domain: return "query unix";
    case Honest::policy: return "policy tcp";
    case Honest::udp: return "query udp";
    }
    return "";
}

// `clients` honest clients asking in turn for the cached domain for
// `seconds`; policy requests numbered from `first` (messages never seen).
Stats honest_run(const Daemon &d, Honest h, int clients, int seconds, size_t first) {
    const size_t n = ~size_t{0} / 2;  // bounded by the time
    switch (h) {
    case Honest::tcp:
        return tcp_closed_loop(tcp_to(d.port), n, clients, cached_request, "result=pass", seconds, kHonestWaitMs);
    case Honest::unix_domain:
        return tcp_closed_loop([&d] { return connect_unix(d.path); }, n, clients, cached_request, "result=pass",
                               seconds, kHonestWaitMs);
    case Honest::policy:
        return tcp_closed_loop(
            tcp_to(d.policy_port), n, clients, [first](size_t i) { return policy_request(first + i); },
            "action=PREPEND Received-SPF: pass", seconds, kHonestWaitMs);
    case Honest::udp:
        return udp_closed_loop(d.port, n, clients, cached_request, "result=pass", seconds, false, kHonestWaitMs);
    }
    return {};
}

struct Scenario {
    const char *name;
    size_t slow;  // slow requests the attack sends
    Attack attack;
    std::vector<Honest> honest;
    // The slow requests' own replies are timed as well; those holding
    // `temporary` (the answer of a request that waited too long) counted.
    const char *temporary = nullptr;
};

// The first reply on each of `fds`, timed from `sent`; `wrong` counts the
// replies holding `temporary`.
Stats await_replies(const std::vector<int> &fds, Clock::time_point sent, const std::string &temporary) {
    Stats s;
    s.sent = fds.size();
    std::vector<std::string> pending(fds.size());
    std::vector<char> done(fds.size(), 0);
    size_t left = fds.size();
    while (left > 0 && seconds_since(sent) * 1000 < kHonestWaitMs) {
        std::vector<pollfd> ps;
        std::vector<size_t> idx;
        for (size_t k = 0; k < fds.size(); ++k)
            if (!done[k]) {
                ps.push_back(pollfd{fds[k], POLLIN, 0});
                idx.push_back(k);
            }
        if (poll(ps.data(), ps.size(), 1000) <= 0) continue;
        for (size_t j = 0; j < ps.size(); ++j) {
            if (ps[j].revents == 0) continue;
            const size_t k = idx[j];
            char buf[4096];
            ssize_t got = recv(fds[k], buf, sizeof buf, 0);
            std::string reply;
            if (got > 0) pending[k].append(buf, static_cast<size_t>(got));
            if (got > 0 && !read_reply_from(pending[k], reply)) continue;
            done[k] = 1;
            --left;
            if (got <= 0) continue;  // closed unanswered
            ++s.replies;
            s.latency_us.push_back(seconds_since(sent) * 1e6);
            if (reply.find(temporary) != std::string::npos) ++s.wrong;
        }
    }
    s.seconds = seconds_since(sent);
    return s;
}

// One way to run the daemon: which binary, with which options.
struct Setting {
    std::string name;
    std::string binary;
    std::vector<std::string> args;
};

std::vector<std::string> split_words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string load_average() {
    std::istringstream in(read_file("/proc/loadavg"));
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void report_honest(const char *setting, Honest h, const Stats &s) {
    std::printf("  %-10s %-11s p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms  %8.1f replies/s  unanswered %zu  wrong %zu\n",
                setting, honest_name(h), percentile(s.latency_us, 0.5) / 1000, percentile(s.latency_us, 0.99) / 1000,
                percentile(s.latency_us, 1.0) / 1000, s.rate(), s.lost(), s.wrong);
    std::fflush(stdout);
}

// Every scenario under every setting, each on a fresh daemon, in one run.
bool run_attacks(const Options &o, const std::string &dir) {
    Options a = o;
    if (a.workers == 0) a.workers = 16;
    std::vector<Setting> settings;
    if (!o.before.empty()) settings.push_back({"before", o.before, {}});
    settings.push_back({"off", o.vardend, split_words(o.off)});
    settings.push_back({"limits", o.vardend, split_words(o.limits)});
    const size_t slow = static_cast<size_t>(o.slow);
    const std::vector<Scenario> scenarios = {
        {"(a) abandoned: query clients that reset, policy clients that close", slow, abandoned_reset_and_policy,
         {Honest::tcp, Honest::unix_domain, Honest::policy}},
        {"(a') query clients that close at once (a reply still owed)", slow, abandoned_plain_close,
         {Honest::tcp, Honest::unix_domain, Honest::policy}},
        {"(b) 32 slow policy requests", 32, slow_policy_connections, {Honest::policy, Honest::tcp}},
        {"(c) slow query-port requests", slow, slow_query_connections, {Honest::policy, Honest::tcp}},
        {"(d) slow datagrams", slow, slow_datagrams, {Honest::udp}},
        {"(e) slow policy requests of as many SMTP clients, queued for the workers", slow, slow_policy_clients,
         {Honest::policy}, "action=DEFER_IF_PERMIT"},
    };
    std::printf("attacks: --workers=%d, %d honest clients per transport for %d s, off: '%s', limits: '%s'; "
                "load average %s\n",
                a.workers, o.honest_clients, o.attack_seconds, o.off.c_str(), o.limits.c_str(),
                load_average().c_str());
    bool ok = true;
    int started = 0;
    for (const Scenario &sc : scenarios) {
        std::printf("%s, %zu of them\n", sc.name, sc.slow);
        for (const Setting &setting : settings) {
            const std::string tag = std::to_string(started++);
            Daemon d = start_daemon(setting.binary, a, dir + "/attack" + tag + ".err", setting.args,
                                    dir + "/q" + tag + ".sock");
            // The honest domain in the cache first, as on a running server.
            udp_closed_loop(d.port, 5, 1, cached_request, "result=pass", o.deadline);
            tcp_closed_loop(tcp_to(d.policy_port), 5, 1, policy_request, "action=", o.deadline);
            auto sent = Clock::now();
            std::vector<int> held = sc.attack(d, sc.slow);
            std::vector<Stats> got(sc.honest.size());
            std::vector<std::thread> clients;
            for (size_t k = 0; k < sc.honest.size(); ++k)
                clients.emplace_back([&, k] {
                    got[k] = honest_run(d, sc.honest[k], o.honest_clients, o.attack_seconds, (k + 1) * 100000000);
                });
            Stats own;
            if (sc.temporary != nullptr) own = await_replies(held, sent, sc.temporary);
            for (auto &t : clients) t.join();
            for (int fd : held)
                if (fd >= 0) close(fd);
            stop(d.child);
            for (size_t k = 0; k < sc.honest.size(); ++k) {
                report_honest(setting.name.c_str(), sc.honest[k], got[k]);
                // Past the waiting deadline an honest request, too, may
                // get the temporary answer.
                ok = ok && got[k].replies > 0 && (got[k].wrong == 0 || sc.temporary != nullptr);
            }
            if (sc.temporary != nullptr) {
                std::printf("  %-10s %-11s p50 %8.1f ms  p99 %8.1f ms  max %8.1f ms  %zu of %zu replies temporary, "
                            "unanswered %zu\n",
                            setting.name.c_str(), "the slow", percentile(own.latency_us, 0.5) / 1000,
                            percentile(own.latency_us, 0.99) / 1000, percentile(own.latency_us, 1.0) / 1000,
                            own.wrong, own.replies, own.lost());
                ok = ok && own.lost() == 0;
            }
        }
    }
    std::printf("load average at the end %s\n", load_average().c_str());
    return ok;
}

// ---- the limits' cost without an attack ---------------------------------------

// The same honest rows against the daemon with its limits off and with the
// limits, taken in turn, twice each; clients spread over `hosts` peer
// addresses, and some rows from one address (one MTA on the loopback).
bool run_share_cost(const Options &o, const std::string &dir) {
    Daemon off = start_daemon(o.vardend, o, dir + "/off.err", split_words(o.off));
    Daemon on = start_daemon(o.vardend, o, dir + "/limits.err", split_words(o.limits));
    const size_t n = static_cast<size_t>(o.requests);
    struct Row {
        std::string name;
        std::function<Stats(const Daemon &)> run;
    };
    const int hosts = o.hosts;
    const std::string spread = " from " + std::to_string(hosts) + " addresses";
    std::vector<Row> rows;
    for (int h : {hosts, 1})
        rows.push_back({"udp, local-host shortcut" + (h == 1 ? std::string(" from one address") : spread),
                        [&o, n, h](const Daemon &d) {
                            return udp_closed_loop(d.port, n, o.clients, local_request, "result=pass", o.deadline,
                                                   false, kReplyWaitMs, h);
                        }});
    const size_t conn_counts[] = {1, 32, static_cast<size_t>(o.connections)};
    for (size_t c : conn_counts)
        for (int h : {hosts, 1}) {
            if (h == 1 && c != 32) continue;  // one connection has one address anyway; 1 000 as 32
            rows.push_back({"tcp, " + std::to_string(c) + (c == 1 ? " connection" : " connections") +
                                (c == 1 ? std::string() : h == 1 ? std::string(" from one address") : spread),
                            [&o, n, c, h](const Daemon &d) {
                                return tcp_connections_loop(d.port, c, n, local_request, daemon_reply_end,
                                                            o.deadline, h);
                            }});
        }
    if (o.dns && o.policy) {
        // Policy requests of 200 SMTP clients, each of a message of its own.
        auto message = std::make_shared<size_t>(3000000000);
        for (int c : {1, 32})
            rows.push_back({"policy, " + std::to_string(c) + (c == 1 ? " connection" : " connections") +
                                ", cached DNS",
                            [&o, n, c, message](const Daemon &d) {
                                const size_t first = *message;
                                *message += n;
                                return tcp_closed_loop(
                                    tcp_to(d.policy_port), n, c, [first](size_t i) { return policy_request(first + i); },
                                    "action=PREPEND Received-SPF: pass", o.deadline);
                            }});
        // As Postfix asks: one connection carries one SMTP client's session
        // at a time, here 8 requests (recipients) a client.
        rows.push_back({"policy, 1 connection, 8 requests a client", [&o, n, message](const Daemon &d) {
                            const size_t first = *message;
                            *message += n;
                            return tcp_closed_loop(
                                tcp_to(d.policy_port), n, 1,
                                [first](size_t i) {
                                    return policy_request_from("192.0.2." + std::to_string(1 + i / 8 % 200),
                                                               "cached.load.vardend.test",
                                                               "u" + std::to_string(i) + "@cached.load.vardend.test",
                                                               std::to_string(first + i));
                                },
                                "action=PREPEND Received-SPF: pass", o.deadline);
                        }});
        // The cached domain in both daemons' caches first.
        for (const Daemon *d : {&off, &on})
            tcp_closed_loop(tcp_to(d->policy_port), 5, 1, policy_request, "action=", o.deadline);
    }
    std::printf("limits' cost, no attack: off '%s' against limits '%s', 2 runs each in turn; load average %s\n",
                o.off.c_str(), o.limits.c_str(), load_average().c_str());
    bool ok = true;
    for (const Row &row : rows) {
        double rate[2] = {0, 0}, p99[2] = {0, 0};
        size_t lost = 0;
        for (int round = 0; round < 2; ++round)
            for (int which = 0; which < 2; ++which) {
                Stats s = row.run(which == 0 ? off : on);
                rate[which] += s.rate() / 2;
                p99[which] += percentile(s.latency_us, 0.99) / 2;
                lost += s.lost();
            }
        std::printf("%-44s off %9.0f replies/s p99 %7.0f us | limits %9.0f replies/s p99 %7.0f us | "
                    "limits / off %.2f  lost %zu\n",
                    row.name.c_str(), rate[0], p99[0], rate[1], p99[1], rate[0] > 0 ? rate[1] / rate[0] : 0, lost);
        std::fflush(stdout);
        ok = ok && lost == 0;
    }
    stop(off.child);
    stop(on.child);
    std::printf("load average at the end %s\n", load_average().c_str());
    return ok;
}

void usage() {
    std::fprintf(stderr,
                 "usage: vardend_load [--vardend=PATH] [--requests=N] [--clients=C] [--flood=N]\n"
                 "                    [--window=N] [--connections=N] [--workers=N] [--deadline=S]\n"
                 "                    [--idle=N] [--no-policy] [--cached-only]\n"
                 "                    [--dns [--distinct=N] [--collide=N]]\n"
                 "                    [--dns --attack [--slow=N] [--attack-seconds=S] [--honest-clients=C]\n"
                 "                                    [--before=PATH] [--off='OPTIONS'] [--limits='OPTIONS']]\n"
                 "                    [--share-cost [--hosts=N] [--off='OPTIONS'] [--limits='OPTIONS']]\n"
                 "--dns needs a resolver whose server answers the load zone (run-load.sh).\n"
                 "--no-policy runs a vardend built without the policy listener.\n"
                 "--cached-only measures only plain replies (the local-host shortcut) against\n"
                 "cached DNS-backed checks, over UDP and TCP (needs --dns).\n"
                 "--attack measures honest clients' latency while slow requests (the load\n"
                 "zone's DELAYed domains) hold the workers, on a fresh daemon per scenario:\n"
                 "the vardend given by --before (if any), this vardend with the --off options\n"
                 "(default --policy-client-share=100 --queue-wait=0) and with the --limits\n"
                 "options (default --client-share=25, the rest at their defaults);\n"
                 "--workers defaults to 16.\n"
                 "--share-cost runs the UDP and TCP connection rows against the --off and\n"
                 "the --limits options in turn, clients spread over --hosts addresses.\n");
}

bool parse(int argc, char **argv, Options &o) {
#ifdef VARDEND_DEFAULT_PATH
    o.vardend = VARDEND_DEFAULT_PATH;
#endif
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char *name, int &out) {
            std::string prefix = std::string("--") + name + "=";
            if (a.rfind(prefix, 0) != 0) return false;
            out = std::atoi(a.c_str() + prefix.size());
            return out > 0;
        };
        if (a.rfind("--vardend=", 0) == 0) o.vardend = a.substr(10);
        else if (a == "--dns") o.dns = true;
        else if (a == "--no-policy") o.policy = false;
        else if (a == "--cached-only") o.cached_only = true;
        else if (a == "--attack") o.attack = true;
        else if (a == "--share-cost") o.share_cost = true;
        else if (a.rfind("--before=", 0) == 0) o.before = a.substr(9);
        else if (a.rfind("--limits=", 0) == 0) o.limits = a.substr(9);
        else if (a.rfind("--off=", 0) == 0) o.off = a.substr(6);
        else if (!(value("requests", o.requests) || value("clients", o.clients) || value("flood", o.flood) ||
                   value("window", o.window) || value("connections", o.connections) ||
                   value("workers", o.workers) || value("deadline", o.deadline) ||
                   value("distinct", o.distinct) || value("collide", o.collide) || value("idle", o.idle) ||
                   value("slow", o.slow) || value("attack-seconds", o.attack_seconds) ||
                   value("honest-clients", o.honest_clients) || value("hosts", o.hosts)))
            return false;
    }
    return !o.vardend.empty();
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit nofile;
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);

    char tmpl[] = "/tmp/vardend-load.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    const size_t n = static_cast<size_t>(o.requests);

    std::printf("vardend load: %d requests per run, %d clients, cores %u\n", o.requests, o.clients,
                std::thread::hardware_concurrency());

    if (o.attack || o.share_cost) {
        if (o.attack && !o.dns) {
            usage();
            return 2;
        }
        bool ok = true;
        if (o.share_cost) ok = run_share_cost(o, dir) && ok;
        if (o.attack) ok = run_attacks(o, dir) && ok;
        std::printf("%s\n", ok ? "every honest client answered" : "HONEST CLIENTS UNANSWERED OR REPLIES LOST");
        return ok ? 0 : 1;
    }

    if (o.cached_only) {
        // Plain replies against cached DNS-backed checks, side by side.
        Daemon d = start_daemon(o, dir + "/vardend.err");
        udp_closed_loop(d.port, 50, 1, cached_request, "result=pass", o.deadline);
        Stats pu = udp_closed_loop(d.port, n, o.clients, local_request, "result=pass", o.deadline);
        Stats cu = udp_closed_loop(d.port, n, o.clients, cached_request, "result=pass", o.deadline);
        Stats pt = tcp_closed_loop(tcp_to(d.port), n, o.clients, local_request, "result=pass", o.deadline);
        Stats ct = tcp_closed_loop(tcp_to(d.port), n, o.clients, cached_request, "result=pass", o.deadline);
        report("vardend udp, local-host shortcut", pu);
        report("vardend udp, cached DNS check", cu);
        std::printf("  cached / plain over UDP: %.2f\n", pu.rate() > 0 ? cu.rate() / pu.rate() : 0);
        report("vardend tcp, local-host shortcut", pt);
        report("vardend tcp, cached DNS check", ct);
        std::printf("  cached / plain over TCP: %.2f\n", pt.rate() > 0 ? ct.rate() / pt.rate() : 0);
        stop(d.child);
        const bool ok = pu.lost() == 0 && cu.lost() == 0 && pt.lost() == 0 && ct.lost() == 0;
        std::printf("%s\n", ok ? "no reply lost" : "REPLIES LOST");
        return ok ? 0 : 1;
    }

    // The comparison points.
    int echo_port = free_port();
    Child echo = start_echo_server(echo_port);
    Stats echo_udp = udp_closed_loop(echo_port, n, o.clients, local_request, "sender=", o.deadline);
    stop(echo);
    report("udp echo server", echo_udp);
    const size_t conn_counts[] = {1, 32, static_cast<size_t>(o.connections)};
    std::vector<Stats> echo_tcp;
    echo_port = free_port();
    echo = start_tcp_echo_server(echo_port);
    for (size_t c : conn_counts) {
        echo_tcp.push_back(tcp_connections_loop(echo_port, c, n, local_request, echo_reply_end, o.deadline));
        report(("tcp echo server, " + std::to_string(c) + " connections").c_str(), echo_tcp.back());
    }
    stop(echo);

    Daemon d = start_daemon(o, dir + "/vardend.err");
    std::printf("daemon pid %d, RSS at start %ld kB\n", d.child.pid, rss_kb(d.child.pid));

    Stats udp = udp_closed_loop(d.port, n, o.clients, local_request, "result=pass", o.deadline);
    report("vardend udp, local-host shortcut", udp);
    std::printf("  ratio to the echo server: %.2f\n", echo_udp.rate() > 0 ? udp.rate() / echo_udp.rate() : 0);
    Stats tcp = tcp_closed_loop(tcp_to(d.port), n, o.clients, local_request, "result=pass", o.deadline);
    report("vardend tcp, local-host shortcut", tcp);
    for (size_t k = 0; k < 3; ++k) {
        Stats t = tcp_connections_loop(d.port, conn_counts[k], n, local_request, daemon_reply_end, o.deadline);
        report(("vardend tcp, " + std::to_string(conn_counts[k]) + " connections").c_str(), t);
        std::printf("  ratio to the echo server: %.2f; after each connection's first %zu replies: p50 %.0f us, p99 %.0f us\n",
                    echo_tcp[k].rate() > 0 ? t.rate() / echo_tcp[k].rate() : 0, kWarmReplies,
                    percentile(t.steady_us, 0.5), percentile(t.steady_us, 0.99));
        tcp.lost_extra += t.lost();
    }
    std::printf("memory per idle connection: %.2f kB (RSS, %d connections)\n",
                kb_per_idle_connection(d.child.pid, d.port, o.idle), o.idle);

    if (o.dns) {
        // Warm the cache, then measure.
        udp_closed_loop(d.port, 50, 1, cached_request, "result=pass", o.deadline);
        Stats cu = udp_closed_loop(d.port, n, o.clients, cached_request, "result=pass", o.deadline);
        report("vardend udp, cached DNS check", cu);
        Stats ct = tcp_closed_loop(tcp_to(d.port), n, o.clients, cached_request, "result=pass", o.deadline);
        report("vardend tcp, cached DNS check", ct);
        if (o.policy) {
            // Every run asks about messages of its own (instances never seen).
            auto from = [](size_t first) { return [first](size_t i) { return policy_request(first + i); }; };
            const std::string pass = "action=PREPEND Received-SPF: pass";
            tcp_closed_loop(tcp_to(d.policy_port), 50, 1, from(0), pass, o.deadline);
            Stats p1 = tcp_closed_loop(tcp_to(d.policy_port), n, 1, from(1000000000), pass, o.deadline);
            report("policy, 1 connection, cached DNS", p1);
            Stats p32 = tcp_closed_loop(tcp_to(d.policy_port), n, 32, from(2000000000), pass, o.deadline);
            report("policy, 32 connections, cached DNS", p32);
        }
    }

    long before = rss_kb(d.child.pid);
    Stats flood = udp_flood(d.port, static_cast<size_t>(o.flood), static_cast<size_t>(o.window), o.deadline);
    report("udp flood", flood);
    Stats conns = tcp_concurrent(d.port, static_cast<size_t>(o.connections), o.deadline);
    report("concurrent tcp connections", conns);
    std::printf("  RSS before %ld kB, after %ld kB\n", before, rss_kb(d.child.pid));
    bool ok = flood.lost() == 0 && conns.lost() == 0 && udp.lost() == 0 && tcp.lost() == 0;

    if (o.dns) {
        const size_t m = static_cast<size_t>(o.distinct);
        long start_rss = rss_kb(d.child.pid);
        Stats ds = udp_closed_loop(d.port, m, o.clients, distinct_request, "result=", o.deadline, true);
        long end_rss = rss_kb(d.child.pid);
        report("distinct sender domains", ds);
        // The first and last 5 % of the requests, in request order.
        std::printf("  p99 first 5%% %.0f us, last 5%% %.0f us; RSS start %ld kB, end %ld kB\n",
                    edge_p99(ds.latency_us, true), edge_p99(ds.latency_us, false), start_rss, end_rss);
        // The same domains again: all answered from the cache now.
        Stats again = udp_closed_loop(d.port, m, o.clients, distinct_request, "result=", o.deadline);
        report("distinct domains, second pass", again);
        std::printf("  RSS after the second pass %ld kB\n", rss_kb(d.child.pid));
        ok = ok && ds.lost() == 0;

        // Names that share one cache bucket, on a fresh daemon.
        stop(d.child);
        d = start_daemon(o, dir + "/vardend-collide.err");
        const size_t k = static_cast<size_t>(o.collide);
        Stats cs = udp_closed_loop(d.port, k, o.clients, colliding_request, "result=", o.deadline, true);
        report("domains sharing a bucket", cs);
        std::printf("  p99 first 5%% %.0f us, last 5%% %.0f us; RSS %ld kB\n", edge_p99(cs.latency_us, true),
                    edge_p99(cs.latency_us, false), rss_kb(d.child.pid));
        Stats hit = udp_closed_loop(d.port, k, o.clients, colliding_request, "result=", o.deadline);
        report("same names again, from the cache", hit);
    }
    stop(d.child);
    std::printf("%s\n", ok ? "no reply lost" : "REPLIES LOST");
    return ok ? 0 : 1;
}
