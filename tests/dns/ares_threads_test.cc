// Many threads on c-ares layers: each keeps its own channel, layers come
// and go while others are in use, and budgets end waits on some threads
// while others get their answers. CI runs it under ThreadSanitizer.
#include <varden/spf_dns.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "dns/dns_cases.h"
#include "dns/dns_print.h"
#include "dns/query_log.h"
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

}  // namespace
