// The RFC 7208 mode's name rules at their edges: which domains are names
// check_host() can work with (4.3), and the cut of expanded names to 253
// characters (7.3), at N and N+1; and which mode's rules a server
// checks by.
#include "diag/spf_mode_rules.h"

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
