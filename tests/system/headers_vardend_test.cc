// The two header lines of a `vardend --rfc7208` reply over real UDP and
// TCP sockets. Names of tests/dns/zones/headers.zone, served by the
// loopback DNS server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "dns/query_log.h"
#include "system/vardend_process.h"

namespace {

// Counts newline characters, so text after the last newline adds nothing: "a\nb" gives 1.
size_t line_count(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

std::string host_name() {
    char name[256] = {};
    // Passing one byte less than the zeroed buffer holds keeps a terminating zero even if a long
    // name is cut without one.
    gethostname(name, sizeof name - 1);
    return name;
}

TEST(HeadersSystem, VardendRepliesWithTheHeaderValues) {
    VT_REQUIRE_TEST_DNS();
    // The daemon is started below with no name option, so the expected texts are built around this
    // machine's own host name.
    const std::string host = host_name();
    const struct {
        const char *name;
        // Both expected values stand without their "key=" prefix. Only the first row sends a helo,
        // so only its received text has a helo key.
        std::string request, received, auth_results;
    } cases[] = {
        {"pass", "ip=192.0.2.1\nhelo=mail.headers.test\nsender=u@ip4.headers.test\n",
         "pass (" + host + ": domain of ip4.headers.test designates 192.0.2.1 as permitted sender)"
         " client-ip=192.0.2.1; envelope-from=\"u@ip4.headers.test\"; helo=mail.headers.test; receiver=" +
             host + "; identity=mailfrom; mechanism=\"ip4:192.0.2.0/24\";",
         host + "; spf=pass (" + host + ": domain of ip4.headers.test designates 192.0.2.1 as "
         "permitted sender) smtp.mailfrom=u@ip4.headers.test"},
        {"sender forges keys", "ip=192.0.2.1\nsender=x; client-ip=203.0.113.9; helo=evil@ip4.headers.test\n",
         "pass (" + host + ": domain of ip4.headers.test designates 192.0.2.1 as permitted sender)"
         " client-ip=192.0.2.1; envelope-from=\"x; client-ip=203.0.113.9; helo=evil@ip4.headers.test\";"
         " receiver=" + host + "; identity=mailfrom; mechanism=\"ip4:192.0.2.0/24\";",
         host + "; spf=pass (" + host + ": domain of ip4.headers.test designates 192.0.2.1 as "
         "permitted sender) smtp.mailfrom=\"x; client-ip=203.0.113.9; helo=evil@ip4.headers.test\""},
        // The mode concludes a failed check too: its problem is named.
        {"temperror", "ip=192.0.2.1\nsender=u@servfail.headers.test\n",
         "temperror (" + host + ": encountered temporary error during SPF processing of domain of "
         "servfail.headers.test) client-ip=192.0.2.1; envelope-from=\"u@servfail.headers.test\"; receiver=" +
             host + "; identity=mailfrom; problem=\"DNS lookup failure\";",
         host + "; spf=temperror (" + host + ": encountered temporary error during SPF processing of "
         "domain of servfail.headers.test) smtp.mailfrom=u@servfail.headers.test"},
    };
    const int port = vdt::free_port();
    vdt::Daemon d({"--rfc7208", "--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port)});
    // Requests must wait for this message: a datagram sent before the socket is bound would be
    // lost.
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    for (const auto &c : cases) {
        // The leading newline pins received_spf to the start of a line, and the closing one makes
        // the two header lines the last of the reply.
        const std::string tail = "\nreceived_spf=" + c.received + "\nauthentication_results=" +
                                 c.auth_results + "\n";
        // Both transports are asked before the loop body first runs; the UDP reply is then checked
        // first, against the same tail as the TCP one.
        for (const std::string &reply :
             {vdt::ask_udp(port, c.request), vdt::ask_stream(vdt::Connection::tcp(port), c.request)}) {
            // Must stop the test here: with a shorter reply the unsigned subtraction below would
            // wrap and substr would throw.
            ASSERT_GT(reply.size(), tail.size()) << c.name << ": " << reply;
            EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail) << c.name << ": " << reply;
            // The tail holds three newlines, the first ending the line before it, so 9 means seven
            // lines ahead of the two headers. An extra line earlier in the reply, which the tail
            // comparison cannot see, fails here.
            EXPECT_EQ(line_count(reply), 9u) << c.name << ": " << reply;
        }
    }
}

}  // namespace
