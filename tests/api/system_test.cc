// Whole checks through the server's own DNS stack (cache over resolver)
// against the loopback DNS server serving tests/dns/zones/api.zone.
#include <varden/spf_request.h>
#include <varden/spf_server.h>

#include <gtest/gtest.h>

#include <string.h>
#include <time.h>

#include <string>

#include "api/api_fixture.h"
#include "dns/query_log.h"
#include "dns/spf_dns_internal.h"

namespace {

using vt::print_messages;
using vt::print_response;
using vt::RequestPtr;
using vt::ResponsePtr;
using vt::ServerPtr;

// One row of the table below: a client address and an envelope sender go in, and the code, result,
// reason and SMTP comment must come out. The name becomes the suffix of the test's name, so it has
// to be unique and made of letters and digits.
struct CheckCase {
    const char *name;
    const char *ip, *sender;
    SPF_errcode_t code;
    SPF_result_t result;
    SPF_reason_t reason;
    const char *smtp;  // nullptr: no SMTP comment
};

class RealDnsCheck : public vt::LogCaptureTest, public testing::WithParamInterface<CheckCase> {};

// Each row runs against two stacks and must give the same outcome on both, so an expectation that
// holds for one stack only does not belong in the table.
TEST_P(RealDnsCheck, SenderQuery) {
    VT_REQUIRE_TEST_DNS();
    const CheckCase &c = GetParam();
    // A new server per stack means the cache starts empty, and the second pass cannot lean on
    // answers from the first.
    for (SPF_dns_type_t type : {SPF_DNS_RESOLV, SPF_DNS_CACHE}) {
        ServerPtr server(SPF_server_new(type, 0));
        ASSERT_EQ(SPF_server_set_receiving_domain(server.get(), "mx.example.net"), SPF_E_NONE);
        RequestPtr sr(SPF_request_new(server.get()));
        ASSERT_EQ(strchr(c.ip, ':') ? SPF_request_parse_client_ipv6(sr.get(), c.ip)
                                    : SPF_request_parse_client_ipv4(sr.get(), c.ip),
                  0);
        ASSERT_EQ(SPF_request_set_sender(sr.get(), c.sender), SPF_E_NONE);
        SPF_response_t *raw = nullptr;
        // EXPECT rather than ASSERT: a wrong code must not leave the function before the next line
        // hands the raw response to its owner.
        EXPECT_EQ(SPF_request_query_sender(sr.get(), &raw), c.code) << print_messages(raw);
        ResponsePtr rp(raw);
        EXPECT_EQ(SPF_response_get_result(rp.get()), c.result) << print_response(rp.get());
        EXPECT_EQ(SPF_response_get_reason(rp.get()), c.reason) << print_response(rp.get());
        // The response is dereferenced here for every row, so checks that end in an error code
        // have to hand one back as well.
        if (c.smtp == nullptr) {
            EXPECT_EQ(rp->smtp_comment, nullptr);
        } else {
            EXPECT_STREQ(vt::or_null(rp->smtp_comment), c.smtp);
        }
    }
}

// The rows without a usable record differ on purpose: a missing domain gives the result none with
// reason not found, while a server failure and a duplicate record both give an invalid result with
// no reason.
INSTANTIATE_TEST_SUITE_P(
    System, RealDnsCheck,
    testing::Values(
        CheckCase{"Ip4Pass", "192.0.2.77", "user@pass.api.test", SPF_E_NONE, SPF_RESULT_PASS,
                  SPF_REASON_MECHANISM, nullptr},
        CheckCase{"Ip6Pass", "2001:db8:1::9", "user@pass.api.test", SPF_E_NONE, SPF_RESULT_PASS,
                  SPF_REASON_MECHANISM, nullptr},
        CheckCase{"MappedPass", "::ffff:192.0.2.77", "user@pass.api.test", SPF_E_NONE,
                  SPF_RESULT_PASS, SPF_REASON_MECHANISM, nullptr},
        CheckCase{"MxPass", "192.0.2.25", "user@mx-only.api.test", SPF_E_NONE, SPF_RESULT_PASS,
                  SPF_REASON_MECHANISM, nullptr},
        CheckCase{"IncludePass", "192.0.2.5", "user@include.api.test", SPF_E_NONE,
                  SPF_RESULT_PASS, SPF_REASON_MECHANISM, nullptr},
        CheckCase{"FailWithExplanation", "198.51.100.1", "user@explained.api.test", SPF_E_NONE,
                  SPF_RESULT_FAIL, SPF_REASON_MECHANISM,
                  "198.51.100.1 is not one of explained.api.test's senders : Reason: mechanism"},
        CheckCase{"NoSuchDomain", "192.0.2.1", "user@nx.api.test", SPF_E_NO_RECORD,
                  SPF_RESULT_NONE, SPF_REASON_NOT_FOUND, nullptr},
        CheckCase{"ServerFailure", "192.0.2.1", "user@servfail.api.test", SPF_E_DNS_FAILURE,
                  SPF_RESULT_INVALID, SPF_REASON_NONE, nullptr},
        CheckCase{"TwoRecords", "192.0.2.1", "user@two.api.test", SPF_E_RESULT_UNKNOWN,
                  SPF_RESULT_INVALID, SPF_REASON_NONE, nullptr},
        CheckCase{"RecordOfJoinedStrings", "192.0.2.200", "user@split.api.test", SPF_E_NONE,
                  SPF_RESULT_PASS, SPF_REASON_MECHANISM, nullptr}),
    [](const testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

class RealDnsCache : public vt::LogCaptureTest {};

// With the cache layer, a second check of the same sender asks real DNS
// nothing more.
TEST_F(RealDnsCache, SecondCheckIsAnsweredFromTheCache) {
    VT_REQUIRE_TEST_DNS();
    ServerPtr server(SPF_server_new(SPF_DNS_CACHE, 0));
    RequestPtr sr(SPF_request_new(server.get()));
    ASSERT_EQ(SPF_request_parse_client_ipv4(sr.get(), "192.0.2.26"), 0);
    ASSERT_EQ(SPF_request_set_sender(sr.get(), "user@cached.api.test"), SPF_E_NONE);
    // The counts are read before the first check and only the difference is tested, so queries
    // logged earlier do not matter.
    const long txt = vt::dns_queries("cached.api.test", "TXT");
    const long mx = vt::dns_queries("cached.api.test", "MX");
    // The first round fills the empty cache; the second and third must reach the same fail without
    // a further query.
    for (int i = 0; i < 3; ++i) {
        SPF_response_t *raw = nullptr;
        EXPECT_EQ(SPF_request_query_sender(sr.get(), &raw), SPF_E_NONE);
        ResponsePtr rp(raw);
        EXPECT_EQ(SPF_response_get_result(rp.get()), SPF_RESULT_FAIL);
    }
    // Exactly one more: a higher count means a later round went past the cache, an unchanged one
    // that the first round never reached the DNS server.
    EXPECT_EQ(vt::dns_queries("cached.api.test", "TXT"), txt + 1);
    EXPECT_EQ(vt::dns_queries("cached.api.test", "MX"), mx + 1);
}

// Through the real resolver: the RFC 7208 mode keeps a TXT answer for its
// TTL and a negative answer for its SOA minimum (read from the reply the
// resolver leaves behind); the default mode raises both to its floors.
// The same over c-ares.
TEST(RealDnsLifetimes, TheRfc7208ModeKeepsWhatDnsSays) {
    VT_REQUIRE_TEST_DNS();
    // The low bit of the step is the mode and the upper half switches to c-ares: steps 0 and 1 are
    // the default and RFC 7208 modes over the first stack, 2 and 3 the same over c-ares.
    for (int step = 0; step < 4; ++step) {
        const int rfc = step % 2;
        const SPF_dns_type_t stack = step < 2 ? SPF_DNS_CACHE : SPF_DNS_ARES_CACHE;
        SCOPED_TRACE(std::string(rfc ? "RFC 7208 mode" : "default mode") + (step < 2 ? "" : ", c-ares"));
        ServerPtr server(SPF_server_new(stack, 0));
        ASSERT_EQ(SPF_server_set_rfc7208(server.get(), rfc), SPF_E_NONE);
        // The moment an answer is stored is not known, only that it lies between the two clock
        // readings. With readings of 1000 and 1002 and a lifetime of 120, the expiry must fall
        // within 1120 to 1122.
        const time_t before = time(nullptr);
        for (const char *sender : {"user@ttl.api.test", "user@nx.ttl.api.test"}) {
            RequestPtr sr(SPF_request_new(server.get()));
            ASSERT_EQ(SPF_request_parse_client_ipv4(sr.get(), "192.0.2.1"), 0);
            ASSERT_EQ(SPF_request_set_sender(sr.get(), sender), SPF_E_NONE);
            SPF_response_t *raw = nullptr;
            // The returned code is not looked at, since one sender has a record and the other has
            // none; the result below tells them apart.
            SPF_request_query_sender(sr.get(), &raw);
            ResponsePtr rp(raw);
            // Only the nx sender contains an x, so it expects none and the other expects fail.
            EXPECT_EQ(SPF_response_get_result(rp.get()),
                      strchr(sender, 'x') != nullptr ? SPF_RESULT_NONE : SPF_RESULT_FAIL)
                << print_response(rp.get());
        }
        const time_t after = time(nullptr);
        // Both DNS lifetimes, 120 and 300, are below 1800, so a mode that was not applied shows up
        // in either row.
        const struct {
            const char *name;
            long lifetime;
        } kept[] = {{"ttl.api.test", rfc ? 120 : 1800}, {"nx.ttl.api.test", rfc ? 300 : 1800}};
        for (const auto &k : kept) {
            time_t expires = 0;
            // Stops at an answer that is not in the cache, because an expiry left at 0 would only
            // fail the range tests below in a misleading way. The cache has to be the top layer of
            // both stacks for this call.
            ASSERT_TRUE(varden::dns_cache_expiry(server->resolver, k.name, SPF_DNS_RR_TXT, &expires)) << k.name;
            EXPECT_GE(expires, before + k.lifetime) << k.name;
            EXPECT_LE(expires, after + k.lifetime) << k.name;
        }
    }
}

}  // namespace
