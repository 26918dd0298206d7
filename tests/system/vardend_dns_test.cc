// vardend checks that ask the loopback DNS server (names of
// tests/dns/zones/vardend.zone), over UDP and TCP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dns/query_log.h"
#include "vardend_process.h"

namespace {

using vdt::Connection;

std::string hostname() {
    // The buffer starts zeroed and the call gets one byte less than its size, so the last byte
    // stays NUL even when a long name is cut without a terminator.
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Builds the full seven-line reply for a check decided by a mechanism. Replies that end in an
// error are shorter, so the table spells them out instead. The header comment starts with this
// machine's name, so daemon and test must run on the same host.
std::string reply(const std::string &ip, const std::string &sender, const std::string &result,
                  const std::string &smtp, const std::string &header) {
    return "ip=" + ip + "\nsender=" + sender + "\nresult=" + result + "\nreason=mechanism\nsmtp_comment=" + smtp +
           "\nheader_comment=" + hostname() + ": " + header + "\nerror=No errors\n";
}

std::string default_explanation(const std::string &sender_escaped, const std::string &ip) {
    return std::string("Please see http://") + VARDEN_EXP_HOST + "/why.html?sender=" + sender_escaped +
           "&ip=" + ip + "&receiver=" + hostname() + " : Reason: mechanism";
}

struct DnsCase {
    const char *name;
    std::string request;
    // The whole expected reply, compared byte for byte, so an extra, missing or reordered line
    // fails the case.
    std::string reply;
};

// The resolver under the daemon's checks: c-ares by default, the system
// resolver on request, c-ares with the server named; all answer alike.
class VardendDns : public testing::TestWithParam<std::vector<std::string>> {};

// Runs once for each option set listed under Resolvers below, always with the same table, so a
// resolver that answers differently fails its own instance.
TEST_P(VardendDns, ChecksOverUdpAndTcp) {
    if (std::getenv("VARDEN_TEST_DNS") == nullptr) GTEST_SKIP() << "needs tests/dns/run-with-dns.sh";
    const std::string allow = "u@allow.vardend.test";
    // The last two rows expect four lines only: an error reply has no reason or comment lines.
    const DnsCase cases[] = {
        {"pass", "ip=192.0.2.10\nhelo=mail.example.org\nsender=" + allow + "\n",
         reply("192.0.2.10", allow, "pass", "(null)",
               "domain of allow.vardend.test designates 192.0.2.10 as permitted sender")},
        {"rcpt changes nothing", "ip=192.0.2.10\nrcpt=postmaster@other.example\nsender=" + allow + "\n",
         reply("192.0.2.10", allow, "pass", "(null)",
               "domain of allow.vardend.test designates 192.0.2.10 as permitted sender")},
        {"fail with the default explanation", "ip=192.0.2.11\nsender=" + allow + "\n",
         reply("192.0.2.11", allow, "fail", default_explanation("u%40allow.vardend.test", "192.0.2.11"),
               "domain of allow.vardend.test does not designate 192.0.2.11 as permitted sender")},
        {"IPv6 client", "ip=2001:db8::10\nsender=" + allow + "\n",
         reply("2001:db8::10", allow, "pass", "(null)",
               "domain of allow.vardend.test designates 2001:db8::10 as permitted sender")},
        {"line break in the explanation stays inside its line", "ip=192.0.2.11\nsender=u@crlf.vardend.test\n",
         reply("192.0.2.11", "u@crlf.vardend.test", "fail", "denied??result=pass : Reason: mechanism",
               "domain of crlf.vardend.test does not designate 192.0.2.11 as permitted sender")},
        {"the check fails", "ip=192.0.2.11\nsender=u@twice.vardend.test\n",
         "ip=192.0.2.11\nsender=u@twice.vardend.test\nresult=unknown\nerror=SPF result is \"unknown\"\n"},
        {"no record", "ip=192.0.2.11\nsender=u@nowhere.vardend.test\n",
         "ip=192.0.2.11\nsender=u@nowhere.vardend.test\nresult=unknown\nerror=Could not find a valid SPF record\n"},
    };
    // One number serves both listeners, since UDP and TCP ports are separate spaces.
    int port = vdt::free_port();
    std::vector<std::string> args = {"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port)};
    args.insert(args.end(), GetParam().begin(), GetParam().end());
    vdt::Daemon d(args);
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    for (const auto &c : cases) {
        EXPECT_EQ(vdt::ask_udp(port, c.request), c.reply) << c.name;
        EXPECT_EQ(vdt::ask_stream(Connection::tcp(port), c.request), c.reply) << c.name << " (tcp)";
    }
}

INSTANTIATE_TEST_SUITE_P(Resolvers, VardendDns,
                         testing::Values(std::vector<std::string>{},
                                         std::vector<std::string>{"--resolver=libresolv"},
                                         std::vector<std::string>{"--resolver=ares", "--nameserver=127.0.0.1:53"}),
                         [](const auto &p) {
                             // Names go by position, so they must keep the order of the values
                             // above. A fourth set would also be called AresServer, and googletest
                             // refuses duplicate names.
                             return p.index == 0 ? std::string("Default") : p.index == 1 ? "Libresolv" : "AresServer";
                         });

TEST(VardendDns, FetchAheadReachesTheServer) {
    if (std::getenv("VARDEN_TEST_DNS") == nullptr) GTEST_SKIP() << "needs tests/dns/run-with-dns.sh";
    // The count is taken first because the log may already hold this question; only the increase
    // matters.
    const long before = vt::dns_queries("second.ahead.vardend.test", "TXT");
    // The first include matches: the second is asked only ahead.
    for (const char *ahead : {"--fetch-ahead=no", "--fetch-ahead=yes"}) {
        int port = vdt::free_port();
        // Each round starts a new daemon, which ends with the loop body, so the second cannot
        // answer from what the first one looked up.
        vdt::Daemon d({"--udpport=" + std::to_string(port), ahead});
        ASSERT_TRUE(d.wait_for_stderr("Accepting datagrams on")) << d.err();
        const std::string got = vdt::ask_udp(port, "ip=192.0.2.70\nsender=u@ahead.vardend.test\n");
        // Fetching ahead may change which questions are asked, but not the result.
        EXPECT_NE(got.find("result=pass\n"), std::string::npos) << ahead << got;
    }
    // The reply does not depend on the second include, so its question may still be on the way
    // when the reply arrives. With 5 questions before, the total must be 6: none from the first
    // daemon, one from the second.
    const long asked = vt::dns_queries_settled("second.ahead.vardend.test", "TXT", before + 1);
    EXPECT_EQ(asked, before + 1) << "asked once, by the daemon that fetches ahead";
}

TEST(VardendDnsServers, ADeadServerFailsTheLookupsAndBadOnesStopTheStart) {
    if (std::getenv("VARDEN_TEST_DNS") == nullptr) GTEST_SKIP() << "needs tests/dns/run-with-dns.sh";
    int port = vdt::free_port();
    // Nothing listens on that port: every lookup is refused at once.
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--nameserver=127.0.0.1:5399"});
    ASSERT_TRUE(d.wait_for_stderr("Accepting datagrams on")) << d.err();
    // The table above expects a pass for this same address and sender, so the unreachable server
    // is what makes the difference.
    const std::string got = vdt::ask_udp(port, "ip=192.0.2.10\nsender=u@allow.vardend.test\n");
    EXPECT_NE(got.find("error=DNS lookup failure\n"), std::string::npos) << got;
    // Servers the system resolver cannot take, and a list that is no list.
    for (const std::vector<std::string> &bad : {std::vector<std::string>{"--resolver=libresolv", "--nameserver=127.0.0.1"},
                                                std::vector<std::string>{"--nameserver=127.0.0.1:99999"}}) {
        // A port of its own keeps the start from failing merely because the daemon above still
        // holds the other one.
        std::vector<std::string> args = {"--udpport=" + std::to_string(vdt::free_port())};
        args.insert(args.end(), bad.begin(), bad.end());
        vdt::Finished f = vdt::run_to_exit(args);
        EXPECT_EQ(f.status, 1) << bad.back();
        // Both messages are required, so an exit with status 1 for some unrelated reason does not
        // pass.
        EXPECT_NE(f.err.find("SPF_server_set_dns_servers: "), std::string::npos) << f.err;
        EXPECT_NE(f.err.find("Failed to create the SPF server"), std::string::npos) << f.err;
    }
}

}  // namespace
