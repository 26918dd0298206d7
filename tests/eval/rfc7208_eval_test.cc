// RFC 7208 sections 4.6 to 6 in both modes: the DNS lookup limits, each
// mechanism, include's table of results, redirect, and exp. The sender is
// user@example.org and the client 192.0.2.1 unless a row says otherwise.
#include "eval/rfc_cases.h"

#include <string>
#include <vector>

namespace {

using vt::kFail;
using vt::kMech;
using vt::kNoReason;
using vt::kPass;
using vt::RfcCase;
using vt::Want;

// Expected where a mechanism finds no match and the walk reaches "~all". In the include table this
// separates "the include did not match" from a pass or an error handed on from the target.
const Want kSoftfail{SPF_RESULT_SOFTFAIL, kMech, 0};
// The outcome when a record runs out with no match and no redirect left to follow. It differs from
// a neutral given by "?all", which has kMech as its reason because a mechanism did match.
const Want kNeutralDefault{SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, 0};
// Stands in both columns where a SERVFAIL must stop the check in either mode. Rows on which the
// modes disagree pair it with another value: a failing PTR lookup gives kTemp in the library mode
// and kFail in the RFC mode.
const Want kTemp{SPF_RESULT_ERROR, kNoReason, SPF_E_DNS_FAILURE};
// Permanent and temporary errors differ here in the result alone, so one error code can serve both
// columns of a row. Eleven DNS terms, for example, are Temp(SPF_E_TOO_MANY_DNS_LOOKUPS) in the
// library column and Perm of the same code in the RFC mode's column, which comes last.
Want Perm(int code) { return {SPF_RESULT_UNKNOWN, kNoReason, code}; }
// Unlike kTemp, this takes the code, for the cases where the library mode reports something other
// than a DNS failure as a temporary error, such as a missing record or too many lookups.
Want Temp(int code) { return {SPF_RESULT_ERROR, kNoReason, code}; }

// This address is also written out by hand, in the reverse name 1.2.0.192.in-addr.arpa and the A
// record of ptr_zone(), in many zone texts and in the default explanation texts. Changing it here
// alone would break those rows.
constexpr const char *kClient = "192.0.2.1";
// The domain decides which record is checked first, so the zones publish theirs at example.org.
// The whole address is also part of the default explanation texts, written there as
// user%40example.org.
constexpr const char *kSender = "user@example.org";

// " a:h1.example.org a:h2.example.org ..." for n names, each with an
// address that is not the client's.
std::string a_terms(int n) {
    std::string out;
    // Each term brings its own leading space, so the result can directly follow "v=spf1" or other
    // terms. For n = 0 the string is empty and the record stays well formed.
    for (int i = 1; i <= n; ++i) out += " a:h" + std::to_string(i) + ".example.org";
    return out;
}
// Gives an address to each of the names a_terms() asks for. Since the names do resolve, the
// lookups are not void, and a row built on them tests the limit on DNS terms without touching the
// limit of two void lookups.
std::string a_zone(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += "h" + std::to_string(i) + ".example.org A 198.51.100.1\n";
    return out;
}
// n MX names of example.org; only the last one is the client.
std::string mx_zone(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) {
        // The preference grows with i, so the client's host is last by preference as well as by
        // position. A match therefore shows that the hosts before it were all passed over first.
        out += "example.org MX " + std::to_string(i) + " mx" + std::to_string(i) + ".example.org\n";
        out += "mx" + std::to_string(i) + ".example.org A " +
               (i == n ? std::string(kClient) : std::string("198.51.100.1")) + "\n";
    }
    return out;
}
// n PTR names of the client; only the last one is confirmed and in the
// domain.
std::string ptr_zone(int n) {
    std::string out;
    // The loop stops at n - 1 because the confirmed name added below makes up the n. These names
    // have no address records and lie outside example.org, so they cannot match. The row with ten
    // names expects a pass in the RFC mode, so nine such names must not use up the two allowed
    // void lookups.
    for (int i = 1; i < n; ++i)
        out += "1.2.0.192.in-addr.arpa PTR other" + std::to_string(i) + ".example.net\n";
    // Written last on purpose: the rows rely on this name being the nth one in the answer. With n
    // = 10 it is still among the ten names looked at, with n = 11 it is the one ignored and "-all"
    // decides.
    out += "1.2.0.192.in-addr.arpa PTR mail.example.org\nmail.example.org A 192.0.2.1\n";
    return out;
}

// Builds the zone line for the sender's domain. The terms must start with a space, as nothing is
// put between them and "v=spf1". The line ends in a newline so that further zone lines can be
// appended.
std::string record(const std::string &terms) {
    return "example.org TXT \"v=spf1" + terms + "\"\n";
}

// The tables below take c_str() of these strings, so the strings must be defined above them:
// objects at namespace scope in one file are initialised from top to bottom. Here ten lookups find
// nothing and "-all" gives the fail in both modes. The address for h11 is spare and never asked
// for.
const std::string kTenTerms = record(a_terms(10) + " -all") + a_zone(11);
// One term over the limit. Reaching "-all" would give a plain fail, so the expected error shows
// that the limit stopped the walk first.
const std::string kElevenTerms = record(a_terms(11) + " -all") + a_zone(11);
// "ip4" needs no DNS, so it must still be evaluated once the ten lookups are spent. A pass shows
// that the limit is not applied to terms of that kind.
const std::string kTenThenIp4 = record(a_terms(10) + " ip4:192.0.2.1 -all") + a_zone(11);
// There is no "all" here, since in the RFC mode it would make the redirect ignored. The target
// says "+all", so a redirect that went uncounted would show up as a pass instead of the expected
// error.
const std::string kTenThenRedirect = record(a_terms(10) + " redirect=r.example.org") +
                                     a_zone(11) + "r.example.org TXT \"v=spf1 +all\"\n";
// Nine "a" terms and the redirect make exactly ten. The target's "+all" costs no further lookup,
// so both modes pass.
const std::string kNineThenRedirect = record(a_terms(9) + " redirect=r.example.org") +
                                      a_zone(11) + "r.example.org TXT \"v=spf1 +all\"\n";
// The include is one term, the eight inside it bring the count to nine, and a:h10 makes ten. The
// included record has no "all", so it ends neutral, the include does not match and the outer
// record goes on to "-all".
const std::string kIncludeCounts = record(" include:i.example.org a:h10.example.org -all") +
                                   "i.example.org TXT \"v=spf1" + a_terms(8) + "\"\n" + a_zone(11);
// As above with a:h11 as the eleventh term. If the count were restarted or restored after the
// include, only three outer terms would be seen and the check would end in a fail instead of an
// error.
const std::string kIncludeCountsOver = record(" include:i.example.org a:h10.example.org a:h11.example.org -all") +
                                       "i.example.org TXT \"v=spf1" + a_terms(8) + "\"\n" + a_zone(11);
// The "mx" is a single DNS term, so these two records stay far below the limit on terms and
// exercise the separate limit on MX names.
const std::string kTenMx = record(" mx -all") + mx_zone(10);
// The client is the eleventh host. A pass would mean that it was looked at despite the limit, and
// a fail in the RFC mode would mean that the surplus names were dropped instead of refused.
const std::string kElevenMx = record(" mx -all") + mx_zone(11);
const std::string kTenPtr = record(" ptr -all") + ptr_zone(10);
// Unlike surplus MX names, surplus PTR names are no error: the expected result is an ordinary fail
// from "-all" in both modes.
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
// Appends the sender's record to the shared targets. The term is given without a leading space,
// unlike the argument of record(). The outer "~all" makes the outcomes readable: a match gives the
// include's own qualifier, no match gives softfail, and an error ends the check before "~all".
std::string include_row(const char *term) {
    return kIncludeZone + "example.org TXT \"v=spf1 " + term + " ~all\"\n";
}
const std::string kIncPass = include_row("include:pass.example.org");
// The target passes, so the include matches and its "-" turns that into a fail. The outer
// qualifier decides, not the target's result.
const std::string kIncMinusPass = include_row("-include:pass.example.org");
// The target's fail only means "no match". Softfail is expected from the outer "~all"; a fail here
// would mean that the target's result had been copied.
const std::string kIncFail = include_row("include:fail.example.org");
const std::string kIncSoft = include_row("include:soft.example.org");
const std::string kIncNeutral = include_row("include:neutral.example.org");
// The target's record is found, but its "a" term meets a SERVFAIL before "-all" is reached.
// Compare kIncTxtFail, where fetching the target's record itself fails.
const std::string kIncTemp = include_row("include:temp.example.org");
// One level deeper than kIncNone: the target has a record, whose own include names a domain that
// is not in the zone. The error of the inner include has to come through the outer one with its
// code unchanged.
const std::string kIncPerm = include_row("include:perm.example.org");
// This name exists but has just an A record, so the TXT query has no data. kIncNx covers the name
// that does not exist, and both must end alike.
const std::string kIncNone = include_row("include:norecord.example.org");
const std::string kIncNx = include_row("include:nx.example.org");
// 300 does not fit in an address octet. The RFC mode reports that syntax error by its own code,
// the library mode as a missing record.
const std::string kIncBad = include_row("include:bad.example.org");
// The two records contradict each other, "+all" and "-all", so picking either one would show up as
// a pass or a softfail instead of the expected error.
const std::string kIncTwo = include_row("include:two.example.org");
const std::string kIncTxtFail = include_row("include:txtfail.example.org");
const std::string kIncInvalid = include_row("include:%{l}.example.org");
// The two records include each other, and each include uses up one DNS term. No address is ever
// compared, so the term limit is what ends the recursion.
const std::string kIncLoop = include_row("include:loop.example.org") +
                             "loop.example.org TXT \"v=spf1 include:example.org\"\n";

// In each row the library mode's result comes before the RFC mode's. They agree as long as the
// target gives a result or a DNS failure. They part where the target has no single usable record:
// the library mode then expects a temporary error, the RFC mode a permanent one, often with a more
// exact code.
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
// The rows' text "%{i} is not one of %{d}'s senders" expanded for kClient and example.org. The
// fourth field is the expected explanation, which the constants at the top leave out. The library
// mode adds " : Reason: mechanism" to it.
const Want kFailExplained{SPF_RESULT_FAIL, kMech, 0,
                          "192.0.2.1 is not one of example.org's senders : Reason: mechanism"};
const Want kFailExplainedRfc{SPF_RESULT_FAIL, kMech, 0,
                             "192.0.2.1 is not one of example.org's senders"};
// Holds kSender and kClient inside its text, so it fits rows that use those two values and no
// others.
const Want kFailDefault{SPF_RESULT_FAIL, kMech, 0, kDefaultText};
const Want kFailDefaultRfc{SPF_RESULT_FAIL, kMech, 0, kDefaultTextRfc};

// The library mode is laxer: it explains a softfail, takes a text despite a second TXT record, and
// keeps the byte 233 (\xe9) and the part before a NUL. The RFC mode falls back to the default text
// in these cases, except that a softfail gets no explanation, "(null)". After a redirect %{d} is
// the target, hence r.example.org in that row's text.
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

// Row names such as NoSuchName and TargetNotAName occur in more than one table, so each table gets
// a suite and group name of its own.
VT_RFC_CASE_SUITE(Rfc7208Section4_6_4, Limits, kLimitCases);

// Some rows hang on exact numbers. In MxIpv6Cidr, /112 leaves the last 16 bits free, so
// 2001:db8::1:0 covers the client 2001:db8::1:99. In PtrSubdomainOnly, "ample.org" is a tail of
// mail.example.org as text but not at a label boundary, so it must not match. A length of 0 is an
// invalid record in the library mode and a match in the RFC mode.
VT_RFC_CASE_SUITE(Rfc7208Section5, Mechanisms, kMechanismCases);

VT_RFC_CASE_SUITE(Rfc7208Section5_2, Include, kIncludeCases);

VT_RFC_CASE_SUITE(Rfc7208Section6_1, Redirect, kRedirectCases);

VT_RFC_CASE_SUITE(Rfc7208Section6_2, Explanation, kExpCases);

}  // namespace
