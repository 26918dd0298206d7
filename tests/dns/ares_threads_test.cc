// Many threads on c-ares layers: each keeps its own channel, layers come
// and go while others are in use, and budgets end waits on some threads
// while others get their answers, and records are fetched ahead on many
// threads at once. CI runs it under ThreadSanitizer.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dns/dns_cases.h"
#include "dns/dns_print.h"
#include "dns/query_log.h"
#include "dns/sender_check.h"
#include "dns/spf_dns_budget.h"

namespace {

using vt::LayerPtr;
using vt::print_rr;
using vt::RrPtr;

TEST(AresThreads, ThreadsShareLayersNotChannels) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr ares(SPF_dns_ares_new(nullptr, nullptr, 0));
    LayerPtr cache(SPF_dns_cache_new(SPF_dns_ares_new(nullptr, nullptr, 0), nullptr, 0, 8));
    const std::vector<vt::DnsCase> cases = vt::zone_cases();
    constexpr int kThreads = 16;
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 30; ++i) {
                const vt::DnsCase &c = cases[static_cast<size_t>(t * 7 + i) % cases.size()];
                if (c.resolver_log != nullptr) continue;  // its debug line would go to stderr
                SPF_dns_server_t *layer = i % 2 ? cache.get() : ares.get();
                RrPtr rr(SPF_dns_lookup(layer, c.domain, c.rr_type, 1));
                if (print_rr(rr.get()) != c.want) faults[t] += std::string(c.name) + " ";
            }
            // A layer of the thread's own, made and destroyed while the
            // shared ones are in use elsewhere.
            LayerPtr own(SPF_dns_ares_new(nullptr, nullptr, 0));
            RrPtr rr(SPF_dns_lookup(own.get(), "addr.dns.test", SPF_DNS_RR_A, 1));
            if (print_rr(rr.get()) != "herrno=0 [192.0.2.1] [192.0.2.2]") faults[t] += "own ";
            // Every fourth thread waits for a server that never answers,
            // on a short budget of its own.
            if (t % 4 == 0) {
                varden::DnsBudget budget(200);
                RrPtr silent(SPF_dns_lookup(ares.get(), "silent-threads.dns.test", SPF_DNS_RR_A, 1));
                if (silent->herrno != SPF_DNS_TRY_AGAIN || !budget.ran_out()) faults[t] += "budget ";
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
}

// The result of one check of `sender` from `client` on `server`.
SPF_result_t result_of(SPF_server_t *server, const char *client, const char *sender) {
    SPF_response_t *rp = vt::check_sender(server, client, sender);
    const SPF_result_t got = SPF_response_get_result(rp);
    SPF_response_destroy(rp);
    return got;
}

// Checks whose "mx" names, "ptr" names and "a mx" pair are asked
// together, on two servers (one per mode) shared by all threads: the
// cache fills while other threads ask ahead.
TEST(AresThreads, MxNamesAskedTogetherOnManyThreads) {
    VT_REQUIRE_TEST_DNS();
    SPF_server_t *servers[] = {SPF_server_new(SPF_DNS_ARES_CACHE, 0), SPF_server_new(SPF_DNS_ARES_CACHE, 0)};
    SPF_server_set_rfc7208(servers[1], 1);
    constexpr int kThreads = 12;
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char *clients[] = {"192.0.2.61", "192.0.2.63", "192.0.2.65", "192.0.2.99"};
            const SPF_result_t want[] = {SPF_RESULT_PASS, SPF_RESULT_PASS, SPF_RESULT_PASS, SPF_RESULT_FAIL};
            for (int i = 0; i < 8; ++i) {
                if (result_of(servers[t % 2], clients[(t + i) % 4], "u@ahead3.dns.test") != want[(t + i) % 4])
                    faults[t] += std::string(clients[(t + i) % 4]) + " ";
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
    for (SPF_server_t *server : servers) SPF_server_free(server);
}

TEST(AresThreads, RecordsFetchedAheadOnManyThreads) {
    VT_REQUIRE_TEST_DNS();
    // One server that all threads share (its cache fills as they go), and
    // servers of a thread's own (every record asked ahead, cold).
    SPF_server_t *shared = SPF_server_new(SPF_DNS_ARES_CACHE, 0);
    constexpr int kThreads = 8;
    std::vector<std::string> faults(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char *clients[] = {"192.0.2.64", "192.0.2.61", "192.0.2.99"};
            const SPF_result_t want[] = {SPF_RESULT_PASS, SPF_RESULT_PASS, SPF_RESULT_FAIL};
            for (int i = 0; i < 4; ++i) {
                SPF_server_t *own = i % 2 == 0 ? SPF_server_new(SPF_DNS_ARES_CACHE, 0) : nullptr;
                const int k = (t + i) % 3;
                if (result_of(own != nullptr ? own : shared, clients[k], "u@tree.fa.dns.test") != want[k])
                    faults[t] += std::string(clients[k]) + (own != nullptr ? " (own server) " : " ");
                if (own != nullptr) SPF_server_free(own);
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(faults[t], "") << "thread " << t;
    SPF_server_free(shared);
}

}  // namespace
