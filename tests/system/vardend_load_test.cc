// vardend under hostile load, over real sockets: idle and half-sent
// connections, the connection cap, the idle time-out, a console nobody
// reads, running out of descriptors, and stopping on a signal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dns/query_log.h"
#include "vardend_process.h"

namespace {

using vdt::Connection;
using vdt::hostname;
using vdt::kNoIp;
using vdt::localhost_pass;
using Clock = std::chrono::steady_clock;




std::string request(const std::string &sender) { return "ip=127.0.0.1\nsender=" + sender + "\n"; }

// Room for thousands of connections in the test process itself.
void raise_file_limit() {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 8192 && geteuid() == 0) lim.rlim_max = 8192;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Whether the daemon closed its end: a read sees end of input (or a reset)
// within the helpers' bound.
bool closed_by_daemon(Connection &c) {
    pollfd p{c.fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    char byte;
    return recv(c.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// Whether the connection is still open: nothing to read and no end.
bool still_open(Connection &c) {
    pollfd p{c.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// The daemon's total CPU time in seconds, from /proc.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Idle peers and peers that stopped in the middle of a line used to hold a
// worker each; now they cost none, and new clients of every kind are served.
TEST(VardendLoad, IdleAndHalfSentConnectionsCostNoWorker) {
    raise_file_limit();
    vdt::TempDir dir;
    const int port = vdt::free_port();
    const std::string socket = dir.file("load.sock");
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port), "--path=" + socket,
                   "--workers=4"});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + socket + "\n")) << d.err();
    std::vector<Connection> held;
    for (int i = 0; i < 1500; ++i) held.push_back(Connection::tcp(port));
    for (int i = 0; i < 200; ++i) held.push_back(Connection::unix_domain(socket));
    for (int i = 0; i < 200; ++i) {
        held.push_back(Connection::tcp(port));
        held.back().send("ip=127.0.0.1\nsender=half@exa");
    }
    for (const auto &c : held) ASSERT_TRUE(c.connected());
    EXPECT_EQ(vdt::ask_stream(Connection::tcp(port), request("tcp@example.org")), localhost_pass("tcp@example.org"));
    EXPECT_EQ(vdt::ask_stream(Connection::unix_domain(socket), request("unix@example.org")),
              localhost_pass("unix@example.org"));
    EXPECT_EQ(vdt::ask_udp(port, request("udp@example.org")), localhost_pass("udp@example.org"));
    // The half-sent requests are still there to be finished.
    Connection &half = held.back();
    half.send("mple.org\n\n");
    EXPECT_EQ(half.read_bytes(localhost_pass("half@example.org").size()), localhost_pass("half@example.org"));
}

// Many clients asking one question after another on their connections:
// every reply comes (a lost wake-up of the dispatch loop once left
// connections waiting for good).
TEST(VardendLoad, ManyClientsAskingInTurn) {
    const int port = vdt::free_port();
    vdt::Daemon d({"--tcpport=" + std::to_string(port), "--workers=4"}, vdt::output_to_null);
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t) {
        clients.emplace_back([&, t] {
            Connection c = Connection::tcp(port);
            for (int i = 0; i < 300; ++i) {
                const std::string sender = "turn" + std::to_string(t) + "-" + std::to_string(i) + "@example.org";
                c.send(request(sender) + "\n");
                if (c.read_bytes(localhost_pass(sender).size()) != localhost_pass(sender)) return;
                ++answered;
            }
        });
    }
    for (auto &t : clients) t.join();
    EXPECT_EQ(answered.load(), 16 * 300);
}

// A worker that waits on a connection asking in turn gives way to another
// connection: with one worker, a client that keeps asking does not keep a
// newcomer waiting until it stops.
TEST(VardendLoad, AClientAskingInTurnGivesWayToAnother) {
    const int port = vdt::free_port();
    vdt::Daemon d({"--tcpport=" + std::to_string(port), "--workers=1"}, vdt::output_to_null);
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    constexpr int kMostAsked = 20000;  // the steady client's bound, should the newcomer never be served
    std::atomic<bool> newcomer_served{false}, steady_failed{false};
    std::atomic<int> asked{0}, asked_when_served{-1};
    std::thread steady([&] {
        Connection c = Connection::tcp(port);
        while (!newcomer_served && asked < kMostAsked) {
            const std::string sender = "steady" + std::to_string(asked.load()) + "@example.org";
            c.send(request(sender) + "\n");
            if (c.read_bytes(localhost_pass(sender).size()) != localhost_pass(sender)) {
                steady_failed = true;
                return;
            }
            ++asked;
        }
    });
    // Its worker waits for its next request only once it has asked twice.
    while (asked < 2 && !steady_failed) std::this_thread::yield();
    Connection newcomer = Connection::tcp(port);
    newcomer.send(request("new@example.org") + "\n");
    EXPECT_EQ(newcomer.read_bytes(localhost_pass("new@example.org").size()), localhost_pass("new@example.org"));
    asked_when_served = asked.load();
    newcomer_served = true;
    steady.join();
    EXPECT_FALSE(steady_failed);
    EXPECT_LT(asked_when_served.load(), kMostAsked) << "the newcomer waited for the steady client to stop";
}

// At the cap a new connection closes the one idle longest; one that sent
// anything since counts as active.
TEST(VardendLoad, CapClosesTheConnectionIdleLongest) {
    const int port = vdt::free_port();
    vdt::Daemon d({"--tcpport=" + std::to_string(port), "--max-connections=3"});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    // Each connection is answered once before the next opens, so the
    // daemon has seen them in this order. The pause lets its worker hand
    // the connection back (only an idle connection can be closed); the
    // test asserts no time, but a busy machine may need it.
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    auto open = [port, &settle](const std::string &name) {
        Connection c = Connection::tcp(port);
        c.send(request(name) + "\n");
        EXPECT_EQ(c.read_bytes(localhost_pass(name).size()), localhost_pass(name)) << name;
        settle();
        return c;
    };
    Connection a = open("a@example.org");
    // Asked twice, a's worker waits on it for its next request; reaching
    // the cap hands it back to count among the idle.
    a.send(request("a2@example.org") + "\n");
    EXPECT_EQ(a.read_bytes(localhost_pass("a2@example.org").size()), localhost_pass("a2@example.org"));
    Connection b = open("b@example.org");
    Connection c = open("c@example.org");
    Connection e = open("e@example.org");  // closes a
    EXPECT_TRUE(closed_by_daemon(a));
    // b is active again: c is now the one idle longest.
    b.send(request("b2@example.org") + "\n");
    EXPECT_EQ(b.read_bytes(localhost_pass("b2@example.org").size()), localhost_pass("b2@example.org"));
    settle();
    Connection f = open("f@example.org");  // closes c
    EXPECT_TRUE(closed_by_daemon(c));
    EXPECT_TRUE(still_open(e));
    EXPECT_TRUE(still_open(b));
}

TEST(VardendLoad, IdleConnectionsTimeOut) {
    const int port = vdt::free_port();
    vdt::Daemon d({"--tcpport=" + std::to_string(port), "--idle-timeout=2"});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    Connection idle = Connection::tcp(port);
    Connection busy = Connection::tcp(port);
    // The busy peer sends a byte of its line well within every time-out.
    auto until = Clock::now() + std::chrono::seconds(4);
    bool idle_closed = false;
    while (Clock::now() < until) {
        busy.send("x");
        pollfd p{idle.fd(), POLLIN, 0};
        if (!idle_closed && poll(&p, 1, 100) == 1) idle_closed = closed_by_daemon(idle);
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(idle_closed || closed_by_daemon(idle));
    EXPECT_TRUE(still_open(busy));
    busy.send("\n" + request("busy@example.org"));
    busy.shutdown_write();
    EXPECT_EQ(busy.read_all(), localhost_pass("busy@example.org"));
}

// A console that nobody reads used to freeze the daemon after a few hundred
// requests; now its lines are dropped and the checks go on. That holds for
// the echo lines on standard output and for the library's own debug lines
// on standard error.
TEST(VardendLoad, UnreadConsoleNeverStopsChecks) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::vector<int> unread;  // descriptors of the daemon that go to the pipe
        std::string ip, domain;   // the requests' client and sender domain
        int requests;
    };
    const Case cases[] = {
        {"echo lines", {}, {1}, "127.0.0.1", "example.org", 5000},
        // Checks that look up DNS, each writing a dozen debug lines.
        {"debug lines", {"--debug=1"}, {1, 2}, "192.0.2.10", "allow.vardend.test", 1000},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.ip != "127.0.0.1" && std::getenv("VARDEN_TEST_DNS") == nullptr)
            GTEST_SKIP() << "needs tests/dns/run-with-dns.sh";
        const int port = vdt::free_port();
        int console[2];
        ASSERT_EQ(pipe(console), 0);
        std::vector<std::string> args = k.options;
        args.push_back("--tcpport=" + std::to_string(port));
        vdt::Daemon d(args, [&console, &k] {
            for (int fd : k.unread) dup2(console[1], fd);
            close(console[0]);
        });
        close(console[1]);
        // Its start-up line may have gone to the pipe: wait for the port.
        auto connect = [port] {
            for (int i = 0;; ++i) {
                Connection c = Connection::tcp(port);
                if (c.connected() || i == 1000) return c;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        };
        Connection c = connect();
        ASSERT_TRUE(c.connected());
        // Far more lines than the pipe holds.
        std::string all, want;
        for (int i = 0; i < k.requests; ++i) {
            const std::string sender = "console" + std::to_string(i) + "@" + k.domain;
            all += "ip=" + k.ip + "\nsender=" + sender + "\n\n";
            want += localhost_pass(sender);
        }
        std::thread writer([&] {
            c.send(all);
            c.shutdown_write();
        });
        std::string got = c.read_all();
        writer.join();
        if (k.ip == "127.0.0.1") {
            EXPECT_EQ(got, want + kNoIp);
        } else {
            size_t passes = 0;
            for (size_t at = 0; (at = got.find("\nresult=pass\n", at)) != std::string::npos; ++at) ++passes;
            EXPECT_EQ(passes, static_cast<size_t>(k.requests));
            EXPECT_EQ(got.substr(got.size() - std::min(got.size(), kNoIp.size())), kNoIp);
        }
        close(console[0]);
    }
}

// Out of descriptors, a listener rests instead of spinning on accept, says
// so once, and takes the waiting clients when descriptors are free again.
TEST(VardendLoad, OutOfDescriptorsPausesTheListener) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to lower the daemon's open-file limit from outside";
    const int port = vdt::free_port();
    vdt::Daemon d({"--tcpport=" + std::to_string(port), "--workers=1"});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    EXPECT_EQ(vdt::ask_stream(Connection::tcp(port), request("before@example.org")),
              localhost_pass("before@example.org"));
    // No room for one more descriptor: count those open now.
    int open_now = 0;
    for (int fd = 0; fd < 4096; ++fd)
        if (access(("/proc/" + std::to_string(d.pid()) + "/fd/" + std::to_string(fd)).c_str(), F_OK) == 0) ++open_now;
    rlimit before{};
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(open_now);
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<Connection> waiting;
    for (int i = 0; i < 5; ++i) {
        waiting.push_back(Connection::tcp(port));
        waiting.back().send(request("waiting" + std::to_string(i) + "@example.org"));
        waiting.back().shutdown_write();
    }
    ASSERT_TRUE(d.wait_for_stderr("accept: Too many open files; pausing the listener\n")) << d.err();
    double cpu = cpu_seconds(d.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_LT(cpu_seconds(d.pid()) - cpu, 0.5) << "the loop spins";
    ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(waiting[i].read_all(), localhost_pass("waiting" + std::to_string(i) + "@example.org")) << i;
    const std::string err = d.err();
    EXPECT_EQ(err.find("pausing the listener"), err.rfind("pausing the listener")) << "said more than once: " << err;
}

// The sender named in each reply text.
std::vector<std::string> reply_senders(const std::string &text) {
    std::vector<std::string> senders;
    for (size_t at = text.find("sender="); at != std::string::npos; at = text.find("sender=", at + 1)) {
        if (at != 0 && text[at - 1] != '\n') continue;
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        senders.push_back(text.substr(at + 7, end - at - 7));
    }
    return senders;
}

// SIGTERM during load: no new work is taken, but every request a worker
// had started (its "| sender" line was written) gets its reply; the socket
// file goes and the daemon ends with status 0.
TEST(VardendLoad, SigtermLosesNoReplyUnderWay) {
    vdt::TempDir dir;
    const int port = vdt::free_port();
    const std::string socket = dir.file("stop.sock");
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port), "--path=" + socket,
                   "--workers=2"});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + socket + "\n")) << d.err();

    std::mutex m;
    std::set<std::string> answered;
    std::atomic<int> replies{0};
    std::atomic<bool> ended{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t) {
        clients.emplace_back([&, t] {
            Connection c = t % 2 == 0 ? Connection::tcp(port) : Connection::unix_domain(socket);
            std::string pending;
            for (int n = 0; c.connected(); ++n) {
                // Batches of requests, so some are always queued or running.
                std::string batch;
                for (int k = 0; k < 20; ++k)
                    batch += request("s" + std::to_string(t) + "-" + std::to_string(n * 20 + k) + "@example.org") + "\n";
                c.send(batch);
                pollfd p{c.fd(), POLLIN, 0};
                if (poll(&p, 1, 10000) != 1) break;
                char buf[65536];
                ssize_t got = recv(c.fd(), buf, sizeof buf, 0);
                if (got <= 0) break;
                pending.append(buf, static_cast<size_t>(got));
                size_t last = pending.rfind("error=");
                size_t end = last == std::string::npos ? last : pending.find('\n', last);
                if (end == std::string::npos) continue;
                std::lock_guard<std::mutex> lock(m);
                for (const auto &s : reply_senders(pending.substr(0, end + 1))) answered.insert(s), ++replies;
                pending.erase(0, end + 1);
            }
            std::string rest = pending + c.read_all();
            std::lock_guard<std::mutex> lock(m);
            for (const auto &s : reply_senders(rest)) answered.insert(s);
        });
    }
    clients.emplace_back([&] {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        for (int n = 0; !ended; ++n) {
            std::string r = request("u-" + std::to_string(n) + "@example.org");
            send(fd, r.data(), r.size(), 0);
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, ended ? 0 : 200) == 1) {
                char buf[8192];
                ssize_t got = recv(fd, buf, sizeof buf, 0);
                if (got <= 0) break;
                std::lock_guard<std::mutex> lock(m);
                for (const auto &s : reply_senders(std::string(buf, static_cast<size_t>(got)))) answered.insert(s);
            }
        }
        close(fd);
    });
    for (int i = 0; i < 1000 && replies < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    EXPECT_EQ(d.wait_exit(), 0) << d.err();
    ended = true;
    for (auto &t : clients) t.join();

    struct stat st;
    EXPECT_NE(lstat(socket.c_str(), &st), 0) << "the socket file stayed";
    std::istringstream out(d.out());
    int started = 0;
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("| ", 0) != 0) continue;
        ++started;
        EXPECT_EQ(answered.count(line.substr(2)), 1u) << "no reply for " << line;
    }
    EXPECT_GT(started, 0);
}

// Checks still waiting for DNS when SIGTERM comes are finished and
// answered, over a connection and over UDP, before the daemon ends.
TEST(VardendLoad, SigtermWaitsForChecksStillRunning) {
    VT_REQUIRE_TEST_DNS();
    const int port = vdt::free_port();
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port)});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    Connection c = Connection::tcp(port);
    c.send("ip=192.0.2.10\nsender=tcp@slow.vardend.test\n\n");
    std::string udp_reply;
    std::thread udp([&] { udp_reply = vdt::ask_udp(port, "ip=192.0.2.10\nsender=udp@slow.vardend.test\n"); });
    ASSERT_TRUE(d.wait_for_stdout("| tcp@slow.vardend.test\n")) << d.out();
    ASSERT_TRUE(d.wait_for_stdout("| udp@slow.vardend.test\n")) << d.out();
    ASSERT_EQ(kill(d.pid(), SIGTERM), 0);
    const std::string tail = "\nresult=fail\nreason=mechanism\n";
    EXPECT_NE(c.read_all().find("sender=tcp@slow.vardend.test" + tail), std::string::npos);
    udp.join();
    EXPECT_NE(udp_reply.find("sender=udp@slow.vardend.test" + tail), std::string::npos) << udp_reply;
    EXPECT_EQ(d.wait_exit(), 0) << d.err();
}

// SIGHUP does not end the daemon; SIGTERM stops it cleanly even when its
// parent left SIGTERM and SIGINT ignored.
TEST(VardendLoad, SignalsStopItCleanlyAndHangUpDoesNot) {
    for (int sig : {SIGTERM, SIGINT}) {
        vdt::TempDir dir;
        const int port = vdt::free_port();
        const std::string socket = dir.file("signal.sock");
        vdt::Daemon d({"--tcpport=" + std::to_string(port), "--path=" + socket}, [] {
            signal(SIGTERM, SIG_IGN);
            signal(SIGINT, SIG_IGN);
        });
        ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + socket + "\n")) << d.err();
        ASSERT_EQ(kill(d.pid(), SIGHUP), 0);
        EXPECT_EQ(vdt::ask_stream(Connection::tcp(port), request("hup@example.org")),
                  localhost_pass("hup@example.org"));
        ASSERT_EQ(kill(d.pid(), sig), 0);
        EXPECT_EQ(d.wait_exit(), 0) << "signal " << sig << ": " << d.err();
        struct stat st;
        EXPECT_NE(lstat(socket.c_str(), &st), 0) << "signal " << sig << ": the socket file stayed";
    }
}

}  // namespace
