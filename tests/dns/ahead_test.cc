// Questions asked together: the "mx" address lookups, the "ptr" forward
// lookups and an "a" next to an "mx" through the c-ares stack give what
// the system resolver's stack gives, debug lines and counts included,
// while the questions go out at once: the round trips a check waits
// (measured by the c-ares layer, by causality, not by the clock) and the
// questions the loopback server sees show it.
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
#include "dns/spf_dns_internal.h"
#include "support/log_capture.h"
#include "support/response_print.h"

namespace {

// What one check on a fresh server (so a cold cache) gave.
struct Checked {
    std::string out;  // the response, its counts and every debug line
    std::string questions;  // the server's figures of the questions put to DNS
    int round_trips;  // waited in turn by the c-ares layer (0 on the other stack)
};

// One check with debug lines, the layer names made alike ("resolv" for
// either resolver layer). max_ptr_names 0 keeps the server's setting.
Checked run_check(SPF_dns_type_t type, const char *client, const char *sender, bool rfc7208,
                  int max_ptr_names = 0) {
    vt::LogCapture log;
    SPF_server_t *server = SPF_server_new(type, 1);
    SPF_server_set_rfc7208(server, rfc7208);
    if (max_ptr_names > 0) SPF_server_set_max_ptr_names(server, max_ptr_names);
    varden::dns_ares_round_trips_reset();
    SPF_response_t *rp = vt::check_sender(server, client, sender);
    Checked c;
    c.round_trips = varden::dns_ares_round_trips();
    c.out = vt::print_response(rp, vt::Shown::kAll, vt::mode_of(rfc7208)) + "\n";
    c.out += "lookups=" + std::to_string(rp->dns_mechs_used) + " voids=" + std::to_string(rp->void_lookups) + "\n";
    SPF_stats_t st{};
    SPF_server_get_stats(server, &st);
    c.questions = "answers=" + std::to_string(st.dns_answers) + " nxdomain=" + std::to_string(st.dns_nxdomain) +
                  " no_data=" + std::to_string(st.dns_no_data) + " temp=" + std::to_string(st.dns_temp_failures) +
                  " timeouts=" + std::to_string(st.dns_timeouts) + " failures=" + std::to_string(st.dns_failures) +
                  " misses=" + std::to_string(st.cache_misses) + " hits=" + std::to_string(st.cache_hits);
    SPF_response_destroy(rp);
    SPF_server_free(server);
    for (const vt::LogLine &l : log.lines()) {
        std::string m = l.message;
        for (size_t at; (at = m.find(" ares ")) != std::string::npos;) m.replace(at, 6, " resolv ");
        for (size_t at; (at = m.find("source: ares")) != std::string::npos;) m.replace(at, 12, "source: resolv");
        c.out += l.channel + ": " + m + "\n";
    }
    return c;
}

std::string check(SPF_dns_type_t type, const char *client, const char *sender, bool rfc7208) {
    return run_check(type, client, sender, rfc7208).out;
}

// The server logs a question when it arrives; one sent ahead and cancelled
// at once may still be on its way when a check returns. Counts that must
// show no such question are read after this pause: a check that sends
// none passes whatever the pause, so it cannot make a test fail.
void let_stray_questions_arrive() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// How often the server has been asked for the A records of each name.
std::vector<long> a_queries(const std::vector<std::string> &names) {
    std::vector<long> n;
    for (const std::string &name : names) n.push_back(vt::dns_queries(name, "A"));
    return n;
}

// The questions per name since `before`.
std::vector<long> since(const std::vector<long> &before, const std::vector<long> &now) {
    std::vector<long> d;
    for (size_t i = 0; i < now.size(); ++i) d.push_back(now[i] - before[i]);
    return d;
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
    vt::dns_queries_settled("n3.ahead2.dns.test", "A", before[2] + 1);
    EXPECT_EQ(vt::dns_queries("n1.ahead2.dns.test", "A"), before[0] + 1);
    EXPECT_EQ(vt::dns_queries("n2.ahead2.dns.test", "A"), before[1] + 1);
    EXPECT_EQ(vt::dns_queries("n3.ahead2.dns.test", "A"), before[2] + 1);
    // One line per name reached: one.
    EXPECT_NE(got.find("0: found 1 A records for n1.ahead2.dns.test"), std::string::npos) << got;
    EXPECT_EQ(got.find("for n2.ahead2.dns.test"), std::string::npos) << got;
}

// The PTR names of 198.51.100.161 in answer order (tests/dns/zones/dns.zone).
const std::vector<std::string> kPcNames = {
        "o0.pcx.dns.test", "badpc.dns.test",  "w.pc.dns.test",    "o3.pcx.dns.test",
        "o4.pcx.dns.test", "o5.pcx.dns.test", "o6.pcx.dns.test",  "o7.pcx.dns.test",
        "h.pc.dns.test",   "o9.pcx.dns.test", "late.pc.dns.test", "o11.pcx.dns.test"};

// RFC 7208 5.5 and 4.6.4: of twelve PTR names the first ten count, and only
// those inside the domain are looked up forward at all; the library's own
// rules confirm its first five names, whatever their domain. Both stacks
// answer alike and put the same questions to the server, also when the
// server's PTR-name setting is lower.
TEST(AskedTogether, PtrCutsAndFiltersBeforeTheForwardLookups) {
    VT_REQUIRE_TEST_DNS();
    const struct {
        const char *name;
        bool rfc7208;
        int max_ptr_names;
        const char *result;
        std::vector<long> asked;  // forward questions per name of kPcNames
        const char *questions;    // the server's figures
    } cases[] = {
        {"rfc7208", true, 0, "result=pass", {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0},
         "answers=4 nxdomain=0 no_data=0 temp=0 timeouts=0 failures=0 misses=4 hits=0"},
        {"default", false, 0, "result=fail", {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
         "answers=7 nxdomain=0 no_data=0 temp=0 timeouts=0 failures=0 misses=7 hits=0"},
        {"default, 3 names", false, 3, "result=fail", {1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "answers=5 nxdomain=0 no_data=0 temp=0 timeouts=0 failures=0 misses=5 hits=0"},
    };
    for (const auto &c : cases) {
        std::string first;
        for (SPF_dns_type_t type : {SPF_DNS_CACHE, SPF_DNS_ARES_CACHE}) {
            const std::vector<long> before = a_queries(kPcNames);
            const Checked got = run_check(type, "198.51.100.161", "u@pc.dns.test", c.rfc7208, c.max_ptr_names);
            let_stray_questions_arrive();
            EXPECT_EQ(since(before, a_queries(kPcNames)), c.asked) << c.name << "\n" << got.out;
            EXPECT_EQ(got.questions, c.questions) << c.name;
            EXPECT_EQ(got.out.rfind(c.result, 0), 0u) << c.name << "\n" << got.out;
            if (type == SPF_DNS_CACHE)
                first = got.out;
            else
                EXPECT_EQ(got.out, first) << c.name;
        }
    }
    // By the RFC's rules the names outside the domain are not even shown.
    const std::string rfc = check(SPF_DNS_ARES_CACHE, "198.51.100.161", "u@pc.dns.test", true);
    EXPECT_EQ(rfc.find("for o0.pcx.dns.test"), std::string::npos) << rfc;
    EXPECT_NE(rfc.find("debug: 2:  found 1 A records for w.pc.dns.test"), std::string::npos) << rfc;
    EXPECT_NE(rfc.find("debug: 8:  found 1 A records for h.pc.dns.test"), std::string::npos) << rfc;
}

// The library's rules decide in answer order although the names are asked
// together: the first name's temporary failure ends the check before the
// second name's match. By the RFC's the failure only confirms nothing.
TEST(AskedTogether, PtrFailureBeforeAMatchStillDecides) {
    VT_REQUIRE_TEST_DNS();
    for (bool rfc7208 : {false, true}) {
        const Checked classic = run_check(SPF_DNS_CACHE, "198.51.100.162", "u@pf.dns.test", rfc7208);
        const Checked ares = run_check(SPF_DNS_ARES_CACHE, "198.51.100.162", "u@pf.dns.test", rfc7208);
        EXPECT_EQ(ares.out, classic.out);
        // The second name's answer, asked along, counts only when reached.
        EXPECT_EQ(ares.questions, classic.questions);
        EXPECT_EQ(classic.out.rfind(rfc7208 ? "result=pass" : "result=error", 0), 0u) << classic.out;
        EXPECT_EQ(classic.out.find("for m.pf.dns.test") != std::string::npos, rfc7208) << classic.out;
        EXPECT_EQ(classic.questions.rfind(rfc7208 ? "answers=3 " : "answers=2 ", 0), 0u) << classic.questions;
    }
}

// Round trips with every answer late. "ptr" with four names, only the
// last in the domain: the record, the PTR names, then every forward
// lookup at once (one after another it would be 6); by the RFC's rules
// only the last name's is asked at all. "a mx" asks the domain's address
// and exchanges together, saving one round trip in either order; a
// partner whose target needs expansion is asked when reached.
TEST(AskedTogether, RoundTripsAreTheLogicalMinimum) {
    VT_REQUIRE_TEST_DNS();
    const struct {
        const char *client;
        const char *sender;
        int round_trips;
        long questions;  // put to the server: by the figures of both stacks
    } cases[] = {
        {"198.51.100.163", "u@p4.dns.test", 3, 6},  // TXT, PTR, 4 A
        {"198.51.100.171", "u@amx.dns.test", 3, 4},  // TXT, A + MX, A of the exchange
        {"198.51.100.170", "u@amx.dns.test", 2, 2},  // TXT, A + MX: a matched, mx not reached
        {"198.51.100.172", "u@mxa.dns.test", 3, 4},  // TXT, MX + A, A of the exchange
        // mx matches by its /24: the a asked along is never reached
        {"198.51.100.174", "u@amxlit.dns.test", 3, 3},
        {"198.51.100.175", "u@amxmac.dns.test", 4, 4},  // TXT, A, MX, A of the exchange
    };
    for (bool rfc7208 : {false, true}) {
        for (const auto &c : cases) {
            const std::string what = std::string(c.sender) + " " + c.client + (rfc7208 ? " rfc7208" : "");
            const Checked classic = run_check(SPF_DNS_CACHE, c.client, c.sender, rfc7208);
            const Checked ares = run_check(SPF_DNS_ARES_CACHE, c.client, c.sender, rfc7208);
            EXPECT_EQ(ares.out, classic.out) << what;
            EXPECT_EQ(ares.questions, classic.questions) << what;
            EXPECT_EQ(ares.out.rfind("result=pass", 0), 0u) << what << "\n" << ares.out;
            // By the RFC's rules "ptr" asks one forward name of four.
            const bool one_forward = rfc7208 && std::string(c.sender) == "u@p4.dns.test";
            const long questions = one_forward ? 3 : c.questions;
            EXPECT_NE(classic.questions.find("misses=" + std::to_string(questions) + " "), std::string::npos)
                    << what << ": " << classic.questions;
            EXPECT_EQ(ares.round_trips, c.round_trips) << what;
        }
    }
}

// The void limit and the lookup limit hold with "a" next to "mx": the
// partner of a term that ends the check is never counted, and a partner
// past the lookup limit is never asked.
TEST(AskedTogether, PairsKeepTheLimits) {
    VT_REQUIRE_TEST_DNS();
    for (bool rfc7208 : {false, true}) {
        const long v5 = vt::dns_queries("v5.voids.dns.test", "A");
        const Checked classic = run_check(SPF_DNS_CACHE, "198.51.100.177", "u@voids.dns.test", rfc7208);
        const Checked ares = run_check(SPF_DNS_ARES_CACHE, "198.51.100.177", "u@voids.dns.test", rfc7208);
        let_stray_questions_arrive();
        EXPECT_EQ(ares.out, classic.out);
        EXPECT_EQ(ares.questions, classic.questions);
        // The third void is one too many by the RFC's rules: the fourth
        // term (asked along with the third) and the fifth are not counted.
        const std::string want = rfc7208 ? "lookups=3 voids=3" : "lookups=5 voids=0";
        EXPECT_NE(classic.out.find(want), std::string::npos) << classic.out;
        EXPECT_EQ(classic.questions.rfind(rfc7208 ? "answers=1 nxdomain=3 " : "answers=1 nxdomain=5 ", 0), 0u)
                << classic.questions;
        EXPECT_EQ(vt::dns_queries("v5.voids.dns.test", "A") - v5, rfc7208 ? 0 : 2);
    }
    for (bool rfc7208 : {false, true}) {
        const long mx = vt::dns_queries("m.lim.dns.test", "MX");
        const std::string classic = check(SPF_DNS_CACHE, "198.51.100.176", "u@lim.dns.test", rfc7208);
        const std::string ares = check(SPF_DNS_ARES_CACHE, "198.51.100.176", "u@lim.dns.test", rfc7208);
        let_stray_questions_arrive();
        EXPECT_EQ(ares, classic);
        // The library's rules let the eleventh term run; the RFC's end the
        // check before it, and its name is never asked.
        EXPECT_EQ(classic.rfind(rfc7208 ? "result=permerror" : "result=pass", 0), 0u) << classic;
        EXPECT_EQ(vt::dns_queries("m.lim.dns.test", "MX") - mx, rfc7208 ? 0 : 2);
    }
}

}  // namespace
