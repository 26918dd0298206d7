// The resolver layers against the loopback DNS server (a real socket, in
// the private network namespace of tests/dns/run-with-dns.sh). Every test
// runs against both: the layer over the system resolver and the one over
// c-ares, which must answer alike, debug lines included.
#include <varden/spf_dns.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <thread>
#include <vector>

#include "dns/dns_cases.h"
#include "dns/dns_layers.h"
#include "dns/dns_print.h"
#include "dns/query_log.h"
#include "support/log_capture.h"

namespace {

using vt::LayerPtr;
using vt::print_rr;
using vt::ResolverKind;
using vt::RrPtr;

// The parameter pairs a resolver kind with one zone case, so the body below is written once and
// runs for each pairing. The log capture base supplies ExpectLog.
class ResolvCaseTest : public vt::LogCaptureTest,
                       public testing::WithParamInterface<std::tuple<ResolverKind, vt::DnsCase>> {};

TEST_P(ResolvCaseTest, AnswersFromTheServer) {
    VT_REQUIRE_TEST_DNS();
    const auto &c = std::get<1>(GetParam());
    // With nothing below it, the layer has nowhere to pass a missing name on to, so what comes
    // back is its own outcome.
    LayerPtr resolv(vt::resolver_new(std::get<0>(GetParam()), nullptr, nullptr, 0));
    ASSERT_NE(resolv, nullptr);
    RrPtr rr(SPF_dns_lookup(resolv.get(), c.domain, c.rr_type, 1));
    EXPECT_EQ(print_rr(rr.get()), c.want);
    // The container must echo the name and type as they were asked, and name this layer as the one
    // that answered.
    EXPECT_STREQ(rr->domain, c.domain);
    EXPECT_EQ(rr->rr_type, c.rr_type);
    EXPECT_EQ(rr->source, resolv.get());
    EXPECT_EQ(rr->ttl, 0);
    // A case with a null log text leaves its debug lines unchecked here.
    if (c.resolver_log != nullptr) ExpectLog("debug", c.resolver_log);
}

// Combine forms the full product of kinds and cases. The generated names join both parts because
// googletest requires them to be unique and to hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(DnsResolv, ResolvCaseTest,
                         testing::Combine(testing::ValuesIn(vt::resolver_kinds()), testing::ValuesIn(vt::zone_cases())),
                         [](const auto &p) {
                             return std::string(vt::resolver_kind_name(std::get<0>(p.param))) + "_" +
                                    std::get<1>(p.param).name;
                         });

class ResolvTest : public vt::LogCaptureTest, public testing::WithParamInterface<ResolverKind> {
  protected:
    // `below` may be null. Tests that pass a layer keep a raw pointer to it for its counters and
    // for comparing sources, and hold just the top layer in an owning pointer.
    SPF_dns_server_t *make(SPF_dns_server_t *below, const char *name, int debug) {
        return vt::resolver_new(GetParam(), below, name, debug);
    }
    // The layer's default name, which its debug lines show.
    std::string own_name() const { return vt::resolver_default_name(GetParam()); }
};

TEST_P(ResolvTest, LayerFieldsAndRecordTtlIgnored) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr resolv(make(nullptr, "mine", 3));
    EXPECT_STREQ(resolv->name, "mine");
    EXPECT_EQ(resolv->debug, 3);
    EXPECT_NE(resolv->layer_data, nullptr);  // its counters of lookups by outcome
    // Level 3 was set to check the field; it is turned off here so that the lookup itself runs
    // without debug output.
    resolv->debug = 0;
    RrPtr rr(SPF_dns_lookup(resolv.get(), "ttl.dns.test", SPF_DNS_RR_TXT, 1));
    EXPECT_EQ(print_rr(rr.get()), "herrno=0 [v=spf1 ?all]");
    EXPECT_EQ(rr->ttl, 0);  // the record says 3600
    EXPECT_EQ(rr->expires, 0);
    LayerPtr unnamed(make(nullptr, nullptr, 0));
    EXPECT_EQ(unnamed->name, own_name());
}

TEST_P(ResolvTest, OnlyNamesThatDoNotExistGoToTheLayerBelow) {
    VT_REQUIRE_TEST_DNS();
    SPF_dns_server_t *below = SPF_dns_zone_new(nullptr, "below", 0);
    ASSERT_EQ(SPF_dns_zone_load_text(below,
                                     "missing.dns.test A 192.0.2.99\nfail.dns.test A 192.0.2.98\n"
                                     "nodata.dns.test TXT below\n",
                                     nullptr),
              SPF_E_NONE);
    LayerPtr resolv(make(below, nullptr, 0));
    RrPtr rr(SPF_dns_lookup(resolv.get(), "missing.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(rr.get()), "herrno=0 [192.0.2.99]");
    // The source is the layer that produced the answer, not the one that was asked.
    EXPECT_EQ(rr->source, below);
    RrPtr fail(SPF_dns_lookup(resolv.get(), "fail.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(fail.get()), "herrno=2");
    RrPtr nodata(SPF_dns_lookup(resolv.get(), "nodata.dns.test", SPF_DNS_RR_TXT, 1));
    EXPECT_EQ(print_rr(nodata.get()), "herrno=4");
    // A null name with type ANY sums over every name and type, so 1 proves that the failure (2)
    // and the missing data (4) stopped at the resolver.
    EXPECT_EQ(SPF_dns_zone_lookup_count(below, nullptr, SPF_DNS_RR_ANY), 1);
}

TEST_P(ResolvTest, QueriesCrossTheSocket) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr resolv(make(nullptr, nullptr, 0));
    // The log keeps growing while other tests run, so just the difference from this starting count
    // means anything.
    long before = vt::dns_queries("addr.dns.test", "AAAA");
    RrPtr rr(SPF_dns_lookup(resolv.get(), "addr.dns.test", SPF_DNS_RR_AAAA, 1));
    EXPECT_EQ(print_rr(rr.get()), "herrno=0 [2001:db8::1]");
    EXPECT_GT(vt::dns_queries("addr.dns.test", "AAAA"), before);
}

TEST_P(ResolvTest, CacheOverResolverAsksTheServerOnce) {
    VT_REQUIRE_TEST_DNS();
    // The cache sits on top and the resolver under test below it; the lookups go to the cache.
    LayerPtr cache(SPF_dns_cache_new(make(nullptr, nullptr, 0), nullptr, 0, 8));
    // A name of each layer's own: the two run at once.
    const char *name = GetParam() == ResolverKind::kAres ? "cached-ares.dns.test" : "cached.dns.test";
    long before = vt::dns_queries(name, "TXT");
    for (int i = 0; i < 3; ++i) {
        RrPtr rr(SPF_dns_lookup(cache.get(), name, SPF_DNS_RR_TXT, 1));
        EXPECT_EQ(print_rr(rr.get()), "herrno=0 [v=spf1 -all]");
        // A cached answer still names the resolver as its source, so this holds for the first
        // lookup and for the two served from the cache.
        EXPECT_EQ(rr->source->name, own_name());
    }
    EXPECT_EQ(vt::dns_queries(name, "TXT"), before + 1);
    // A server failure is asked about again every time.
    long fails = vt::dns_queries("flaky.dns.test", "TXT");
    // The baseline moves forward each round, so the second lookup has to add questions of its own;
    // comparing with the first count alone would let a cached failure pass. "Greater" rather than
    // "one more" leaves room for a resolver that retries within one lookup.
    for (int i = 0; i < 2; ++i) {
        RrPtr rr(SPF_dns_lookup(cache.get(), "flaky.dns.test", SPF_DNS_RR_TXT, 1));
        EXPECT_EQ(print_rr(rr.get()), "herrno=2");
        long now = vt::dns_queries("flaky.dns.test", "TXT");
        EXPECT_GT(now, fails) << i;
        fails = now;
    }
}

TEST_P(ResolvTest, NameThatNoQueryCanHoldIsAPermanentFailure) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr resolv(make(nullptr, nullptr, 0));
    // Two dots in a row give a label of length zero, and in a DNS message a zero length byte ends
    // the name, so no question can be built. The result is 3 (no recovery), not 1 (no such name)
    // or 2 (try again), and a caller can tell them apart.
    RrPtr rr(SPF_dns_lookup(resolv.get(), "empty..label.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(rr.get()), "herrno=3");
}

TEST_P(ResolvTest, FailedQueryDebugLine) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr resolv(make(nullptr, nullptr, 1));
    RrPtr rr(SPF_dns_lookup(resolv.get(), "gone.dns.test", SPF_DNS_RR_A, 1));
    EXPECT_EQ(print_rr(rr.get()), "herrno=1");
    const std::string n = own_name();
    ExpectLog("debug", ("DNS " + n + " lookup:  gone.dns.test  A (1)").c_str());
    ExpectLog("debug", "query failed: err = -1  Unknown host (1): gone.dns.test");
    // The closing "found" line is written for a failed lookup too, with zero records and the error
    // in herrno.
    ExpectLog("debug", ("DNS " + n + " found:  gone.dns.test  A (1)  TTL: 0  RR found: 0  herrno: 1  source: " + n).c_str());
}

TEST_P(ResolvTest, FullDumpAtDebugTwo) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr resolv(make(nullptr, nullptr, 2));
    RrPtr rr(SPF_dns_lookup(resolv.get(), "mx.dns.test", SPF_DNS_RR_MX, 1));
    // Items keep the order of the answer and their letter case: the host with preference 20 comes
    // before the one with 10, so the layer does not sort by preference.
    EXPECT_EQ(print_rr(rr.get()), "herrno=0 [mx2.dns.test] [Mx1.Dns.Test]");
    std::vector<std::string> got;
    for (const auto &l : log().lines()) got.push_back(l.message);
    log().clear();
    const std::string n = own_name();
    // The lengths follow from name compression. For mx2.dns.test it is 2 bytes of preference, 4
    // for the label "mx2" and 2 for a pointer, 8 in all. Mx1.Dns.Test differs in case and is
    // written out: 2 + 4 + 4 + 5 + 1 = 16.
    const std::vector<std::string> want = {
        "DNS " + n + " lookup:  mx.dns.test  MX (15)",
        "msg id:             ",  // the id varies: compared by prefix
        "ns_f_qr quest/resp: 1",
        "ns_f_opcode:        0",
        "ns_f_aa auth ans:   1",
        "ns_f_tc truncated:  0",
        "ns_f_rd rec desire: 1",
        "ns_f_ra rec avail:  1",
        "ns_f_rcode:         0",
        "Answer:  2",
        "name: mx.dns.test  type: 15  class: 1  ttl: 0  rdlen: 8",  // names compressed
        "MX: 20 mx2.dns.test",
        "name: mx.dns.test  type: 15  class: 1  ttl: 0  rdlen: 16",
        "MX: 10 Mx1.Dns.Test",
        "DNS " + n + " found:  mx.dns.test  MX (15)  TTL: 0  RR found: 2  herrno: 0  source: " + n,
    };
    // This has to stop the test on a mismatch, because the loop indexes both lists by the same
    // counter.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].substr(0, want[i].size()), want[i]) << i;
}

TEST_P(ResolvTest, DataLinesOfEachType) {
    VT_REQUIRE_TEST_DNS();
    struct Dump {
        const char *domain;
        int type;
        const char *line;
    };
    // The dump has no text form for AAAA and says so. A question for an address also dumps the
    // CNAME record met on the way. The TXT length of 13 counts the raw data, length bytes
    // included: 1 + 7 for "v=spf1 " and 1 + 4 for "-all"; the second length byte is the \x04 in
    // the text.
    const Dump cases[] = {
        {"addr.dns.test", SPF_DNS_RR_A, "A: 192.0.2.1"},
        {"addr.dns.test", SPF_DNS_RR_AAAA, "not parsed:  type: 28"},
        {"25.2.0.192.in-addr.arpa", SPF_DNS_RR_PTR, "PTR: mail.dns.test"},
        {"alias.dns.test", SPF_DNS_RR_A, "CNAME: alias2.dns.test"},
        {"multi.dns.test", SPF_DNS_RR_TXT, "TXT: (13) \"v=spf1 \x04-all\""},
    };
    for (const auto &c : cases) {
        LayerPtr resolv(make(nullptr, nullptr, 2));
        RrPtr rr(SPF_dns_lookup(resolv.get(), c.domain, c.type, 1));
        ExpectLog("debug", c.line);
        // Emptied so that the next case's line has to come from its own lookup.
        log().clear();
    }
}

TEST_P(ResolvTest, ValidatedHostNamesOverRealDns) {
    VT_REQUIRE_TEST_DNS();
    LayerPtr resolv(make(nullptr, nullptr, 0));
    struct Case {
        int family;
        const char *address;
        const char *want;
    };
    const Case cases[] = {
        {AF_INET, "192.0.2.25", "mail.dns.test"},
        {AF_INET6, "2001:db8::1", "mail6.dns.test"},
        {AF_INET, "192.0.2.26", "unknown"},  // no PTR record
    };
    for (const auto &c : cases) {
        // Sixteen bytes fit either family; an IPv4 address fills just the first four.
        unsigned char addr[16];
        ASSERT_EQ(inet_pton(c.family, c.address, addr), 1);
        // The name is a heap string that the caller releases with free, and that includes the
        // "unknown" result.
        char *got = SPF_dns_validated_hostname(resolv.get(), c.family, addr);
        EXPECT_STREQ(got, c.want) << c.address;
        free(got);
    }
}

INSTANTIATE_TEST_SUITE_P(DnsResolv, ResolvTest, testing::ValuesIn(vt::resolver_kinds()),
                         [](const auto &p) { return std::string(vt::resolver_kind_name(p.param)); });

class ResolvThreads : public testing::TestWithParam<ResolverKind> {};

TEST_P(ResolvThreads, EachThreadInitialisesAndAnswers) {
    VT_REQUIRE_TEST_DNS();
    // One layer is shared by all the threads, so any state it sets up per thread or guards with a
    // lock is exercised from eight sides at once.
    LayerPtr resolv(vt::resolver_new(GetParam(), nullptr, nullptr, 0));
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it. Each thread writes just
        // its own element of a vector that is never resized, so the results need no lock; they are
        // read after the joins.
        threads.emplace_back([&, i] {
            RrPtr rr(SPF_dns_lookup(resolv.get(), i % 2 ? "big.dns.test" : "addr.dns.test",
                                    i % 2 ? SPF_DNS_RR_TXT : SPF_DNS_RR_A, 1));
            got[i] = print_rr(rr.get());
        });
    }
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i], i % 2 ? vt::big_txt_answer() : "herrno=0 [192.0.2.1] [192.0.2.2]") << i;
}

INSTANTIATE_TEST_SUITE_P(DnsResolv, ResolvThreads, testing::ValuesIn(vt::resolver_kinds()),
                         [](const auto &p) { return std::string(vt::resolver_kind_name(p.param)); });

class ResolvDeath : public testing::TestWithParam<ResolverKind> {};

TEST_P(ResolvDeath, NullLayer) {
    // The layer's own operations test their argument too.
    LayerPtr resolv(vt::resolver_new(GetParam(), nullptr, nullptr, 0));
    ASSERT_NE(resolv, nullptr);
    // Calling through the function pointer bypasses SPF_dns_lookup, so the message has to come
    // from the layer's own check. The death runs in a child process, and `resolv` stays valid here
    // for the next statement. No DNS server is needed.
    EXPECT_DEATH(resolv->lookup(nullptr, "x", SPF_DNS_RR_A, 0), "spf_dns_server is NULL");
    EXPECT_DEATH(resolv->destroy(nullptr), "spf_dns_server is NULL");
}

INSTANTIATE_TEST_SUITE_P(DnsResolv, ResolvDeath, testing::ValuesIn(vt::resolver_kinds()),
                         [](const auto &p) { return std::string(vt::resolver_kind_name(p.param)); });

}  // namespace
