// vardend over real sockets: the key=value protocol on UDP, TCP and a
// UNIX-domain socket, the framings, the replies and the echo lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_limits.h"
#include "support/launch.h"
#include "vardend_process.h"

namespace {

using vdt::Connection;
using vdt::hostname;
using vdt::kNoIp;
using vdt::localhost_pass;

const std::string kNoSender = "result=unknown\nreason=No sender address given\n";



// One daemon on all three listeners for the whole suite.
class VardendProtocol : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new vdt::TempDir;
        port_ = vdt::free_port();
        socket_ = dir_->file("vardend.sock");
        daemon_ = new vdt::Daemon({"--udpport=" + std::to_string(port_), "--tcpport=" + std::to_string(port_),
                                   "--path=" + socket_});
        ready_ = daemon_->wait_for_stderr("Accepting connections on " + socket_ + "\n");
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(ready_) << daemon_->err(); }

    static vdt::TempDir *dir_;
    static vdt::Daemon *daemon_;
    static int port_;
    static std::string socket_;
    static bool ready_;
};

vdt::TempDir *VardendProtocol::dir_ = nullptr;
vdt::Daemon *VardendProtocol::daemon_ = nullptr;
int VardendProtocol::port_ = 0;
std::string VardendProtocol::socket_;
bool VardendProtocol::ready_ = false;

// The timer of the daemon's end of a TCP connection from 127.0.0.1 port
// `peer_port` to 127.0.0.1 port `port`: its kind ("tr" of /proc/net/tcp)
// and the clock ticks until it fires; {-1, 0} when there is no such
// connection.
std::pair<int, long> tcp_timer(int port, int peer_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        unsigned local_port = 0, remote_port = 0, state = 0, kind = 0;
        unsigned long when = 0;
        if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %*x:%*x %x:%lx", &local_port, &remote_port,
                        &state, &kind, &when) != 5)
            continue;
        if (local_port == static_cast<unsigned>(port) && remote_port == static_cast<unsigned>(peer_port))
            return {static_cast<int>(kind), static_cast<long>(when)};
    }
    return {-1, 0};
}

struct ProtocolCase {
    const char *name;
    std::string request;  // the lines of one request, each ended by LF
    std::string reply;
};

std::vector<ProtocolCase> protocol_cases() {
    return {
        {"local client gets the seven-line reply",
         "ip=127.0.0.1\nhelo=mail.example.org\nsender=user@example.org\n", localhost_pass("user@example.org")},
        {"rcpt changes nothing", "ip=127.0.0.1\nhelo=mail.example.org\nrcpt=r@x.example\nsender=user@example.org\n",
         localhost_pass("user@example.org")},
        {"value keeps later =", "ip=127.0.0.1\nsender=a=b@example.org\n", localhost_pass("a=b@example.org")},
        {"CRLF lines", "ip=127.0.0.1\r\nsender=crlf@example.org\r\n", localhost_pass("crlf@example.org")},
        {"address that does not parse", "ip=not-an-ip\nsender=u@example.org\n",
         "ip=not-an-ip\nsender=u@example.org\nresult=unknown\nerror=Unknown SPF error code\n"},
        {"IPv6 text that does not parse", "ip=1::2::3\nsender=u@example.org\n",
         "ip=1::2::3\nsender=u@example.org\nresult=unknown\nerror=Unknown SPF error code\n"},
        {"no ip", "helo=mail.example.org\nsender=u@example.org\n", kNoIp},
        {"key in capitals is not ip", "IP=127.0.0.1\nsender=u@example.org\n", kNoIp},
        {"no sender", "ip=127.0.0.1\nhelo=mail.example.org\n", kNoSender},
    };
}

TEST_F(VardendProtocol, RequestsOverUdp) {
    for (const auto &c : protocol_cases()) EXPECT_EQ(vdt::ask_udp(port_, c.request), c.reply) << c.name;
    EXPECT_EQ(vdt::ask_udp(port_, ""), kNoIp) << "empty datagram";
    EXPECT_EQ(vdt::ask_udp(port_, std::string("ip=127.0.0.1\0\0sender=nul@example.org", 36)),
              localhost_pass("nul@example.org"))
        << "NUL separates lines";
}

// On a connection the empty line ends the request; end of input after it
// completes one more, empty request.
TEST_F(VardendProtocol, RequestsOverTcpAndUnixSocket) {
    for (const auto &c : protocol_cases()) {
        EXPECT_EQ(vdt::ask_stream(Connection::tcp(port_), c.request + "\n"), c.reply + kNoIp) << c.name;
        EXPECT_EQ(vdt::ask_stream(Connection::unix_domain(socket_), c.request + "\n"), c.reply + kNoIp)
            << c.name;
    }
    EXPECT_EQ(vdt::ask_stream(Connection::tcp(port_), ""), kNoIp) << "no input at all";
}

TEST_F(VardendProtocol, HalfClosedWithoutEmptyLineStillAnswered) {
    EXPECT_EQ(vdt::ask_stream(Connection::tcp(port_), "ip=127.0.0.1\nsender=half@example.org"),
              localhost_pass("half@example.org"));
    EXPECT_EQ(vdt::ask_stream(Connection::unix_domain(socket_), "ip=127.0.0.1\nsender=half@example.org\n"),
              localhost_pass("half@example.org"));
}

TEST_F(VardendProtocol, SeveralRequestsOnOneConnection) {
    for (auto make : {+[](int port, const std::string &) { return Connection::tcp(port); },
                      +[](int, const std::string &path) { return Connection::unix_domain(path); }}) {
        Connection c = make(port_, socket_);
        ASSERT_TRUE(c.connected());
        // Each reply comes as soon as its empty line is in, before the next
        // request is sent.
        const std::string first = localhost_pass("one@example.org");
        c.send("ip=127.0.0.1\nsender=one@example.org\n\n");
        EXPECT_EQ(c.read_bytes(first.size()), first);
        c.send("helo=h.example.org\nsender=two@example.org\n\n");
        EXPECT_EQ(c.read_bytes(kNoIp.size()), kNoIp) << "keys of the first request are forgotten";
        c.send("ip=127.0.0.1\nsender=three@example.org\n\n");
        c.shutdown_write();
        EXPECT_EQ(c.read_all(), localhost_pass("three@example.org") + kNoIp);
    }
}

TEST_F(VardendProtocol, ManyRepliesToAReaderThatWaits) {
    // Far more reply bytes than the socket buffers hold: every reply must
    // still arrive whole and in order.
    Connection c = Connection::tcp(port_);
    int small = 4096;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string request, want;
    for (int i = 0; i < 2000; ++i) {
        std::string sender = "s" + std::to_string(i) + "@example.org";
        request += "ip=127.0.0.1\nsender=" + sender + "\n\n";
        want += localhost_pass(sender);
    }
    std::thread writer([&] {
        c.send(request);
        c.shutdown_write();
    });
    std::string got = c.read_all();
    writer.join();
    EXPECT_EQ(got, want + kNoIp);
}

TEST_F(VardendProtocol, ClientsThatLeaveEarlyDoNotStopTheDaemon) {
    for (int i = 0; i < 20; ++i) {
        Connection c = Connection::tcp(port_);
        c.send("ip=127.0.0.1\nsender=gone@example.org\n\nip=127.0.0.1\nsender=gone@example.org\n\n");
        linger reset{1, 0};  // close with a reset, replies unread
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    EXPECT_EQ(vdt::ask_udp(port_, "ip=127.0.0.1\nsender=after@example.org\n"), localhost_pass("after@example.org"));
    EXPECT_EQ(vdt::ask_stream(Connection::tcp(port_), "ip=127.0.0.1\nsender=after@example.org\n"),
              localhost_pass("after@example.org"));
}

TEST_F(VardendProtocol, EchoLinesAndInvalidKeys) {
    EXPECT_EQ(vdt::ask_udp(port_, "ip=127.0.0.1\nsender=echo@example.org\n"), localhost_pass("echo@example.org"));
    EXPECT_TRUE(daemon_->wait_for_stdout("| echo@example.org\n- echo@example.org\n")) << daemon_->out();
    EXPECT_EQ(vdt::ask_udp(port_, "Sender=x\nip=127.0.0.1\n"), kNoSender);
    EXPECT_TRUE(daemon_->wait_for_stdout("| (null)\n- (null)\n")) << daemon_->out();
    EXPECT_TRUE(daemon_->wait_for_stderr("Invalid key Sender\n")) << daemon_->err();
}

// A TCP peer that vanishes without closing (its host went down) must not
// hold a worker forever: the daemon's end of every connection is probed
// after a short idle time.
TEST_F(VardendProtocol, IdleTcpConnectionsAreProbed) {
    Connection c = Connection::tcp(port_);
    ASSERT_TRUE(c.connected());
    const std::string reply = localhost_pass("probed@example.org");
    c.send("ip=127.0.0.1\nsender=probed@example.org\n\n");
    ASSERT_EQ(c.read_bytes(reply.size()), reply);  // accepted and served
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ASSERT_EQ(getsockname(c.fd(), reinterpret_cast<sockaddr *>(&self), &len), 0);
    constexpr int kKeepaliveTimer = 2;
    constexpr long kTicksPerSecond = 100;
    auto [kind, ticks] = tcp_timer(port_, ntohs(self.sin_port));
    EXPECT_EQ(kind, kKeepaliveTimer);
    EXPECT_LE(ticks, varden::kDaemonKeepIdleSeconds * kTicksPerSecond);
}

// On a connection an invalid key is reported as its line arrives, not held
// until the request ends: a peer that never ends its request must not make
// the daemon keep every key it sent.
TEST_F(VardendProtocol, InvalidKeyOnAConnectionIsReportedAtOnce) {
    Connection c = Connection::tcp(port_);
    ASSERT_TRUE(c.connected());
    c.send("ip=127.0.0.1\nPending=1\n");
    EXPECT_TRUE(daemon_->wait_for_stderr("Invalid key Pending\n")) << daemon_->err();
    c.send("sender=pending@example.org\n\n");
    const std::string reply = localhost_pass("pending@example.org");
    EXPECT_EQ(c.read_bytes(reply.size()), reply);
    EXPECT_EQ(daemon_->err().find("Invalid key Pending\n"), daemon_->err().rfind("Invalid key Pending\n"))
        << "reported twice: " << daemon_->err();
}

// A steady flood of datagrams must not keep the dispatch loop from the
// connection listeners: each turn takes a bounded batch of datagrams.
TEST(VardendDispatch, ConnectionsAreServedDuringADatagramFlood) {
    if (vt::under_wrapper()) GTEST_SKIP() << "a load test: its time bound does not hold under a wrapper";
    int port = vdt::free_port();
    // The flood's echo lines would only fill a file.
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port)}, vdt::output_to_null);
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();

    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 6; ++t) {
        flood.emplace_back([&] {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            const std::string request = "ip=127.0.0.1\nsender=flood@example.org\n";
            char buf[4096];
            while (!stop) {
                send(fd, request.data(), request.size(), MSG_DONTWAIT);
                while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) ++answered;
            }
            close(fd);
        });
    }
    // The flood is on once the daemon answers it.
    for (int i = 0; i < 1000 && answered < 1000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(answered.load(), 1000);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(vdt::ask_stream(Connection::tcp(port), "ip=127.0.0.1\nsender=during@example.org\n"),
                  localhost_pass("during@example.org"))
            << "attempt " << i;
    stop = true;
    for (auto &t : flood) t.join();
}

}  // namespace
