// The RFC 7208 conformance table (system/conformance_cases.h) run
// through the library: a server in the RFC 7208 mode on the in-memory DNS
// layer loaded with conformance.zone, one query per row, with fetching
// records ahead off and on.
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "dns/spf_dns_internal.h"
#include "support/zone_server.h"
#include "system/conformance_cases.h"

#include <ctime>
#include <string>

namespace vt {
namespace {

class Conformance : public ZoneServerTest, public testing::WithParamInterface<ConformanceCase> {
  protected:
    void SetUp() override {
        ZoneServerTest::SetUp();
        ASSERT_EQ(SPF_server_set_rfc7208(server(), 1), SPF_E_NONE);
        ASSERT_EQ(SPF_server_set_receiving_domain(server(), kReceivingHost.c_str()), SPF_E_NONE);
        SPF_response_t *rp = nullptr;
        ASSERT_EQ(SPF_server_set_explanation(server(), kReceiverExplanation.c_str(), &rp),
                  SPF_E_NONE);
        if (rp != nullptr) SPF_response_destroy(rp);
        ZoneFile("conformance.zone");
    }
    void TearDown() override {
        // The run judges results and texts only; what the library reports
        // on the way (warnings about records, debug lines) is not part of
        // the RFC's answer.
        log().drop("warning");
        log().drop("info");
        log().drop("debug");
        ZoneServerTest::TearDown();
    }
};

// Everything a check gives: the response, its explanation, its counts,
// and the lookups it made (the in-memory layer's count).
struct Facts {
    std::string printed;
    long lookups = 0, asked_ahead = 0;
};

TEST_P(Conformance, LibraryGivesTheRfcResult) {
    const ConformanceCase &c = GetParam();
    // The row with fetching ahead off, then on: the same in every respect.
    Facts facts[2];
    for (bool ahead : {false, true}) {
        ASSERT_EQ(SPF_server_set_fetch_ahead(server(), ahead), SPF_E_NONE);
        ResetLookups();
        SPF_request_t *sr = SPF_request_new(server());
        ASSERT_NE(sr, nullptr);
        int parsed = c.ip.find(':') != std::string::npos
                         ? SPF_request_parse_client_ipv6(sr, c.ip.c_str())
                         : SPF_request_parse_client_ipv4(sr, c.ip.c_str());
        ASSERT_EQ(parsed, 0) << c.ip;
        if (!c.helo.empty()) {
            ASSERT_EQ(SPF_request_set_helo(sr, c.helo.c_str()), SPF_E_NONE);
        }
        if (c.identity == Identity::kMailFrom) {
            ASSERT_EQ(SPF_request_set_sender(sr, c.sender.c_str()), SPF_E_NONE);
        }
        SPF_response_t *rp = nullptr;
        time_t t0 = time(nullptr);
        if (c.identity == Identity::kHelo) {
            SPF_request_query_helo(sr, &rp);
        } else {
            SPF_request_query_sender(sr, &rp);
        }
        time_t t1 = time(nullptr);
        ASSERT_NE(rp, nullptr);
        const char *exp = SPF_response_get_explanation_text(rp);
        std::string got = conformance_mismatch(c, SPF_result_rfc7208_name(SPF_response_get_result(rp)),
                                               exp == nullptr ? "" : exp, RunFacts{t0, t1});
        EXPECT_EQ(got, "") << print_response(rp, Shown::kAll, Mode::kRfc7208)
                           << (ahead ? " (fetching ahead)" : "");
        Facts &f = facts[ahead ? 1 : 0];
        f.printed = print_response(rp, Shown::kAll, Mode::kRfc7208) + " exp=\"" + (exp != nullptr ? exp : "") +
                    "\" lookups=" + std::to_string(rp->dns_mechs_used) + " voids=" + std::to_string(rp->void_lookups);
        f.lookups = AllLookups();
        f.asked_ahead = varden::dns_zone_ahead_count(zone(), nullptr, SPF_DNS_RR_TXT);
        SPF_response_destroy(rp);
        SPF_request_free(sr);
    }
    EXPECT_EQ(facts[1].printed, facts[0].printed);
    EXPECT_EQ(facts[1].lookups, facts[0].lookups);
    EXPECT_EQ(facts[0].asked_ahead, 0);
}

INSTANTIATE_TEST_SUITE_P(Rfc7208, Conformance, testing::ValuesIn(conformance_cases()),
                         [](const testing::TestParamInfo<ConformanceCase> &i) {
                             return i.param.name;
                         });

}  // namespace
}  // namespace vt
