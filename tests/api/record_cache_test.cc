// The compiled-record cache behind a cache layer on a test clock: an entry
// lives exactly as long as the TXT answer it came from, in both modes; its
// bounds hold at N and N+1 entries and bytes, against thousands of domains
// and a huge record; a failed compile is kept with its messages; and a
// record fetched through SPF_server_get_record is the caller's own copy.
#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"
#include "api/spf_server_counters.h"
#include "dns/spf_dns_internal.h"
#include "support/zone_server.h"

namespace {

time_t g_now = 1000000;
time_t test_clock() { return g_now; }

class RecordCacheTest : public vt::ZoneServerTest {
  protected:
    void SetUp() override {
        vt::ZoneServerTest::SetUp();
        g_now = 1000000;
        cache_ = SPF_dns_cache_new(zone(), nullptr, 0, 8);
        ASSERT_NE(cache_, nullptr);
        varden::dns_cache_set_clock(cache_, test_clock);
        server()->resolver = cache_;
    }

    // The sender check of user@domain from 192.0.2.10, printed with its
    // messages.
    std::string Check(const std::string &domain) {
        vt::RequestPtr sr(SPF_request_new(server()));
        SPF_request_parse_client_ipv4(sr.get(), "192.0.2.10");
        SPF_request_set_sender(sr.get(), ("user@" + domain).c_str());
        SPF_response_t *raw = nullptr;
        SPF_request_query_sender(sr.get(), &raw);
        vt::ResponsePtr rp(raw);
        log().drop("info");
        return std::string(SPF_result_name(SPF_response_get_result(rp.get()))) + "\n" +
               vt::print_messages(rp.get());
    }

    SPF_record_stats_t Stats() {
        SPF_record_stats_t s{};
        EXPECT_EQ(SPF_server_get_record_stats(server(), &s), SPF_E_NONE);
        return s;
    }

    std::string Invariant() { return server()->counters->records->check(); }

    SPF_dns_server_t *cache_ = nullptr;  // owned by the server
};

TEST_F(RecordCacheTest, EntryLivesAsLongAsItsAnswerInBothModes) {
    for (int rfc : {0, 1}) {
        SCOPED_TRACE(rfc ? "RFC 7208 mode" : "default mode");
        const std::string domain = rfc ? "rfc.cache.test" : "lib.cache.test";
        Zone(domain + " 300 TXT \"v=spf1 ip4:192.0.2.0/24 -all\"\n");
        ASSERT_EQ(SPF_server_set_rfc7208(server(), rfc), SPF_E_NONE);
        const time_t stored = g_now;
        const SPF_record_stats_t start = Stats();
        EXPECT_EQ(Check(domain).substr(0, 4), "pass");
        time_t expires = 0;
        ASSERT_TRUE(varden::dns_cache_expiry(cache_, domain.c_str(), SPF_DNS_RR_TXT, &expires));
        const SPF_record_stats_t first = Stats();
        EXPECT_EQ(first.misses, start.misses + 1);

        // The record goes away in the zone; the answer and the record
        // compiled from it stay until their instant, both.
        ASSERT_EQ(SPF_dns_zone_set_outcome(zone(), domain.c_str(), SPF_DNS_RR_TXT, SPF_DNS_HOST_NOT_FOUND),
                  SPF_E_NONE);
        g_now = expires;
        EXPECT_EQ(Check(domain).substr(0, 4), "pass");
        EXPECT_EQ(Stats().hits, first.hits + 1);
        g_now = expires + 1;
        EXPECT_EQ(Check(domain).substr(0, 4), "none");
        EXPECT_EQ(Stats().misses, first.misses + 1);
        // The default mode raises the answer's life to the TXT floor; the
        // RFC 7208 mode keeps the zone's TTL.
        EXPECT_EQ(expires, stored + (rfc ? 300 : 1800));
        EXPECT_EQ(Invariant(), "");
        ASSERT_EQ(SPF_server_set_rfc7208(server(), 0), SPF_E_NONE);
        g_now += 10000;
    }
}

TEST_F(RecordCacheTest, FailedCompileIsKeptWithItsMessages) {
    Zone("bad.cache.test TXT \"v=spf1 ip4:192.0.2.300 foo:bar ~all\"\n");
    const std::string first = Check("bad.cache.test");
    EXPECT_NE(first.find("Failed to compile SPF record for 'bad.cache.test'"), std::string::npos) << first;
    EXPECT_EQ(Check("bad.cache.test"), first);
    EXPECT_EQ(Stats().hits, 1u);
    EXPECT_EQ(Stats().entries, 1u);
}

TEST_F(RecordCacheTest, BoundsHoldAtNAndNPlusOne) {
    for (int i = 0; i < 6; ++i)
        Zone("d" + std::to_string(i) + ".cache.test TXT \"v=spf1 ip4:192.0.2.0/24 -all\"\n");
    // Entries: N fit, the N+1st pushes out the oldest.
    ASSERT_EQ(SPF_server_set_record_cache(server(), 3, SPF_RECORD_CACHE_MAX_BYTES), SPF_E_NONE);
    for (int i = 0; i < 3; ++i) Check("d" + std::to_string(i) + ".cache.test");
    EXPECT_EQ(Stats().entries, 3u);
    const unsigned long long one = Stats().bytes / 3;  // the names have one length
    Check("d3.cache.test");
    EXPECT_EQ(Stats().entries, 3u);
    EXPECT_EQ(Invariant(), "");
    const SPF_record_stats_t before = Stats();
    Check("d0.cache.test");  // pushed out: compiled again
    EXPECT_EQ(Stats().misses, before.misses + 1);
    Check("d3.cache.test");
    EXPECT_EQ(Stats().hits, before.hits + 1);

    // Bytes: a limit of exactly two entries holds two; one byte less, one.
    for (size_t limit : {static_cast<size_t>(2 * one), static_cast<size_t>(2 * one - 1)}) {
        ASSERT_EQ(SPF_server_set_record_cache(server(), 100, limit), SPF_E_NONE);
        for (int i = 0; i < 6; ++i) Check("d" + std::to_string(i) + ".cache.test");
        EXPECT_EQ(Stats().entries, limit == 2 * one ? 2u : 1u) << limit;
        EXPECT_LE(Stats().bytes, limit);
        EXPECT_EQ(Invariant(), "");
    }
    EXPECT_EQ(SPF_server_set_record_cache(server(), -1, 1), SPF_E_BAD_OPTION);
    EXPECT_EQ(SPF_server_set_record_cache(server(), 1, 0), SPF_E_BAD_OPTION);
    ASSERT_EQ(SPF_server_set_record_cache(server(), 0, 1), SPF_E_NONE);
    EXPECT_EQ(Check("d1.cache.test").substr(0, 4), "pass");
    EXPECT_EQ(Stats().entries, 0u) << "turned off";
}

TEST_F(RecordCacheTest, ManyDomainsAndAHugeRecordStayWithinTheBounds) {
    ASSERT_NE(SPF_dns_cache_set_max_entries(cache_, 100000), SPF_E_BAD_OPTION);
    ASSERT_EQ(SPF_server_set_record_cache(server(), 200, 20000), SPF_E_NONE);
    std::string zone;
    for (int i = 0; i < 3000; ++i)
        zone += "n" + std::to_string(i) + ".many.test TXT \"v=spf1 ip4:192.0.2." + std::to_string(i % 250) +
                " -all\"\n";
    Zone(zone);
    for (int i = 0; i < 3000; ++i) {
        Check("n" + std::to_string(i) + ".many.test");
        if (i % 500 == 0) {
            EXPECT_LE(Stats().entries, 200u);
            EXPECT_LE(Stats().bytes, 20000u);
        }
    }
    EXPECT_LE(Stats().entries, 200u);
    EXPECT_LE(Stats().bytes, 20000u);
    EXPECT_EQ(Invariant(), "");

    // A record of 400 terms compiles to more than the whole limit: it is
    // checked and not kept.
    std::string huge = "huge.many.test TXT \"v=spf1\"";
    for (int part = 0; part < 34; ++part) {
        huge += " \"";
        for (int i = 0; i < 12; ++i) huge += " ip4:198.51." + std::to_string(part) + "." + std::to_string(i);
        huge += "\"";
    }
    Zone(huge + " \" -all\"\n");
    ASSERT_EQ(SPF_server_set_record_cache(server(), 200, 4000), SPF_E_NONE);
    const SPF_record_stats_t before = Stats();
    ASSERT_GT(before.entries, 0u);
    for (int i = 0; i < 2; ++i) Check("huge.many.test");
    EXPECT_EQ(Stats().misses, before.misses + 2) << "never kept";
    EXPECT_EQ(Stats().entries, before.entries) << "and it pushed nothing out";
    EXPECT_LE(Stats().bytes, 4000u);
    EXPECT_EQ(Invariant(), "");
}

TEST_F(RecordCacheTest, GetRecordReturnsTheCallersOwnCopy) {
    Zone("copy.cache.test TXT \"v=spf1 a mx ip4:192.0.2.0/24 -all\"\n");
    vt::RequestPtr sr(SPF_request_new(server()));
    SPF_request_set_sender(sr.get(), "user@copy.cache.test");
    sr->current_domain = sr->sender_domain;
    SPF_record_t *records[2] = {};
    for (SPF_record_t *&record : records) {
        vt::ResponsePtr rp(SPF_response_create(sr.get()));
        ASSERT_EQ(SPF_server_get_record(server(), sr.get(), rp.get(), &record), SPF_E_NONE);
        ASSERT_NE(record, nullptr);
    }
    EXPECT_EQ(Stats().hits, 1u);
    EXPECT_NE(records[0], records[1]);
    EXPECT_NE(records[0]->mechs, records[1]->mechs);
    EXPECT_EQ(vt::record_text(records[0]), "v=spf1 a mx ip4:192.0.2.0/24 -all");
    EXPECT_EQ(vt::record_text(records[1]), vt::record_text(records[0]));
    SPF_record_free(records[0]);
    SPF_record_free(records[1]);
    EXPECT_EQ(Check("copy.cache.test").substr(0, 4), "pass") << "the cached record is untouched";
}

}  // namespace
