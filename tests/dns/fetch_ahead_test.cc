// Records fetched ahead through the c-ares stack over the loopback DNS
// server: an include tree waits one round trip per level, the limits
// hold on the server's side, nested prefetch scopes leave each other's
// questions alone, and the outcome is the same with fetching ahead off.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/query_log.h"
#include "dns/sender_check.h"
#include "dns/spf_dns_internal.h"
#include "support/response_print.h"

namespace {

struct Checked {
    std::string printed;  // the response, its counts included
    uint64_t rounds = 0;  // sequential round trips waited
};

// One check on a fresh c-ares stack (cold cache) with fetching ahead on
// or off.
Checked check(const char *client, const char *sender, bool rfc7208, bool ahead) {
    SPF_server_t *server = SPF_server_new(SPF_DNS_ARES_CACHE, 0);
    SPF_server_set_rfc7208(server, rfc7208);
    EXPECT_EQ(SPF_server_set_fetch_ahead(server, ahead), SPF_E_NONE);
    EXPECT_EQ(SPF_server_get_fetch_ahead(server), ahead ? 1 : 0);
    varden::dns_ares_round_trips_reset();
    SPF_response_t *rp = vt::check_sender(server, client, sender);
    Checked out;
    out.rounds = static_cast<uint64_t>(varden::dns_ares_round_trips());
    out.printed = vt::print_response(rp, vt::Shown::kAll, vt::mode_of(rfc7208)) + "\nlookups=" +
                  std::to_string(rp->dns_mechs_used) + " voids=" + std::to_string(rp->void_lookups);
    SPF_response_destroy(rp);
    SPF_server_free(server);
    return out;
}

TEST(FetchAhead, IncludeTreeWaitsOneRoundTripPerLevel) {
    VT_REQUIRE_TEST_DNS();
    for (bool rfc : {false, true}) {
        const Checked on = check("192.0.2.64", "u@tree.fa.dns.test", rfc, true);
        const Checked off = check("192.0.2.64", "u@tree.fa.dns.test", rfc, false);
        EXPECT_NE(on.printed.find("pass"), std::string::npos) << on.printed;
        EXPECT_EQ(on.printed, off.printed);
        // The root; its two includes; the four leaves.
        EXPECT_EQ(on.rounds, 3u) << (rfc ? "rfc7208" : "library");
        // One record after the other.
        EXPECT_EQ(off.rounds, 7u) << (rfc ? "rfc7208" : "library");
    }
}

TEST(FetchAhead, TwelveIncludesAskNoMoreThanTheLimitReaches) {
    VT_REQUIRE_TEST_DNS();
    // The library's mode runs 11 DNS terms, RFC 7208's 10.
    for (const auto &mode : {std::make_pair(false, 11), std::make_pair(true, 10)}) {
        const std::string root = std::string("twelve-") + (mode.first ? "rfc" : "lib") + ".fa.dns.test";
        auto name = [&](int i) { return "i" + std::to_string(i) + "." + root; };
        long before[13];
        for (int i = 1; i <= 12; ++i) before[i] = vt::dns_queries(name(i), "TXT");
        const Checked on = check("192.0.2.99", ("u@" + root).c_str(), mode.first, true);
        EXPECT_NE(on.printed.find("lookups=" + std::to_string(mode.second)), std::string::npos) << on.printed;
        for (int i = 1; i <= mode.second; ++i)
            EXPECT_EQ(vt::dns_queries_settled(name(i), "TXT", before[i] + 1), before[i] + 1) << name(i);
        for (int i = mode.second + 1; i <= 12; ++i)
            EXPECT_EQ(vt::dns_queries(name(i), "TXT"), before[i]) << name(i) << " lies past the limit";
        const Checked off = check("192.0.2.99", ("u@" + root).c_str(), mode.first, false);
        EXPECT_EQ(on.printed, off.printed);
    }
}

TEST(FetchAhead, VoidLimitEndsTheWalkAsBefore) {
    VT_REQUIRE_TEST_DNS();
    const char *voids[] = {"v1.voids.fa.dns.test", "v2.voids.fa.dns.test", "v3.voids.fa.dns.test"};
    for (bool rfc : {false, true}) {
        long before[3];
        for (int i = 0; i < 3; ++i) before[i] = vt::dns_queries(voids[i], "A");
        const Checked on = check("192.0.2.99", "u@voids.fa.dns.test", rfc, true);
        // Every void-lookup term asked once, by the walk alone.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(vt::dns_queries(voids[i], "A"), before[i] + 1) << voids[i];
        const Checked off = check("192.0.2.99", "u@voids.fa.dns.test", rfc, false);
        EXPECT_EQ(on.printed, off.printed);
        if (rfc) {
            EXPECT_NE(on.printed.find("voids=3"), std::string::npos) << on.printed;
        }
    }
}

TEST(FetchAhead, InnerScopeLeavesTheOuterQuestionsInFlight) {
    VT_REQUIRE_TEST_DNS();
    SPF_server_t *server = SPF_server_new(SPF_DNS_ARES, 0);
    const long outer_before = vt::dns_queries("outer.fa.dns.test", "TXT");
    const long inner_before = vt::dns_queries("inner.fa.dns.test", "TXT");
    {
        varden::DnsPrefetch outer(server->resolver, {"outer.fa.dns.test"}, SPF_DNS_RR_TXT);
        {
            // Ends with its question still in flight.
            varden::DnsPrefetch inner(server->resolver, {"inner.fa.dns.test"}, SPF_DNS_RR_TXT);
        }
        // The outer question was neither cancelled nor forgotten: the
        // lookup takes its answer, and the server was asked once.
        SPF_dns_rr_t *rr = SPF_dns_lookup(server->resolver, "outer.fa.dns.test", SPF_DNS_RR_TXT, 1);
        ASSERT_NE(rr, nullptr);
        EXPECT_EQ(rr->herrno, SPF_DNS_NETDB_SUCCESS);
        EXPECT_EQ(rr->count, 1);
        SPF_dns_rr_free(rr);
        EXPECT_EQ(vt::dns_queries("outer.fa.dns.test", "TXT"), outer_before + 1);
    }
    // The inner question was forgotten: a lookup now asks again.
    SPF_dns_rr_t *rr = SPF_dns_lookup(server->resolver, "inner.fa.dns.test", SPF_DNS_RR_TXT, 1);
    ASSERT_NE(rr, nullptr);
    EXPECT_EQ(rr->count, 1);
    SPF_dns_rr_free(rr);
    EXPECT_EQ(vt::dns_queries("inner.fa.dns.test", "TXT"), inner_before + 2);
    SPF_server_free(server);
}

}  // namespace
