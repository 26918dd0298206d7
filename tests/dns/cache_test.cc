// The cache layer over the in-memory layer: figures, the hash, hits and
// misses, lifetimes on a controlled clock, selectivity, bucket order.
#include <varden/spf_dns.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diag/spf_limits.h"
#include "dns/dns_print.h"
#include "dns/spf_dns_internal.h"
#include "support/log_capture.h"

namespace {

using vt::print_rr;
using vt::RrPtr;

time_t g_now = 1000000;
time_t test_clock() { return g_now; }

// A layer whose answers take g_step seconds of the test clock: time passes
// between a cache miss and the store that follows it.
time_t g_step = 0;
SPF_dns_rr_t *slow_lookup(SPF_dns_server_t *layer, const char *domain, int rr_type, int should_cache) {
    g_now += g_step;
    return SPF_dns_lookup(layer->layer_below, domain, rr_type, should_cache);
}
void slow_destroy(SPF_dns_server_t *layer) { free(layer); }

const char kZone[] =
    "a.test A 192.0.2.1\n"
    "t.test TXT \"v=spf1 -all\"\n"
    "long.test 5000 A 192.0.2.5\n"
    "nodata.test NODATA\n"
    "gone.test NXDOMAIN\n"
    "fail.test SERVFAIL\n"
    "formerr.test FORMERR\n"
    "25.2.0.192.in-addr.arpa PTR host.test\n"
    "x.arpa.example.test A 192.0.2.3\n"
    "abc TXT lower\n"
    "a.b.c TXT dotted\n";

// A cache layer over an in-memory layer holding kZone, on the test clock.
class CacheTest : public vt::LogCaptureTest {
  protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        g_now = 1000000;
        g_step = 0;
        zone_ = SPF_dns_zone_new(nullptr, "zone", 0);
        ASSERT_EQ(SPF_dns_zone_load_text(zone_, kZone, nullptr), SPF_E_NONE);
        cache_ = SPF_dns_cache_new(zone_, nullptr, 0, 8);
        ASSERT_NE(cache_, nullptr);
        varden::dns_cache_set_clock(cache_, test_clock);
    }
    // An empty cache layer in place of the current one.
    void renew_cache() {
        cache_->destroy(cache_);
        cache_ = SPF_dns_cache_new(zone_, nullptr, 0, 8);
        ASSERT_NE(cache_, nullptr);
        varden::dns_cache_set_clock(cache_, test_clock);
    }
    // Puts a fresh cache layer over a slow layer over the zone.
    void renew_cache_over_slow_layer() {
        cache_->destroy(cache_);
        auto *slow = static_cast<SPF_dns_server_t *>(calloc(1, sizeof(SPF_dns_server_t)));
        ASSERT_NE(slow, nullptr);
        slow->lookup = slow_lookup;
        slow->destroy = slow_destroy;
        slow->layer_below = zone_;
        slow->name = "slow";
        cache_ = SPF_dns_cache_new(slow, nullptr, 0, 8);
        ASSERT_NE(cache_, nullptr);
        varden::dns_cache_set_clock(cache_, test_clock);
    }
    void TearDown() override {
        SPF_dns_free(cache_);
        LogCaptureTest::TearDown();
    }
    std::string ask(const char *name, int type, int flag = 1) {
        RrPtr rr(SPF_dns_lookup(cache_, name, type, flag));
        return print_rr(rr.get());
    }
    long below(const char *name, int type = SPF_DNS_RR_ANY) {
        return SPF_dns_zone_lookup_count(zone_, name, type);
    }
    varden::DnsCacheFigures figures() {
        varden::DnsCacheFigures f{};
        EXPECT_TRUE(varden::dns_cache_figures(cache_, &f));
        return f;
    }
    int bucket_of(const char *name) {
        return static_cast<int>(varden::dns_cache_hash(name, 16) &
                                static_cast<unsigned>(figures().table_size - 1));
    }
    // Whether the table holds name/TYPE (looking does not purge or reorder).
    bool stored(const std::string &name, const char *type = "A") {
        for (const auto &e : varden::dns_cache_bucket(cache_, bucket_of(name.c_str())))
            if (e == name + "/" + type) return true;
        return false;
    }
    // Zone names n<k>.limit.test with an A record each, for filling the table.
    static std::string n(int k) { return "n" + std::to_string(k) + ".limit.test"; }
    void add_names(int count) {
        for (int k = 0; k < count; ++k)
            ASSERT_EQ(SPF_dns_zone_add(zone_, n(k).c_str(), SPF_DNS_RR_A, "192.0.2.7"), SPF_E_NONE);
    }
    long below(const std::string &name) { return below(name.c_str()); }
    // Zone names that agree in their first 16 non-dot characters (so share
    // a bucket with 8 cache bits), with an A and a TXT record each.
    static std::string c(int k) { return "abcdefgh.ijklmnop.c" + std::to_string(k) + ".test"; }
    void add_colliding(int count) {
        for (int k = 0; k < count; ++k) {
            ASSERT_EQ(SPF_dns_zone_add(zone_, c(k).c_str(), SPF_DNS_RR_A, "192.0.2.8"), SPF_E_NONE);
            ASSERT_EQ(SPF_dns_zone_add(zone_, c(k).c_str(), SPF_DNS_RR_TXT, "\"v=spf1 -all\""), SPF_E_NONE);
        }
    }
    std::vector<std::string> bucket(const std::string &name) {
        return varden::dns_cache_bucket(cache_, bucket_of(name.c_str()));
    }
    SPF_dns_server_t *zone_ = nullptr;
    SPF_dns_server_t *cache_ = nullptr;
};

struct Figures {
    int bits, max_entries, table_size, hash_limit, selective;
};

TEST(CacheNew, FiguresFollowTheCacheBits) {
    // 128 entries per bucket of the bits, at most 65536; a bucket per entry.
    const Figures cases[] = {
        {1, 256, 256, 8, 1},         {3, 1024, 1024, 8, 1},       {4, 2048, 2048, 8, 1},
        {5, 4096, 4096, 10, 1},      {8, 32768, 32768, 16, 1},    {9, 65536, 65536, 18, 1},
        {11, 65536, 65536, 22, 1},   {12, 65536, 65536, 24, 0},   {16, 65536, 65536, 32, 0},
    };
    SPF_dns_server_t *zone = SPF_dns_zone_new(nullptr, nullptr, 0);
    for (const auto &c : cases) {
        SPF_dns_server_t *cache = SPF_dns_cache_new(zone, nullptr, 2, c.bits);
        ASSERT_NE(cache, nullptr);
        varden::DnsCacheFigures f{};
        ASSERT_TRUE(varden::dns_cache_figures(cache, &f));
        EXPECT_EQ(f.max_entries, c.max_entries) << c.bits;
        EXPECT_EQ(f.entries, 0) << c.bits;
        EXPECT_EQ(f.table_size, c.table_size) << c.bits;
        EXPECT_EQ(f.hash_limit, c.hash_limit) << c.bits;
        EXPECT_EQ(f.selective, c.selective) << c.bits;
        EXPECT_EQ(f.min_ttl, 30);
        EXPECT_EQ(f.error_ttl, 1800);
        EXPECT_EQ(f.txt_ttl, 1800);
        EXPECT_EQ(f.reverse_ttl, 1800);
        EXPECT_STREQ(cache->name, "cache");
        EXPECT_EQ(cache->debug, 2);
        EXPECT_EQ(cache->layer_below, zone);
        cache->destroy(cache);  // leaves the layer below alone
    }
    EXPECT_EQ(SPF_dns_zone_add(zone, "still.test", SPF_DNS_RR_A, "192.0.2.1"), SPF_E_NONE);
    SPF_dns_free(zone);
}

TEST(CacheDeath, BadArguments) {
    SPF_dns_server_t *zone = SPF_dns_zone_new(nullptr, nullptr, 0);
    EXPECT_DEATH(SPF_dns_cache_new(nullptr, nullptr, 0, 8), "layer_below is NULL");
    EXPECT_DEATH(SPF_dns_cache_new(zone, nullptr, 0, 0), "cache bits out of range \\(1\\.\\.16\\)\\.");
    EXPECT_DEATH(SPF_dns_cache_new(zone, nullptr, 0, 17), "cache bits out of range \\(1\\.\\.16\\)\\.");
    EXPECT_DEATH(SPF_dns_cache_set_ttls(nullptr, 1, 1, 1, 1), "spf_dns_server is NULL");
    EXPECT_DEATH(SPF_dns_cache_set_selective(nullptr, 1), "spf_dns_server is NULL");
    EXPECT_DEATH(SPF_dns_cache_set_max_entries(nullptr, 1), "spf_dns_server is NULL");
    // Settings meant for a cache layer leave other layers alone.
    EXPECT_EQ(SPF_dns_cache_set_ttls(zone, 1, 1, 1, 1), SPF_E_NOT_CONFIGURED);
    EXPECT_EQ(SPF_dns_cache_set_selective(zone, 0), SPF_E_NOT_CONFIGURED);
    EXPECT_EQ(SPF_dns_cache_set_max_entries(zone, 10), SPF_E_NOT_CONFIGURED);
    SPF_dns_server_t *cache = SPF_dns_cache_new(zone, nullptr, 0, 8);
    for (int bad : {0, -1, -2147483647 - 1})
        EXPECT_EQ(SPF_dns_cache_set_max_entries(cache, bad), SPF_E_BAD_OPTION) << bad;
    varden::DnsCacheFigures f{};
    ASSERT_TRUE(varden::dns_cache_figures(cache, &f));
    EXPECT_EQ(f.max_entries, 32768);  // a refused limit changes nothing
    cache->destroy(cache);
    SPF_dns_free(zone);
}

TEST(CacheHash, KnownValuesAndTheBudget) {
    const std::pair<const char *, unsigned> cases[] = {
        {"abc", 0xC265}, {"a.b.c", 0xC265}, {"...abc.", 0xC265}, {"ABC", 0x6A81}, {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(varden::dns_cache_hash(c.first, 16), c.second) << c.first;
    EXPECT_EQ(varden::dns_cache_hash("abc", 16) & 0xFF, 101u);
    // Only the first 16 non-dot characters count with 8 cache bits.
    EXPECT_EQ(varden::dns_cache_hash("abcdefghijklmnop.one.example", 16),
              varden::dns_cache_hash("abcdefgh.ijklmnop.two.example", 16));
    EXPECT_NE(varden::dns_cache_hash("abcdefghijklmnop.one", 17),
              varden::dns_cache_hash("abcdefghijklmnop.two", 17));
}

TEST_F(CacheTest, HitIsACopyWithRaisedLifetimeAndTheFirstSource) {
    RrPtr miss(SPF_dns_lookup(cache_, "a.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(miss.get()), "herrno=0 [192.0.2.1]");
    EXPECT_EQ(miss->ttl, 0);  // the answer from below, unchanged
    EXPECT_EQ(miss->expires, 0);
    RrPtr hit(SPF_dns_lookup(cache_, "a.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(hit.get()), "herrno=0 [192.0.2.1]");
    EXPECT_EQ(hit->ttl, 30);
    EXPECT_EQ(hit->expires, g_now + 30);
    EXPECT_EQ(hit->source, zone_);
    EXPECT_STREQ(hit->domain, "a.test");
    EXPECT_EQ(below("a.test"), 1);
    hit.reset();
    EXPECT_EQ(ask("a.test", SPF_DNS_RR_A), "herrno=0 [192.0.2.1]");  // the stored copy is intact
    EXPECT_EQ(below("a.test"), 1);
}

struct Lifetime {
    const char *name;
    const char *domain;
    int type;
    long want_ttl;
};

TEST_F(CacheTest, LifetimeFloorsAndExpiry) {
    const Lifetime cases[] = {
        {"A", "a.test", SPF_DNS_RR_A, 30},
        {"TXT", "t.test", SPF_DNS_RR_TXT, 1800},
        {"OwnTtlAboveFloors", "long.test", SPF_DNS_RR_A, 5000},
        {"HostNotFound", "gone.test", SPF_DNS_RR_A, 1800},
        {"NoData", "nodata.test", SPF_DNS_RR_A, 1800},
        {"NoRecovery", "formerr.test", SPF_DNS_RR_A, 1800},
        {"ReverseName", "25.2.0.192.in-addr.arpa", SPF_DNS_RR_PTR, 1800},
        {"ArpaNotAtTheEnd", "x.arpa.example.test", SPF_DNS_RR_A, 30},
    };
    for (const auto &c : cases) {
        g_now = 2000000;
        std::string first = ask(c.domain, c.type);
        EXPECT_EQ(below(c.domain), 1) << c.name;
        g_now += c.want_ttl;  // still alive at the expiry instant itself
        RrPtr rr(SPF_dns_lookup(cache_, c.domain, c.type, 1));
        EXPECT_EQ(print_rr(rr.get()), first) << c.name;
        EXPECT_EQ(rr->ttl, c.want_ttl) << c.name;
        EXPECT_EQ(below(c.domain), 1) << c.name;
        g_now += 1;  // one second later it is fetched again
        EXPECT_EQ(ask(c.domain, c.type), first) << c.name;
        EXPECT_EQ(below(c.domain), 2) << c.name;
    }
}

TEST_F(CacheTest, TemporaryFailuresAreNeverStored) {
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(ask("fail.test", SPF_DNS_RR_TXT), "herrno=2");
        EXPECT_EQ(below("fail.test"), i);
    }
}

TEST_F(CacheTest, NewFloorsApplyToLaterStores) {
    ASSERT_EQ(SPF_dns_cache_set_ttls(cache_, 5, 7, 11, 13), SPF_E_NONE);
    varden::DnsCacheFigures f{};
    ASSERT_TRUE(varden::dns_cache_figures(cache_, &f));
    EXPECT_EQ(f.min_ttl + f.error_ttl + f.txt_ttl + f.reverse_ttl, 5 + 7 + 11 + 13);
    const std::pair<const char *, int> cases[] = {
        {"a.test", 5}, {"t.test", 11}, {"gone.test", 7}, {"25.2.0.192.in-addr.arpa", 13}};
    for (const auto &c : cases) {
        int type = c.second == 11 ? SPF_DNS_RR_TXT : c.second == 13 ? SPF_DNS_RR_PTR : SPF_DNS_RR_A;
        ask(c.first, type);
        RrPtr hit(SPF_dns_lookup(cache_, c.first, type, 1));
        EXPECT_EQ(hit->ttl, c.second) << c.first;
    }
}

TEST_F(CacheTest, SelectiveStoresOnlyFlaggedAnswers) {
    EXPECT_EQ(ask("a.test", SPF_DNS_RR_A, 0), "herrno=0 [192.0.2.1]");
    EXPECT_EQ(ask("a.test", SPF_DNS_RR_A, 0), "herrno=0 [192.0.2.1]");
    EXPECT_EQ(below("a.test"), 2);  // not stored
    ask("a.test", SPF_DNS_RR_A, 1);
    EXPECT_EQ(below("a.test"), 3);
    EXPECT_EQ(ask("a.test", SPF_DNS_RR_A, 0), "herrno=0 [192.0.2.1]");  // served from the entry
    EXPECT_EQ(below("a.test"), 3);
    ASSERT_EQ(SPF_dns_cache_set_selective(cache_, 0), SPF_E_NONE);
    ask("t.test", SPF_DNS_RR_TXT, 0);
    ask("t.test", SPF_DNS_RR_TXT, 0);
    EXPECT_EQ(below("t.test"), 1);
}

TEST_F(CacheTest, NamesAreComparedExactlyAndTypesKeptApart) {
    const std::pair<const char *, const char *> cases[] = {
        {"abc", "herrno=0 [lower]"}, {"a.b.c", "herrno=0 [dotted]"}, {"ABC", "herrno=0 [lower]"}};
    for (int round = 0; round < 2; ++round)
        for (const auto &c : cases) EXPECT_EQ(ask(c.first, SPF_DNS_RR_TXT), c.second) << c.first;
    // abc and ABC are one name to DNS but two entries here.
    EXPECT_EQ(below("abc"), 2);
    EXPECT_EQ(below("a.b.c"), 1);
    ask("abc", SPF_DNS_RR_A);
    EXPECT_EQ(below("abc", SPF_DNS_RR_A), 1);
    EXPECT_EQ(varden::dns_cache_bucket(cache_, bucket_of("abc")),
              (std::vector<std::string>{"abc/A", "a.b.c/TXT", "abc/TXT"}));
}

TEST_F(CacheTest, HitsMoveToTheFrontAndExpiredEntriesGo) {
    ASSERT_EQ(SPF_dns_cache_set_ttls(cache_, 30, 30, 30, 30), SPF_E_NONE);
    ask("abc", SPF_DNS_RR_TXT);
    ask("a.b.c", SPF_DNS_RR_TXT);
    EXPECT_EQ(varden::dns_cache_bucket(cache_, bucket_of("abc")), (std::vector<std::string>{"a.b.c/TXT", "abc/TXT"}));
    ask("abc", SPF_DNS_RR_TXT);
    EXPECT_EQ(varden::dns_cache_bucket(cache_, bucket_of("abc")), (std::vector<std::string>{"abc/TXT", "a.b.c/TXT"}));
    g_now += 31;
    ask("abc", SPF_DNS_RR_A);  // a search of the bucket drops both stale entries
    EXPECT_EQ(varden::dns_cache_bucket(cache_, bucket_of("abc")), (std::vector<std::string>{"abc/A"}));
}

TEST_F(CacheTest, HoldsAtMostTheLimit) {
    add_names(301);
    for (int limit : {1, 3, 300}) {
        SCOPED_TRACE(limit);
        renew_cache();
        ASSERT_EQ(SPF_dns_cache_set_max_entries(cache_, limit), SPF_E_NONE);
        SPF_dns_zone_reset_counts(zone_);
        for (int k = 0; k < limit; ++k) ask(n(k).c_str(), SPF_DNS_RR_A);
        EXPECT_EQ(figures().entries, limit);
        for (int k = 0; k < limit; ++k) ask(n(k).c_str(), SPF_DNS_RR_A);
        EXPECT_EQ(SPF_dns_zone_lookup_count(zone_, nullptr, SPF_DNS_RR_ANY), limit);  // all hits
        // One more pushes out the oldest and only it.
        ask(n(limit).c_str(), SPF_DNS_RR_A);
        EXPECT_EQ(figures().entries, limit);
        for (int k = 1; k <= limit; ++k) ask(n(k).c_str(), SPF_DNS_RR_A);
        EXPECT_EQ(SPF_dns_zone_lookup_count(zone_, nullptr, SPF_DNS_RR_ANY), limit + 1);
        ask(n(0).c_str(), SPF_DNS_RR_A);
        EXPECT_EQ(below(n(0)), 2);
        // Lowering the limit drops the excess at once, the oldest first.
        ASSERT_EQ(SPF_dns_cache_set_max_entries(cache_, 1), SPF_E_NONE);
        EXPECT_EQ(figures().entries, 1);
        EXPECT_TRUE(stored(n(0)));
    }
}

// The stored answers take at most max_bytes: at the limit they all stay,
// one byte below it the oldest goes; an answer larger than the whole limit
// is handed on but not stored.
TEST_F(CacheTest, HoldsAtMostTheByteLimit) {
    EXPECT_EQ(figures().max_bytes, size_t{SPF_DNS_CACHE_MAX_BYTES});
    EXPECT_EQ(SPF_dns_cache_set_max_bytes(cache_, 0), SPF_E_BAD_OPTION);
    add_names(4);
    for (int k = 0; k < 3; ++k) ask(n(k).c_str(), SPF_DNS_RR_A);
    const size_t three = figures().bytes;
    const size_t one = three / 3;  // the names are alike, so are the entries
    ASSERT_EQ(one * 3, three);
    EXPECT_GT(one, n(0).size() + 4);

    ASSERT_EQ(SPF_dns_cache_set_max_bytes(cache_, three), SPF_E_NONE);
    EXPECT_EQ(figures().entries, 3);
    ASSERT_EQ(SPF_dns_cache_set_max_bytes(cache_, three - 1), SPF_E_NONE);
    EXPECT_EQ(figures().entries, 2);
    EXPECT_FALSE(stored(n(0)));
    EXPECT_EQ(figures().bytes, 2 * one);

    // Storing: a third entry fits the limit exactly, a fourth pushes out
    // the oldest.
    ASSERT_EQ(SPF_dns_cache_set_max_bytes(cache_, three), SPF_E_NONE);
    ask(n(0).c_str(), SPF_DNS_RR_A);
    EXPECT_EQ(figures().entries, 3);
    EXPECT_EQ(figures().bytes, three);
    ask(n(3).c_str(), SPF_DNS_RR_A);
    EXPECT_EQ(figures().entries, 3);
    EXPECT_FALSE(stored(n(1)));
    EXPECT_TRUE(stored(n(3)));
    EXPECT_EQ(varden::dns_cache_check(cache_), "");

    ASSERT_EQ(SPF_dns_cache_set_max_bytes(cache_, one - 1), SPF_E_NONE);
    EXPECT_EQ(figures().entries, 0);
    EXPECT_EQ(figures().bytes, 0u);
    EXPECT_EQ(ask(n(1).c_str(), SPF_DNS_RR_A), "herrno=0 [192.0.2.7]");
    EXPECT_EQ(figures().entries, 0);
    EXPECT_EQ(varden::dns_cache_check(cache_), "");
}

// Names too long for DNS are answered by the dispatcher in front of the
// cache: nothing reaches the table, whatever their number.
TEST_F(CacheTest, NamesTooLongForDnsAreNeverStored) {
    const std::string label(63, 'x');
    for (int k = 0; k < 100; ++k) {
        std::string name = std::to_string(k) + "." + label + "." + label + "." + label + "." + label;
        EXPECT_EQ(ask(name.c_str(), SPF_DNS_RR_TXT), "herrno=3");
    }
    EXPECT_EQ(figures().entries, 0);
    EXPECT_EQ(figures().bytes, 0u);
    EXPECT_EQ(below(nullptr), 0);
}

TEST_F(CacheTest, EvictsTheEarliestExpiredThenTheOldest) {
    add_names(6);
    ASSERT_EQ(SPF_dns_cache_set_max_entries(cache_, 3), SPF_E_NONE);
    const time_t t0 = g_now;
    ask("t.test", SPF_DNS_RR_TXT);  // oldest, lives 1800 s
    g_now = t0 + 1;
    ask(n(1).c_str(), SPF_DNS_RR_A);  // expires t0 + 31
    g_now = t0 + 2;
    ask(n(2).c_str(), SPF_DNS_RR_A);  // expires t0 + 32
    g_now = t0 + 40;
    struct Step {
        int add;
        std::vector<std::string> kept, gone;
    };
    const Step steps[] = {
        {3, {"t.test/TXT", n(2), n(3)}, {n(1)}},  // expired first, the earliest
        {4, {"t.test/TXT", n(3), n(4)}, {n(2)}},
        {5, {n(3), n(4), n(5)}, {"t.test/TXT"}},  // nothing expired: the oldest
    };
    for (const auto &st : steps) {
        ask(n(st.add).c_str(), SPF_DNS_RR_A);
        EXPECT_EQ(figures().entries, 3) << st.add;
        auto has = [this](const std::string &e) {
            size_t slash = e.find('/');
            return slash == std::string::npos ? stored(e) : stored(e.substr(0, slash), "TXT");
        };
        for (const auto &e : st.kept) EXPECT_TRUE(has(e)) << st.add << " " << e;
        for (const auto &e : st.gone) EXPECT_FALSE(has(e)) << st.add << " " << e;
    }
}

TEST_F(CacheTest, HitsRenewNeitherAgeNorLifetime) {
    add_names(3);
    ASSERT_EQ(SPF_dns_cache_set_max_entries(cache_, 2), SPF_E_NONE);
    const time_t t0 = g_now;
    ask(n(0).c_str(), SPF_DNS_RR_A);
    ask(n(1).c_str(), SPF_DNS_RR_A);
    for (int i = 1; i <= 3; ++i) {
        g_now = t0 + i;
        RrPtr hit(SPF_dns_lookup(cache_, n(0).c_str(), SPF_DNS_RR_A, 1));
        EXPECT_EQ(hit->expires, t0 + 30);
        EXPECT_EQ(hit->ttl, 30);
    }
    ask(n(2).c_str(), SPF_DNS_RR_A);  // the often-found entry is still the oldest
    EXPECT_FALSE(stored(n(0)));
    EXPECT_TRUE(stored(n(1)));
    EXPECT_TRUE(stored(n(2)));
    EXPECT_EQ(below(n(0)), 1);
}

struct Resize {
    int limit, table_size;
};

TEST_F(CacheTest, TheTableFollowsTheLimitAndKeepsItsEntries) {
    const char *names[] = {"a.b.c", "t.test", "abc"};  // abc found last: first in its bucket
    for (const char *name : names) ask(name, SPF_DNS_RR_TXT);
    const Resize cases[] = {
        {256, 256}, {257, 512}, {65536, 65536}, {1000000, 65536}, {3, 256}, {40000, 65536}, {33, 256},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(SPF_dns_cache_set_max_entries(cache_, c.limit), SPF_E_NONE);
        varden::DnsCacheFigures f = figures();
        EXPECT_EQ(f.table_size, c.table_size) << c.limit;
        EXPECT_EQ(f.max_entries, c.limit);
        EXPECT_EQ(f.entries, 3) << c.limit;
        EXPECT_EQ(varden::dns_cache_bucket(cache_, bucket_of("abc")),
                  (std::vector<std::string>{"abc/TXT", "a.b.c/TXT"}))
            << c.limit;
        for (const char *name : names) ask(name, SPF_DNS_RR_TXT);
        for (const char *name : names) EXPECT_EQ(below(name, SPF_DNS_RR_TXT), 1) << c.limit << name;
    }
    EXPECT_EQ(bucket_of("abc"), 101);  // 256 buckets as the 8 bits give
}

TEST_F(CacheTest, DebugLinesNameTheLayerThatAskedFirst) {
    cache_->debug = 1;
    ask("a.test", SPF_DNS_RR_A);
    ask("a.test", SPF_DNS_RR_A);
    for (int i = 0; i < 2; ++i) ExpectLog("debug", "DNS cache lookup:  a.test  A (1)");
    ExpectLog("debug", "DNS cache found:  a.test  A (1)  TTL: 0  RR found: 1  herrno: 0  source: zone");
    ExpectLog("debug", "DNS cache found:  a.test  A (1)  TTL: 30  RR found: 1  herrno: 0  source: zone");
}

}  // namespace

namespace {

constexpr int kCap = varden::kDnsCacheBucketMax;

TEST_F(CacheTest, ABucketHoldsAtMostItsCapAndDropsItsOldest) {
    add_colliding(kCap + 1);
    for (int k = 1; k <= kCap; ++k) ASSERT_EQ(bucket_of(c(k).c_str()), bucket_of(c(0).c_str())) << k;
    ask("a.test", SPF_DNS_RR_A);  // another bucket, never touched
    for (int k = 0; k < kCap; ++k) ask(c(k).c_str(), SPF_DNS_RR_A);
    EXPECT_EQ(bucket(c(0)).size(), size_t{kCap});
    EXPECT_EQ(figures().entries, kCap + 1);
    EXPECT_EQ(varden::dns_cache_check(cache_), "");
    SPF_dns_zone_reset_counts(zone_);
    for (int k = kCap - 1; k >= 0; --k) ask(c(k).c_str(), SPF_DNS_RR_A);  // c(0) found last: the front
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone_, nullptr, SPF_DNS_RR_ANY), 0);  // the cap itself fits
    EXPECT_EQ(bucket(c(0)).front(), c(0) + "/A");

    // One more: the oldest stored goes, though it was found last, and only it.
    ask(c(kCap).c_str(), SPF_DNS_RR_A);
    EXPECT_EQ(bucket(c(0)).size(), size_t{kCap});
    EXPECT_EQ(figures().entries, kCap + 1);
    EXPECT_EQ(varden::dns_cache_check(cache_), "");
    EXPECT_FALSE(stored(c(0)));
    for (int k = 1; k <= kCap; ++k) ask(c(k).c_str(), SPF_DNS_RR_A);
    ask("a.test", SPF_DNS_RR_A);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone_, nullptr, SPF_DNS_RR_ANY), 1);
    ask(c(0).c_str(), SPF_DNS_RR_A);
    EXPECT_EQ(below(c(0)), 1);  // asked again since the counts were reset
    EXPECT_FALSE(stored(c(1)));  // now the oldest of the bucket
}

TEST_F(CacheTest, AFullBucketDropsItsExpiredEntriesFirstThenItsOldest) {
    renew_cache_over_slow_layer();
    add_colliding(2 * kCap);
    const time_t t0 = g_now;
    ask(c(0).c_str(), SPF_DNS_RR_TXT);  // the oldest, lives 1800 s
    for (int k = 1; k < kCap; ++k) ask(c(k).c_str(), SPF_DNS_RR_A);  // 30 s
    ask("a.test", SPF_DNS_RR_A);  // another bucket, also 30 s
    ASSERT_EQ(figures().entries, kCap + 1);

    // The search of the miss finds all alive; the answer arrives 31 s later,
    // when the A entries have expired: they all go, the oldest stays.
    g_step = 31;
    ask(c(kCap).c_str(), SPF_DNS_RR_A);
    g_step = 0;
    EXPECT_EQ(g_now, t0 + 31);
    EXPECT_EQ(bucket(c(0)), (std::vector<std::string>{c(kCap) + "/A", c(0) + "/TXT"}));
    EXPECT_EQ(figures().entries, 3);  // a.test waits for a search of its own bucket
    EXPECT_EQ(varden::dns_cache_check(cache_), "");

    // Full again with nothing expired: the oldest stored goes.
    for (int k = kCap + 1; k < 2 * kCap - 1; ++k) ask(c(k).c_str(), SPF_DNS_RR_TXT);
    ASSERT_EQ(bucket(c(0)).size(), size_t{kCap});
    ask(c(2 * kCap - 1).c_str(), SPF_DNS_RR_TXT);
    EXPECT_EQ(bucket(c(0)).size(), size_t{kCap});
    EXPECT_FALSE(stored(c(0), "TXT"));
    EXPECT_TRUE(stored(c(kCap)));
    EXPECT_EQ(varden::dns_cache_check(cache_), "");

    // The lanes still hold exactly the live entries: the table-wide
    // eviction empties them down to the newest without a fault.
    ASSERT_EQ(SPF_dns_cache_set_max_entries(cache_, 1), SPF_E_NONE);
    EXPECT_EQ(figures().entries, 1);
    EXPECT_TRUE(stored(c(2 * kCap - 1), "TXT"));
    EXPECT_EQ(varden::dns_cache_check(cache_), "");
}

TEST_F(CacheTest, BucketsMergedByASmallerTableAreTrimmedToTheCap) {
    // Names in one bucket of 256 but spread over the 32768 buckets of the
    // default limit.
    std::vector<std::string> names;
    const unsigned low = varden::dns_cache_hash("m0.merge.test", 16) & 0xFF;
    for (int k = 0; names.size() < size_t{kCap} + 4; ++k) {
        std::string name = "m" + std::to_string(k) + ".merge.test";
        if ((varden::dns_cache_hash(name.c_str(), 16) & 0xFF) != low) continue;
        ASSERT_EQ(SPF_dns_zone_add(zone_, name.c_str(), SPF_DNS_RR_A, "192.0.2.9"), SPF_E_NONE);
        names.push_back(name);
    }
    for (const auto &name : names) ask(name.c_str(), SPF_DNS_RR_A);
    EXPECT_LT(bucket(names[0]).size(), names.size());
    ASSERT_EQ(SPF_dns_cache_set_max_entries(cache_, 256), SPF_E_NONE);
    EXPECT_EQ(figures().table_size, 256);
    EXPECT_EQ(figures().entries, kCap);
    EXPECT_EQ(bucket(names[0]).size(), size_t{kCap});
    EXPECT_EQ(varden::dns_cache_check(cache_), "");
    for (size_t k = 0; k < names.size(); ++k) EXPECT_EQ(stored(names[k]), k >= 4) << names[k];
}

}  // namespace
