// The RFC 7208 conformance table (system/conformance_cases.h) run
// through the library: a server in the RFC 7208 mode on the in-memory DNS
// layer loaded with conformance.zone, one query per row.
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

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

TEST_P(Conformance, LibraryGivesTheRfcResult) {
    const ConformanceCase &c = GetParam();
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
    EXPECT_EQ(got, "") << print_response(rp, Shown::kAll, Mode::kRfc7208);
    SPF_response_destroy(rp);
    SPF_request_free(sr);
}

INSTANTIATE_TEST_SUITE_P(Rfc7208, Conformance, testing::ValuesIn(conformance_cases()),
                         [](const testing::TestParamInfo<ConformanceCase> &i) {
                             return i.param.name;
                         });

}  // namespace
}  // namespace vt
