// The time budget and the resolver's counters against the loopback DNS
// server, which answers the nine includes of slow.budget.test 4 s late
// (tests/dns/zones/budget.zone). Without a budget such a check takes 36 s
// and more; with one it ends soon after the budget, and the next check is
// normal.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_server.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "api/api_fixture.h"
#include "dns/query_log.h"
#include "dns/spf_dns_budget.h"

namespace {

using vt::print_messages;
using vt::print_response;
using vt::RequestPtr;
using vt::ResponsePtr;
using vt::ServerPtr;

// One sender check; *seconds receives how long it took.
SPF_errcode_t check(SPF_server_t *server, const char *ip, const char *sender, ResponsePtr &rp,
                    double *seconds = nullptr) {
    RequestPtr sr(SPF_request_new(server));
    EXPECT_EQ(SPF_request_parse_client_ipv4(sr.get(), ip), 0);
    EXPECT_EQ(SPF_request_set_sender(sr.get(), sender), SPF_E_NONE);
    SPF_response_t *raw = nullptr;
    const auto start = std::chrono::steady_clock::now();
    SPF_errcode_t code = SPF_request_query_sender(sr.get(), &raw);
    if (seconds != nullptr)
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rp.reset(raw);
    return code;
}

class SlowDns : public vt::LogCaptureTest {};

class SlowDnsModes : public vt::LogCaptureTest, public testing::WithParamInterface<bool> {};

TEST_P(SlowDnsModes, CheckEndsSoonAfterItsBudgetAndTheNextIsNormal) {
    VT_REQUIRE_TEST_DNS();
    const bool rfc = GetParam();
    ServerPtr server(SPF_server_new(SPF_DNS_CACHE, 0));
    ASSERT_EQ(SPF_server_set_receiving_domain(server.get(), "mx.example.net"), SPF_E_NONE);
    ASSERT_EQ(SPF_server_set_rfc7208(server.get(), rfc), SPF_E_NONE);
    constexpr int kBudgetMs = 2000;
    ASSERT_EQ(SPF_server_set_check_timeout(server.get(), kBudgetMs), SPF_E_NONE);

    ResponsePtr rp;
    double took = 0;
    EXPECT_EQ(check(server.get(), "192.0.2.99", "user@slow.budget.test", rp, &took),
              SPF_E_CHECK_TIMEOUT)
        << print_messages(rp.get());
    EXPECT_EQ(SPF_response_get_result(rp.get()), SPF_RESULT_ERROR) << print_response(rp.get());
    EXPECT_STREQ(rfc ? SPF_result_rfc7208_name(SPF_response_get_result(rp.get()))
                     : SPF_result_name(SPF_response_get_result(rp.get())),
                 rfc ? "temperror" : "error (temporary)");
    EXPECT_NE(print_messages(rp.get()).find("E 32 Time budget of 2000 ms ran out"), std::string::npos)
        << print_messages(rp.get());
    // A bound that only an unbounded check passes: the budget and a second.
    EXPECT_LT(took, kBudgetMs / 1000.0 + 1.0);
    // The first include was asked, and nothing after the budget ran out.
    EXPECT_GE(vt::dns_queries("s1.budget.test", "TXT"), 1);
    EXPECT_EQ(vt::dns_queries("s3.budget.test", "TXT"), 0);

    EXPECT_EQ(check(server.get(), "192.0.2.10", "user@ok.budget.test", rp), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(rp.get()), SPF_RESULT_PASS) << print_response(rp.get());

    SPF_stats_t stats{};
    ASSERT_EQ(SPF_server_get_stats(server.get(), &stats), SPF_E_NONE);
    EXPECT_EQ(stats.check_timeouts, 1u);
    EXPECT_EQ(stats.dns_timeouts, 1u);  // the include cut short
    EXPECT_EQ(stats.dns_answers, 2u);   // the two senders' records
    EXPECT_EQ(stats.cache_misses, 3u);
}

INSTANTIATE_TEST_SUITE_P(Budget, SlowDnsModes, testing::Bool(),
                         [](const auto &p) { return std::string(p.param ? "Rfc7208" : "Library"); });

// Each answer of the system resolver is counted once, by its outcome.
TEST_F(SlowDns, ResolverCountsLookupsByOutcome) {
    VT_REQUIRE_TEST_DNS();
    ServerPtr server(SPF_server_new(SPF_DNS_CACHE, 0));
    const struct {
        const char *name;
        int type;
        unsigned long long SPF_stats_t::*counter;
    } cases[] = {
        {"answer.budget.test", SPF_DNS_RR_A, &SPF_stats_t::dns_answers},
        {"answer.budget.test", SPF_DNS_RR_MX, &SPF_stats_t::dns_no_data},
        {"nodata.budget.test", SPF_DNS_RR_TXT, &SPF_stats_t::dns_no_data},
        {"missing.budget.test", SPF_DNS_RR_A, &SPF_stats_t::dns_nxdomain},
        {"servfail.budget.test", SPF_DNS_RR_A, &SPF_stats_t::dns_temp_failures},
        {"formerr.budget.test", SPF_DNS_RR_A, &SPF_stats_t::dns_failures},
        {"silent.budget.test", SPF_DNS_RR_A, &SPF_stats_t::dns_timeouts},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SPF_stats_t before{}, after{};
        ASSERT_EQ(SPF_server_get_stats(server.get(), &before), SPF_E_NONE);
        {
            // A short budget keeps the silent name's wait short.
            varden::DnsBudget budget(1000);
            SPF_dns_rr_free(SPF_dns_lookup(server->resolver, c.name, c.type, 1));
        }
        ASSERT_EQ(SPF_server_get_stats(server.get(), &after), SPF_E_NONE);
        EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
        const unsigned long long total_before = before.dns_answers + before.dns_nxdomain +
                                                before.dns_no_data + before.dns_temp_failures +
                                                before.dns_timeouts + before.dns_failures;
        const unsigned long long total_after = after.dns_answers + after.dns_nxdomain +
                                               after.dns_no_data + after.dns_temp_failures +
                                               after.dns_timeouts + after.dns_failures;
        EXPECT_EQ(total_after, total_before + 1);
        EXPECT_EQ(after.cache_misses, before.cache_misses + 1);
    }
    // Asked again: the stored answers are hits and ask nothing (temporary
    // failures and time-outs are not stored).
    SPF_stats_t before{}, after{};
    SPF_server_get_stats(server.get(), &before);
    SPF_dns_rr_free(SPF_dns_lookup(server->resolver, "answer.budget.test", SPF_DNS_RR_A, 1));
    SPF_dns_rr_free(SPF_dns_lookup(server->resolver, "missing.budget.test", SPF_DNS_RR_A, 1));
    SPF_server_get_stats(server.get(), &after);
    EXPECT_EQ(after.cache_hits, before.cache_hits + 2);
    EXPECT_EQ(after.dns_answers, before.dns_answers);
    EXPECT_EQ(after.dns_nxdomain, before.dns_nxdomain);
}

}  // namespace
