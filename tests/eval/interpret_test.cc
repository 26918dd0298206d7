// The record interpreter on the in-memory DNS layer: each mechanism's match
// and no match, CIDR edges, IPv6 clients, include and redirect, the limits
// on DNS work and nesting, the local policy, and the debug lines; then the
// whole-query tables with a column per mode (the lookup limits, each
// mechanism, include, redirect and exp).
#include "eval/eval_fixture.h"
#include "record/spf_walk.h"
#include "support/mode_cases.h"

#include <string>
#include <vector>

namespace {

using vt::EvalTest;
using vt::Outcome;
using vt::RecordPtr;
using vt::ResponsePtr;

// The DNS data the mechanism cases share. The sender domain is example.org.
const char kZone[] = R"(
example.org            A     192.0.2.1
a.example.org          A     192.0.2.10
a.example.org          AAAA  2001:db8::10
two.example.org        A     198.51.100.1
two.example.org        A     192.0.2.20
nodata.example.org     NODATA
fail.example.org       SERVFAIL
mx.example.org         MX    10 mx1.example.org
mx.example.org         MX    20 mx2.example.org
mx1.example.org        A     198.51.100.9
mx2.example.org        A     192.0.2.30
mx2.example.org        AAAA  2001:db8::30
mxfail.example.org     MX    10 fail.example.org
1.2.0.192.in-addr.arpa PTR   mail.example.org
mail.example.org       A     192.0.2.1
2.2.0.192.in-addr.arpa PTR   mail.example.org
3.2.0.192.in-addr.arpa SERVFAIL
1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa PTR v6.example.org
v6.example.org         AAAA  2001:db8::1
v6.example.org         A     192.0.2.1
1.2.0.192.bl.example.org A   127.0.0.2
v6.bl.example.org      A     127.0.0.2
)";

// One row of the mechanism table. name becomes part of the GoogleTest test name, so it has to be
// unique in the table and made of letters and digits. want is the text form that Outcome makes of
// result, reason and error code, so one string comparison covers all three and a failed check
// prints them together.
struct MechCase {
    const char *name;
    const char *client;
    const char *record;
    std::string want;
};

// The fixture serves the table and also plain TEST_F cases (LookupsMade, DebugLines) that want the
// same zone. Those have no parameter, so GetParam may be called only from the TEST_P body, not
// from SetUp or a helper they share.
class MechanismTest : public EvalTest, public testing::WithParamInterface<MechCase> {
  protected:
    // The base fixture is set up before the zone is loaded. A test may call Zone again afterwards
    // to add names: DebugLines adds inc.example.org and still relies on the mx, a and mail names
    // loaded here.
    void SetUp() override {
        EvalTest::SetUp();
        Zone(kZone);
    }
};

// The three outcomes used most in the tables. They are built at start-up, in order of definition
// within the file, so they have to stay above the tables that copy them; a table placed higher
// would copy strings not yet constructed.
const std::string kPass = Outcome(SPF_RESULT_PASS, SPF_REASON_MECHANISM, SPF_E_NONE);
const std::string kFail = Outcome(SPF_RESULT_FAIL, SPF_REASON_MECHANISM, SPF_E_NONE);
// A DNS failure that may go away later: the result is error and not unknown, and the reason is
// none because no mechanism decided.
const std::string kDnsError = Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_DNS_FAILURE);

const std::vector<MechCase> kMechCases = {
    {"NoMechanisms", "192.0.2.1", "v=spf1", Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, 0)},
    {"FailAll", "192.0.2.1", "v=spf1 -all", kFail},
    {"NeutralAll", "192.0.2.1", "v=spf1 ?all", Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_MECHANISM, 0)},
    {"SoftfailAll", "192.0.2.1", "v=spf1 ~all", Outcome(SPF_RESULT_SOFTFAIL, SPF_REASON_MECHANISM, 0)},
    {"NothingMatches", "192.0.2.1", "v=spf1 ip4:10.0.0.1",
     Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, 0)},
    // ip4 and its prefixes.
    {"Ip4InPrefix", "192.0.2.77", "v=spf1 ip4:192.0.2.0/24 -all", kPass},
    {"Ip4OutsidePrefix", "198.51.100.1", "v=spf1 ip4:192.0.2.0/24 -all", kFail},
    {"Ip4Slash32Itself", "192.0.2.0", "v=spf1 ip4:192.0.2.0/32 -all", kPass},
    {"Ip4Slash32Neighbour", "192.0.2.1", "v=spf1 ip4:192.0.2.0/32 -all", kFail},
    {"Ip4NoPrefixIsSlash32", "192.0.2.1", "v=spf1 ip4:192.0.2.0 -all", kFail},
    {"Ip4Slash31Upper", "192.0.2.3", "v=spf1 ip4:192.0.2.2/31 -all", kPass},
    {"Ip4Slash31Next", "192.0.2.4", "v=spf1 ip4:192.0.2.2/31 -all", kFail},
    {"Ip4Slash1Top", "255.255.255.255", "v=spf1 ip4:128.0.0.0/1 -all", kPass},
    {"Ip4Slash1Below", "127.255.255.255", "v=spf1 ip4:128.0.0.0/1 -all", kFail},
    {"Ip4NeverIpv6", "2001:db8::1", "v=spf1 ip4:0.0.0.0/1 ip4:128.0.0.0/1 -all", kFail},
    // ip6 for IPv6 clients, never for IPv4 ones.
    {"Ip6InPrefix", "2001:db8::1", "v=spf1 ip6:2001:db8::/32 -all", kPass},
    {"Ip6OutsidePrefix", "2001:db9::1", "v=spf1 ip6:2001:db8::/32 -all", kFail},
    {"Ip6Slash128", "2001:db8::1", "v=spf1 ip6:2001:db8::1/128 -all", kPass},
    {"Ip6NoPrefixNeighbour", "2001:db8::2", "v=spf1 ip6:2001:db8::1 -all", kFail},
    {"Ip6Slash127Upper", "2001:db8::3", "v=spf1 ip6:2001:db8::2/127 -all", kPass},
    {"Ip6Slash127Next", "2001:db8::4", "v=spf1 ip6:2001:db8::2/127 -all", kFail},
    {"Ip6Slash65In", "2001:db8::8000:0:0:1", "v=spf1 ip6:2001:db8:0:0:8000::/65 -all", kPass},
    {"Ip6Slash65Out", "2001:db8::7fff:0:0:1", "v=spf1 ip6:2001:db8:0:0:8000::/65 -all", kFail},
    {"Ip6Slash1Top", "ffff::1", "v=spf1 ip6:8000::/1 -all", kPass},
    {"Ip6Slash1Below", "7fff::1", "v=spf1 ip6:8000::/1 -all", kFail},
    {"Ip6NeverIpv4", "192.0.2.1", "v=spf1 ip6:::/1 ip6:8000::/1 -all", kFail},
    {"Ip6AfterMatch", "192.0.2.1", "v=spf1 ip4:192.0.2.1 ip6:2001:db8::/32 -all", kPass},
    {"Ip4MappedIsIpv4", "::ffff:192.0.2.1", "v=spf1 ip6:::/1 ip4:192.0.2.1 -all", kPass},
    // a: the address type follows the client; CIDR per family.
    {"AMatch", "192.0.2.10", "v=spf1 a:a.example.org -all", kPass},
    {"ANoMatch", "192.0.2.11", "v=spf1 a:a.example.org -all", kFail},
    {"ASecondAddress", "192.0.2.20", "v=spf1 a:two.example.org -all", kPass},
    {"ACidr", "192.0.2.11", "v=spf1 a:a.example.org/24 -all", kPass},
    {"ACidrOutside", "192.0.3.1", "v=spf1 a:a.example.org/24 -all", kFail},
    {"ACurrentDomain", "192.0.2.1", "v=spf1 a -all", kPass},
    {"ACurrentDomainCidr", "192.0.2.200", "v=spf1 a/24 -all", kPass},
    {"AIpv6", "2001:db8::10", "v=spf1 a:a.example.org -all", kPass},
    {"AIpv6NoMatch", "2001:db8::11", "v=spf1 a:a.example.org -all", kFail},
    {"AIpv6Cidr", "2001:db8::11", "v=spf1 a:a.example.org//64 -all", kPass},
    {"AIpv6IgnoresIpv4Cidr", "2001:db8::11", "v=spf1 a:a.example.org/24 -all", kFail},
    {"AIpv6NoAaaa", "2001:db8::1", "v=spf1 a:two.example.org -all", kFail},
    {"ANoSuchName", "192.0.2.1", "v=spf1 a:none.example.org -all", kFail},
    {"ANoData", "192.0.2.1", "v=spf1 a:nodata.example.org -all", kFail},
    {"ATryAgain", "192.0.2.1", "v=spf1 a:fail.example.org -all", kDnsError},
    // mx: every exchange's addresses.
    {"MxFirst", "198.51.100.9", "v=spf1 mx:mx.example.org -all", kPass},
    {"MxSecond", "192.0.2.30", "v=spf1 mx:mx.example.org -all", kPass},
    {"MxNoMatch", "192.0.2.31", "v=spf1 mx:mx.example.org -all", kFail},
    {"MxCidr", "192.0.2.31", "v=spf1 mx:mx.example.org/24 -all", kPass},
    {"MxIpv6", "2001:db8::30", "v=spf1 mx:mx.example.org -all", kPass},
    {"MxIpv6Cidr", "2001:db8::31", "v=spf1 mx:mx.example.org//120 -all", kPass},
    {"MxNoExchanges", "192.0.2.1", "v=spf1 mx:a.example.org -all", kFail},
    {"MxTryAgain", "192.0.2.1", "v=spf1 mx:fail.example.org -all", kDnsError},
    {"MxExchangeTryAgain", "192.0.2.1", "v=spf1 mx:mxfail.example.org -all", kDnsError},
    // ptr: confirmed names inside the domain.
    {"PtrDomain", "192.0.2.1", "v=spf1 ptr:example.org -all", kPass},
    {"PtrDomainCase", "192.0.2.1", "v=spf1 ptr:EXAMPLE.ORG -all", kPass},
    {"PtrNameItself", "192.0.2.1", "v=spf1 ptr:mail.example.org -all", kPass},
    {"PtrNotALabel", "192.0.2.1", "v=spf1 ptr:ple.org -all", kFail},
    {"PtrDomainLonger", "192.0.2.1", "v=spf1 ptr:x.mail.example.org -all", kFail},
    {"PtrCurrentDomain", "192.0.2.1", "v=spf1 ptr -all", kPass},
    {"PtrNotConfirmed", "192.0.2.2", "v=spf1 ptr:example.org -all", kFail},
    {"PtrNoName", "192.0.2.9", "v=spf1 ptr:example.org -all", kFail},
    {"PtrTryAgain", "192.0.2.3", "v=spf1 ptr:example.org -all", kDnsError},
    {"PtrIpv6", "2001:db8::1", "v=spf1 ptr:example.org -all", kPass},
    {"PtrIpv6Unconfirmed", "2001:db8::2", "v=spf1 ptr:example.org -all", kFail},
    // exists: any A record, whatever the client's family.
    {"ExistsMatch", "192.0.2.1", "v=spf1 exists:%{ir}.bl.example.org -all", kPass},
    {"ExistsNoName", "192.0.2.3", "v=spf1 exists:%{ir}.bl.example.org -all", kFail},
    {"ExistsIpv6Client", "2001:db8::1", "v=spf1 exists:v6.bl.example.org -all", kPass},
    {"ExistsNoData", "192.0.2.1", "v=spf1 exists:nodata.example.org -all", kFail},
    {"ExistsTryAgain", "192.0.2.1", "v=spf1 exists:fail.example.org -all", kDnsError},
    // Expansion failures: permanent for domain-specs, temporary for exists.
    {"AExpansionFails", "192.0.2.1", "v=spf1 a:%{h}.example.org -all",
     Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_UNINITIALIZED)},
    {"ExistsExpansionFails", "192.0.2.1", "v=spf1 exists:%{h}.example.org -all",
     Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_UNINITIALIZED)},
};

// Check evaluates the record for the client just set and gives back the outcome as text. The
// record and client are added to the failure message because the test name alone does not show
// them.
TEST_P(MechanismTest, Evaluates) {
    const MechCase &c = GetParam();
    Client(c.client);
    EXPECT_EQ(Check(c.record), c.want) << c.record << " for " << c.client;
}

// The row's own name replaces GoogleTest's running number, so a test keeps its name when rows are
// added or moved, and a single row can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Record, MechanismTest, testing::ValuesIn(kMechCases),
                         [](const testing::TestParamInfo<MechCase> &i) { return i.param.name; });

// The lookups each mechanism makes: the address type follows the client,
// ptr asks the reverse name, exists always asks A.
TEST_F(MechanismTest, LookupsMade) {
    // This client is the AAAA address of a.example.org, so the first term matches and the walk
    // stops there.
    Client("2001:db8::10");
    EXPECT_EQ(Check("v=spf1 a:a.example.org mx:mx.example.org ptr exists:v6.bl.example.org"),
              Outcome(SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0));
    EXPECT_EQ(Lookups("a.example.org", SPF_DNS_RR_AAAA), 1);
    EXPECT_EQ(Lookups("a.example.org", SPF_DNS_RR_A), 0);
    // A total of one proves that mx, ptr and exists were not looked at after the match, which the
    // two counts for a.example.org could not show by themselves.
    EXPECT_EQ(AllLookups(), 1);

    // The counts add up over checks, so they are cleared before the second half. The new client
    // matches neither a nor mx and has no PTR record, which makes the walk run through all four
    // terms before exists matches.
    ResetLookups();
    Client("2001:db8::99");
    Check("v=spf1 a:a.example.org mx:mx.example.org ptr exists:v6.bl.example.org");
    EXPECT_EQ(Lookups("mx.example.org", SPF_DNS_RR_MX), 1);
    // mx1 has only an A record. It is still asked for AAAA, as the client is IPv6, and the empty
    // answer lets the walk go on to mx2.
    EXPECT_EQ(Lookups("mx1.example.org", SPF_DNS_RR_AAAA), 1);
    EXPECT_EQ(Lookups("mx2.example.org", SPF_DNS_RR_AAAA), 1);
    // The reverse name of an IPv6 address has one label for each of its 32 hex digits, last digit
    // first, so ::99 begins with 9.9. The name is not in the zone, so no forward lookup follows.
    EXPECT_EQ(Lookups("9.9.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa",
                      SPF_DNS_RR_PTR),
              1);
    EXPECT_EQ(Lookups("v6.bl.example.org", SPF_DNS_RR_A), 1);
    // One AAAA for the a term, one MX, two AAAA for the exchanges, one PTR and one A for exists
    // make six.
    EXPECT_EQ(AllLookups(), 6);

    // Only the mechanism that matched and those before it are looked at.
    ResetLookups();
    Client("192.0.2.1");
    // ip4 is decided from the record alone. The a term behind it would need DNS, so a total of
    // zero shows that the walk stopped at the match.
    EXPECT_EQ(Check("v=spf1 ip4:192.0.2.1 a:a.example.org -all"),
              Outcome(SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0));
    EXPECT_EQ(AllLookups(), 0);
}

// At most five exchange names and five PTR names are examined, fewer when
// the server says so, never more whatever it says.
TEST_F(EvalTest, MxAndPtrNameLimits) {
    std::string zone;
    for (int i = 1; i <= 7; ++i) {
        std::string n = std::to_string(i);
        zone += "seven.example.org MX " + n + " m" + n + ".example.org\n";
        zone += "m" + n + ".example.org A 203.0.113." + n + "\n";
    }
    for (int i = 1; i <= 6; ++i) {
        std::string n = std::to_string(i);
        zone += "66.2.0.192.in-addr.arpa PTR p" + n + ".example.org\n";
        zone += "p" + n + ".example.org A " + (i == 6 ? "192.0.2.66" : "198.51.100." + n) + "\n";
    }
    zone += "55.2.0.192.in-addr.arpa PTR p5.example.org\n";
    zone += "p5.example.org A 192.0.2.55\n";
    Zone(zone);

    struct Case {
        const char *client;
        const char *record;
        // Given to the MX setting and the PTR setting alike, so one table covers both mechanisms.
        int max_names;  // the server's setting
        int result;
        // Counts only the address lookups for the exchange or PTR names. The MX or PTR query that
        // found those names is not part of it.
        int examined;   // forward lookups made
    };
    const Case cases[] = {
        {"203.0.113.5", "v=spf1 mx:seven.example.org -all", 5, SPF_RESULT_PASS, 5},
        {"203.0.113.6", "v=spf1 mx:seven.example.org -all", 5, SPF_RESULT_FAIL, 5},
        {"203.0.113.6", "v=spf1 mx:seven.example.org -all", 50, SPF_RESULT_FAIL, 5},
        {"203.0.113.3", "v=spf1 mx:seven.example.org -all", 2, SPF_RESULT_FAIL, 2},
        {"203.0.113.2", "v=spf1 mx:seven.example.org -all", 2, SPF_RESULT_PASS, 2},
        {"192.0.2.66", "v=spf1 ptr:example.org -all", 5, SPF_RESULT_FAIL, 5},
        {"192.0.2.66", "v=spf1 ptr:example.org -all", 50, SPF_RESULT_FAIL, 5},
        {"192.0.2.55", "v=spf1 ptr:example.org -all", 5, SPF_RESULT_PASS, 1},
        {"192.0.2.66", "v=spf1 ptr:example.org -all", 0, SPF_RESULT_FAIL, 0},
    };
    for (const Case &c : cases) {
        SPF_server_set_max_mx_names(server_, c.max_names);
        SPF_server_set_max_ptr_names(server_, c.max_names);
        Client(c.client);
        ResetLookups();
        ResponsePtr r = Evaluate(c.record);
        // Picks the names to count: m1 to m7 for the mx records, p1 to p7 for the ptr ones. There
        // is no p7 in the zone, so it adds nothing to the sum.
        const bool mx = strstr(c.record, "mx:") != nullptr;
        long forward = 0;
        for (int i = 1; i <= 7; ++i)
            forward += Lookups(((mx ? "m" : "p") + std::to_string(i) + ".example.org").c_str(),
                               SPF_DNS_RR_A);
        EXPECT_EQ(r->result, c.result) << c.record << " " << c.client << " max " << c.max_names;
        // The count is checked beside the result because a fail alone does not tell whether the
        // walk stopped at the limit or tried all the names and matched none.
        EXPECT_EQ(forward, c.examined) << c.record << " " << c.client << " max " << c.max_names;
    }
}

// The limit on DNS-using mechanisms is tested before every mechanism: the
// one that passes it still runs, a further one of any kind fails.
TEST_F(EvalTest, DnsMechanismLimit) {
    // The name does not exist, so each a term costs one lookup, matches nothing and hands on to
    // the next. The number of lookups is then the number of a terms that ran.
    Zone("n.example.org NXDOMAIN\n");
    // Builds a record of n equal a terms with no all at the end. The cases add " -all" where they
    // need a further term after the last lookup.
    auto repeat = [](int n) {
        std::string s = "v=spf1";
        for (int i = 0; i < n; ++i) s += " a:n.example.org";
        return s;
    };
    const std::string too_many =
        Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_TOO_MANY_DNS_LOOKUPS);
    // limit is the server's setting, while lookups says how many a terms ran before the evaluation
    // ended.
    struct Case {
        std::string record;
        int limit;
        std::string want;
        long lookups;
    };
    // The test before a term refuses it once more than limit DNS terms have been counted. With
    // limit 10, eleven a terms run; the -all after them is refused, giving the error, but without
    // it the record just ends as neutral. With limit 2 and four terms, the third runs and the
    // fourth is refused, so there are three lookups. A limit of 50 still stops after eleven. With
    // limit 0, ip4 terms are not counted and -all decides, while one a term runs and the ip4
    // behind it is refused.
    const Case cases[] = {
        {repeat(10) + " -all", 10, Outcome(SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0), 10},
        {repeat(11) + " -all", 10, too_many, 11},
        {repeat(11), 10, Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, 0), 11},
        {repeat(12), 10, too_many, 11},
        {repeat(4) + " -all", 2, too_many, 3},
        {repeat(3) + " -all", 2, too_many, 3},
        {repeat(2) + " -all", 2, Outcome(SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0), 2},
        {repeat(12) + " -all", 50, too_many, 11},
        {"v=spf1 ip4:10.0.0.1 ip4:10.0.0.2 -all", 0, Outcome(SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0), 0},
        {"v=spf1 a:n.example.org ip4:10.0.0.2 -all", 0, too_many, 1},
    };
    for (const Case &c : cases) {
        SPF_server_set_max_dns_lookups(server_, c.limit);
        ResetLookups();
        EXPECT_EQ(Check(c.record), c.want) << c.record << " limit " << c.limit;
        // The lookup count separates cases with the same outcome: eleven and twelve a terms can
        // both end in the error, and the eleven lookups show that the twelfth did not reach DNS.
        EXPECT_EQ(Lookups("n.example.org", SPF_DNS_RR_A), c.lookups) << c.record;
    }
}

// Records that include and redirect to others.
const char kFollowZone[] = R"(
pass.example.org     TXT "v=spf1 ip4:192.0.2.1 -all"
fail.example.org     TXT "v=spf1 -all"
soft.example.org     TXT "v=spf1 ~all"
neutral.example.org  TXT "v=spf1 ip4:10.0.0.1"
tempfail.example.org TXT "v=spf1 a:down.example.org -all"
down.example.org     SERVFAIL
self.example.org     TXT "v=spf1 include:self.example.org"
gone.example.org     NXDOMAIN
text.example.org     TXT "not a record"
two.example.org      TXT "v=spf1 -all"
two.example.org      TXT "v=spf1 +all"
broken.example.org   TXT "v=spf1 ip4:300.1.1.1"
)";

struct FollowCase {
    const char *name;
    const char *record;
    std::string want;
};

class FollowTest : public EvalTest, public testing::WithParamInterface<FollowCase> {
  protected:
    // These names stay in place when a test calls Zone again, so the tests below add their own
    // names and still include pass, fail or soft.
    void SetUp() override {
        EvalTest::SetUp();
        Zone(kFollowZone);
    }
};

// The term behind the include tells what became of it. In IncludePassFailPrefix the target passes,
// so the "-" of the include gives fail, and +all is not reached. In IncludeFailGoesOn the target's
// own -all is no rejection here, and ?all decides. Errors do not go on: a missing record, one that
// does not compile and two records each end the check as error, while a record that includes or
// redirects to its own domain ends as unknown with SPF_E_RECURSION.
const std::vector<FollowCase> kFollowCases = {
    // An included pass is a match with the include's own prefix; fail,
    // softfail and neutral go on.
    {"IncludePass", "v=spf1 include:pass.example.org -all", kPass},
    {"IncludePassFailPrefix", "v=spf1 -include:pass.example.org +all", kFail},
    {"IncludePassSoftPrefix", "v=spf1 ~include:pass.example.org +all",
     Outcome(SPF_RESULT_SOFTFAIL, SPF_REASON_MECHANISM, 0)},
    {"IncludeFailGoesOn", "v=spf1 include:fail.example.org ?all",
     Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_MECHANISM, 0)},
    {"IncludeSoftfailGoesOn", "v=spf1 include:soft.example.org -all", kFail},
    {"IncludeDefaultNeutralGoesOn", "v=spf1 include:neutral.example.org -all", kFail},
    {"IncludeTemporaryError", "v=spf1 include:tempfail.example.org -all", kDnsError},
    {"IncludeUnknown", "v=spf1 include:self.example.org -all",
     Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_RECURSION)},
    {"IncludeOfCurrentDomain", "v=spf1 include:example.org -all",
     Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_RECURSION)},
    {"IncludeNoSuchDomain", "v=spf1 include:gone.example.org -all",
     Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_NO_RECORD)},
    {"IncludeNoRecord", "v=spf1 include:text.example.org -all",
     Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_NO_RECORD)},
    {"IncludeTwoRecords", "v=spf1 include:two.example.org -all",
     Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_RESULT_UNKNOWN)},
    {"IncludeDoesNotCompile", "v=spf1 include:broken.example.org -all",
     Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_NO_RECORD)},
    {"IncludeExpanded", "v=spf1 include:%{l}.example.org -all", kFail},
    // Redirect: the target's outcome is final.
    {"RedirectPass", "v=spf1 redirect=pass.example.org", kPass},
    {"RedirectFail", "v=spf1 redirect=fail.example.org", kFail},
    {"RedirectDefault", "v=spf1 redirect=neutral.example.org",
     Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, 0)},
    {"RedirectAfterNoMatch", "v=spf1 ip4:10.0.0.1 redirect=pass.example.org", kPass},
    {"RedirectOfCurrentDomain", "v=spf1 redirect=example.org",
     Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_RECURSION)},
    {"RedirectNoSuchDomain", "v=spf1 redirect=gone.example.org",
     Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_NO_RECORD)},
};

TEST_P(FollowTest, Evaluates) {
    const FollowCase &c = GetParam();
    // The local part is chosen for the row IncludeExpanded: %{l} becomes "fail", so the target is
    // fail.example.org, whose fail lets the outer -all decide.
    Sender("fail@example.org");
    EXPECT_EQ(Check(c.record), c.want) << c.record;
    // The current domain is back after every path.
    EXPECT_EQ(request_->current_domain, request_->sender_domain);
}

INSTANTIATE_TEST_SUITE_P(Record, FollowTest, testing::ValuesIn(kFollowCases),
                         [](const testing::TestParamInfo<FollowCase> &i) { return i.param.name; });

// The nested evaluation runs for the target domain: %{d} there is the
// included domain, and the current domain is restored afterwards.
TEST_F(FollowTest, NestedCurrentDomain) {
    // Only the name made from the included domain gets an address. If %{d} stayed at the outer
    // domain inside the include, the inner exists would find nothing and the include would not
    // match.
    Zone("inc.example.org TXT \"v=spf1 exists:%{d}.seen.example.org -all\"\n"
         "inc.example.org.seen.example.org A 127.0.0.2\n");
    // SPF_record_evaluate is called directly here, without Evaluate, so the test has to set the
    // current domain itself; without one the call ends with SPF_E_NOT_CONFIGURED, as EntryChecks
    // shows.
    request_->current_domain = "example.org";
    RecordPtr rec = Compile("v=spf1 include:inc.example.org exists:%{d}.seen.example.org -all");
    ResponsePtr r(SPF_response_create(request_));
    r->exp_record = rec.get();
    EXPECT_EQ(SPF_record_evaluate(rec.get(), request_, r.get(), 0), SPF_E_NONE);
    EXPECT_EQ(Outcome(r.get()), kPass);
    // Compared as text, since the domain set above is a literal of this test and its content is
    // what matters.
    EXPECT_STREQ(request_->current_domain, "example.org");
    EXPECT_EQ(Lookups("inc.example.org.seen.example.org", SPF_DNS_RR_A), 1);
    // The include has matched already, so the exists term of the outer record is not run and the
    // name made from the outer domain is not asked.
    EXPECT_EQ(Lookups("example.org.seen.example.org", SPF_DNS_RR_A), 0);
}

// Include trees share the one limit: an included record's DNS-using
// mechanisms count towards the whole check.
TEST_F(FollowTest, IncludesShareTheLimit) {
    // Neither included record has an all, so after five a terms without a match each ends as
    // neutral and the outer record goes on.
    Zone("n.example.org NXDOMAIN\n"
         "five.example.org TXT \"v=spf1 a:n.example.org a:n.example.org a:n.example.org "
         "a:n.example.org a:n.example.org\"\n"
         "five2.example.org TXT \"v=spf1 a:n.example.org a:n.example.org a:n.example.org "
         "a:n.example.org a:n.example.org\"\n");
    ResponsePtr r = Evaluate("v=spf1 include:five.example.org -all");
    EXPECT_EQ(Outcome(r.get()), kFail);
    // The include itself counts as one and the five a terms inside it as five. The count lives in
    // the response the caller gets, although the a terms ran for the include.
    EXPECT_EQ(r->dns_mechs_used, 6);

    ResetLookups();
    r = Evaluate("v=spf1 include:five.example.org include:five2.example.org -all");
    EXPECT_EQ(Outcome(r.get()),
              Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_TOO_MANY_DNS_LOOKUPS));
    // The first include and its terms use 6, and the second include makes 7. Four more a terms
    // bring the count to 11, and the fifth is refused, so n.example.org was asked 5 + 4 = 9 times.
    EXPECT_EQ(Lookups("n.example.org", SPF_DNS_RR_A), 9);
}

// Chains and loops of include and redirect end in a result, with a bounded
// number of lookups.
TEST_F(EvalTest, ChainsAndLoops) {
    // Each loop goes through two domains. A record that names its own domain is caught at once as
    // recursion, but here the target differs from the current domain at every step, so it is the
    // lookup limit that ends the walk.
    std::string zone = "loop-a.example.org TXT \"v=spf1 include:loop-b.example.org\"\n"
                       "loop-b.example.org TXT \"v=spf1 include:loop-a.example.org\"\n"
                       "rloop-a.example.org TXT \"v=spf1 redirect=rloop-b.example.org\"\n"
                       "rloop-b.example.org TXT \"v=spf1 redirect=rloop-a.example.org\"\n";
    // A chain c0 to c19 in which each record includes the next. Only c20 holds an answer, so a
    // check passes only if it can follow the chain to its end.
    for (int i = 0; i < 20; ++i)
        zone += "c" + std::to_string(i) + ".example.org TXT \"v=spf1 include:c" +
                std::to_string(i + 1) + ".example.org\"\n";
    zone += "c20.example.org TXT \"v=spf1 +all\"\n";
    Zone(zone);
    const std::string too_many =
        Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_TOO_MANY_DNS_LOOKUPS);
    // Starting at c11, the chain c11 to c20 needs ten includes and passes. Starting at c0, it
    // would need 21 and runs into the limit. The redirect loop ends with the same error, which
    // shows that a redirect counts like an include.
    const struct {
        const char *record;
        std::string want;
    } cases[] = {
        {"v=spf1 include:c0.example.org -all", too_many},
        {"v=spf1 include:c11.example.org -all", kPass},
        {"v=spf1 include:loop-a.example.org -all", too_many},
        {"v=spf1 redirect=rloop-a.example.org", too_many},
    };
    for (const auto &c : cases) {
        ResetLookups();
        EXPECT_EQ(Check(c.record), c.want) << c.record;
        // Each include or redirect here costs one TXT lookup, and the eleventh counted term is the
        // last that may run, so eleven is the most a chain or loop can cause.
        EXPECT_LE(AllLookups(), 11) << c.record;
    }
    // Ten includes deep still passes; the eleventh level is past the limit.
    ResetLookups();
    Check("v=spf1 include:c0.example.org -all");
    // The include of c0 is the first and that of c10 the eleventh, which still runs. The include
    // of c11 inside c10 would be the twelfth and is refused before its TXT lookup.
    EXPECT_EQ(Lookups("c10.example.org", SPF_DNS_RR_TXT), 1);
    EXPECT_EQ(Lookups("c11.example.org", SPF_DNS_RR_TXT), 0);
}

// Nesting depth: 20 levels run, the 21st is refused.
TEST_F(FollowTest, DepthLimit) {
    // Evaluate takes the starting depth as its second argument, so the edge can be tested without
    // a long chain, which the lookup limit would end first.
    const std::string recursion = Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_RECURSION);
    EXPECT_EQ(Outcome(Evaluate("v=spf1 -all", 20).get()), kFail);
    EXPECT_EQ(Outcome(Evaluate("v=spf1 -all", 21).get()), recursion);
    // Starting at 19 the target runs at level 20, which is allowed; starting at 20 it would run at
    // 21. The outer record itself is within the limit in both cases, so the refusal comes from the
    // nested evaluation and ends the whole check.
    EXPECT_EQ(Outcome(Evaluate("v=spf1 include:pass.example.org -all", 19).get()), kPass);
    EXPECT_EQ(Outcome(Evaluate("v=spf1 include:pass.example.org -all", 20).get()), recursion);
    // A redirect goes one level deeper just as an include does, although its target takes the
    // place of the record instead of answering one term of it.
    EXPECT_EQ(Outcome(Evaluate("v=spf1 redirect=pass.example.org", 20).get()), recursion);
}

// After a redirect the target's explanation applies; an included record's
// does not.
TEST_F(FollowTest, ExplanationFollowsRedirect) {
    // Both records name an explanation and the two texts differ, so the start of the SMTP comment
    // tells which record's exp was used.
    Zone("target.example.org TXT \"v=spf1 -all exp=texp.example.org\"\n"
         "texp.example.org TXT \"target says no\"\n"
         "topexp.example.org TXT \"top says no\"\n");
    ResponsePtr r = Evaluate("v=spf1 exp=topexp.example.org redirect=target.example.org");
    ASSERT_EQ(Outcome(r.get()), kFail);
    ASSERT_NE(r->smtp_comment, nullptr);
    // rfind with position 0 finds the text only at the very start, so this is a test for a prefix.
    // The comment goes on with the reason after the explanation, which is why the whole string is
    // not compared.
    EXPECT_EQ(std::string(r->smtp_comment).rfind("target says no", 0), 0u) << r->smtp_comment;

    // The target passes and the "-" of the include turns that into fail. The fail belongs to the
    // outer record, so the outer exp explains it.
    r = Evaluate("v=spf1 -include:pass.example.org exp=topexp.example.org");
    ASSERT_EQ(Outcome(r.get()), kFail);
    ASSERT_NE(r->smtp_comment, nullptr);
    EXPECT_EQ(std::string(r->smtp_comment).rfind("top says no", 0), 0u) << r->smtp_comment;
}

// An include's own response only carries its result back: no explanation
// is looked up for it, however it ends, while the response the caller gets
// still has all three texts. Every case's record names why.example.org as
// its explanation, and mid.example.org names its own.
TEST_F(FollowTest, IncludesLookUpNoExplanation) {
    // The explanation contains %{d} and %{i}, so its expanded text also shows for which domain and
    // client it was made: the outer domain, even when includes ran before.
    Zone("why.example.org    TXT \"%{d} refuses %{i}\"\n"
         "mid.example.org    TXT \"v=spf1 include:fail.example.org -all exp=midwhy.example.org\"\n"
         "midwhy.example.org TXT \"mid refuses\"\n"
         "redir.example.org  TXT \"v=spf1 redirect=fail.example.org\"\n");
    const std::string kRefused = "example.org refuses 192.0.2.1 : Reason: mechanism";
    const std::string kDenies =
        "mx.example.net: domain of example.org does not designate 192.0.2.1 as permitted sender";
    const std::string kNeither =
        "mx.example.net: 192.0.2.1 is neither permitted nor denied by domain of example.org";
    const std::string kDesignates =
        "mx.example.net: domain of example.org designates 192.0.2.1 as permitted sender";
    const std::string kTemporary = "mx.example.net: encountered temporary error during SPF "
                                   "processing of domain of example.org";
    const struct {
        const char *record;
        std::string want;
        const char *smtp_comment;  // nullptr: none
        // A reference to one of the four named strings above, which live until the end of the
        // test. Several rows share a text, and the same string is used again to build the expected
        // header.
        const std::string &header_comment;
        // Counts TXT lookups of why.example.org. A fail inside an include that the outer record
        // turns into neutral or pass must not cause one, and two fails, one inside and one
        // outside, must still cause only one.
        long why_lookups;  // one for a failing final response, else none
    } cases[] = {
        {"v=spf1 include:fail.example.org -all", kFail, kRefused.c_str(), kDenies, 1},
        {"v=spf1 include:fail.example.org ?all", Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_MECHANISM, 0),
         nullptr, kNeither, 0},
        {"v=spf1 include:soft.example.org include:pass.example.org -all", kPass, nullptr,
         kDesignates, 0},
        {"v=spf1 -include:pass.example.org", kFail, kRefused.c_str(), kDenies, 1},
        // Two levels: mid's failing include and mid's own -all look up
        // neither mid's explanation nor the top one.
        {"v=spf1 include:mid.example.org -all", kFail, kRefused.c_str(), kDenies, 1},
        {"v=spf1 include:mid.example.org ?all", Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_MECHANISM, 0),
         nullptr, kNeither, 0},
        // A redirect inside an include concludes the include's response.
        {"v=spf1 include:redir.example.org -all", kFail, kRefused.c_str(), kDenies, 1},
        {"v=spf1 include:tempfail.example.org -all", kDnsError, nullptr, kTemporary, 0},
    };
    for (const auto &c : cases) {
        // Adds the record to the message of each check in this round, so the checks below need not
        // name it themselves.
        SCOPED_TRACE(c.record);
        ResetLookups();
        // The same exp is added to each row's record. A row with no lookup of it therefore shows
        // that the result needed no explanation, not that there was none to look up.
        ResponsePtr r = Evaluate(std::string(c.record) + " exp=why.example.org");
        EXPECT_EQ(Outcome(r.get()), c.want);
        EXPECT_EQ(Lookups("why.example.org", SPF_DNS_RR_TXT), c.why_lookups);
        // mid.example.org is only included and never the record that gives the final answer, so
        // its explanation must not be asked in any row, even where its own -all fails.
        EXPECT_EQ(Lookups("midwhy.example.org", SPF_DNS_RR_TXT), 0);
        if (c.smtp_comment == nullptr) {
            EXPECT_EQ(r->smtp_comment, nullptr) << r->smtp_comment;
        } else {
            // A missing comment ends the test here, as the comparison after it would otherwise
            // work on a null pointer. The same holds for the two checks on header_comment and
            // received_header below.
            ASSERT_NE(r->smtp_comment, nullptr);
            EXPECT_STREQ(r->smtp_comment, c.smtp_comment);
        }
        ASSERT_NE(r->header_comment, nullptr);
        EXPECT_EQ(r->header_comment, c.header_comment);
        ASSERT_NE(r->received_header, nullptr);
        // The header is put together from the result name, the header comment and the request's
        // own values. Comparing the whole string also shows that nothing from an include's
        // response got into it.
        EXPECT_EQ(r->received_header,
                  std::string("Received-SPF: ") + SPF_result_name(r->result) + " (" +
                      c.header_comment + ") client-ip=192.0.2.1; envelope-from=user@example.org;");
        // A nested error reaches the caller through the result and code only; no row, not even the
        // one with the temporary error, leaves a message in the response.
        EXPECT_EQ(SPF_response_message_count(r.get()), 0);
    }
}

// The local policy runs after the last mechanism that could still give a
// non-failing answer, only in records whose "all" rejects, and only for
// requests that ask for it; its outcome ends the evaluation.
TEST_F(EvalTest, LocalPolicyInsertionPoint) {
    // The policy has a term without DNS (.99) and one with DNS (.98), so the client selects which
    // of them matches and whether the policy adds to the lookup count.
    Zone("lp.example.org A 192.0.2.98\n");
    SPF_response_t *resp = nullptr;
    // The call may hand back a response through resp, which the caller owns. It is destroyed here
    // on success as well.
    ASSERT_EQ(SPF_server_set_local_policy(server_, "ip4:192.0.2.99 a:lp.example.org", 0, &resp),
              SPF_E_NONE);
    SPF_response_destroy(resp);
    const std::string policy_default = Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, 0);
    // apply is the request's own switch, and the policy stays set on the server for all rows.
    // dns_mechs tells whether the policy ran its a term, and so separates rows with an equal
    // outcome.
    const struct {
        const char *record;
        const char *client;
        int apply;
        std::string want;
        int dns_mechs;
    } cases[] = {
        {"v=spf1 ip4:10.0.0.1 -all", "192.0.2.99", 1, kPass, 0},
        {"v=spf1 ip4:10.0.0.1 -all", "192.0.2.98", 1, kPass, 1},
        {"v=spf1 ip4:10.0.0.1 -all", "192.0.2.97", 1, policy_default, 1},
        {"v=spf1 ip4:10.0.0.1 -all", "192.0.2.99", 0, kFail, 0},
        {"v=spf1 ip4:10.0.0.1 ~all", "192.0.2.99", 1, kPass, 0},
        {"v=spf1 ip4:10.0.0.1 ?all", "192.0.2.99", 1,
         Outcome(SPF_RESULT_NEUTRAL, SPF_REASON_MECHANISM, 0), 0},
        {"v=spf1 ip4:10.0.0.1", "192.0.2.99", 1, policy_default, 0},
        {"v=spf1 ip4:10.0.0.1 -ip4:192.0.2.99 -all", "192.0.2.99", 1, kPass, 0},
        {"v=spf1 -ip4:10.0.0.1 -all", "192.0.2.99", 1, kFail, 0},
        {"v=spf1 ip4:192.0.2.99 -all", "192.0.2.99", 1, kPass, 0},
        {"v=spf1 a:n.example.org -all", "192.0.2.98", 1, kPass, 2},
    };
    for (const auto &c : cases) {
        Client(c.client);
        SPF_request_set_apply_local_policy(request_, c.apply);
        ResponsePtr r = Evaluate(c.record);
        EXPECT_EQ(Outcome(r.get()), c.want) << c.record << " " << c.client << " " << c.apply;
        // The policy's terms count in the same total as the record's. In the last row the record's
        // a term makes 1 and the policy's a:lp.example.org makes 2.
        EXPECT_EQ(r->dns_mechs_used, c.dns_mechs) << c.record << " " << c.client;
    }
}

// A policy that itself ends by rejecting runs once, not nested inside its
// own walk: its match or its "-all" decides.
TEST_F(EvalTest, LocalPolicyEndingInFailRunsOnce) {
    // The policy has the very form that gets a policy inserted: a term that can pass, then a
    // rejecting all. The request's switch is still on while it runs, so this checks that it does
    // not start itself again.
    SPF_response_t *resp = nullptr;
    ASSERT_EQ(SPF_server_set_local_policy(server_, "ip4:192.0.2.99 -all", 0, &resp), SPF_E_NONE);
    SPF_response_destroy(resp);
    const struct {
        const char *client;
        std::string want;
    } cases[] = {
        {"192.0.2.99", kPass},
        {"192.0.2.97", kFail},
    };
    // The client .99 matches the policy's ip4. The client .97 does not and falls to the policy's
    // -all, whose fail is then the outcome of the whole check.
    for (const auto &c : cases) {
        Client(c.client);
        SPF_request_set_apply_local_policy(request_, 1);
        ResponsePtr r = Evaluate("v=spf1 ip4:10.0.0.1 -all");
        EXPECT_EQ(Outcome(r.get()), c.want) << c.client;
        // Named separately from the outcome so that a policy nested in itself until the depth
        // limit is reported as just that.
        EXPECT_NE(r->errcode, SPF_E_RECURSION) << c.client;
    }
}

// The entry checks: a client address and a current domain are needed.
TEST_F(EvalTest, EntryChecks) {
    // A permanent outcome, unknown: the request itself lacks something, so asking again would give
    // the same answer.
    const std::string not_configured =
        Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_NOT_CONFIGURED);
    // The record accepts any sender, so an evaluation that went on without an address or a domain
    // would show up as pass.
    RecordPtr rec = Compile("v=spf1 +all");
    ResponsePtr r(SPF_response_create(request_));
    // The fixture's request has no current domain at this point; Evaluate and Check supply it in
    // the other tests, and here the record is evaluated directly.
    EXPECT_EQ(SPF_record_evaluate(rec.get(), request_, r.get(), 0), SPF_E_NOT_CONFIGURED);
    EXPECT_EQ(Outcome(r.get()), not_configured);

    SPF_request_t *bare = SPF_request_new(server_);
    // The opposite case: this request has a current domain but was given no client address.
    bare->current_domain = "example.org";
    ResponsePtr r2(SPF_response_create(bare));
    EXPECT_EQ(SPF_record_evaluate(rec.get(), bare, r2.get(), 0), SPF_E_NOT_CONFIGURED);
    EXPECT_EQ(Outcome(r2.get()), not_configured);
    // The response was made for bare, so it goes first. Left to the end of the scope, it would be
    // destroyed after the request it belongs to.
    r2.reset();
    SPF_request_free(bare);
}

// The host is in the domain if it equals it or ends in a dot followed by it, without regard to
// case. "mail.example.org" ends in "ple.org", but no dot stands in front, so the answer is 0. The
// empty domain holds only the empty host: "b" in "" is 0 and "" in "" is 1.
TEST(HostnameInDomain, Table) {
    const struct {
        const char *host;
        const char *domain;
        int want;
    } cases[] = {
        {"mail.example.org", "example.org", 1},  {"mail.example.org", "EXAMPLE.Org", 1},
        {"MAIL.EXAMPLE.ORG", "mail.example.org", 1}, {"mail.example.org", "ple.org", 0},
        {"example.org", "mail.example.org", 0},  {"example.org", "example.net", 0},
        {"a.b", "b", 1}, {".b", "b", 1}, {"b", "", 0}, {"", "", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SPF_hostname_in_domain(c.host, c.domain), c.want) << c.host << " in " << c.domain;
}

// The CIDR that applies to the client: a/mx by family, ip4/ip6 their own.
TEST_F(EvalTest, MechClientCidr) {
    // The a term has one length for each family, mx and all have none, and ip4 and ip6 have their
    // own, so one record covers each source the length can come from.
    RecordPtr rec = Compile("v=spf1 a/24//64 mx ip4:192.0.2.0/25 ip6:2001:db8::/48 all");
    std::vector<const SPF_mech_t *> mechs;
    varden::MechWalker walk(rec.get());
    // The walker hands out the mechanisms in record order, and the indexes used below rely on it:
    // 0 is a, 1 mx, 2 ip4, 3 ip6 and 4 all.
    for (varden::MechView m; walk.next(m);) mechs.push_back(m.mech);
    ASSERT_EQ(mechs.size(), 5u);
    // The cast keeps the plain int indexes below from being converted to the vector's unsigned
    // index type without notice.
    auto mech_at = [&](int index) { return mechs[static_cast<size_t>(index)]; };
    EXPECT_EQ(SPF_mech_client_cidr(request_, mech_at(0)), 24);
    // 0 means that no length was given. It does not mean a match on any address: an mx or a term
    // without a length compares the full address, as ANoMatch and MxNoMatch show.
    EXPECT_EQ(SPF_mech_client_cidr(request_, mech_at(1)), 0);
    EXPECT_EQ(SPF_mech_client_cidr(request_, mech_at(2)), 25);
    // The client is IPv4 here, yet the ip6 term gives its own 48. Only terms that carry two
    // lengths are chosen by the client's family.
    EXPECT_EQ(SPF_mech_client_cidr(request_, mech_at(3)), 48);
    EXPECT_EQ(SPF_mech_client_cidr(request_, mech_at(4)), 0);
    Client("2001:db8::1");
    // The same a term now gives 64, the length after the double slash, as the client has become
    // IPv6.
    EXPECT_EQ(SPF_mech_client_cidr(request_, mech_at(0)), 64);
}

// Debug lines, written only when the server's debug level is set.
TEST_F(MechanismTest, DebugLines) {
    Zone("inc.example.org TXT \"v=spf1 mx:mx.example.org ptr:example.org\"\n");
    SPF_response_t *resp = nullptr;
    // The policy matches by exists for 192.0.2.1. In the first check the include matches before
    // the policy's place is reached; the last check is the one that needs it.
    ASSERT_EQ(SPF_server_set_local_policy(server_, "exists:%{ir}.bl.example.org", 0, &resp),
              SPF_E_NONE);
    SPF_response_destroy(resp);
    SPF_request_set_apply_local_policy(request_, 1);
    // Set on the server directly and after the set-up above, so that compiling the policy writes
    // no debug lines into the log looked at below.
    server_->debug = 1;
    EXPECT_EQ(Check("v=spf1 a:a.example.org include:inc.example.org -all"), kPass);
    ExpectLog("debug", "found 1 A records for a.example.org  (herrno: 0)");
    // The last number is the result of the comparison, 0 for no match. The a term has no length of
    // its own, and the line shows that it is compared as /32.
    ExpectLog("debug", "ip_match:  192.0.2.1 == 192.0.2.10  (/32 255.255.255.255):  0");
    ExpectLog("debug", "found SPF record: v=spf1 mx:mx.example.org ptr:example.org");
    ExpectLog("debug", "include/redirect:  got SPF record:  No errors");
    ExpectLog("debug", "found 2 MX records for mx.example.org  (herrno: 0)");
    // The number in front is the position of the exchange in the answer, counted from 0. Both
    // exchanges are asked, because the address of the first does not match.
    ExpectLog("debug", "0: found 1 A records for mx1.example.org  (herrno: 0)");
    ExpectLog("debug", "ip_match:  192.0.2.1 == 198.51.100.9  (/32 255.255.255.255):  0");
    ExpectLog("debug", "1: found 1 A records for mx2.example.org  (herrno: 0)");
    ExpectLog("debug", "ip_match:  192.0.2.1 == 192.0.2.30  (/32 255.255.255.255):  0");
    ExpectLog("debug", "got 1 PTR records for 192.0.2.1 (herrno: 0)");
    ExpectLog("debug", "0:  found 1 A records for mail.example.org  (herrno: 0)");
    // Two positions: the PTR name and then the address found for it. This address equals the
    // client's, which confirms the name, and the next line compares the name with the domain of
    // the term.
    ExpectLog("debug", "0: 0:  found 192.0.2.1");
    ExpectLog("debug", "mail.example.org ?=? example.org");
    ExpectLog("debug", "include/redirect:  executed SPF record:  No errors  result: pass  reason: mechanism");
    log().drop("debug");

    Client("2001:db8::1");
    EXPECT_EQ(Check("v=spf1 ip6:2001:db8::/33 -ip4:192.0.2.1 -all"), kPass);
    // A length that does not end on a group border shows how the mask is made: /33 is two full
    // groups and the top bit of the third, ffff:ffff:8000::. The client has that bit clear, like
    // the network, so the result is 1.
    ExpectLog("debug", "ip_match:  2001:db8::1 == 2001:db8::  (/33 ffff:ffff:8000::):  1");

    Client("192.0.2.1");
    EXPECT_EQ(Check("v=spf1 ip4:10.0.0.0/8 -all"), kPass);
    ExpectLog("debug", "ip_match:  192.0.2.1 == 10.0.0.0  (/8 255.0.0.0):  0");
    ExpectLog("debug", "found 1 A records for 1.2.0.192.bl.example.org  (herrno: 0)");
    ExpectLog("debug", "local_policy:  executed SPF record:  No errors  result: pass  reason: mechanism");
    log().drop("debug");
}

using InterpretDeathTest = EvalTest;

// The suite name ends in DeathTest, through the alias above, because GoogleTest runs suites named
// so before the others. Each EXPECT_DEATH runs its statement in a child process and looks for the
// text in what that child writes.
TEST_F(InterpretDeathTest, RequiredArguments) {
    RecordPtr rec = Compile("v=spf1 -all");
    ResponsePtr r(SPF_response_create(request_));
    EXPECT_DEATH(SPF_record_evaluate(nullptr, request_, r.get(), 0), "spf_record is NULL");
    EXPECT_DEATH(SPF_record_evaluate(rec.get(), nullptr, r.get(), 0), "spf_request is NULL");
    EXPECT_DEATH(SPF_record_evaluate(rec.get(), request_, nullptr, 0), "spf_response is NULL");
    // This changes the record in the test's own process and so holds for what follows; the three
    // checks above need the server still in place. The request has no current domain, which would
    // give SPF_E_NOT_CONFIGURED, so the test also shows that missing arguments are caught before
    // that.
    rec->server = nullptr;
    EXPECT_DEATH(SPF_record_evaluate(rec.get(), request_, r.get(), 0), "spf_server is NULL");
    EXPECT_DEATH(SPF_response_conclude(nullptr, SPF_RESULT_PASS, SPF_REASON_NONE, SPF_E_NONE),
                 "spf_response is NULL");
    // A response may be created without a request, but concluding it needs one, since the texts
    // are made from the request's values.
    ResponsePtr orphan(SPF_response_create(nullptr));
    EXPECT_DEATH(SPF_response_conclude(orphan.get(), SPF_RESULT_PASS, SPF_REASON_NONE, SPF_E_NONE),
                 "spf_request is NULL");
    EXPECT_DEATH(SPF_mech_client_cidr(request_, nullptr), "mech is NULL");
}

}  // namespace

namespace {

// Concluding stores the outcome, returns the code and rebuilds the texts;
// the SMTP comment only for the failing results.
TEST_F(EvalTest, ConcludeStoresAndBuildsTexts) {
    // exp-text gives the explanation in the record itself, so no lookup is needed. Its %_ stands
    // for a space, which turns "go%_away" into "go away".
    RecordPtr rec = Compile("v=spf1 -all exp-text=go%_away");
    // Set by hand, as the test concludes a response without evaluating the record. The response
    // gets its explanation from exp_record, which is why that is set too.
    request_->current_domain = request_->sender_domain;
    ResponsePtr r(SPF_response_create(request_));
    r->exp_record = rec.get();
    // The code passed in is also the return value, so a caller can conclude and return in one
    // statement.
    EXPECT_EQ(SPF_response_conclude(r.get(), SPF_RESULT_FAIL, SPF_REASON_MECHANISM, SPF_E_NONE),
              SPF_E_NONE);
    EXPECT_EQ(vt::Outcome(r.get()), vt::Outcome(SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0));
    ASSERT_NE(r->smtp_comment, nullptr);
    EXPECT_STREQ(r->smtp_comment, "go away : Reason: mechanism");
    ASSERT_NE(r->header_comment, nullptr);
    ASSERT_NE(r->received_header, nullptr);
    EXPECT_NE(strstr(r->received_header, r->header_comment), nullptr);

    // The same response is concluded a second time. All of the first outcome has to go: result,
    // reason and code are replaced and the texts are made again.
    EXPECT_EQ(SPF_response_conclude(r.get(), SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_DNS_FAILURE),
              SPF_E_DNS_FAILURE);
    EXPECT_EQ(vt::Outcome(r.get()), vt::Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_DNS_FAILURE));
    // An error has no SMTP comment, so the text of the earlier fail must be removed and not just
    // left in place.
    EXPECT_EQ(r->smtp_comment, nullptr);
    // The 20 characters are the length of the text compared, with the space after "error", so a
    // longer word that only begins with "error" would not match.
    EXPECT_EQ(strncmp(r->received_header, "Received-SPF: error ", 20), 0) << r->received_header;
}

// Senders and HELO names of any length and bytes go through every macro
// and mechanism to a plain result.
TEST_F(EvalTest, HostileRequestTexts) {
    // The a, mx, ptr and exists terms take their names from the sender, its parts, the HELO name
    // and the client. None of these names leads to a match, so a check that runs to its end
    // reaches -all.
    const std::string record =
        "v=spf1 a:%{l}.%{o}.%{h} mx:%{d}.x ptr:%{s} exists:%{ir}.%{v}.%{L}.%{H}.%{p} -all";
    // The list has an empty sender, ones without local part or domain, very long ones, control and
    // non-ASCII bytes, several "@" and names made only of dots or hyphens. The texts are passed as
    // C strings, so a zero byte would cut them short. In the hex escapes the next character must
    // not be a hex digit, or the compiler would read it as part of the number.
    const std::string senders[] = {
        "",
        "@",
        "user@",
        std::string(100000, 'a') + "@" + std::string(100000, 'b'),
        "ctl\t\r\n\x01@dom\x7f\xff\xe9.example",
        "a@b@c@d",
        std::string(5000, '.') + "@" + std::string(5000, '-'),
    };
    for (const std::string &s : senders) {
        Sender(s.c_str());
        // HELO gets the same text. It has to be set, because %{h} without a HELO name ends the
        // check as uninitialized (see AExpansionFails) and the later terms would not run.
        ASSERT_EQ(SPF_request_set_helo(request_, s.c_str()), SPF_E_NONE);
        ResponsePtr r = Evaluate(record);
        // Only the first 40 bytes go into the failure message, as two of the parts are 100000
        // bytes long.
        EXPECT_EQ(vt::Outcome(r.get()), vt::Outcome(SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0))
            << s.substr(0, 40);
        // Four DNS terms were counted, so each one was reached, and no expanded name ended the
        // check early. The fail comes from -all.
        EXPECT_EQ(r->dns_mechs_used, 4);
    }
}

}  // namespace

namespace {

// Records the compiler never makes: an unknown mechanism type ends the
// evaluation as unknown; a block shorter than its count is refused, not
// read past its end.
TEST_F(EvalTest, DamagedRecords) {
    // Needed because the records are evaluated directly. Without it each case would stop at the
    // entry check and not get to the damaged part.
    request_->current_domain = request_->sender_domain;
    const struct {
        uint8_t type;
        int mech_count;
        std::string want;
    } cases[] = {
        {0, 1, Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_UNKNOWN_MECHANISM)},
        {10, 1, Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_UNKNOWN_MECHANISM)},
        {SPF_MECH_IP4, 2, Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_INTERNAL)},
        {SPF_MECH_A, 2, Outcome(SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_INTERNAL)},
    };
    for (const auto &c : cases) {
        RecordPtr rec = Compile("v=spf1 ip4:10.0.0.1");
        // The bytes are changed by position, so the test first makes sure that the compiled ip4
        // term has the size it expects. If the layout changes, it stops here and does not damage
        // some other byte.
        ASSERT_EQ(rec->mechs_length, 8);
        rec->mechs[1] = c.type;
        // The count is raised without adding bytes, so it no longer agrees with mechs_length. A
        // fresh record is compiled for each case, so no damage carries over.
        rec->mech_count = static_cast<uint8_t>(c.mech_count);
        ResponsePtr r(SPF_response_create(request_));
        r->exp_record = rec.get();
        // The return value is left aside; the outcome in the response already holds the error code
        // and is what the case compares.
        SPF_record_evaluate(rec.get(), request_, r.get(), 0);
        EXPECT_EQ(vt::Outcome(r.get()), c.want) << int(c.type) << " x" << c.mech_count;
    }
}

}  // namespace

// RFC 7208 sections 4.6 to 6 in both modes: the DNS lookup limits, each
// mechanism, include's table of results, redirect, and exp. The sender is
// user@example.org and the client 192.0.2.1 unless a row says otherwise.
namespace {
namespace both_modes {

using vt::kFail;
using vt::kMech;
using vt::kNoReason;
using vt::kPass;
using vt::RfcCase;
using vt::Want;

// The expected values of the mode tables: result, reason and error code, with the SMTP comment as
// an optional fourth field that the exp table uses. In a row the library's default mode comes
// first and the RFC 7208 mode second.
const Want kSoftfail{SPF_RESULT_SOFTFAIL, kMech, 0};
const Want kNeutralDefault{SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, 0};
const Want kTemp{SPF_RESULT_ERROR, kNoReason, SPF_E_DNS_FAILURE};
// The RFC's permerror is the library's result unknown.
Want Perm(int code) { return {SPF_RESULT_UNKNOWN, kNoReason, code}; }
// The RFC's temperror is the library's result error. The same code can come with either one: too
// many lookups is temporary in the default mode and permanent in the RFC mode.
Want Temp(int code) { return {SPF_RESULT_ERROR, kNoReason, code}; }

constexpr const char *kClient = "192.0.2.1";
constexpr const char *kSender = "user@example.org";

// " a:h1.example.org a:h2.example.org ..." for n names, each with an
// address that is not the client's.
std::string a_terms(int n) {
    // Names are numbered from 1 and match those of a_zone, whose addresses differ from the
    // client's, so each term finds an answer and the walk goes on. As the answers are not empty,
    // they do not count as void lookups.
    std::string out;
    for (int i = 1; i <= n; ++i) out += " a:h" + std::to_string(i) + ".example.org";
    return out;
}
std::string a_zone(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "h" + std::to_string(i) + ".example.org A 198.51.100.1\n";
    return out;
}
// n MX names of example.org; only the last one is the client.
std::string mx_zone(int n) {
    // The preference rises with the number, so the exchange that matches is also the last in order
    // of preference. A match then proves that all n were looked at, and a limit below n shows as
    // no match.
    std::string out;
    for (int i = 1; i <= n; ++i) {
        out += "example.org MX " + std::to_string(i) + " mx" + std::to_string(i) + ".example.org\n";
        out += "mx" + std::to_string(i) + ".example.org A " +
               (i == n ? std::string(kClient) : std::string("198.51.100.1")) + "\n";
    }
    return out;
}
// n PTR names of the client; only the last one is confirmed and in the
// domain.
std::string ptr_zone(int n) {
    // The loop makes n - 1 names, since the last one is added after it. Those others lie outside
    // example.org and have no address, so only mail.example.org can match, and only if n names are
    // examined.
    std::string out;
    for (int i = 1; i < n; ++i)
        out += "1.2.0.192.in-addr.arpa PTR other" + std::to_string(i) + ".example.net\n";
    out += "1.2.0.192.in-addr.arpa PTR mail.example.org\nmail.example.org A 192.0.2.1\n";
    return out;
}

// Terms are passed with a leading space, because they are put directly behind "v=spf1".
std::string record(const std::string &terms) {
    return "example.org TXT \"v=spf1" + terms + "\"\n";
}

// The rows keep only c_str() pointers, so each zone text must be a named object that lives as long
// as the tables and is defined before them. The zone has eleven names even for ten terms; an
// unused name changes nothing.
const std::string kTenTerms = record(a_terms(10) + " -all") + a_zone(11);
// Both modes end in an error by different ways. The default mode runs the eleventh a term and
// refuses the -all behind it; the RFC mode does not allow the eleventh term at all.
const std::string kElevenTerms = record(a_terms(11) + " -all") + a_zone(11);
const std::string kTenThenIp4 = record(a_terms(10) + " ip4:192.0.2.1 -all") + a_zone(11);
// The redirect is counted as the eleventh DNS term. In the default mode it is still followed, and
// then the +all of its target is refused, so the target's pass does not become the result.
const std::string kTenThenRedirect = record(a_terms(10) + " redirect=r.example.org") +
                                     a_zone(11) + "r.example.org TXT \"v=spf1 +all\"\n";
const std::string kNineThenRedirect = record(a_terms(9) + " redirect=r.example.org") +
                                      a_zone(11) + "r.example.org TXT \"v=spf1 +all\"\n";
// One include, eight a terms inside it and one after it make exactly 10, so -all decides in both
// modes. The variant below adds an eleventh.
const std::string kIncludeCounts = record(" include:i.example.org a:h10.example.org -all") +
                                   "i.example.org TXT \"v=spf1" + a_terms(8) + "\"\n" + a_zone(11);
const std::string kIncludeCountsOver = record(" include:i.example.org a:h10.example.org a:h11.example.org -all") +
                                       "i.example.org TXT \"v=spf1" + a_terms(8) + "\"\n" + a_zone(11);
// Only the tenth exchange is the client. The default mode examines five names and fails, the RFC
// mode examines all ten and passes. With eleven exchanges the RFC mode ends as a permanent error
// and does not cut the list.
const std::string kTenMx = record(" mx -all") + mx_zone(10);
const std::string kElevenMx = record(" mx -all") + mx_zone(11);
// The tenth name is the one that matches, so the RFC mode just reaches it. With eleven names the
// matching one is ignored and the check fails, where eleven exchanges would be an error. The
// default mode stops after five in both.
const std::string kTenPtr = record(" ptr -all") + ptr_zone(10);
const std::string kElevenPtr = record(" ptr -all") + ptr_zone(11);

// 4.6.4: the limits. The library mode counts 10 DNS mechanisms and lets
// the eleventh run (temporary error at the twelfth term); the mode allows
// 10 DNS terms over the whole check, redirect and nested ones included.
const std::vector<RfcCase> kLimitCases = {
    {"TenDnsTerms", kTenTerms.c_str(), kClient, kSender, nullptr, kFail, kFail},
    {"ElevenDnsTerms", kElevenTerms.c_str(), kClient, kSender, nullptr,
     Temp(SPF_E_TOO_MANY_DNS_LOOKUPS), Perm(SPF_E_TOO_MANY_DNS_LOOKUPS)},
    {"TenDnsTermsThenIp4", kTenThenIp4.c_str(), kClient, kSender, nullptr, kPass, kPass},
    {"RedirectIsTheEleventh", kTenThenRedirect.c_str(), kClient, kSender, nullptr,
     Temp(SPF_E_TOO_MANY_DNS_LOOKUPS), Perm(SPF_E_TOO_MANY_DNS_LOOKUPS)},
    {"RedirectIsTheTenth", kNineThenRedirect.c_str(), kClient, kSender, nullptr, kPass, kPass},
    {"IncludeTermsCount", kIncludeCounts.c_str(), kClient, kSender, nullptr, kFail, kFail},
    {"IncludeTermsCountOver", kIncludeCountsOver.c_str(), kClient, kSender, nullptr,
     Temp(SPF_E_TOO_MANY_DNS_LOOKUPS), Perm(SPF_E_TOO_MANY_DNS_LOOKUPS)},
    // Void lookups: name errors and empty answers, two allowed.
    {"TwoVoidLookups", "example.org TXT \"v=spf1 a:nx1.example.org a:nx2.example.org -all\"\n",
     kClient, kSender, nullptr, kFail, kFail},
    {"ThreeVoidLookups",
     "example.org TXT \"v=spf1 a:nx1.example.org a:nx2.example.org a:nx3.example.org -all\"\n",
     kClient, kSender, nullptr, kFail, Perm(SPF_E_TOO_MANY_VOID_LOOKUPS)},
    {"VoidLookupsOfEveryKind",
     "example.org TXT \"v=spf1 mx:nodata.example.org exists:nx.example.org "
     "a:nodata.example.org -all\"\nnodata.example.org TXT \"x\"\n",
     kClient, kSender, nullptr, kFail, Perm(SPF_E_TOO_MANY_VOID_LOOKUPS)},
    {"VoidLookupsAcrossInclude",
     "example.org TXT \"v=spf1 a:nx1.example.org include:i.example.org -all\"\n"
     "i.example.org TXT \"v=spf1 a:nx2.example.org a:nx3.example.org\"\n",
     kClient, kSender, nullptr, kFail, Perm(SPF_E_TOO_MANY_VOID_LOOKUPS)},
    {"PtrNameErrorIsVoid",
     "example.org TXT \"v=spf1 ptr a:nx1.example.org a:nx2.example.org -all\"\n", kClient,
     kSender, nullptr, kFail, Perm(SPF_E_TOO_MANY_VOID_LOOKUPS)},
    {"AnswerIsNotVoid",
     "example.org TXT \"v=spf1 a:h1.example.org a:h2.example.org a:h3.example.org -all\"\n"
     "h1.example.org A 198.51.100.1\nh2.example.org A 198.51.100.1\nh3.example.org A 198.51.100.1\n",
     kClient, kSender, nullptr, kFail, kFail},
    // MX: more than 10 names is permerror; 10 are all looked at.
    {"TenMxNames", kTenMx.c_str(), kClient, kSender, nullptr, kFail, kPass},
    {"ElevenMxNames", kElevenMx.c_str(), kClient, kSender, nullptr, kFail,
     Perm(SPF_E_TOO_MANY_MX_NAMES)},
    // PTR: the first 10 names, the rest ignored.
    {"TenPtrNames", kTenPtr.c_str(), kClient, kSender, nullptr, kFail, kPass},
    {"ElevenPtrNames", kElevenPtr.c_str(), kClient, kSender, nullptr, kFail, kFail},
};

// 5: the mechanisms.
const std::vector<RfcCase> kMechanismCases = {
    // 5.1: "all" ends the walk; a redirect beside it is ignored wherever
    // it stands.
    {"AllBeforeRedirect",
     "example.org TXT \"v=spf1 -all redirect=r.example.org\"\nr.example.org TXT \"v=spf1 +all\"\n",
     kClient, kSender, nullptr, kFail, kFail},
    {"RedirectBeforeAll",
     "example.org TXT \"v=spf1 redirect=r.example.org -all\"\nr.example.org TXT \"v=spf1 +all\"\n",
     kClient, kSender, nullptr, kPass, kFail},
    {"AfterAllIgnored", "example.org TXT \"v=spf1 -all ip4:192.0.2.1\"\n", kClient, kSender,
     nullptr, kFail, kFail},
    // 5.3 "a": the address type follows the client; dual CIDR lengths.
    {"AMatchesIpv4", "example.org TXT \"v=spf1 a -all\"\nexample.org A 192.0.2.1\n", kClient,
     kSender, nullptr, kPass, kPass},
    {"AMatchesIpv6", "example.org TXT \"v=spf1 a -all\"\nexample.org AAAA 2001:db8::1\n",
     "2001:db8::1", kSender, nullptr, kPass, kPass},
    {"AIpv4CidrOfDual", "example.org TXT \"v=spf1 a:h.example.org/24//64 -all\"\nh.example.org A 192.0.2.200\n",
     kClient, kSender, nullptr, kPass, kPass},
    {"AIpv6CidrOfDual",
     "example.org TXT \"v=spf1 a:h.example.org/24//64 -all\"\nh.example.org AAAA 2001:db8::ffff\n",
     "2001:db8::1", kSender, nullptr, kPass, kPass},
    {"AMappedClientUsesA",
     "example.org TXT \"v=spf1 a:h.example.org -all\"\nh.example.org A 192.0.2.1\n",
     "::ffff:192.0.2.1", kSender, nullptr, kPass, kPass},
    {"AServerFailure", "example.org TXT \"v=spf1 a:h.example.org -all\"\nh.example.org SERVFAIL\n",
     kClient, kSender, nullptr, kTemp, kTemp},
    {"AOtherDnsError", "example.org TXT \"v=spf1 a:h.example.org -all\"\nh.example.org A FORMERR\n",
     kClient, kSender, nullptr, kFail, kTemp},
    {"ANameErrorIsNoMatch", "example.org TXT \"v=spf1 a:nx.example.org ~all\"\n", kClient,
     kSender, nullptr, kSoftfail, kSoftfail},
    {"ACaseInsensitive", "example.org TXT \"v=spf1 A:H.Example.ORG -all\"\nh.example.org A 192.0.2.1\n",
     kClient, kSender, nullptr, kPass, kPass},
    // 5.4 "mx": no implicit MX; a failing address lookup is temperror.
    {"MxNoImplicitMx", "example.org TXT \"v=spf1 mx -all\"\nexample.org A 192.0.2.1\n", kClient,
     kSender, nullptr, kFail, kFail},
    {"MxHostServerFailure",
     "example.org TXT \"v=spf1 mx -all\"\nexample.org MX 10 m.example.org\nm.example.org SERVFAIL\n",
     kClient, kSender, nullptr, kTemp, kTemp},
    {"MxIpv6Cidr",
     "example.org TXT \"v=spf1 mx//112 -all\"\nexample.org MX 10 m.example.org\n"
     "m.example.org AAAA 2001:db8::1:0\n",
     "2001:db8::1:99", kSender, nullptr, kPass, kPass},
    // 5.5 "ptr": PTR failures do not match; a name whose address lookup
    // fails is skipped; names compare without case and trailing dot.
    {"PtrLookupFailureIsNoMatch",
     "example.org TXT \"v=spf1 ptr -all\"\n1.2.0.192.in-addr.arpa SERVFAIL\n", kClient, kSender,
     nullptr, kTemp, kFail},
    {"PtrSkipsFailingName",
     "example.org TXT \"v=spf1 ptr -all\"\n1.2.0.192.in-addr.arpa PTR bad.example.org\n"
     "1.2.0.192.in-addr.arpa PTR mail.example.org\nbad.example.org SERVFAIL\n"
     "mail.example.org A 192.0.2.1\n",
     kClient, kSender, nullptr, kTemp, kPass},
    {"PtrUnconfirmedName",
     "example.org TXT \"v=spf1 ptr -all\"\n1.2.0.192.in-addr.arpa PTR mail.example.org\n"
     "mail.example.org A 192.0.2.99\n",
     kClient, kSender, nullptr, kFail, kFail},
    {"PtrSubdomainOnly",
     "example.org TXT \"v=spf1 ptr:ample.org -all\"\n1.2.0.192.in-addr.arpa PTR mail.example.org\n"
     "mail.example.org A 192.0.2.1\n",
     kClient, kSender, nullptr, kFail, kFail},
    {"PtrTrailingDot",
     "example.org TXT \"v=spf1 ptr:EXAMPLE.org. -all\"\n1.2.0.192.in-addr.arpa PTR mail.example.org\n"
     "mail.example.org A 192.0.2.1\n",
     kClient, kSender, nullptr, kFail, kPass},
    {"PtrIpv6",
     "example.org TXT \"v=spf1 ptr -all\"\n"
     "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa PTR v6.example.org\n"
     "v6.example.org AAAA 2001:db8::1\n",
     "2001:db8::1", kSender, nullptr, kPass, kPass},
    // 5.6: ip4 and ip6; an IPv4-mapped client is IPv4.
    {"Ip4Network", "example.org TXT \"v=spf1 ip4:192.0.2.0/24 -all\"\n", "192.0.2.200", kSender,
     nullptr, kPass, kPass},
    {"Ip6Network", "example.org TXT \"v=spf1 ip6:2001:db8::/32 -all\"\n", "2001:db8:ff::1",
     kSender, nullptr, kPass, kPass},
    {"Ip6NeverMatchesIpv4", "example.org TXT \"v=spf1 ip6:::ffff:192.0.2.1 -all\"\n",
     "::ffff:192.0.2.1", kSender, nullptr, kFail, kFail},
    // 5.6, 5.3: a CIDR length of 0 covers every address.
    {"Ip4SlashZero", "example.org TXT \"v=spf1 ip4:0.0.0.0/0 -all\"\n", "203.0.113.5", kSender,
     nullptr, {SPF_RESULT_INVALID, kNoReason, 0}, kPass},
    {"Ip6SlashZero", "example.org TXT \"v=spf1 ip6:::/0 -all\"\n", "2001:db8::5", kSender,
     nullptr, {SPF_RESULT_INVALID, kNoReason, 0}, kPass},
    {"ASlashZero", "example.org TXT \"v=spf1 a:h.example.org/0 -all\"\nh.example.org A 198.51.100.1\n",
     kClient, kSender, nullptr, {SPF_RESULT_INVALID, kNoReason, 0}, kPass},
    {"MxIpv6SlashZero",
     "example.org TXT \"v=spf1 mx//0 -all\"\nexample.org MX 10 m.example.org\n"
     "m.example.org AAAA 2001:db8::99\n",
     "2001:db8:ffff::1", kSender, nullptr, {SPF_RESULT_INVALID, kNoReason, 0}, kPass},
    // 5.7 "exists": an A lookup, also for IPv6 clients.
    {"ExistsUsesAForIpv6",
     "example.org TXT \"v=spf1 exists:e.example.org -all\"\ne.example.org A 127.0.0.2\n",
     "2001:db8::1", kSender, nullptr, kPass, kPass},
    {"ExistsIgnoresAaaa",
     "example.org TXT \"v=spf1 exists:e.example.org -all\"\ne.example.org AAAA 2001:db8::2\n",
     "2001:db8::1", kSender, nullptr, kFail, kFail},
    {"ExistsOtherDnsError",
     "example.org TXT \"v=spf1 exists:e.example.org -all\"\ne.example.org A FORMERR\n", kClient,
     kSender, nullptr, kFail, kTemp},
    // 4.8, 7.3: an expanded name that is no valid name does not match.
    {"ExpandedNameNotValid",
     "example.org TXT \"v=spf1 a:%{l}.example.org ?all\"\n", kClient, "a..b@example.org",
     nullptr, {SPF_RESULT_NEUTRAL, kMech, 0}, {SPF_RESULT_NEUTRAL, kMech, 0}},
};

// 5.2: include maps the included result, per the RFC's table.
const std::string kIncludeZone = R"(
pass.example.org      TXT "v=spf1 +all"
fail.example.org      TXT "v=spf1 -all"
soft.example.org      TXT "v=spf1 ~all"
neutral.example.org   TXT "v=spf1 ?all"
temp.example.org      TXT "v=spf1 a:sf.example.org -all"
sf.example.org        SERVFAIL
perm.example.org      TXT "v=spf1 include:none.example.org"
norecord.example.org  A   192.0.2.9
bad.example.org       TXT "v=spf1 ip4:300.1.1.1"
two.example.org       TXT "v=spf1 +all"
two.example.org       TXT "v=spf1 -all"
txtfail.example.org   SERVFAIL
)";
// The record ends in ~all, so the three ways an include can end look different: a match gives
// pass, or fail with a "-" in front, going on gives softfail, and an error ends the check.
std::string include_row(const char *term) {
    return kIncludeZone + "example.org TXT \"v=spf1 " + term + " ~all\"\n";
}
const std::string kIncPass = include_row("include:pass.example.org");
const std::string kIncMinusPass = include_row("-include:pass.example.org");
const std::string kIncFail = include_row("include:fail.example.org");
const std::string kIncSoft = include_row("include:soft.example.org");
const std::string kIncNeutral = include_row("include:neutral.example.org");
const std::string kIncTemp = include_row("include:temp.example.org");
// The target has an include of its own whose domain does not exist, so the error arises two levels
// down. In both modes it has to come up through both includes and not be taken for "no match".
const std::string kIncPerm = include_row("include:perm.example.org");
// The name exists but has only an address and no TXT record; the next row's name does not exist at
// all. Both count as having no record.
const std::string kIncNone = include_row("include:norecord.example.org");
const std::string kIncNx = include_row("include:nx.example.org");
// The target has a record that does not compile. The default mode reports this as having no
// record, while the RFC mode keeps the code of the syntax error.
const std::string kIncBad = include_row("include:bad.example.org");
const std::string kIncTwo = include_row("include:two.example.org");
const std::string kIncTxtFail = include_row("include:txtfail.example.org");
const std::string kIncInvalid = include_row("include:%{l}.example.org");
// The loop goes over two domains, and neither record includes itself, so it is the count of DNS
// terms that ends it, as in ChainsAndLoops.
const std::string kIncLoop = include_row("include:loop.example.org") +
                             "loop.example.org TXT \"v=spf1 include:example.org\"\n";

// Pass is a match, and fail, softfail and neutral go on to ~all. Both modes agree on these and on
// the temporary errors from DNS. They part where the target has no usable record: the default mode
// gives a temporary error, the RFC mode a permanent one, mostly with a more exact code.
const std::vector<RfcCase> kIncludeCases = {
    {"Pass", kIncPass.c_str(), kClient, kSender, nullptr, kPass, kPass},
    {"PassWithQualifier", kIncMinusPass.c_str(), kClient, kSender, nullptr, kFail, kFail},
    {"Fail", kIncFail.c_str(), kClient, kSender, nullptr, kSoftfail, kSoftfail},
    {"Softfail", kIncSoft.c_str(), kClient, kSender, nullptr, kSoftfail, kSoftfail},
    {"Neutral", kIncNeutral.c_str(), kClient, kSender, nullptr, kSoftfail, kSoftfail},
    {"Temperror", kIncTemp.c_str(), kClient, kSender, nullptr, kTemp, kTemp},
    {"Permerror", kIncPerm.c_str(), kClient, kSender, nullptr,
     Temp(SPF_E_NO_RECORD), Perm(SPF_E_INCLUDE_NONE)},
    {"NoRecord", kIncNone.c_str(), kClient, kSender, nullptr, Temp(SPF_E_NO_RECORD),
     Perm(SPF_E_INCLUDE_NONE)},
    {"NoSuchName", kIncNx.c_str(), kClient, kSender, nullptr, Temp(SPF_E_NO_RECORD),
     Perm(SPF_E_INCLUDE_NONE)},
    {"SyntaxError", kIncBad.c_str(), kClient, kSender, nullptr, Temp(SPF_E_NO_RECORD),
     Perm(SPF_E_BAD_IP4)},
    {"TwoRecords", kIncTwo.c_str(), kClient, kSender, nullptr, Temp(SPF_E_RESULT_UNKNOWN),
     Perm(SPF_E_RESULT_UNKNOWN)},
    {"TxtLookupFails", kIncTxtFail.c_str(), kClient, kSender, nullptr, kTemp, kTemp},
    // A loop of includes ends at the limit of 10 DNS terms.
    {"Loop", kIncLoop.c_str(),
     kClient, kSender, nullptr, Temp(SPF_E_TOO_MANY_DNS_LOOKUPS),
     Perm(SPF_E_TOO_MANY_DNS_LOOKUPS)},
    {"TargetNotAName", kIncInvalid.c_str(), kClient, "a..b@example.org", nullptr,
     Temp(SPF_E_NO_RECORD), Perm(SPF_E_INVALID_DOMAIN)},
};

// 6.1: redirect is a modifier, used only when no mechanism matched.
const std::vector<RfcCase> kRedirectCases = {
    {"UsedWhenNothingMatched",
     "example.org TXT \"v=spf1 ip4:198.51.100.1 redirect=r.example.org\"\n"
     "r.example.org TXT \"v=spf1 -all\"\n",
     kClient, kSender, nullptr, kFail, kFail},
    {"MechanismAfterItStillFirst",
     "example.org TXT \"v=spf1 redirect=r.example.org ip4:192.0.2.1\"\n"
     "r.example.org TXT \"v=spf1 -all\"\n",
     kClient, kSender, nullptr, kFail, kPass},
    {"TargetWithoutRecord",
     "example.org TXT \"v=spf1 redirect=r.example.org\"\nr.example.org A 192.0.2.9\n", kClient,
     kSender, nullptr, Temp(SPF_E_NO_RECORD), Perm(SPF_E_NO_RECORD)},
    {"TargetNotAName", "example.org TXT \"v=spf1 redirect=%{l}.example.org\"\n", kClient,
     "a..b@example.org", nullptr, Temp(SPF_E_NO_RECORD), Perm(SPF_E_INVALID_DOMAIN)},
    {"TargetTemperror",
     "example.org TXT \"v=spf1 redirect=r.example.org\"\nr.example.org SERVFAIL\n", kClient,
     kSender, nullptr, kTemp, kTemp},
    {"TargetDefaultIsFinal",
     "example.org TXT \"v=spf1 redirect=r.example.org\"\nr.example.org TXT \"v=spf1 ip4:198.51.100.1\"\n",
     kClient, kSender, nullptr, kNeutralDefault, kNeutralDefault},
    {"ChainOfRedirects",
     "example.org TXT \"v=spf1 redirect=r1.example.org\"\n"
     "r1.example.org TXT \"v=spf1 redirect=r2.example.org\"\n"
     "r2.example.org TXT \"v=spf1 a:r2.example.org -all\"\nr2.example.org A 192.0.2.1\n",
     kClient, kSender, nullptr, kPass, kPass},
    {"MacroInTarget",
     "example.org TXT \"v=spf1 redirect=_spf.%{d}\"\n_spf.example.org TXT \"v=spf1 -all\"\n",
     kClient, kSender, nullptr, kFail, kFail},
};

// 6.2: exp explains a fail; the text is the one TXT record of the named
// domain, expanded; anything that goes wrong gives the default text.
const char kDefaultText[] =
    "Please see http://" VARDEN_EXP_HOST "/why.html?sender=user%40example.org&ip=192.0.2.1"
    "&receiver=mx.example.net : Reason: mechanism";
// The mode's SMTP comment is the explanation string alone.
const char kDefaultTextRfc[] =
    "Please see http://" VARDEN_EXP_HOST "/why.html?sender=user%40example.org&ip=192.0.2.1"
    "&receiver=mx.example.net";
// The default mode puts the reason behind the explanation and the RFC mode does not, so each
// expected text exists in two forms. Apart from that, the two must be equal.
const Want kFailExplained{SPF_RESULT_FAIL, kMech, 0,
                          "192.0.2.1 is not one of example.org's senders : Reason: mechanism"};
const Want kFailExplainedRfc{SPF_RESULT_FAIL, kMech, 0,
                             "192.0.2.1 is not one of example.org's senders"};
// The text used when the record gives no usable explanation. The rows for a missing name, a server
// failure and a bad macro all expect it, and the result stays fail: trouble with the explanation
// does not change the outcome.
const Want kFailDefault{SPF_RESULT_FAIL, kMech, 0, kDefaultText};
const Want kFailDefaultRfc{SPF_RESULT_FAIL, kMech, 0, kDefaultTextRfc};

// The modes differ in what they accept as an explanation. With two TXT records the default mode
// takes the first, and the RFC mode falls back to its default text. The default mode also explains
// a softfail and knows exp-text. In both modes %{d} in a redirect target's explanation gives the
// target's domain, r.example.org, and a target without exp leads to the default text even though
// the first record names one.
const std::vector<RfcCase> kExpCases = {
    {"Explained",
     "example.org TXT \"v=spf1 -all exp=why.example.org\"\n"
     "why.example.org TXT \"%{i} is not one of %{d}'s senders\"\n",
     kClient, kSender, nullptr, kFailExplained, kFailExplainedRfc},
    {"StringsJoined",
     "example.org TXT \"v=spf1 -all exp=why.example.org\"\n"
     "why.example.org TXT \"%{i} is not one of \" \"%{d}'s senders\"\n",
     kClient, kSender, nullptr, kFailExplained, kFailExplainedRfc},
    {"TwoTxtRecords",
     "example.org TXT \"v=spf1 -all exp=why.example.org\"\n"
     "why.example.org TXT \"%{i} is not one of %{d}'s senders\"\nwhy.example.org TXT \"other\"\n",
     kClient, kSender, nullptr, kFailExplained, kFailDefaultRfc},
    {"NoSuchName", "example.org TXT \"v=spf1 -all exp=nx.example.org\"\n", kClient, kSender,
     nullptr, kFailDefault, kFailDefaultRfc},
    {"ServerFailure",
     "example.org TXT \"v=spf1 -all exp=why.example.org\"\nwhy.example.org SERVFAIL\n", kClient,
     kSender, nullptr, kFailDefault, kFailDefaultRfc},
    {"BadMacro",
     "example.org TXT \"v=spf1 -all exp=why.example.org\"\nwhy.example.org TXT \"see %{x}\"\n",
     kClient, kSender, nullptr, {SPF_RESULT_FAIL, kMech, 0, kDefaultText}, kFailDefaultRfc},
    {"NotAscii",
     "example.org TXT \"v=spf1 -all exp=why.example.org\"\nwhy.example.org TXT \"caf\\233\"\n",
     kClient, kSender, nullptr, {SPF_RESULT_FAIL, kMech, 0, "caf\xe9 : Reason: mechanism"},
     kFailDefaultRfc},
    {"NulInText",
     "example.org TXT \"v=spf1 -all exp=why.example.org\"\nwhy.example.org TXT \\# 8 07676f0061776179\n",
     kClient, kSender, nullptr, {SPF_RESULT_FAIL, kMech, 0, "go : Reason: mechanism"},
     kFailDefaultRfc},
    // exp-text is not RFC 7208's: an unknown modifier, ignored.
    {"ExpTextModifier", "example.org TXT \"v=spf1 -all exp-text=Go%_away\"\n", kClient, kSender,
     nullptr, {SPF_RESULT_FAIL, kMech, 0, "Go away : Reason: mechanism"}, kFailDefaultRfc},
    // Only a fail is explained.
    {"SoftfailNotExplained",
     "example.org TXT \"v=spf1 ~all exp=why.example.org\"\n"
     "why.example.org TXT \"%{i} is not one of %{d}'s senders\"\n",
     kClient, kSender, nullptr,
     {SPF_RESULT_SOFTFAIL, kMech, 0,
      "192.0.2.1 is not one of example.org's senders : Reason: mechanism"},
     {SPF_RESULT_SOFTFAIL, kMech, 0, "(null)"}},
    // The explanation of an include's target is never used; that of a
    // redirect's target replaces the original one.
    {"IncludeTargetsExpUnused",
     "example.org TXT \"v=spf1 include:i.example.org -all\"\n"
     "i.example.org TXT \"v=spf1 ip4:198.51.100.1 exp=why.example.org\"\n"
     "why.example.org TXT \"%{i} is not one of %{d}'s senders\"\n",
     kClient, kSender, nullptr, kFailDefault, kFailDefaultRfc},
    {"RedirectTargetsExpUsed",
     "example.org TXT \"v=spf1 exp=other.example.org redirect=r.example.org\"\n"
     "r.example.org TXT \"v=spf1 -all exp=why.example.org\"\n"
     "why.example.org TXT \"%{i} is not one of %{d}'s senders\"\n"
     "other.example.org TXT \"not this one\"\n",
     kClient, kSender, nullptr,
     {SPF_RESULT_FAIL, kMech, 0,
      "192.0.2.1 is not one of r.example.org's senders : Reason: mechanism"},
     {SPF_RESULT_FAIL, kMech, 0, "192.0.2.1 is not one of r.example.org's senders"}},
    {"RedirectTargetWithoutExp",
     "example.org TXT \"v=spf1 exp=why.example.org redirect=r.example.org\"\n"
     "r.example.org TXT \"v=spf1 -all\"\n"
     "why.example.org TXT \"%{i} is not one of %{d}'s senders\"\n",
     kClient, kSender, nullptr, kFailDefault, kFailDefaultRfc},
};

// The rows on void lookups differ only in the RFC mode, which allows two. In PtrNameErrorIsVoid
// the client has no reverse name, which is the first, nx1 is the second, and nx2 goes over the
// limit. The default mode has no such limit and lets -all decide.
VT_RFC_CASE_SUITE(Rfc7208Section4_6_4, Limits, kLimitCases);

// Where the two columns differ, the mode changes a rule and not the data. A length of 0 is refused
// as invalid in the default mode and covers every address in the RFC mode. A failing PTR lookup is
// a temporary error in the first and no match in the second.
VT_RFC_CASE_SUITE(Rfc7208Section5, Mechanisms, kMechanismCases);

VT_RFC_CASE_SUITE(Rfc7208Section5_2, Include, kIncludeCases);

// The default mode takes a redirect where it stands, so in MechanismAfterItStillFirst the target's
// fail is final. The RFC mode first tries the ip4 term behind it, which matches and gives pass.
VT_RFC_CASE_SUITE(Rfc7208Section6_1, Redirect, kRedirectCases);

VT_RFC_CASE_SUITE(Rfc7208Section6_2, Explanation, kExpCases);

}  // namespace both_modes
}  // namespace
