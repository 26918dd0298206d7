// The RFC 7208 mode's name rules at their edges: which domains are names
// check_host() can work with (4.3), which targets DNS can carry, how they
// are asked for, the A-labels of internationalized names, and the cut of
// expanded names to 253 characters (7.3), at N and N+1; and which mode's
// rules a server checks by.
#include "diag/spf_mode_rules.h"

#include "diag/spf_limits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string labels(int n, size_t len) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i > 0 ? "." : "") + std::string(len, 'a');
    return out;
}

TEST(RfcDomainValid, Table) {
    const std::string l63 = std::string(63, 'a') + ".example.org";
    const std::string l64 = std::string(64, 'a') + ".example.org";
    // 4 labels of 62 and ".org": 4 * 63 + 3 = 255 > 253; 3 labels of 62,
    // one of 60 and ".org": 253.
    const std::string n253 = labels(3, 62) + "." + std::string(60, 'b') + ".org";
    const std::string n254 = labels(3, 62) + "." + std::string(61, 'b') + ".org";
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"example.org", true},      {"example.org.", true},     {"EXAMPLE.Org", true},
        {"_spf.example.org", true}, {"a.b-c.d1", true},         {"example.1-2", true},
        {l63, true},                {l64, false},               {n253, true},
        {n253 + ".", true},         {n254, false},              {"localhost", false},
        {"org.", false},            {"", false},                {".", false},
        {"a..example.org", false},  {".example.org", false},    {"example.org..", false},
        {"192.0.2.1", false},       {"[192.0.2.1]", false},     {"example.-org", false},
        {"example.org-", false},    {"exa mple.org", false},    {"ex\x01" "ample.org", false},
        {"caf\xc3\xa9.example", false}, {"example.o_g", false},
    };
    for (const auto &c : cases) EXPECT_EQ(varden::rfc_domain_valid(c.name.c_str()), c.valid) << c.name;
    EXPECT_FALSE(varden::rfc_domain_valid(nullptr));
}

// What a term's target may be once expanded: anything DNS carries.
TEST(RfcDnsNameFits, Table) {
    const std::string n253 = labels(3, 62) + "." + std::string(60, 'b') + ".org";
    const std::string n254 = labels(3, 62) + "." + std::string(61, 'b') + ".org";
    const struct {
        std::string name;
        bool fits;
    } cases[] = {
        {"macro%percent  space%20url-space.example.com", true},
        {"back\\slash.example", true},       {"caf\xc3\xa9.example", true},
        {"[192.0.2.1]", true},                 {"localhost", true},
        {"host.123", true},                    {"ex\x01" "ample.org.", true},
        {std::string(63, 'a') + ".org", true}, {std::string(64, 'a') + ".org", false},
        {n253, true},                          {n253 + ".", true},
        {n254, false},                         {"", false},
        {".", false},                          {"a..example.org", false},
        {".example.org", false},               {"example.org..", false},
    };
    for (const auto &c : cases) EXPECT_EQ(varden::rfc_dns_name_fits(c.name.c_str()), c.fits) << c.name;
    EXPECT_FALSE(varden::rfc_dns_name_fits(nullptr));
}

// The query text keeps every octet a label of its own: the resolver reads
// a backslash as an escape, so it is doubled, and nothing else changes.
TEST(RfcQueryName, BackslashesDoubled) {
    const std::string cases[][2] = {
        {"plain.example", "plain.example"},
        {"a b%c\xc3\xa9.example", "a b%c\xc3\xa9.example"},
        {"back\\slash.example", "back\\\\slash.example"},
        {"\\046.\\", "\\\\046.\\\\"},
    };
    for (const auto &c : cases) {
        std::string owned;
        EXPECT_EQ(varden::rfc_query_name(c[0].c_str(), owned), c[1]) << c[0];
    }
    std::string owned;
    const char *plain = "plain.example";
    EXPECT_EQ(varden::rfc_query_name(plain, owned), plain);  // no copy made
}

// Internationalized identities: IDNA2008 with UTS #46 non-transitional
// processing; a US-ASCII name is not touched.
TEST(RfcALabels, Table) {
    // Soft hyphens (U+00AD, two bytes) are mapped away: the input grows to
    // the limit while the result stays short.
    // (The root's dot evens out the length.)
    auto padded = [](size_t total) {
        std::string name = "b\xc3\xbc";
        const std::string tail = total % 2 == 0 ? "cher.example." : "cher.example";
        while (name.size() + 2 + tail.size() <= total) name += "\xc2\xad";
        return name + tail;
    };
    const std::string at_limit = padded(varden::kRfcMaxIdnaInput);
    const std::string over_limit = padded(varden::kRfcMaxIdnaInput + 1);
    ASSERT_EQ(at_limit.size(), varden::kRfcMaxIdnaInput);
    ASSERT_EQ(over_limit.size(), varden::kRfcMaxIdnaInput + 1);
    const struct {
        std::string name;
        bool valid;
        std::string want;
    } cases[] = {
        {"b\xc3\xbc" "cher.example", true, "xn--bcher-kva.example"},
        {"B\xc3\x9c" "CHER.Example.", true, "xn--bcher-kva.example."},
        {"stra\xc3\x9f" "e.example", true, "xn--strae-oqa.example"},
        // NFC comes with the mapping: u and a combining diaeresis.
        {"mu\xcc\x88nchen.example", true, "xn--mnchen-3ya.example"},
        {"_spf.b\xc3\xbc" "cher.example", true, "_spf.xn--bcher-kva.example"},
        {"Plain.EXAMPLE", true, "Plain.EXAMPLE"},
        {"a b\x01.example", true, "a b\x01.example"},
        {"-b\xc3\xbc.example", false, ""},
        {"\xff\xfe.example", false, ""},
        {"xn--zz.b\xc3\xbc" "cher.example", false, ""},
        {"\xe2\x80\x8d.example", false, ""},  // a lone ZERO WIDTH JOINER
        {"b\xc3\xbc" + std::string(70, 'x') + ".example", false, ""},
        {std::string("b\xc3\xbc\0x.example", 10), false, ""},
        {at_limit, true, "xn--bcher-kva.example."},
        {over_limit, false, ""},
    };
    for (const auto &c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(varden::rfc_a_labels(c.name, out), c.valid) << c.name;
        if (c.valid) {
            EXPECT_EQ(out, c.want) << c.name;
        }
    }
}

TEST(RfcTruncateDomain, Table) {
    const std::string n253 = labels(3, 62) + "." + std::string(60, 'b') + ".org";
    const std::string cases[][2] = {
        // Fits: unchanged, also with its trailing dot.
        {n253, n253},
        {n253 + ".", n253 + "."},
        // One character too many: the whole first label goes.
        {"x" + n253, labels(2, 62) + "." + std::string(60, 'b') + ".org"},
        {"x." + n253, n253},
        // No label boundary left to cut at: kept as it is.
        {std::string(300, 'a'), std::string(300, 'a')},
        {"", ""},
    };
    for (const auto &c : cases) {
        std::string buf = c[0];
        size_t n = varden::rfc_truncate_domain(&buf[0]);
        std::string got(buf.c_str());
        EXPECT_EQ(got, c[1]) << c[0].size();
        EXPECT_EQ(n, got.size());
    }
}

TEST(RfcNameInDomain, Table) {
    const struct {
        const char *name, *domain;
        bool in;
    } cases[] = {
        {"mail.example.org", "example.org", true},   {"example.org", "example.org", true},
        {"MAIL.Example.ORG", "example.org.", true},  {"mail.example.org.", "example.org", true},
        {"mail.bad-example.org", "example.org", false}, {"org", "example.org", false},
        {"example.org", "", false},                   {"xexample.org", "example.org", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(varden::rfc_name_in_domain(c.name, c.domain), c.in) << c.name << " " << c.domain;
}

// Which rules a server checks by: the setter's choice, also when a C
// caller writes the public field itself, and the default without server.
TEST(ModeRules, SelectedByTheServersMode) {
    EXPECT_EQ(&varden::mode_rules(nullptr), &varden::kDefaultRules);
    std::unique_ptr<SPF_server_t, decltype(&SPF_server_free)> server(
            SPF_server_new(SPF_DNS_RESOLV, 0), &SPF_server_free);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(&varden::mode_rules(server.get()), &varden::kDefaultRules);
    ASSERT_EQ(SPF_server_set_rfc7208(server.get(), 7), SPF_E_NONE);
    EXPECT_EQ(&varden::mode_rules(server.get()), &varden::kRfc7208Rules);
    ASSERT_EQ(SPF_server_set_rfc7208(server.get(), 0), SPF_E_NONE);
    EXPECT_EQ(&varden::mode_rules(server.get()), &varden::kDefaultRules);
    server->rfc7208 = -1;
    EXPECT_EQ(&varden::mode_rules(server.get()), &varden::kRfc7208Rules);
}

}  // namespace
