// Questions asked together: the "mx" address lookups through the c-ares
// stack give what the system resolver's stack gives, debug lines and
// counts included, while every name's question goes out at once.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dns/query_log.h"
#include "dns/sender_check.h"
#include "support/log_capture.h"
#include "support/response_print.h"

namespace {

// One check with debug lines: the response and every debug line, the
// layer names made alike ("resolv" for either resolver layer).
std::string check(SPF_dns_type_t type, const char *client, const char *sender, bool rfc7208) {
    vt::LogCapture log;
    SPF_server_t *server = SPF_server_new(type, 1);
    SPF_server_set_rfc7208(server, rfc7208);
    SPF_response_t *rp = vt::check_sender(server, client, sender);
    std::string out = vt::print_response(rp, vt::Shown::kAll, vt::mode_of(rfc7208)) + "\n";
    out += "lookups=" + std::to_string(rp->dns_mechs_used) + " voids=" + std::to_string(rp->void_lookups) + "\n";
    SPF_response_destroy(rp);
    SPF_server_free(server);
    for (const vt::LogLine &l : log.lines()) {
        std::string m = l.message;
        for (size_t at; (at = m.find(" ares ")) != std::string::npos;) m.replace(at, 6, " resolv ");
        for (size_t at; (at = m.find("source: ares")) != std::string::npos;) m.replace(at, 12, "source: resolv");
        out += l.channel + ": " + m + "\n";
    }
    return out;
}

TEST(AskedTogether, MxWalkIsTheSameOnBothStacks) {
    VT_REQUIRE_TEST_DNS();
    const struct {
        const char *client;
        bool rfc7208;
    } cases[] = {
        {"192.0.2.41", false}, {"192.0.2.41", true},  // the first name decides: the rest are left
        {"192.0.2.44", false}, {"192.0.2.44", true},  // after the third name's failure
        {"192.0.2.99", false}, {"192.0.2.99", true},
    };
    for (const auto &c : cases) {
        const std::string classic = check(SPF_DNS_CACHE, c.client, "u@ahead.dns.test", c.rfc7208);
        const std::string ares = check(SPF_DNS_ARES_CACHE, c.client, "u@ahead.dns.test", c.rfc7208);
        EXPECT_EQ(ares, classic) << c.client << (c.rfc7208 ? " rfc7208" : "");
        // The walk still ends at the first name that matches.
        if (std::string(c.client) == "192.0.2.41") {
            EXPECT_EQ(classic.find("for m2.ahead.dns.test"), std::string::npos) << classic;
        }
    }
}

TEST(AskedTogether, EveryNameIsAskedAtOnce) {
    VT_REQUIRE_TEST_DNS();
    const long before[] = {vt::dns_queries("n1.ahead2.dns.test", "A"), vt::dns_queries("n2.ahead2.dns.test", "A"),
                           vt::dns_queries("n3.ahead2.dns.test", "A")};
    // The first name matches: the others were asked already, and their
    // answers (the last one slow) are dropped unread.
    const std::string got = check(SPF_DNS_ARES_CACHE, "192.0.2.51", "u@ahead2.dns.test", false);
    EXPECT_EQ(got.rfind("result=pass", 0), 0u) << got;
    // The server notes a question when it handles it: the two left were
    // sent, but may still be on their way.
    for (int i = 0; i < 100 && vt::dns_queries("n3.ahead2.dns.test", "A") == before[2]; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(vt::dns_queries("n1.ahead2.dns.test", "A"), before[0] + 1);
    EXPECT_EQ(vt::dns_queries("n2.ahead2.dns.test", "A"), before[1] + 1);
    EXPECT_EQ(vt::dns_queries("n3.ahead2.dns.test", "A"), before[2] + 1);
    // One line per name reached: one.
    EXPECT_NE(got.find("0: found 1 A records for n1.ahead2.dns.test"), std::string::npos) << got;
    EXPECT_EQ(got.find("for n2.ahead2.dns.test"), std::string::npos) << got;
}

}  // namespace
