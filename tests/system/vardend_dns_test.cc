// vardend checks that ask the loopback DNS server (names of
// tests/dns/zones/vardend.zone), over UDP and TCP.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "vardend_process.h"

namespace {

using vdt::Connection;

// The expected replies contain this machine's name, so it is read at run time. The buffer starts
// zeroed and gethostname gets one byte less than its size, so even a name cut to fit ends in a
// null byte.
std::string hostname() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Builds the full seven-line reply of a check that a mechanism decided; the reason and error lines
// are fixed. Cases that end in result=unknown have a shorter reply and spell it out themselves.
std::string reply(const std::string &ip, const std::string &sender, const std::string &result,
                  const std::string &smtp, const std::string &header) {
    return "ip=" + ip + "\nsender=" + sender + "\nresult=" + result + "\nreason=mechanism\nsmtp_comment=" + smtp +
           "\nheader_comment=" + hostname() + ": " + header + "\nerror=No errors\n";
}

std::string default_explanation(const std::string &sender_escaped, const std::string &ip) {
    return std::string("Please see http://") + VARDEN_EXP_HOST + "/why.html?sender=" + sender_escaped +
           "&ip=" + ip + "&receiver=" + hostname() + " : Reason: mechanism";
}

// One request and the exact reply it must get; name only labels a failure.
struct DnsCase {
    const char *name;
    std::string request;
    std::string reply;
};

TEST(VardendDns, ChecksOverUdpAndTcp) {
    if (std::getenv("VARDEN_TEST_DNS") == nullptr) GTEST_SKIP() << "needs tests/dns/run-with-dns.sh";
    const std::string allow = "u@allow.vardend.test";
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
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port)});
    // A request sent before the daemon listens could be refused or lost.
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    // EXPECT, not ASSERT, lets the remaining cases run after a mismatch.
    for (const auto &c : cases) {
        EXPECT_EQ(vdt::ask_udp(port, c.request), c.reply) << c.name;
        EXPECT_EQ(vdt::ask_stream(Connection::tcp(port), c.request), c.reply) << c.name << " (tcp)";
    }
}

}  // namespace
