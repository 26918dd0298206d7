// The request: the sender split, HELO and sender in either order, client
// addresses (IPv4, IPv6, IPv4-mapped), the cached host name and the local
// policy switch.
#include <varden/spf_request.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"

namespace {

using vt::or_null;
using vt::RequestPtr;

// Checks how a request stores the identities and client address it is given, by calling the
// setters and then reading the request's fields directly. The table-driven suites pair a case
// struct with one parameterised body, so a new input is a new row whose name becomes the test's
// name. Requests built with a null server cover what needs no server, while the identity-name and
// host-name suites take a server from the fixture, for the mode and the DNS answers. The host-name
// caching test is one sequence: its lookup counts add up, so its steps cannot be reordered.
struct SenderCase {
    const char *name;
    const char *from;
    const char *sender, *local_part, *domain;
};

class SenderSplit : public testing::TestWithParam<SenderCase> {};

TEST_P(SenderSplit, SplitsAtTheLastAt) {
    const SenderCase &c = GetParam();
    RequestPtr sr(SPF_request_new(nullptr));
    ASSERT_EQ(SPF_request_set_sender(sr.get(), c.from), SPF_E_NONE);
    EXPECT_STREQ(sr->sender, c.sender);
    EXPECT_STREQ(sr->sender_local_part, c.local_part);
    EXPECT_STREQ(sr->sender_domain, c.domain);
}

// The rows below hold bare c_str() pointers, so these strings have to outlive the tests and stay
// at namespace scope. The domain is 5000 + 12 = 5012 characters, and the two senders are built
// from it, so it has to be defined first.
const std::string kLongDomain = std::string(5000, 'd') + ".example.org";
const std::string kLongSender = "user@" + kLongDomain;
const std::string kLongPostmaster = "postmaster@" + kLongDomain;

INSTANTIATE_TEST_SUITE_P(
    Request, SenderSplit,
    testing::Values(
        SenderCase{"Plain", "user@example.org", "user@example.org", "user", "example.org"},
        SenderCase{"TwoAts", "a@b@example.org", "a@b@example.org", "a@b", "example.org"},
        SenderCase{"NoAt", "example.org", "postmaster@example.org", "postmaster", "example.org"},
        SenderCase{"LeadingAt", "@example.org", "postmaster@example.org", "postmaster",
                   "example.org"},
        SenderCase{"EmptyDomain", "user@", "user@", "user", ""},
        SenderCase{"Empty", "", "postmaster@", "postmaster", ""},
        SenderCase{"AtOnly", "@", "postmaster@", "postmaster", ""},
        SenderCase{"HighBytesAndControls", "\xe9t\xe9\t@ex\x01\x7f.org", "\xe9t\xe9\t@ex\x01\x7f.org",
                   "\xe9t\xe9\t", "ex\x01\x7f.org"},
        SenderCase{"Long", kLongSender.c_str(), kLongSender.c_str(), "user", kLongDomain.c_str()},
        SenderCase{"LongWithoutLocalPart", kLongDomain.c_str(), kLongPostmaster.c_str(),
                   "postmaster", kLongDomain.c_str()}),
    [](const testing::TestParamInfo<SenderCase> &i) { return std::string(i.param.name); });

// The order of calls is the point here. A HELO name set first fills in the sender as postmaster at
// that name, and a real sender then replaces the filled-in one.
TEST(Request, HeloStandsInForAMissingSenderOnly) {
    RequestPtr sr(SPF_request_new(nullptr));
    ASSERT_EQ(SPF_request_set_helo(sr.get(), "mail.example.org"), SPF_E_NONE);
    EXPECT_STREQ(sr->helo_domain, "mail.example.org");
    EXPECT_STREQ(sr->sender, "postmaster@mail.example.org");
    EXPECT_STREQ(sr->sender_domain, "mail.example.org");

    ASSERT_EQ(SPF_request_set_sender(sr.get(), "user@example.org"), SPF_E_NONE);
    EXPECT_STREQ(sr->sender, "user@example.org");

    // Once a sender was given, a later HELO name changes helo_domain alone; the sender and its
    // domain must not follow it.
    ASSERT_EQ(SPF_request_set_helo(sr.get(), "other.example.net"), SPF_E_NONE);
    EXPECT_STREQ(sr->helo_domain, "other.example.net");
    EXPECT_STREQ(sr->sender, "user@example.org");
    EXPECT_STREQ(sr->sender_domain, "example.org");
}

TEST(Request, StartsEmpty) {
    RequestPtr sr(SPF_request_new(nullptr));
    EXPECT_EQ(sr->client_family, 0);
    EXPECT_EQ(sr->client_ipv4.s_addr, 0u);
    EXPECT_EQ(sr->sender, nullptr);
    EXPECT_EQ(sr->helo_domain, nullptr);
    EXPECT_EQ(sr->current_domain, nullptr);
    EXPECT_EQ(sr->apply_local_policy, 0);
    EXPECT_EQ(sr->check_helo, 0);
}

TEST(Request, LocalPolicySwitch) {
    RequestPtr sr(SPF_request_new(nullptr));
    // Whatever is given is stored as 0 or 1. 256 would turn into 0 if it were cut to its low eight
    // bits, and -1 must not be stored as it stands. The last row clears the switch again after it
    // was set.
    const struct {
        int given, stored;
    } cases[] = {{1, 1}, {0, 0}, {256, 1}, {-1, 1}, {0, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(SPF_request_set_apply_local_policy(sr.get(), c.given), SPF_E_NONE);
        EXPECT_EQ(sr->apply_local_policy, c.stored) << c.given;
    }
}

struct AddressCase {
    const char *name;
    bool ipv6;          // parsed with the IPv6 parser
    const char *input;  // nullptr: the parser's default
    int rc;
    int family;         // expected client_family
    const char *text;   // expected address in text form
};

class AddressParse : public testing::TestWithParam<AddressCase> {};

// Every case starts from the client 192.0.2.1: a failed parse keeps it.
TEST_P(AddressParse, SetsOrKeeps) {
    const AddressCase &c = GetParam();
    RequestPtr sr(SPF_request_new(nullptr));
    ASSERT_EQ(SPF_request_parse_client_ipv4(sr.get(), "192.0.2.1"), 0);
    // The row picks the parser, not the expected family: a mapped address goes through the IPv6
    // parser and still has to end as AF_INET.
    int rc = c.ipv6 ? SPF_request_parse_client_ipv6(sr.get(), c.input)
                    : SPF_request_parse_client_ipv4(sr.get(), c.input);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(sr->client_family, c.family);
    // The size fits the longest text of either family. The buffer starts empty, so a conversion
    // that fails shows up as "" in the comparison instead of as stray bytes.
    char buf[INET6_ADDRSTRLEN] = "";
    if (sr->client_family == AF_INET)
        inet_ntop(AF_INET, &sr->client_ipv4, buf, sizeof buf);
    else
        inet_ntop(AF_INET6, &sr->client_ipv6, buf, sizeof buf);
    EXPECT_STREQ(buf, c.text);
}

const std::string kLongAddress = std::string(10000, '1');

// A null input succeeds with the all-zero address, while an empty string is an error and keeps
// 192.0.2.1. In the hex form of the mapped address c6, 33, 64 and 07 are 198, 51, 100 and 7, so
// both mapped rows name the same client. The two last rows carry the same IPv4 bytes under other
// prefixes and must stay AF_INET6.
INSTANTIATE_TEST_SUITE_P(
    Request, AddressParse,
    testing::Values(
        AddressCase{"Ipv4", false, "198.51.100.7", 0, AF_INET, "198.51.100.7"},
        AddressCase{"Ipv4Null", false, nullptr, 0, AF_INET, "0.0.0.0"},
        AddressCase{"Ipv4OutOfRange", false, "300.1.1.1", -1, AF_INET, "192.0.2.1"},
        AddressCase{"Ipv4Empty", false, "", -1, AF_INET, "192.0.2.1"},
        AddressCase{"Ipv4TrailingBlank", false, "192.0.2.9 ", -1, AF_INET, "192.0.2.1"},
        AddressCase{"Ipv4GivenIpv6", false, "2001:db8::1", -1, AF_INET, "192.0.2.1"},
        AddressCase{"Ipv4Long", false, kLongAddress.c_str(), -1, AF_INET, "192.0.2.1"},
        AddressCase{"Ipv6", true, "2001:db8::1", 0, AF_INET6, "2001:db8::1"},
        AddressCase{"Ipv6Null", true, nullptr, 0, AF_INET6, "::"},
        AddressCase{"Ipv6Bad", true, "2001:db8::g", -1, AF_INET, "192.0.2.1"},
        AddressCase{"Ipv6GivenIpv4", true, "192.0.2.9", -1, AF_INET, "192.0.2.1"},
        AddressCase{"Ipv6Loopback", true, "::1", 0, AF_INET6, "::1"},
        // A dual-stack socket's view of an IPv4 peer is that IPv4 client.
        AddressCase{"Ipv4Mapped", true, "::ffff:198.51.100.7", 0, AF_INET, "198.51.100.7"},
        AddressCase{"Ipv4MappedHex", true, "::ffff:c633:6407", 0, AF_INET, "198.51.100.7"},
        // IPv4-compatible and NAT64 forms are IPv6 addresses.
        AddressCase{"Ipv4Compatible", true, "::198.51.100.7", 0, AF_INET6, "::198.51.100.7"},
        AddressCase{"Nat64", true, "64:ff9b::c633:6407", 0, AF_INET6, "64:ff9b::c633:6407"}),
    [](const testing::TestParamInfo<AddressCase> &i) { return std::string(i.param.name); });

// In the RFC 7208 mode a sender domain or HELO name with non-ASCII labels
// is kept by its A-labels, the sender made of the local part and them; a
// name that is no valid IDNA, and every US-ASCII name, stays as given.
// The library's own mode keeps every name as given.
class RequestIdentityNames : public vt::ApiTest {};

TEST_F(RequestIdentityNames, ByTheModesRules) {
    // Some literals are broken after \xbc or \x9f because a hex escape takes in all hex digits
    // that follow, and the "c" of "cher" and the "e" of "e.example" are such digits. In the first
    // row only the domain is converted; the local part keeps its UTF-8 bytes. In the third the
    // label begins with a hyphen, so the name is left alone.
    const struct {
        int rfc7208;
        const char *from, *helo;
        const char *sender, *local_part, *domain, *helo_domain;
    } cases[] = {
        {1, "j\xc3\xb6rg@B\xc3\xbc" "cher.example", "mail.b\xc3\xbc" "cher.example",
         "j\xc3\xb6rg@xn--bcher-kva.example", "j\xc3\xb6rg", "xn--bcher-kva.example",
         "mail.xn--bcher-kva.example"},
        {1, "stra\xc3\x9f" "e.example", "Mail.Example.ORG", "postmaster@xn--strae-oqa.example",
         "postmaster", "xn--strae-oqa.example", "Mail.Example.ORG"},
        {1, "u@-b\xc3\xbc.example", "-b\xc3\xbc.example", "u@-b\xc3\xbc.example", "u",
         "-b\xc3\xbc.example", "-b\xc3\xbc.example"},
        {0, "j\xc3\xb6rg@b\xc3\xbc" "cher.example", "b\xc3\xbc" "cher.example",
         "j\xc3\xb6rg@b\xc3\xbc" "cher.example", "j\xc3\xb6rg", "b\xc3\xbc" "cher.example",
         "b\xc3\xbc" "cher.example"},
    };
    for (const auto &c : cases) {
        // The mode has to be set before the request is built, since the names are read straight
        // after make_request and must already follow it.
        ASSERT_EQ(SPF_server_set_rfc7208(server(), c.rfc7208), SPF_E_NONE);
        SPF_request_t *sr = make_request(nullptr, c.from, c.helo);
        EXPECT_STREQ(sr->sender, c.sender) << c.from;
        EXPECT_STREQ(sr->sender_local_part, c.local_part) << c.from;
        EXPECT_STREQ(sr->sender_domain, c.domain) << c.from;
        EXPECT_STREQ(sr->helo_domain, c.helo_domain) << c.helo;
        // Without a sender the HELO name's postmaster stands in, by the
        // same A-labels.
        sr = make_request(nullptr, nullptr, c.helo);
        // or_null comes first because a std::string must not be built from a null pointer; a
        // missing sender then fails the comparison instead of crashing the test.
        EXPECT_EQ(std::string(or_null(sr->sender)), std::string("postmaster@") + c.helo_domain);
    }
}

class RequestHostname : public vt::ApiTest {};

// The host name is asked for once, kept across calls, and asked again
// only after the address is set again (a failed parse keeps it).
TEST_F(RequestHostname, CachedUntilTheAddressChanges) {
    SPF_request_t *sr = make_request("203.0.113.77", "user@example.org", nullptr);
    const char *ptr = "77.113.0.203.in-addr.arpa";
    EXPECT_STREQ(or_null(SPF_request_client_hostname(sr)), "host.client.api.test");
    EXPECT_STREQ(or_null(SPF_request_client_hostname(sr)), "host.client.api.test");
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), ptr, SPF_DNS_RR_PTR), 1);

    EXPECT_EQ(SPF_request_parse_client_ipv4(sr, "300.1.1.1"), -1);
    EXPECT_STREQ(or_null(SPF_request_client_hostname(sr)), "host.client.api.test");
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), ptr, SPF_DNS_RR_PTR), 1);

    struct in_addr same;
    inet_pton(AF_INET, "203.0.113.77", &same);
    // Setting the very same address still drops the cached name, so the count goes from 1 to 2:
    // the setter's call matters, not whether the value differs.
    SPF_request_set_client_ipv4(sr, same);
    EXPECT_STREQ(or_null(SPF_request_client_hostname(sr)), "host.client.api.test");
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), ptr, SPF_DNS_RR_PTR), 2);

    // The IPv4-mapped form of the same client finds the same name.
    EXPECT_EQ(SPF_request_parse_client_ipv6(sr, "::ffff:203.0.113.77"), 0);
    // The mapped form is stored as IPv4, so the question goes to the same in-addr.arpa name and
    // the same counter reaches 3.
    EXPECT_STREQ(or_null(SPF_request_client_hostname(sr)), "host.client.api.test");
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), ptr, SPF_DNS_RR_PTR), 3);

    // After the move to this address the answer is the text "unknown", neither a null pointer nor
    // the name cached for the client before.
    EXPECT_EQ(SPF_request_parse_client_ipv4(sr, "192.0.2.200"), 0);
    EXPECT_STREQ(or_null(SPF_request_client_hostname(sr)), "unknown");
}

TEST_F(RequestHostname, ReceivingDomainIsTheServers) {
    // The request itself is given no receiving domain, so the name has to come from the server it
    // belongs to.
    SPF_request_t *sr = make_request("192.0.2.1", "user@example.org", nullptr);
    EXPECT_STREQ(SPF_request_receiving_domain(sr), "mx.example.net");
}

using RequestDeathTest = vt::ApiTest;

// Each EXPECT_DEATH statement runs in a child process, so the request stays usable here from one
// check to the next.
TEST_F(RequestDeathTest, RequiredArguments) {
    SPF_request_t *sr = make_request("192.0.2.1", nullptr, nullptr);
    EXPECT_DEATH(SPF_request_free(nullptr), "sr is NULL");
    EXPECT_DEATH(SPF_request_set_sender(sr, nullptr), "from is NULL");
    EXPECT_DEATH(SPF_request_set_helo(sr, nullptr), "dom is NULL");
    EXPECT_DEATH(SPF_request_client_hostname(nullptr), "sr is NULL");
    EXPECT_DEATH(SPF_request_receiving_domain(nullptr), "sr is NULL");
    // A request may be created without a server; the missing server is fatal at the call that
    // needs it, here the host-name lookup.
    RequestPtr orphan(SPF_request_new(nullptr));
    EXPECT_DEATH(SPF_request_client_hostname(orphan.get()), "spf_server is NULL");
}

}  // namespace
