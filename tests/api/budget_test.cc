// The time budget of a check on the in-memory layer, with a clock of the
// test's own: every lookup "takes" a fixed time, so the lookup at which a
// budget runs out is exact. The budget is tested before each lookup; a
// check that the budget stops ends as a temporary error with its own code
// and message, and below the budget nothing changes.
#include <varden/spf_request.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "api/api_fixture.h"
#include "dns/spf_dns_budget.h"

namespace {

using vt::print_messages;
using vt::print_response;
using vt::ResponsePtr;

std::atomic<int64_t> g_now_ms{0};
std::atomic<int64_t> g_lookup_ms{0};

int64_t test_clock() { return g_now_ms.load(); }

// A layer over the zone that lets time pass: each lookup takes
// g_lookup_ms on the test clock.
// The name whose lookup sets g_called_off, as a client that leaves
// meanwhile would (none: nobody calls the check off).
std::string g_call_off_at;
int g_called_off = 0;

SPF_dns_rr_t *ticking_lookup(SPF_dns_server_t *layer, const char *domain, int rr_type, int cache) {
    SPF_dns_rr_t *rr = SPF_dns_lookup(layer->layer_below, domain, rr_type, cache);
    g_now_ms += g_lookup_ms.load();
    if (!g_call_off_at.empty() && g_call_off_at == domain) __atomic_store_n(&g_called_off, 1, __ATOMIC_RELAXED);
    return rr;
}
void ticking_destroy(SPF_dns_server_t *layer) { delete layer; }

class Budget : public vt::ApiTest {
  protected:
    void SetUp() override {
        vt::ApiTest::SetUp();
        int line = 0;
        ASSERT_EQ(SPF_dns_zone_load_file(zone(), VARDEN_TEST_ZONES "/budget.zone", &line), SPF_E_NONE)
            << "budget.zone line " << line;
        auto *ticking = new SPF_dns_server_t{};
        ticking->lookup = ticking_lookup;
        ticking->destroy = ticking_destroy;
        ticking->layer_below = zone();
        ticking->name = "ticking";
        server()->resolver = ticking;
        g_now_ms = 1000000;
        g_lookup_ms = 1000;
        varden::dns_budget_set_clock(test_clock);
    }
    void TearDown() override {
        varden::dns_budget_set_clock(nullptr);
        vt::ApiTest::TearDown();
    }

    // One sender check; the response is kept for inspection.
    SPF_errcode_t check(const char *ip, const char *sender) {
        SPF_request_t *sr = make_request(ip, sender, nullptr);
        SPF_response_t *raw = nullptr;
        SPF_errcode_t code = SPF_request_query_sender(sr, &raw);
        response_.reset(raw);
        return code;
    }
    SPF_response_t *response() { return response_.get(); }
    unsigned long long expiries() {
        SPF_stats_t stats;
        EXPECT_EQ(SPF_server_get_stats(server(), &stats), SPF_E_NONE);
        return stats.check_timeouts;
    }

    ResponsePtr response_;
};

const char kRanOut[] =
    "result=error (temporary) reason=none err=32 errors=2 header=\"mx.example.net: encountered "
    "temporary error during SPF processing of domain of slow.budget.test\" smtp=\"(null)\"";

TEST_F(Budget, SetterAndDefault) {
    EXPECT_EQ(SPF_server_get_check_timeout(server()), 20000);
    EXPECT_EQ(SPF_server_set_check_timeout(server(), 2500), SPF_E_NONE);
    EXPECT_EQ(SPF_server_get_check_timeout(server()), 2500);
    EXPECT_EQ(SPF_server_set_check_timeout(server(), -1), SPF_E_BAD_OPTION);
    EXPECT_EQ(SPF_server_get_check_timeout(server()), 2500);
    EXPECT_EQ(SPF_server_set_check_timeout(server(), 0), SPF_E_NONE);
    EXPECT_EQ(SPF_server_get_check_timeout(server()), 0);
    EXPECT_STREQ(SPF_errcode_text(SPF_E_CHECK_TIMEOUT), "Time budget of the check ran out");
}

// The sender's record and its nine includes are ten lookups, made at 0 s,
// 1 s, ... 9 s into the check.
struct BudgetCase {
    const char *name;
    int budget_ms;
    long lookups;  // made before the check ended
    bool ran_out;
};

class BudgetLimit : public Budget, public testing::WithParamInterface<BudgetCase> {};

TEST_P(BudgetLimit, IsTestedBeforeEveryLookup) {
    const BudgetCase &c = GetParam();
    // The outcome without any budget is what every check within it gives.
    ASSERT_EQ(SPF_server_set_check_timeout(server(), 0), SPF_E_NONE);
    EXPECT_EQ(check("192.0.2.99", "user@slow.budget.test"), SPF_E_NONE);
    const std::string unlimited = print_response(response());
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_FAIL);
    const long lookups_before = AllLookups();
    EXPECT_EQ(lookups_before, 10);

    ASSERT_EQ(SPF_server_set_check_timeout(server(), c.budget_ms), SPF_E_NONE);
    SPF_errcode_t code = check("192.0.2.99", "user@slow.budget.test");
    EXPECT_EQ(AllLookups() - lookups_before, c.lookups);
    if (c.ran_out) {
        EXPECT_EQ(code, SPF_E_CHECK_TIMEOUT);
        EXPECT_EQ(print_response(response()), kRanOut);
        // The lookup that was not made failed as a temporary failure.
        const std::string stopped = "s" + std::to_string(c.lookups);
        EXPECT_EQ(print_messages(response()),
                  "E 26 Temporary DNS failure for '" + stopped + ".budget.test'.\n"
                  "E 32 Time budget of " + std::to_string(c.budget_ms) +
                      " ms ran out before the check was done\n");
        EXPECT_EQ(expiries(), 1u);
    } else {
        EXPECT_EQ(code, SPF_E_NONE);
        EXPECT_EQ(print_response(response()), unlimited);
        EXPECT_EQ(expiries(), 0u);
    }
    // The next check has a budget of its own.
    EXPECT_EQ(check("192.0.2.10", "user@ok.budget.test"), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_PASS);
}

INSTANTIATE_TEST_SUITE_P(Budget, BudgetLimit,
                         testing::Values(BudgetCase{"TenthLookupJustInTime", 9001, 10, false},
                                         BudgetCase{"TenthLookupTooLate", 9000, 9, true},
                                         BudgetCase{"OnlyTheFirstLookup", 1, 1, true},
                                         BudgetCase{"Default", 20000, 10, false},
                                         BudgetCase{"Off", 0, 10, false}),
                         [](const auto &p) { return std::string(p.param.name); });

// In RFC 7208 mode a check that runs out is a temperror, and the
// Received-SPF line names the problem.
TEST_F(Budget, RanOutIsTemperrorInRfc7208Mode) {
    ASSERT_EQ(SPF_server_set_rfc7208(server(), 1), SPF_E_NONE);
    ASSERT_EQ(SPF_server_set_check_timeout(server(), 3000), SPF_E_NONE);
    EXPECT_EQ(check("192.0.2.99", "user@slow.budget.test"), SPF_E_CHECK_TIMEOUT);
    EXPECT_EQ(SPF_response_get_errcode(response()), SPF_E_CHECK_TIMEOUT);
    EXPECT_STREQ(SPF_result_rfc7208_name(SPF_response_get_result(response())), "temperror");
    const std::string received = SPF_response_get_received_header(response());
    EXPECT_EQ(received.rfind("Received-SPF: temperror ", 0), 0u) << received;
    EXPECT_NE(received.find("problem=\"Time budget of the check ran out\""), std::string::npos) << received;
    EXPECT_EQ(AllLookups(), 3);
    EXPECT_EQ(check("192.0.2.10", "user@ok.budget.test"), SPF_E_NONE);
    EXPECT_STREQ(SPF_result_rfc7208_name(SPF_response_get_result(response())), "pass");
}

// The other two queries run within the budget as well.
TEST_F(Budget, GivenRecordAndSecondaryMxQueries) {
    ASSERT_EQ(SPF_server_set_check_timeout(server(), 2500), SPF_E_NONE);
    SPF_request_t *sr = make_request("192.0.2.99", "user@ok.budget.test", nullptr);
    SPF_response_t *raw = nullptr;
    EXPECT_EQ(SPF_request_query_given_record(
                  sr, &raw, "v=spf1 include:s1.budget.test include:s2.budget.test "
                            "include:s3.budget.test include:s4.budget.test -all"),
              SPF_E_CHECK_TIMEOUT);
    response_.reset(raw);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_ERROR);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "s4.budget.test", SPF_DNS_RR_TXT), 0);

    // mx:slow.budget.test finds no MX names: one lookup, within any budget.
    raw = nullptr;
    ASSERT_EQ(SPF_server_set_check_timeout(server(), 1), SPF_E_NONE);
    EXPECT_EQ(SPF_request_query_secondary_mx(sr, &raw, "rcpt@slow.budget.test"), SPF_E_NONE);
    response_.reset(raw);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_NEUTRAL);
    EXPECT_EQ(expiries(), 1u);
}

// A check that reached its result before the budget ran out keeps it: the
// explanation it could not fetch in time is left out, as when its lookup
// fails.
TEST_F(Budget, ResultReachedBeforeTheExplanationStands) {
    ASSERT_EQ(SPF_server_set_check_timeout(server(), 1000), SPF_E_NONE);
    EXPECT_EQ(check("192.0.2.99", "user@explained.budget.test"), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_FAIL);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "why.budget.test", SPF_DNS_RR_TXT), 0);
    EXPECT_EQ(expiries(), 0u);
    ASSERT_EQ(SPF_server_set_check_timeout(server(), 0), SPF_E_NONE);
    EXPECT_EQ(check("192.0.2.99", "user@explained.budget.test"), SPF_E_NONE);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "why.budget.test", SPF_DNS_RR_TXT), 1);
}

// The budget belongs to the check, not to the thread: a lookup made
// outside any check is never refused.
TEST_F(Budget, LookupsOutsideACheckAreNotBudgeted) {
    ASSERT_EQ(SPF_server_set_check_timeout(server(), 1), SPF_E_NONE);
    EXPECT_EQ(check("192.0.2.99", "user@slow.budget.test"), SPF_E_CHECK_TIMEOUT);
    varden::RrPtr rr(SPF_dns_lookup(server()->resolver, "ok.budget.test", SPF_DNS_RR_TXT, 1));
    EXPECT_EQ(rr->herrno, SPF_DNS_NETDB_SUCCESS);
    EXPECT_EQ(varden::dns_budget_left_ms(), -1);
}

// A check called off by its caller (its client left) ends at its next
// lookup, with or without a budget; once the thread stops watching the
// flag, its checks run in full again.
TEST_F(Budget, ACheckCalledOffEndsAtItsNextLookup) {
    ASSERT_EQ(SPF_server_set_check_timeout(server(), 0), SPF_E_NONE);
    g_call_off_at = "s2.budget.test";
    g_called_off = 0;
    const int *before = SPF_dns_watch_called_off(&g_called_off);
    EXPECT_NE(check("192.0.2.99", "user@slow.budget.test"), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_ERROR);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "s2.budget.test", SPF_DNS_RR_TXT), 1);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "s3.budget.test", SPF_DNS_RR_TXT), 0);
    EXPECT_EQ(SPF_dns_watch_called_off(before), &g_called_off);
    g_call_off_at.clear();
    EXPECT_EQ(check("192.0.2.99", "user@slow.budget.test"), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_FAIL);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "s9.budget.test", SPF_DNS_RR_TXT), 1);
}

}  // namespace
