// vardend under hostile load, over real sockets against the loopback DNS
// server: clients that leave their requests behind, datagrams that ask
// for a trace, addresses in their IPv4-mapped form.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "dns/query_log.h"
#include "vardend_process.h"

namespace {

using vdt::Connection;

const std::string kSlow = "slow.hostile.test";

// One policy request as Postfix's smtpd sends it at RCPT.
std::string policy_request(const std::string &client, const std::string &sender, const std::string &instance) {
    return "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\nclient_address=" + client +
           "\nclient_name=unknown\nhelo_name=mx.example\nsender=" + sender +
           "\nrecipient=r@rcpt.example\ninstance=" + instance + "\n\n";
}

// A sample's value in the daemon's metrics (-1 when it is not there yet).
long long metric(int port, const std::string &sample) {
    std::string text = vdt::ask_stream(Connection::tcp(port), "GET /metrics HTTP/1.0\r\n\r\n");
    size_t at = text.find("\n" + sample + " ");
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + sample.size() + 2));
}

// Waits (10 s at most) until `sample` reaches `want`; gives its last value.
long long wait_metric(int port, const std::string &sample, long long want) {
    long long got = -1;
    for (int tries = 0; tries < 100 && (got = metric(port, sample)) < want; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got;
}

// Sends `bytes` and leaves at once: a plain close, or a reset.
void send_and_leave(Connection c, const std::string &bytes, bool reset) {
    c.send(bytes);
    if (reset) {
        linger hard{1, 0};
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
}

// Every listener at once, with two workers and the metrics.
struct Listeners {
    vdt::TempDir dir;
    int udp = vdt::free_port(), tcp = vdt::free_port(), policy = vdt::free_port(), metrics = vdt::free_port();
    std::string path = dir.file("q.sock"), policy_path = dir.file("p.sock");
    std::vector<std::string> args() const {
        return {"--udpport=" + std::to_string(udp), "--tcpport=" + std::to_string(tcp), "--path=" + path,
                "--policy-port=" + std::to_string(policy), "--policy-path=" + policy_path,
                "--metrics-port=" + std::to_string(metrics), "--workers=2"};
    }
    // The same with 16 workers (a share of a quarter is four), and `more`.
    std::vector<std::string> args_with_16_workers(const std::vector<std::string> &more) const {
        std::vector<std::string> all = args();
        all.back() = "--workers=16";
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
};

// Requests whose clients left before the daemon read them are nobody's
// work: policy clients that closed (Postfix never half-closes) and query
// clients that reset take no worker and ask DNS nothing, however many
// they are, and are counted. The daemon is held stopped while they come,
// so that every one has left before it looks. Honest clients on every
// transport are answered the moment it goes on.
TEST(VardendHostile, AbandonedRequestsAreDroppedUnchecked) {
    VT_REQUIRE_TEST_DNS();
    Listeners l;
    vdt::Daemon d(l.args(), vdt::output_to_null);
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + l.policy_path + "\n")) << d.err();
    ASSERT_EQ(metric(l.metrics, "vardend_requests_dropped_total{reason=\"abandoned\"}"), 0);

    constexpr int kEach = 100;
    ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
    for (int i = 0; i < kEach; ++i) {
        const std::string n = std::to_string(i);
        send_and_leave(Connection::tcp(l.policy), policy_request("192.0.2.1", "a@" + kSlow, "t" + n), false);
        send_and_leave(Connection::unix_domain(l.policy_path), policy_request("192.0.2.1", "a@" + kSlow, "u" + n),
                       false);
        send_and_leave(Connection::tcp(l.tcp), "ip=192.0.2.1\nsender=a@" + kSlow + "\n\n", true);
    }
    ASSERT_EQ(kill(d.pid(), SIGCONT), 0);

    const std::string pass = vdt::localhost_pass("a@fail.hostile.test");
    const std::string ask = "ip=127.0.0.1\nsender=a@fail.hostile.test\n";
    EXPECT_EQ(vdt::ask_stream(Connection::tcp(l.tcp), ask), pass);
    EXPECT_EQ(vdt::ask_stream(Connection::unix_domain(l.path), ask), pass);
    EXPECT_EQ(vdt::ask_udp(l.udp, ask), pass);
    Connection honest = Connection::tcp(l.policy);
    honest.send(policy_request("192.0.2.1", "a@fail.hostile.test", "honest"));
    EXPECT_EQ(honest.read_bytes(7), "action=");
    // The TCP policy requests were read, then dropped at the end of input;
    // a reset or a closed UNIX-domain peer leaves nothing to read at all.
    EXPECT_EQ(wait_metric(l.metrics, "vardend_requests_dropped_total{reason=\"abandoned\"}", kEach), kEach);
    EXPECT_EQ(metric(l.metrics, "vardend_checks_total{result=\"fail\"}"), 1);  // the honest policy client's
    EXPECT_EQ(vt::dns_queries(kSlow, "TXT"), 0);
}

// A datagram buys no more than a datagram's worth: a trace is sent over
// stream connections only. Over UDP the request is answered without it,
// saying why, while TCP still carries it.
TEST(VardendHostile, NoTraceOverUdp) {
    VT_REQUIRE_TEST_DNS();
    const int port = vdt::free_port();
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port)}, vdt::output_to_null);
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    const std::string request = "ip=192.0.2.1\nsender=a@fail.hostile.test\ntrace=1\n";
    const std::string udp = vdt::ask_udp(port, request);
    EXPECT_EQ(udp.rfind("ip=192.0.2.1\nsender=a@fail.hostile.test\nresult=fail\n", 0), 0u) << udp;
    EXPECT_EQ(udp.find("\ntrace="), std::string::npos) << udp;
    const std::string why = "\ntrace_refused=traces are sent over TCP and UNIX-domain connections only\n";
    EXPECT_EQ(udp.substr(udp.size() - std::min(udp.size(), why.size())), why) << udp;
    EXPECT_LT(udp.size(), 2 * request.size() + 400);
    const std::string tcp = vdt::ask_stream(Connection::tcp(port), request);
    EXPECT_NE(tcp.find("\ntrace={"), std::string::npos) << tcp;
    EXPECT_EQ(tcp.find("trace_refused"), std::string::npos) << tcp;
}

// A client named in the IPv4-mapped form is the IPv4 client: skipped as
// loopback like 127.0.0.1, and checked, refused and logged as 192.0.2.1.
TEST(VardendHostile, MappedAddressesAreIpv4) {
    VT_REQUIRE_TEST_DNS();
    const int port = vdt::free_port();
    vdt::Daemon d({"--policy-port=" + std::to_string(port)});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + std::to_string(port) + "\n")) << d.err();
    const std::string sender = "a@fail.hostile.test";
    EXPECT_EQ(vdt::ask_policy(Connection::tcp(port), policy_request("::ffff:127.0.0.1", sender, "m1")),
              "action=DUNNO\n\n");
    EXPECT_TRUE(d.wait_for_stderr("spf client=127.0.0.1 ")) << d.err();
    EXPECT_TRUE(d.wait_for_stderr("reason=network")) << d.err();
    const std::string refused =
        vdt::ask_policy(Connection::tcp(port), policy_request("::FFFF:192.0.2.1", sender, "m2"));
    EXPECT_EQ(refused.rfind("action=550 ", 0), 0u) << refused;
    EXPECT_EQ(refused.find("ffff"), std::string::npos) << refused;
    EXPECT_TRUE(d.wait_for_stderr("spf client=192.0.2.1 ")) << d.err();
    EXPECT_EQ(d.err().find("ffff"), std::string::npos) << d.err();
}

// Hundreds of clients that connect to the metrics port and say nothing,
// more than it serves at once, cannot keep a scraper out: the scrape that
// comes after them is answered (one client at a time, each held for its
// whole time limit, would have kept it waiting for minutes).
TEST(VardendHostile, SilentMetricsClientsDoNotDelayAScrape) {
    const int port = vdt::free_port(), metrics = vdt::free_port();
    vdt::Daemon d({"--tcpport=" + std::to_string(port), "--metrics-port=" + std::to_string(metrics)});
    ASSERT_TRUE(d.wait_for_stderr("Serving metrics on")) << d.err();
    std::deque<Connection> silent;
    for (int i = 0; i < 300; ++i) silent.push_back(Connection::tcp(metrics));
    for (int round = 0; round < 3; ++round) {
        const std::string text = vdt::ask_stream(Connection::tcp(metrics), "GET /metrics HTTP/1.0\r\n\r\n");
        EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "round " << round << ": " << text.substr(0, 80);
        // Reconnecting: the silent ones go and come again.
        for (int i = 0; i < 50; ++i) {
            silent.pop_front();
            silent.push_back(Connection::tcp(metrics));
        }
    }
}

// A lookup the budget cut short ends the check with the budget's own
// error, however the resolver's waits had to be shortened: the tests'
// resolver waits 2 s twice, so with 3 s, 2 s or 1 s of budget the slow
// domain's lookup is shortened to fit, and the reply names the budget,
// not a DNS failure.
TEST(VardendHostile, TheBudgetsErrorWheneverItCutALookupShort) {
    VT_REQUIRE_TEST_DNS();
    for (int seconds : {3, 2, 1}) {
        const int port = vdt::free_port();
        vdt::Daemon d({"--tcpport=" + std::to_string(port), "--check-timeout=" + std::to_string(seconds)},
                      vdt::output_to_null);
        ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
        const std::string reply =
            vdt::ask_stream(Connection::tcp(port), "ip=192.0.2.1\nsender=a@late.hostile.test\n");
        EXPECT_NE(reply.find("\nerror=Time budget"), std::string::npos) << seconds << " s: " << reply;
        EXPECT_EQ(reply.find("DNS lookup failure"), std::string::npos) << seconds << " s: " << reply;
    }
}

// No byte a stranger sent reaches the console raw: senders and keys with
// ESC and BEL are written escaped (\xNN) in the query protocol's echo
// lines and the policy service's log, printable ASCII as it is, while the
// reply's ip= and sender= lines echo the request. The policy service's
// Received-SPF keeps to the header grammar: control and stray 8-bit bytes
// are "?".
TEST(VardendHostile, StrangersBytesStayOutOfLogsAndHeaders) {
    VT_REQUIRE_TEST_DNS();
    const int port = vdt::free_port(), policy = vdt::free_port();
    vdt::Daemon d({"--tcpport=" + std::to_string(port), "--policy-port=" + std::to_string(policy), "--policy-skip="});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + std::to_string(policy) + "\n")) << d.err();
    const std::string sender = "x\x1b[2J\x1b[31mFAKE\x07@fail.hostile.test";
    const std::string reply = vdt::ask_stream(Connection::tcp(port), "ip=192.0.2.1\n\x1b]0;K=v\nsender=" + sender + "\n");
    EXPECT_EQ(reply.rfind("ip=192.0.2.1\nsender=" + sender + "\nresult=fail\n", 0), 0u) << reply;
    EXPECT_TRUE(d.wait_for_stdout("- x\\x1b[2J\\x1b[31mFAKE\\x07@fail.hostile.test\n")) << d.out();
    EXPECT_TRUE(d.wait_for_stdout("| x\\x1b[2J\\x1b[31mFAKE\\x07@fail.hostile.test\n")) << d.out();
    EXPECT_TRUE(d.wait_for_stderr("Invalid key \\x1b]0;K\n")) << d.err();

    const std::string header = vdt::ask_policy(
        Connection::tcp(policy),
        "request=smtpd_access_policy\nprotocol_state=RCPT\nclient_address=192.0.2.1\nhelo_name=\xff\xfe\x01"
        "\nsender=\x1b@fail.hostile.test\nrecipient=r@rcpt.example\ninstance=bytes\n\n");
    EXPECT_EQ(header.rfind("action=550 ", 0), 0u) << header;
    EXPECT_TRUE(d.wait_for_stderr("helo=\\xff\\xfe\\x01 from=<\\x1b@fail.hostile.test>")) << d.err();
    const std::string pass = vdt::ask_policy(
        Connection::tcp(policy),
        "request=smtpd_access_policy\nprotocol_state=RCPT\nclient_address=127.0.0.2\nhelo_name=\xff\xfe\x01"
        "\nsender=\x1b\x80@pass.hostile.test\nrecipient=r@rcpt.example\ninstance=bytes2\n\n");
    EXPECT_EQ(pass.rfind("action=PREPEND Received-SPF: pass ", 0), 0u) << pass;
    EXPECT_NE(pass.find("envelope-from=\"??@pass.hostile.test\"; helo=???;"), std::string::npos) << pass;
    for (const std::string &text : {d.out(), d.err(), pass})
        for (unsigned char c : text)
            EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << static_cast<int>(c) << " in\n" << text;
}

// Whether nothing has come on `c` yet (its reply is still being worked on).
bool unanswered(Connection &c) {
    pollfd p{c.fd(), POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// Each service keeps its own workers: with every policy worker held by
// checks of slow domains, the query port, the UNIX-domain socket and UDP
// are answered; with every query worker held, the policy service is. The
// honest answers come while the slow checks are still running (none of
// them has been answered yet), whatever the machine's speed.
TEST(VardendHostile, EachServiceKeepsItsWorkers) {
    VT_REQUIRE_TEST_DNS();
    const std::string pass = vdt::localhost_pass("a@fail.hostile.test");
    const std::string ask = "ip=127.0.0.1\nsender=a@fail.hostile.test\n";
    for (bool policy_is_slow : {true, false}) {
        SCOPED_TRACE(policy_is_slow ? "slow policy requests" : "slow query requests");
        Listeners l;
        std::vector<std::string> args = l.args();
        args.push_back("--policy-workers=2");
        // Every worker held by the one test peer or the one SMTP client: no
        // share keeps any back.
        args.push_back("--client-share=100");
        args.push_back("--policy-client-share=100");
        vdt::Daemon d(args, vdt::output_to_null);
        ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + l.policy_path + "\n")) << d.err();
        // Six slow requests: two running, four waiting.
        std::vector<Connection> slow;
        for (int i = 0; i < 6; ++i) {
            const std::string n = std::to_string(policy_is_slow ? i : i + 6);
            const std::string sender = "a@c" + n + ".crawl.hostile.test";
            slow.push_back(Connection::tcp(policy_is_slow ? l.policy : l.tcp));
            slow.back().send(policy_is_slow ? policy_request("192.0.2.1", sender, "slow" + n)
                                            : "ip=192.0.2.1\nsender=" + sender + "\n\n");
        }
        ASSERT_GE(wait_metric(l.metrics, "vardend_busy_workers", 2), 2);
        if (policy_is_slow) {
            EXPECT_EQ(vdt::ask_stream(Connection::tcp(l.tcp), ask), pass);
            EXPECT_EQ(vdt::ask_stream(Connection::unix_domain(l.path), ask), pass);
            EXPECT_EQ(vdt::ask_udp(l.udp, ask), pass);
        } else {
            for (const std::string &path : {std::string(), l.policy_path}) {
                Connection honest = path.empty() ? Connection::tcp(l.policy) : Connection::unix_domain(path);
                honest.send(policy_request("192.0.2.1", "a@fail.hostile.test", "honest" + path));
                EXPECT_EQ(vdt::read_policy_replies(honest, 1).rfind("action=550 ", 0), 0u);
            }
        }
        for (auto &c : slow) EXPECT_TRUE(unanswered(c));
    }
}

// `count` slow query requests from 127.0.0.1, each for a slow name of its
// own (c0 to c31, round again): as datagrams from one socket, or each on a
// TCP connection of its own (appended to `slow`). Gives the datagram
// socket (the caller closes it), or -1 when a request could not be sent.
int send_slow_queries(const Listeners &l, int count, bool datagrams, std::vector<Connection> &slow) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(l.udp));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count && fd >= 0; ++i) {
        const std::string request = "ip=192.0.2.1\nsender=a@c" + std::to_string(i % 32) + ".crawl.hostile.test\n";
        bool sent;
        if (datagrams) {
            sent = sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) ==
                   static_cast<ssize_t>(request.size());
        } else {
            slow.push_back(Connection::tcp(l.tcp));
            sent = slow.back().connected();
            slow.back().send(request + "\n");
        }
        if (!sent) {
            close(fd);
            fd = -1;
        }
    }
    return fd;
}

// One peer address holds at most its share of the workers (a quarter of
// 16 by default), on the query port and over UDP: with 240 slow requests
// from 127.0.0.1 waiting, the slow peer holds four workers, and a client
// from 127.0.0.2 is answered while every slow request is still
// unanswered.
TEST(VardendHostile, OnePeerHoldsOnlyItsShareOfTheWorkers) {
    VT_REQUIRE_TEST_DNS();
    const std::string pass = vdt::localhost_pass("a@fail.hostile.test");
    const std::string ask = "ip=127.0.0.1\nsender=a@fail.hostile.test\n";
    for (bool datagrams : {false, true}) {
        SCOPED_TRACE(datagrams ? "UDP" : "query port");
        Listeners l;
        vdt::Daemon d(l.args_with_16_workers({"--client-share=25"}), vdt::output_to_null);
        ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + l.policy_path + "\n")) << d.err();
        std::vector<Connection> slow;
        const int slow_datagrams = send_slow_queries(l, 240, datagrams, slow);
        ASSERT_GE(slow_datagrams, 0);
        ASSERT_GE(wait_metric(l.metrics, "vardend_busy_workers", 4), 4);
        EXPECT_EQ(metric(l.metrics, "vardend_busy_workers"), 4);
        EXPECT_EQ(datagrams ? vdt::ask_udp(l.udp, ask, "127.0.0.2")
                            : vdt::ask_stream(Connection::tcp(l.tcp, "127.0.0.1", "127.0.0.2"), ask),
                  pass);
        for (auto &c : slow) EXPECT_TRUE(unanswered(c));
        pollfd p{slow_datagrams, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0);  // no slow datagram answered yet
        close(slow_datagrams);
    }
}

// Slow requests for one SMTP client, each on a policy connection of its
// own (as Postfix's smtpd processes ask), half over TCP and half over the
// UNIX-domain socket.
std::vector<Connection> slow_policy_requests(const Listeners &l, int count, const std::string &client) {
    std::vector<Connection> slow;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        slow.push_back(i % 2 == 0 ? Connection::tcp(l.policy) : Connection::unix_domain(l.policy_path));
        EXPECT_TRUE(slow.back().connected());
        slow.back().send(policy_request(client, "a@c" + n + ".crawl.hostile.test", "slow" + n));
    }
    return slow;
}

// The policy service is shared per SMTP client, not per connection alone:
// the MTA is every connection's peer. With 32 slow requests for one
// client_address over 32 connections and 16 policy workers, that client
// holds a quarter of them (the default share), and a request for another
// client, and honest query clients on every transport, are answered while
// every slow request is still unanswered. No deadline here: nobody is
// answered for having waited.
TEST(VardendHostile, OneSmtpClientHoldsOnlyItsShareOfThePolicyWorkers) {
    VT_REQUIRE_TEST_DNS();
    Listeners l;
    vdt::Daemon d(l.args_with_16_workers({"--queue-wait=0"}), vdt::output_to_null);
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + l.policy_path + "\n")) << d.err();
    std::vector<Connection> slow = slow_policy_requests(l, 32, "192.0.2.1");
    ASSERT_GE(wait_metric(l.metrics, "vardend_busy_workers", 4), 4);
    EXPECT_EQ(metric(l.metrics, "vardend_busy_workers"), 4);

    // The same client in its IPv4-mapped form is the same client.
    for (const std::string client : {"192.0.2.9", "::ffff:192.0.2.9"}) {
        Connection honest = client.size() > 9 ? Connection::unix_domain(l.policy_path) : Connection::tcp(l.policy);
        honest.send(policy_request(client, "a@fail.hostile.test", "honest" + client));
        EXPECT_EQ(vdt::read_policy_replies(honest, 1).rfind("action=550 ", 0), 0u) << client;
    }
    const std::string pass = vdt::localhost_pass("a@fail.hostile.test");
    const std::string ask = "ip=127.0.0.1\nsender=a@fail.hostile.test\n";
    EXPECT_EQ(vdt::ask_stream(Connection::tcp(l.tcp), ask), pass);
    EXPECT_EQ(vdt::ask_stream(Connection::unix_domain(l.path), ask), pass);
    EXPECT_EQ(vdt::ask_udp(l.udp, ask), pass);
    for (auto &c : slow) EXPECT_TRUE(unanswered(c));
    EXPECT_EQ(metric(l.metrics, "vardend_requests_expired_total"), 0);
}

// Requests still waiting for a worker past --queue-wait are answered at
// once with the temporary outcome, while the checks that hold the workers
// go on: the policy service defers (DEFER_IF_PERMIT: the MTA refuses only
// a message it would otherwise accept), under dry run it refuses nothing.
// Beyond a client's share, and beyond the workers when no share holds
// it back. Counted, and the running checks are still unanswered.
TEST(VardendHostile, PolicyRequestsPastTheDeadlineAreDeferredAtOnce) {
    VT_REQUIRE_TEST_DNS();
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int running;  // of the 32
        const char *action;
    };
    const Row rows[] = {
        {"beyond the client's share", {}, 4, "action=DEFER_IF_PERMIT 4.3.0 "},
        {"beyond the workers", {"--policy-client-share=100"}, 16, "action=DEFER_IF_PERMIT 4.3.0 "},
        {"dry run", {"--policy-dry-run"}, 4, "action=DUNNO\n\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Listeners l;
        std::vector<std::string> more = row.args;
        more.push_back("--queue-wait=1");
        vdt::Daemon d(l.args_with_16_workers(more), vdt::output_to_null);
        ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + l.policy_path + "\n")) << d.err();
        std::vector<Connection> slow = slow_policy_requests(l, 32, "192.0.2.1");
        const long long expired = 32 - row.running;
        EXPECT_EQ(wait_metric(l.metrics, "vardend_requests_expired_total", expired), expired);
        EXPECT_EQ(metric(l.metrics, "vardend_busy_workers"), row.running);
        int deferred = 0;
        for (auto &c : slow) {
            if (unanswered(c)) continue;
            const std::string reply = vdt::read_policy_replies(c, 1);
            EXPECT_EQ(reply.rfind(row.action, 0), 0u) << reply;
            ++deferred;
        }
        EXPECT_EQ(deferred, expired);
    }
}

// One MTA connection serves one SMTP client after another, and the worker
// that waits on it for its next request does not bring that request past
// its client's share: with one policy worker per client, a client holding
// its worker with a slow request, and a connection that asked for another
// client twice, that connection's next request for the slow client waits
// for the slow client's share, and is deferred at the deadline while the
// slow check still runs.
TEST(VardendHostile, AnMtaConnectionsNextClientWaitsForItsShare) {
    VT_REQUIRE_TEST_DNS();
    Listeners l;
    vdt::Daemon d(l.args_with_16_workers({"--policy-workers=4", "--queue-wait=1"}), vdt::output_to_null);
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + l.policy_path + "\n")) << d.err();
    std::vector<Connection> slow = slow_policy_requests(l, 1, "192.0.2.1");
    ASSERT_GE(wait_metric(l.metrics, "vardend_busy_workers", 1), 1);
    Connection mta = Connection::tcp(l.policy);
    for (const char *instance : {"m1", "m2"}) {
        mta.send(policy_request("192.0.2.9", "a@fail.hostile.test", instance));
        EXPECT_EQ(vdt::read_policy_replies(mta, 1).rfind("action=550 ", 0), 0u);
    }
    mta.send(policy_request("192.0.2.1", "a@c1.crawl.hostile.test", "m3"));
    EXPECT_EQ(vdt::read_policy_replies(mta, 1).rfind("action=DEFER_IF_PERMIT ", 0), 0u);
    EXPECT_TRUE(unanswered(slow[0]));
    EXPECT_EQ(metric(l.metrics, "vardend_requests_expired_total"), 1);
}

// The query protocol's temporary outcome for a request past the deadline:
// result=unknown with the reason, on the query port and over UDP, for the
// requests of a peer beyond its share; the ones that hold its workers are
// still unanswered.
TEST(VardendHostile, QueryRequestsPastTheDeadlineAreAnsweredUnknown) {
    VT_REQUIRE_TEST_DNS();
    const std::string expired_reply =
        "result=unknown\nreason=Request not checked: it waited 1 s for a worker; try again later\n";
    for (bool datagrams : {false, true}) {
        SCOPED_TRACE(datagrams ? "UDP" : "query port");
        Listeners l;
        vdt::Daemon d(l.args_with_16_workers({"--client-share=25", "--queue-wait=1"}), vdt::output_to_null);
        ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + l.policy_path + "\n")) << d.err();
        std::vector<Connection> slow;
        const int slow_datagrams = send_slow_queries(l, 16, datagrams, slow);
        ASSERT_GE(slow_datagrams, 0);
        EXPECT_EQ(wait_metric(l.metrics, "vardend_requests_expired_total", 12), 12);
        EXPECT_EQ(metric(l.metrics, "vardend_busy_workers"), 4);
        int answered = 0;
        if (datagrams) {
            char buf[4096];
            for (pollfd p{slow_datagrams, POLLIN, 0}; poll(&p, 1, 0) == 1; ++answered) {
                ssize_t n = recv(slow_datagrams, buf, sizeof buf, 0);
                ASSERT_GT(n, 0);
                EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), expired_reply);
            }
        } else {
            for (auto &c : slow) {
                if (unanswered(c)) continue;
                EXPECT_EQ(c.read_bytes(expired_reply.size()), expired_reply);
                ++answered;
            }
        }
        EXPECT_EQ(answered, 12);
        close(slow_datagrams);
    }
}

}  // namespace
