// vardend's trace=1: the reply's last line holds the trace as one JSON text
// that Python's json module reads, over UDP and TCP, within the reply's
// size bound; a request without the key gets no such line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "dns/query_log.h"
#include "system/trace_read.h"
#include "system/vardend_process.h"

namespace {

size_t line_count(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// The value of the reply's trace= line, "" when there is none.
std::string trace_value(const std::string &reply) {
    const size_t at = reply.find("\ntrace=");
    if (at == std::string::npos) return "";
    const size_t start = at + 7;
    return reply.substr(start, reply.find('\n', start) - start);
}

TEST(TraceVardend, TraceLineIsOneJsonText) {
    VT_REQUIRE_TEST_DNS();
    const int port = vdt::free_port();
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port)});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    const std::string request = "ip=198.51.100.7\nsender=dave@mx.vd.trace.test\ntrace=1\n";
    for (int ask = 0; ask < 2; ++ask) {
        const std::string reply = vdt::ask_stream(vdt::Connection::tcp(port), request);
        EXPECT_EQ(line_count(reply), 8u) << reply;  // the seven lines, then trace=
        EXPECT_EQ(reply.rfind("ip=198.51.100.7\nsender=dave@mx.vd.trace.test\nresult=fail\nreason=", 0), 0u)
            << reply;
        const std::string json = trace_value(reply);
        ASSERT_FALSE(json.empty()) << reply;
        // The first check asks, the second finds the cache.
        const std::string read = vt::trace_read(json + "\n", true);
        EXPECT_EQ(read.substr(0, read.find('\n')), "trace mx.vd.trace.test full cut=False") << read;
        EXPECT_NE(read.find("lookup mx.vd.trace.test MX answer [mx1.vd.trace.test,mx2.vd.trace.test]"),
                  std::string::npos) << read;
    }
    // Without the key: the seven lines alone.
    const std::string plain = vdt::ask_udp(port, "ip=198.51.100.7\nsender=dave@mx.vd.trace.test\n");
    EXPECT_EQ(line_count(plain), 7u) << plain;
    EXPECT_EQ(plain.find("trace="), std::string::npos);
}

// A trace larger than the room the reply leaves comes in a shorter form,
// still whole JSON, and the reply keeps its bound.
TEST(TraceVardend, LongTraceFitsTheReply) {
    VT_REQUIRE_TEST_DNS();
    const int port = vdt::free_port();
    vdt::Daemon d({"--udpport=" + std::to_string(port), "--tcpport=" + std::to_string(port)});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    const std::string request = "ip=198.51.100.7\nsender=erin@limit.vd.trace.test\ntrace=1\n";
    {
        const std::string reply = vdt::ask_stream(vdt::Connection::tcp(port), request);
        EXPECT_LE(reply.size(), 4094u);
        const std::string json = trace_value(reply);
        ASSERT_FALSE(json.empty()) << reply;
        const std::string read = vt::trace_read(json + "\n", true);
        EXPECT_EQ(read.rfind("trace limit.vd.trace.test lookups dropped cut=True\n", 0), 0u) << read;
        EXPECT_NE(read.find("cut=True"), std::string::npos) << read;
    }
}

// The Postfix policy service speaks Postfix's protocol: a "trace=1"
// attribute is no key of its, and its reply stays the one action line.
TEST(TraceVardend, PolicyServiceNeverSendsATrace) {
    VT_REQUIRE_TEST_DNS();
    const int port = vdt::free_port();
    vdt::Daemon d({"--policy-port=" + std::to_string(port)});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on " + std::to_string(port) + "\n")) << d.err();
    const std::string request =
        "request=smtpd_access_policy\nprotocol_state=RCPT\nprotocol_name=ESMTP\n"
        "client_address=198.51.100.7\nclient_name=unknown\nhelo_name=mail.example.org\n"
        "sender=frank@mx.vd.trace.test\nrecipient=r@rcpt.example\ninstance=trace.1\ntrace=1\n\n";
    const std::string reply = vdt::ask_policy(vdt::Connection::tcp(port), request);
    EXPECT_EQ(reply.rfind("action=", 0), 0u) << reply;
    EXPECT_EQ(line_count(reply), 2u) << reply;  // the action, then the empty line
    EXPECT_EQ(reply.find("trace="), std::string::npos) << reply;
    EXPECT_EQ(reply.find("\"kind\""), std::string::npos) << reply;
}

}  // namespace
