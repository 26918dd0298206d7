// DNS work of one check under adversarial zones: include trees, redirect
// chains, mx and ptr with many names, exists with macros, void answers.
// The in-memory DNS layer counts every query the check sends; each case
// states the exact count its zone forces, and all stay within the bound
// the limits give (fuzz/dns_bound.h).
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include "dns_bound.h"
#include "eval/eval_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr const char *kZone = ".bounds.fuzz.test";

std::string name(const std::string &label) { return label + kZone; }

std::string repeat(const std::string &term, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += " " + term;
    return out;
}

// A TXT record in character-strings of at most 255 bytes.
std::string txt(const std::string &owner, const std::string &record) {
    std::string out = owner + " TXT";
    for (size_t i = 0; i < record.size(); i += 255) out += " \"" + record.substr(i, 255) + "\"";
    return out + "\n";
}

// Seven exchanges (two more than are examined), none of them the client.
std::string seven_mx(const std::string &owner) {
    std::string z;
    for (int i = 0; i < 7; i++) {
        std::string host = "x" + std::to_string(i) + "." + owner;
        z += owner + " MX " + std::to_string(10 + i) + " " + host + "\n";
        z += host + " A 198.51.100." + std::to_string(i + 1) + "\n";
        z += host + " AAAA 2001:db8:ffff::" + std::to_string(i + 1) + "\n";
    }
    return z;
}

// Seven PTR names for the client's reverse name, each confirmed by an
// address record of the client, none inside the domains the records name.
std::string seven_ptr(const std::string &reverse, bool ipv6, const char *client) {
    std::string z;
    for (int i = 0; i < 7; i++) {
        std::string host = "p" + std::to_string(i) + ".elsewhere.fuzz.test";
        z += reverse + " PTR " + host + "\n";
        z += host + (ipv6 ? " AAAA " : " A ") + client + "\n";
    }
    return z;
}

std::string ipv4_reverse(const char *ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    char buf[SPF_DNS_IPV4_REVERSE_SIZE];
    SPF_dns_ipv4_reverse_name(a, buf);
    return buf;
}

std::string ipv6_reverse(const char *ip) {
    in6_addr a{};
    inet_pton(AF_INET6, ip, &a);
    char buf[SPF_DNS_IPV6_REVERSE_SIZE];
    SPF_dns_ipv6_reverse_name(a, buf);
    return buf;
}

constexpr const char *kV4 = "192.0.2.1";
constexpr const char *kV6 = "2001:db8::1";

struct BoundsCase {
    const char *name;
    const char *client;
    std::string domain;  // the sender's domain
    std::string zone;
    std::string want_outcome;  // vt::Outcome of the response
    long want_queries;
    int want_mechs_used;
};

void PrintTo(const BoundsCase &c, std::ostream *os) { *os << c.name; }

// An include tree three levels deep, ten includes per record: without a
// limit for the whole check it would take over a thousand queries.
std::string include_tree() {
    std::string z;
    std::string top = name("tree");
    std::string rec = "v=spf1";
    for (int i = 0; i < 10; i++) rec += " include:t" + std::to_string(i) + "." + top;
    const std::string exp = " exp=" + name("explain");
    z += txt(top, rec + " -all" + exp);
    for (int i = 0; i < 10; i++) {
        std::string n1 = "t" + std::to_string(i) + "." + top;
        std::string r1 = "v=spf1";
        for (int j = 0; j < 10; j++) r1 += " include:t" + std::to_string(j) + "." + n1;
        z += txt(n1, r1 + " -all" + exp);
        for (int j = 0; j < 10; j++) {
            std::string n2 = "t" + std::to_string(j) + "." + n1;
            std::string r2 = "v=spf1";
            for (int k = 0; k < 10; k++) r2 += " include:t" + std::to_string(k) + "." + n2;
            z += txt(n2, r2 + " -all" + exp);
            for (int k = 0; k < 10; k++)
                z += txt("t" + std::to_string(k) + "." + n2,
                         "v=spf1 a:nowhere" + std::string(kZone) + " -all" + exp);
        }
    }
    z += name("explain") + " TXT \"not you\"\n";
    return z;
}

std::string redirect_chain() {
    std::string z;
    for (int i = 0; i < 30; i++)
        z += txt("r" + std::to_string(i) + name(".chain"),
                 "v=spf1 redirect=r" + std::to_string(i + 1) + name(".chain"));
    return z;
}

std::vector<BoundsCase> cases() {
    std::vector<BoundsCase> v;
    const std::string kTooMany = vt::Outcome(SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_TOO_MANY_DNS_LOOKUPS);
    const std::string kFail = vt::Outcome(SPF_RESULT_FAIL, SPF_REASON_MECHANISM, SPF_E_NONE);

    // Eleven mx run (the eleventh reaches the limit), five exchanges each;
    // the -all after them fails the limit test.
    v.push_back({"MxManyNames", kV4, name("mx"),
                 txt(name("mx"), "v=spf1" + repeat("mx", 11) + " -all") + seven_mx(name("mx")),
                 kTooMany, 1 + 11 * 6, 11});
    v.push_back({"MxManyNamesIpv6", kV6, name("mx"),
                 txt(name("mx"), "v=spf1" + repeat("mx", 11) + " -all") + seven_mx(name("mx")),
                 kTooMany, 1 + 11 * 6, 11});
    // Ten mx and the -all: fail, with an explanation whose domain needs the
    // client's validated name.
    v.push_back({"MxFailWithExplanation", kV4, name("mxexp"),
                 txt(name("mxexp"), "v=spf1" + repeat("mx", 10) + " -all exp=%{p}.e" + kZone) +
                     seven_mx(name("mxexp")) + seven_ptr(ipv4_reverse(kV4), false, "203.0.113.9"),
                 kFail, 1 + 10 * 6 + 6 + 1, 10});
    v.push_back({"PtrManyNames", kV4, name("ptr"),
                 txt(name("ptr"), "v=spf1" + repeat("ptr", 11) + " -all") +
                     seven_ptr(ipv4_reverse(kV4), false, kV4),
                 kTooMany, 1 + 11 * 6, 11});
    v.push_back({"PtrManyNamesIpv6", kV6, name("ptr"),
                 txt(name("ptr"), "v=spf1" + repeat("ptr", 11) + " -all") +
                     seven_ptr(ipv6_reverse(kV6), true, kV6),
                 kTooMany, 1 + 11 * 6, 11});
    // Top, t0, t0.t0, then five leaves; the first four leaves fail (an
    // included fail asks for no explanation); the fifth trips the limit.
    v.push_back({"IncludeTree", kV4, name("tree"), include_tree(), kTooMany,
                 3 + 5 + 4, 11});
    v.push_back({"RedirectChain", kV4, "r0" + name(".chain"), redirect_chain(), kTooMany,
                 1 + 11, 11});
    // Every exists name is void; %{p} costs its PTR list and five
    // confirmations once for the request.
    v.push_back({"ExistsWithMacros", kV4, name("exists"),
                 txt(name("exists"), "v=spf1" + repeat("exists:%{ir}.%{l}.%{p}.e", 11) +
                                         " -all") +
                     seven_ptr(ipv4_reverse(kV4), false, "203.0.113.9"),
                 kTooMany, 1 + 6 + 11, 11});
    // Void answers of every kind still count against the limit.
    v.push_back({"VoidAnswers", kV4, name("void"),
                 txt(name("void"), "v=spf1 a:nx" + std::string(kZone) + " mx:nx" + kZone + " a:nodata" +
                                       kZone + " mx:nodata" + kZone + repeat("exists:nx" + std::string(kZone), 7) +
                                       " -all") +
                     name("nodata") + " NODATA\n",
                 kTooMany, 1 + 11, 11});
    // The worst case the bound allows but one explanation lookup: %{p} in
    // the first of eleven mx.
    v.push_back({"WorstCase", kV4, name("worst"),
                 txt(name("worst"), "v=spf1 mx:%{p}.w" + std::string(kZone) + repeat("mx", 10) + " -all") +
                     seven_mx(name("worst")) + seven_mx("unknown.w" + std::string(kZone)) +
                     seven_ptr(ipv4_reverse(kV4), false, "203.0.113.9"),
                 kTooMany, 1 + 6 + 11 * 6, 11});
    return v;
}

// The evaluation tests' fixture: a server on an in-memory zone that counts
// the queries it answers, and one request.
class DnsBoundsTest : public vt::EvalTest, public ::testing::WithParamInterface<BoundsCase> {};

TEST_P(DnsBoundsTest, QueriesStayWithinTheLimits) {
    const BoundsCase &c = GetParam();
    Zone(c.zone);
    Client(c.client);
    Sender(("user@" + c.domain).c_str());
    SPF_response_t *resp = nullptr;
    SPF_request_query_sender(request_, &resp);
    vt::ResponsePtr owned(resp);
    ASSERT_NE(resp, nullptr);

    long queries = AllLookups();
    EXPECT_EQ(vt::Outcome(resp), c.want_outcome);
    EXPECT_EQ(resp->dns_mechs_used, c.want_mechs_used);
    EXPECT_EQ(queries, c.want_queries);
    EXPECT_LE(queries, fuzz::kMaxQueriesPerCheck);
}

INSTANTIATE_TEST_SUITE_P(Zones, DnsBoundsTest, ::testing::ValuesIn(cases()),
                         [](const auto &tp) { return std::string(tp.param.name); });

}  // namespace
