// One server shared by several threads, each with its own requests and
// responses, as the daemon runs it: every check gets the answer it gets
// alone (the thread sanitizer build runs this).
#include <varden/spf_dns.h>
#include <varden/spf_request.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.h"
#include "api/spf_server_counters.h"
#include "dns/spf_dns_internal.h"

namespace {

using vt::ResponsePtr;

class SharedServer : public vt::ApiTest {};

TEST_F(SharedServer, ConcurrentChecksAgree) {
    // The cache layer is the one shared, locked table: put it on top.
    SPF_dns_server_t *cache = SPF_dns_cache_new(zone(), nullptr, 0, 4);
    ASSERT_NE(cache, nullptr);
    server()->resolver = cache;

    struct Check {
        const char *ip, *sender;
        SPF_result_t result;
    };
    const Check checks[] = {
        {"192.0.2.77", "user@pass.api.test", SPF_RESULT_PASS},
        {"198.51.100.1", "user@explained.api.test", SPF_RESULT_FAIL},
        {"2001:db8::25", "user@mx-only.api.test", SPF_RESULT_PASS},
        {"192.0.2.5", "user@include.api.test", SPF_RESULT_PASS},
        {"192.0.2.1", "user@soft.api.test", SPF_RESULT_SOFTFAIL},
    };
    constexpr int kThreads = 8;
    constexpr int kRounds = 50;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const Check &c = checks[(t + i) % (sizeof checks / sizeof checks[0])];
                vt::RequestPtr sr(SPF_request_new(server()));
                if (strchr(c.ip, ':') != nullptr) {
                    SPF_request_parse_client_ipv6(sr.get(), c.ip);
                } else {
                    SPF_request_parse_client_ipv4(sr.get(), c.ip);
                }
                SPF_request_set_sender(sr.get(), c.sender);
                SPF_response_t *raw = nullptr;
                SPF_request_query_sender(sr.get(), &raw);
                ResponsePtr rp(raw);
                if (SPF_response_get_result(rp.get()) != c.result || rp->received_header == nullptr)
                    ++wrong[t];
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Many threads check through one server behind the cache layer while the
// cache's clock runs on, so answers and the records compiled from them
// expire, are pushed out by small bounds and are compiled again under
// the threads' feet, in both modes; every check still gets its result
// and both caches stay consistent.
std::atomic<time_t> g_clock{1000000};
time_t racing_clock() { return g_clock.load(std::memory_order_relaxed); }

TEST_F(SharedServer, ChecksWhileAnswersAndRecordsExpire) {
    for (int rfc : {0, 1}) {
        SCOPED_TRACE(rfc ? "RFC 7208 mode" : "default mode");
        vt::ServerPtr server(SPF_server_new(SPF_DNS_RESOLV, 0));
        SPF_dns_free(server->resolver);
        SPF_dns_server_t *zone = SPF_dns_zone_new(nullptr, nullptr, 0);
        std::string text;
        for (int d = 0; d < 16; ++d) {
            const std::string n = "d" + std::to_string(d) + ".race.test";
            text += n + " 60 TXT \"v=spf1 include:i" + std::to_string(d % 3) + ".race.test a -all\"\n";
            text += n + " 60 A 198.51.100." + std::to_string(d) + "\n";
        }
        for (int i = 0; i < 3; ++i)
            text += "i" + std::to_string(i) + ".race.test 30 TXT \"v=spf1 ip4:192.0.2." + std::to_string(i) +
                    " exists:%{i}.e.race.test -all\"\n";
        text += "192.0.2.1.e.race.test 10 A 127.0.0.2\n";
        ASSERT_EQ(SPF_dns_zone_load_text(zone, text.c_str(), nullptr), SPF_E_NONE);
        SPF_dns_server_t *cache = SPF_dns_cache_new(zone, nullptr, 0, 3);
        varden::dns_cache_set_clock(cache, racing_clock);
        ASSERT_EQ(SPF_dns_cache_set_ttls(cache, 1, 2, 2, 2), SPF_E_NONE);
        ASSERT_EQ(SPF_dns_cache_set_max_entries(cache, 24), SPF_E_NONE);
        server->resolver = cache;
        ASSERT_EQ(SPF_server_set_rfc7208(server.get(), rfc), SPF_E_NONE);
        ASSERT_EQ(SPF_server_set_record_cache(server.get(), 8, 4096), SPF_E_NONE);

        constexpr int kThreads = 8;
        constexpr int kRounds = 300;
        std::vector<int> wrong(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRounds; ++i) {
                    const int d = (t * 7 + i) % 16;
                    // 192.0.2.d%3 passes through the include; .1 also by exists.
                    const bool pass = (i & 1) == 0;
                    const std::string ip = pass ? "192.0.2." + std::to_string(d % 3) : "203.0.113.9";
                    vt::RequestPtr sr(SPF_request_new(server.get()));
                    SPF_request_parse_client_ipv4(sr.get(), ip.c_str());
                    SPF_request_set_sender(sr.get(), ("u@d" + std::to_string(d) + ".race.test").c_str());
                    SPF_response_t *raw = nullptr;
                    SPF_request_query_sender(sr.get(), &raw);
                    ResponsePtr rp(raw);
                    if (SPF_response_get_result(rp.get()) != (pass ? SPF_RESULT_PASS : SPF_RESULT_FAIL)) ++wrong[t];
                    if (t == 0 && i % 10 == 0) g_clock.fetch_add(7, std::memory_order_relaxed);
                }
            });
        }
        for (auto &th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_EQ(varden::dns_cache_check(cache), "");
        EXPECT_EQ(server->counters->records->check(), "");
        SPF_record_stats_t stats{};
        ASSERT_EQ(SPF_server_get_record_stats(server.get(), &stats), SPF_E_NONE);
        EXPECT_GT(stats.hits, 0u);
        EXPECT_GT(stats.misses, 16u) << "records compiled again after their answers expired";
        EXPECT_LE(stats.entries, 8u);
    }
}

}  // namespace
