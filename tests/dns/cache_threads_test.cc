// Many threads hitting, missing and expiring the same names of one cache
// layer at once (also run under ThreadSanitizer).
#include <varden/spf_dns.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_print.h"
#include "dns/spf_dns_internal.h"

namespace {

std::atomic<time_t> g_clock{5000};
time_t test_clock() { return g_clock.load(); }

constexpr int kNames = 48;
constexpr int kThreads = 8;
constexpr int kLookupsPerThread = 3000;

std::string want_for(int n, int type) {
    if (n % 7 == 0) return "herrno=2";  // SERVFAIL names
    if (type == SPF_DNS_RR_A) return "herrno=0 [192.0.2." + std::to_string(n) + "]";
    return "herrno=0 [v=spf1 ip4:192.0.2." + std::to_string(n) + " -all]";
}

// The zone of the worker threads: kNames names, every seventh SERVFAIL.
SPF_dns_server_t *threads_zone() {
    SPF_dns_server_t *zone = SPF_dns_zone_new(nullptr, nullptr, 0);
    std::string text;
    for (int n = 0; n < kNames; ++n) {
        std::string name = "n" + std::to_string(n) + ".threads.test";
        if (n % 7 == 0) {
            text += name + " SERVFAIL\n";
            continue;
        }
        text += name + " A 192.0.2." + std::to_string(n) + "\n";
        text += name + " TXT \"v=spf1 ip4:192.0.2." + std::to_string(n) + " -all\"\n";
    }
    EXPECT_EQ(SPF_dns_zone_load_text(zone, text.c_str(), nullptr), SPF_E_NONE);
    return zone;
}

// Runs kThreads workers of random lookups while `churn` is called over and
// over (time passing, settings changing); checks every answer and that no
// SERVFAIL answer was stored. Returns the lookups that reached the zone.
long run_workers(SPF_dns_server_t *cache, SPF_dns_server_t *zone, const std::function<void(int)> &churn) {
    std::atomic<int> mismatches{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned seed = 12345u + static_cast<unsigned>(t);
            for (int i = 0; i < kLookupsPerThread; ++i) {
                seed = seed * 1103515245u + 12345u;
                int n = static_cast<int>((seed >> 8) % kNames);
                int type = (seed >> 20) & 1 ? SPF_DNS_RR_A : SPF_DNS_RR_TXT;
                std::string name = "n" + std::to_string(n) + ".threads.test";
                vt::RrPtr rr(SPF_dns_lookup(cache, name.c_str(), type, (seed >> 24) & 1));
                if (vt::print_rr(rr.get()) != want_for(n, type) || rr->source != zone) mismatches++;
            }
        });
    }
    std::thread churner([&] {
        for (int i = 0; !done.load(); ++i) {
            churn(i);
            std::this_thread::yield();
        }
    });
    for (auto &th : threads) th.join();
    done = true;
    churner.join();

    EXPECT_EQ(mismatches.load(), 0);
    varden::DnsCacheFigures f{};
    EXPECT_TRUE(varden::dns_cache_figures(cache, &f));
    for (int n = 0; n < kNames; n += 7) {
        std::string name = "n" + std::to_string(n) + ".threads.test";
        for (int b = 0; b < f.table_size; ++b)
            for (const auto &entry : varden::dns_cache_bucket(cache, b))
                EXPECT_NE(entry.rfind(name + "/", 0), 0u) << entry;
    }
    long asked = SPF_dns_zone_lookup_count(zone, nullptr, SPF_DNS_RR_ANY);
    EXPECT_LE(asked, long{kThreads} * kLookupsPerThread);
    return asked;
}

TEST(CacheThreads, ConcurrentHitsMissesAndExpiry) {
    SPF_dns_server_t *zone = threads_zone();
    // Two cache bits and a limit above the names: four buckets, so every
    // bucket holds many names.
    vt::LayerPtr cache(SPF_dns_cache_new(zone, nullptr, 0, 2));
    varden::dns_cache_set_clock(cache.get(), test_clock);
    ASSERT_EQ(SPF_dns_cache_set_ttls(cache.get(), 3, 3, 5, 3), SPF_E_NONE);
    long asked = run_workers(cache.get(), zone, [&](int i) {
        g_clock.fetch_add(1);
        SPF_dns_cache_set_selective(cache.get(), i & 1);
        SPF_dns_cache_set_ttls(cache.get(), 2 + i % 3, 3, 4, 3);
    });
    EXPECT_GT(asked, 0);
}

TEST(CacheThreads, TinyLimitUnderLoad) {
    SPF_dns_server_t *zone = threads_zone();
    vt::LayerPtr cache(SPF_dns_cache_new(zone, nullptr, 0, 2));
    varden::dns_cache_set_clock(cache.get(), test_clock);
    ASSERT_EQ(SPF_dns_cache_set_selective(cache.get(), 0), SPF_E_NONE);
    std::atomic<int> over_limit{0};
    // The limit moves between 1 and 6 (the table between 4 and 8 buckets)
    // while entries are stored, found, expired and pushed out.
    long asked = run_workers(cache.get(), zone, [&](int i) {
        if (i % 16 == 0) g_clock.fetch_add(1);
        SPF_dns_cache_set_max_entries(cache.get(), 1 + i % 6);
        varden::DnsCacheFigures f{};
        varden::dns_cache_figures(cache.get(), &f);
        if (f.entries > f.max_entries) over_limit++;
    });
    EXPECT_EQ(over_limit.load(), 0);
    varden::DnsCacheFigures f{};
    ASSERT_TRUE(varden::dns_cache_figures(cache.get(), &f));
    EXPECT_LE(f.entries, f.max_entries);
    EXPECT_GT(asked, long{kThreads} * kLookupsPerThread / 2);  // mostly misses: the table is tiny
}

}  // namespace
