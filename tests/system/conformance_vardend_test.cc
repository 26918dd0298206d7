// The RFC 7208 conformance table (conformance_cases.h) asked of one
// vardend --rfc7208 over TCP, against the loopback DNS server: each row is
// one request, read back from the reply's result= and smtp_comment= lines.
#include "system/conformance_cases.h"
#include "system/vardend_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "dns/query_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>

namespace vt {
namespace {

std::map<std::string, std::string> reply_keys(const std::string &reply) {
    std::map<std::string, std::string> keys;
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// RFC 3986 escaping as the upper-case macros do it (7.3), the oracle for
// the daemon's built-in explanation.
std::string url_escaped(const std::string &text) {
    std::string out;
    for (unsigned char ch : text) {
        if (isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", ch);
            out += hex;
        }
    }
    return out;
}

// The client as %{c} writes it: dotted IPv4 (also for an IPv4-mapped
// IPv6 client, an IPv4 client by RFC 7208 5), else the RFC 5952 form.
std::string readable_client(const std::string &ip) {
    unsigned char a[16];
    char text[INET6_ADDRSTRLEN];
    if (ip.find(':') == std::string::npos) return ip;
    if (inet_pton(AF_INET6, ip.c_str(), a) != 1) return ip;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a, kMapped, sizeof kMapped) == 0)
        return inet_ntop(AF_INET, a + 12, text, sizeof text) == nullptr ? ip : text;
    return inet_ntop(AF_INET6, a, text, sizeof text) == nullptr ? ip : text;
}

TEST(ConformanceVardend, AnswersEveryRowAsTheRfcRequires) {
    VT_REQUIRE_TEST_DNS();
    const int port = vdt::free_port();
    vdt::Daemon d({"--rfc7208", "--tcpport=" + std::to_string(port)});
    ASSERT_TRUE(d.wait_for_stderr("Accepting connections on")) << d.err();
    for (const ConformanceCase &c : conformance_cases()) {
        std::string sender = c.identity == Identity::kHelo ? "" : c.sender;
        std::string request = "ip=" + c.ip + "\nsender=" + sender + "\n";
        if (!c.helo.empty()) request += "helo=" + c.helo + "\n";
        RunFacts facts;
        facts.t0 = time(nullptr);
        std::string reply = vdt::ask_stream(vdt::Connection::tcp(port), request);
        facts.t1 = time(nullptr);
        std::map<std::string, std::string> keys = reply_keys(reply);
        // The receiving domain is the host's name: the header comment
        // starts with it.
        std::string header = keys["header_comment"];
        facts.receiver = header.substr(0, header.find(':'));
        facts.default_explanation = "Please see http://" VARDEN_TEST_EXP_HOST "/why.html?sender=" +
                                    url_escaped(checked_sender(c)) + "&ip=" +
                                    url_escaped(readable_client(c.ip)) +
                                    "&receiver=" + url_escaped(facts.receiver);
        std::string exp = keys["smtp_comment"] == "(null)" ? "" : keys["smtp_comment"];
        EXPECT_EQ(conformance_mismatch(c, keys["result"], exp, facts), "")
            << c.name << "\nrequest:\n" << request << "reply:\n" << reply;
        EXPECT_EQ(received_spf_mismatch(c, keys["received_spf"]), "") << c.name << "\n" << reply;
        EXPECT_EQ(auth_results_mismatch(c, keys["authentication_results"], facts.receiver, false),
                  "")
            << c.name << "\n" << reply;
    }
}

}  // namespace
}  // namespace vt
