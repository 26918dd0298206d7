// The server's counters while many threads check at once (the thread
// sanitizer build runs this): every check that runs out is counted once,
// the cache's misses are exactly the lookups that reached the layer below,
// and a reader sees every counter only grow.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "dns/spf_dns_budget.h"

namespace {

using vt::ResponsePtr;

std::atomic<int64_t> g_now_ms{0};
int64_t test_clock() { return g_now_ms.load(); }

// Every lookup takes an hour of the test clock, so a check with a budget
// of a millisecond runs out by its second lookup at the latest, whatever
// the other threads do meanwhile.
SPF_dns_rr_t *hour_lookup(SPF_dns_server_t *layer, const char *domain, int rr_type, int cache) {
    SPF_dns_rr_t *rr = SPF_dns_lookup(layer->layer_below, domain, rr_type, cache);
    g_now_ms += 3600 * 1000;
    return rr;
}
void hour_destroy(SPF_dns_server_t *layer) { delete layer; }

class SharedCounters : public vt::ApiTest {
  protected:
    void SetUp() override {
        vt::ApiTest::SetUp();
        ASSERT_EQ(SPF_dns_zone_load_file(zone(), VARDEN_TEST_ZONES "/budget.zone", nullptr), SPF_E_NONE);
        varden::dns_budget_set_clock(test_clock);
    }
    void TearDown() override {
        varden::dns_budget_set_clock(nullptr);
        vt::ApiTest::TearDown();
    }
};

TEST_F(SharedCounters, AddUpWhileThreadsCount) {
    SPF_dns_server_t *cache = SPF_dns_cache_new(zone(), nullptr, 0, 4);
    ASSERT_NE(cache, nullptr);
    auto *hours = new SPF_dns_server_t{};
    hours->lookup = hour_lookup;
    hours->destroy = hour_destroy;
    hours->layer_below = cache;
    server()->resolver = hours;
    ASSERT_EQ(SPF_server_set_check_timeout(server(), 1), SPF_E_NONE);

    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::atomic<bool> done{false};
    std::atomic<int> shrank{0};
    std::thread reader([&] {
        SPF_stats_t last{};
        while (!done.load()) {
            SPF_stats_t now{};
            SPF_server_get_stats(server(), &now);
            if (now.check_timeouts < last.check_timeouts || now.cache_hits < last.cache_hits ||
                now.cache_misses < last.cache_misses)
                ++shrank;
            last = now;
        }
    });
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                vt::RequestPtr sr(SPF_request_new(server()));
                SPF_request_parse_client_ipv4(sr.get(), "192.0.2.99");
                SPF_request_set_sender(sr.get(), "user@slow.budget.test");
                SPF_response_t *raw = nullptr;
                SPF_errcode_t code = SPF_request_query_sender(sr.get(), &raw);
                ResponsePtr rp(raw);
                if (code != SPF_E_CHECK_TIMEOUT || SPF_response_get_result(rp.get()) != SPF_RESULT_ERROR)
                    ++wrong[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    done = true;
    reader.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(shrank.load(), 0);

    SPF_stats_t stats{};
    ASSERT_EQ(SPF_server_get_stats(server(), &stats), SPF_E_NONE);
    EXPECT_EQ(stats.check_timeouts, static_cast<unsigned long long>(kThreads * kRounds));
    EXPECT_EQ(stats.cache_misses,
              static_cast<unsigned long long>(SPF_dns_zone_lookup_count(zone(), nullptr, SPF_DNS_RR_ANY)));
    EXPECT_GT(stats.cache_hits, 0u);
    // No resolver layer in this stack: no DNS questions counted.
    EXPECT_EQ(stats.dns_answers + stats.dns_nxdomain + stats.dns_no_data + stats.dns_temp_failures +
                  stats.dns_timeouts + stats.dns_failures,
              0u);
}

}  // namespace
