// Which records a walk asks ahead, on the in-memory layer (which notes the
// names asked ahead): the targets of the DNS terms the lookup limit lets
// the walk reach, a redirect counted after the mechanisms; names written
// with macros, a redirect after "all" and the record's own domain never.
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <string>

#include "dns/spf_dns_internal.h"
#include "support/zone_server.h"

namespace vt {
namespace {

class FetchAhead : public ZoneServerTest {
  protected:
    // Checks u@root.ahead.test from 192.0.2.99; returns the lookup count.
    int Check() {
        SPF_request_t *sr = SPF_request_new(server());
        SPF_request_parse_client_ipv4(sr, "192.0.2.99");
        SPF_request_set_sender(sr, "u@root.ahead.test");
        SPF_response_t *rp = nullptr;
        SPF_request_query_sender(sr, &rp);
        const int used = rp->dns_mechs_used;
        SPF_response_destroy(rp);
        SPF_request_free(sr);
        return used;
    }
    long Ahead(const char *name) { return varden::dns_zone_ahead_count(zone(), name, SPF_DNS_RR_TXT); }
};

TEST_F(FetchAhead, TargetsWithinTheLimitRedirectLast) {
    Zone("root.ahead.test TXT \"v=spf1 a:x1.ahead.test include:i1.ahead.test a:x2.ahead.test "
         "include:i2.ahead.test redirect=r.ahead.test\"\n"
         "i1.ahead.test TXT \"v=spf1 -all\"\n"
         "i2.ahead.test TXT \"v=spf1 -all\"\n"
         "r.ahead.test TXT \"v=spf1 -all\"\n");
    ASSERT_EQ(SPF_server_set_rfc7208(server(), 1), SPF_E_NONE);
    // The limit: names asked ahead, and the terms the walk ran.
    const struct {
        int limit;
        long i1, i2, r;
        int used;
    } rows[] = {
        {1, 0, 0, 0, 1},  // a:x1 only
        {2, 1, 0, 0, 2},  // up to include:i1
        {4, 1, 1, 0, 4},  // the four mechanisms; the redirect is the fifth
        {5, 1, 1, 1, 5},
    };
    for (const auto &row : rows) {
        ResetLookups();
        ASSERT_EQ(SPF_server_set_max_dns_lookups(server(), row.limit), SPF_E_NONE);
        EXPECT_EQ(Check(), row.used) << "limit " << row.limit;
        EXPECT_EQ(Ahead("i1.ahead.test"), row.i1) << "limit " << row.limit;
        EXPECT_EQ(Ahead("i2.ahead.test"), row.i2) << "limit " << row.limit;
        EXPECT_EQ(Ahead("r.ahead.test"), row.r) << "limit " << row.limit;
    }
}

TEST_F(FetchAhead, MacrosAllAndTheOwnDomainAreNotAsked) {
    // A name, a macro target, a loop (which ends the walk), one past it,
    // and a redirect after "all".
    Zone("root.ahead.test TXT \"v=spf1 include:n0.ahead.test include:%{d}.m.ahead.test "
         "include:root.ahead.test include:n.ahead.test -all redirect=r.ahead.test\"\n"
         "n0.ahead.test TXT \"v=spf1 -all\"\n"
         "n.ahead.test TXT \"v=spf1 -all\"\n"
         "r.ahead.test TXT \"v=spf1 -all\"\n");
    for (bool rfc : {false, true}) {
        ResetLookups();
        ASSERT_EQ(SPF_server_set_rfc7208(server(), rfc), SPF_E_NONE);
        Check();
        EXPECT_EQ(Ahead("n0.ahead.test"), 1);
        EXPECT_EQ(Ahead("n.ahead.test"), 0) << "the walk ends at the loop";
        EXPECT_EQ(Ahead("root.ahead.test"), 0);
        EXPECT_EQ(Ahead("root.ahead.test.m.ahead.test"), 0);
        EXPECT_EQ(Ahead("r.ahead.test"), 0) << "after \"all\"";
        EXPECT_EQ(Ahead(nullptr), 1);
    }
}

}  // namespace
}  // namespace vt
