// RFC 7208 sections 2 and 4.1 to 4.5 in both modes: the identities that
// are checked, the arguments of check_host() (which domains are names),
// record lookup and record selection, and what the setting itself does.
#include "eval/rfc_cases.h"

#include <string>
#include <vector>

namespace {

using vt::Identity;
using vt::kFail;
using vt::kMech;
using vt::kNoReason;
using vt::kPass;
using vt::RfcCase;
using vt::Want;

constexpr SPF_reason_t kNotFound = SPF_REASON_NOT_FOUND;

const Want kNoneInvalid{SPF_RESULT_NONE, kNoReason, SPF_E_INVALID_DOMAIN};

const std::string kLabel63(63, 'a');
const std::string kLabel64(64, 'a');
const std::string kZone63 = kLabel63 + ".example.org TXT \"v=spf1 +all\"\n" + kLabel64 +
                            ".example.org TXT \"v=spf1 +all\"\n";
const std::string kSender63 = "user@" + kLabel63 + ".example.org";
const std::string kSender64 = "user@" + kLabel64 + ".example.org";

// 2.3, 2.4: the HELO identity and the MAIL FROM identity; the null sender
// is the HELO domain's postmaster (the library mode looks up the empty
// name, or "<>"). %{l} and %{o} show the <sender> a check
// used: postmaster and the HELO domain for the HELO check, whatever the
// MAIL FROM is.
const std::vector<RfcCase> kIdentityCases = {
    {"NullSenderIsPostmasterAtHelo",
     "mail.example.org TXT \"v=spf1 exists:%{l}.%{o}.x.example.org -all\"\n"
     "postmaster.mail.example.org.x.example.org A 127.0.0.2\n",
     "192.0.2.1", "", "mail.example.org", {SPF_RESULT_NONE, kNotFound, 0}, kPass},
    {"NullSenderAngleBrackets",
     "mail.example.org TXT \"v=spf1 exists:%{l}.%{o}.x.example.org -all\"\n"
     "postmaster.mail.example.org.x.example.org A 127.0.0.2\n",
     "192.0.2.1", "<>", "mail.example.org", {SPF_RESULT_NONE, kNotFound, 0}, kPass},
    {"HeloCheckUsesPostmasterAtHelo",
     "mail.example.org TXT \"v=spf1 exists:%{l}.%{o}.x.example.org -all\"\n"
     "postmaster.mail.example.org.x.example.org A 127.0.0.2\n"
     "example.com TXT \"v=spf1 -all\"\n",
     "192.0.2.1", "user@example.com", "mail.example.org", kPass, kPass, Identity::kHelo},
    {"HeloCheckIgnoresSenderDomain",
     "mail.example.org TXT \"v=spf1 ip4:192.0.2.1 -all\"\n"
     "example.com TXT \"v=spf1 -all\"\n",
     "192.0.2.1", "user@example.com", "mail.example.org", kPass, kPass, Identity::kHelo},
    {"MailFromCheckUsesSenderDomain",
     "mail.example.org TXT \"v=spf1 ip4:192.0.2.1 -all\"\n"
     "example.com TXT \"v=spf1 -all\"\n",
     "192.0.2.1", "user@example.com", "mail.example.org", kFail, kFail},
    // 2.3: a HELO name that is an address literal or one label cannot be
    // checked: none, without DNS.
    {"HeloAddressLiteral", "", "192.0.2.1", nullptr, "[192.0.2.1]",
     {SPF_RESULT_NONE, kNotFound, 0}, kNoneInvalid, Identity::kHelo},
    {"HeloOneLabel", "A2345678 TXT \"v=spf1 +all\"\n", "192.0.2.1", nullptr, "A2345678", kPass,
     kNoneInvalid, Identity::kHelo},
    {"HeloMissing", "", "192.0.2.1", "user@example.org", nullptr,
     {SPF_RESULT_INVALID, kNoReason, 0}, kNoneInvalid, Identity::kHelo},
};

// 4.3: a <domain> that is malformed or not multi-label gives none at once.
const std::vector<RfcCase> kDomainCases = {
    {"OneLabel", "localhost TXT \"v=spf1 +all\"\n", "192.0.2.1", "user@localhost", nullptr, kPass,
     kNoneInvalid},
    {"EmptyLabel", "", "192.0.2.1", "user@a..example.org", nullptr,
     {SPF_RESULT_NONE, kNotFound, 0}, kNoneInvalid},
    {"Label63", kZone63.c_str(), "192.0.2.1", kSender63.c_str(), nullptr, kPass, kPass},
    // The library mode asks DNS, which cannot carry a label of 64: the
    // lookup fails as a permanent DNS failure, as the system resolver
    // fails it, and the check is left unconcluded.
    {"Label64", kZone63.c_str(), "192.0.2.1", kSender64.c_str(), nullptr,
     {SPF_RESULT_INVALID, kNoReason, 0}, kNoneInvalid},
    {"TrailingDot", "example.org TXT \"v=spf1 +all\"\n", "192.0.2.1", "user@example.org.",
     nullptr, kPass, kPass},
    {"AddressAsDomain", "192.0.2.9 TXT \"v=spf1 +all\"\n", "192.0.2.1", "user@192.0.2.9", nullptr,
     kPass, kNoneInvalid},
    {"AddressLiteral", "", "192.0.2.1", "user@[192.0.2.9]", nullptr,
     {SPF_RESULT_NONE, kNotFound, 0}, kNoneInvalid},
    {"EmptyDomain", "", "192.0.2.1", "user@", nullptr, {SPF_RESULT_NONE, kNotFound, 0},
     kNoneInvalid},
    {"TopLabelHyphen", "example.co-m TXT \"v=spf1 +all\"\n", "192.0.2.1", "user@example.co-m",
     nullptr, kPass, kPass},
    {"TopLabelDigitsAndHyphen", "example.1-2 TXT \"v=spf1 +all\"\n", "192.0.2.1",
     "user@example.1-2", nullptr, kPass, kPass},
    {"TopLabelEndsInHyphen", "example.com- TXT \"v=spf1 +all\"\n", "192.0.2.1",
     "user@example.com-", nullptr, kPass, kNoneInvalid},
    // 4.3: no local part means postmaster.
    {"NoLocalPart",
     "example.org TXT \"v=spf1 exists:%{l}.x.example.org -all\"\n"
     "postmaster.x.example.org A 127.0.0.2\n",
     "192.0.2.1", "@example.org", nullptr, kPass, kPass},
    // Case does not matter in names.
    {"DomainCase", "example.org TXT \"v=spf1 +all\"\n", "192.0.2.1", "user@EXAMPLE.Org", nullptr,
     kPass, kPass},
};

// 4.4: the TXT lookup. Name errors and empty answers are none, every other
// failure temperror; the library mode leaves these unconcluded.
const std::vector<RfcCase> kLookupCases = {
    {"NameError", "", "192.0.2.1", "user@nx.example.org", nullptr,
     {SPF_RESULT_NONE, kNotFound, 0}, {SPF_RESULT_NONE, kNoReason, SPF_E_NO_RECORD}},
    {"NoData", "example.org A 192.0.2.1\n", "192.0.2.1", "user@example.org", nullptr,
     {SPF_RESULT_NONE, kNotFound, 0}, {SPF_RESULT_NONE, kNoReason, SPF_E_NO_RECORD}},
    {"ServerFailure", "example.org SERVFAIL\n", "192.0.2.1", "user@example.org", nullptr,
     {SPF_RESULT_INVALID, kNoReason, 0}, {SPF_RESULT_ERROR, kNoReason, SPF_E_DNS_FAILURE}},
    {"UnparsableAnswer", "example.org TXT FORMERR\n", "192.0.2.1", "user@example.org", nullptr,
     {SPF_RESULT_INVALID, kNoReason, 0}, {SPF_RESULT_ERROR, kNoReason, SPF_E_DNS_FAILURE}},
};

// 4.5: selecting the one record; 4.6: a syntax error anywhere is permerror.
const std::vector<RfcCase> kSelectionCases = {
    {"NoSpfRecord", "example.org TXT \"some other text\"\n", "192.0.2.1", "user@example.org",
     nullptr, {SPF_RESULT_INVALID, kNoReason, 0}, {SPF_RESULT_NONE, kNoReason, SPF_E_NO_RECORD}},
    {"LongerVersion", "example.org TXT \"v=spf10 +all\"\n", "192.0.2.1", "user@example.org",
     nullptr, {SPF_RESULT_INVALID, kNoReason, 0}, {SPF_RESULT_NONE, kNoReason, SPF_E_NO_RECORD}},
    {"TwoRecords", "example.org TXT \"v=spf1 +all\"\nexample.org TXT \"v=spf1 -all\"\n",
     "192.0.2.1", "user@example.org", nullptr, {SPF_RESULT_INVALID, kNoReason, 0},
     {SPF_RESULT_UNKNOWN, kNoReason, SPF_E_RESULT_UNKNOWN}},
    {"SyntaxErrorAfterMatch", "example.org TXT \"v=spf1 +all ip4:300.1.1.1\"\n", "192.0.2.1",
     "user@example.org", nullptr, {SPF_RESULT_INVALID, kNoReason, 0},
     {SPF_RESULT_UNKNOWN, kNoReason, SPF_E_BAD_IP4}},
    {"VersionAlone", "example.org TXT \"v=spf1\"\n", "192.0.2.1", "user@example.org", nullptr,
     {SPF_RESULT_INVALID, kNoReason, 0}, {SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, 0}},
    {"VersionCase", "example.org TXT \"V=SPF1 -all\"\n", "192.0.2.1", "user@example.org", nullptr,
     {SPF_RESULT_INVALID, kNoReason, 0}, kFail},
    // 3.3: the strings of one TXT record are joined without blanks.
    {"StringsJoined", "example.org TXT \"v=spf1 ip4:192.0.2.1\" \" -all\"\n", "192.0.2.1",
     "user@example.org", nullptr, kPass, kPass},
    {"OtherTextBeside", "example.org TXT \"v=spf1 -all\"\nexample.org TXT \"hello\"\n",
     "192.0.2.1", "user@example.org", nullptr, kFail, kFail},
};

// What the setting changes beyond the check_host() rules: no localhost
// shortcut.
const std::vector<RfcCase> kSettingCases = {
    {"LoopbackClient", "example.org TXT \"v=spf1 -all\"\n", "127.0.0.1", "user@example.org",
     nullptr, {SPF_RESULT_PASS, SPF_REASON_LOCALHOST, 0}, kFail},
    {"MappedClientIsIpv4", "example.org TXT \"v=spf1 ip4:192.0.2.1 -all\"\n", "::ffff:192.0.2.1",
     "user@example.org", nullptr, kPass, kPass},
};

VT_RFC_CASE_SUITE(Rfc7208Section2, Identities, kIdentityCases);

VT_RFC_CASE_SUITE(Rfc7208Section4_3, Domains, kDomainCases);

VT_RFC_CASE_SUITE(Rfc7208Section4_4, Lookups, kLookupCases);

VT_RFC_CASE_SUITE(Rfc7208Section4_5, Selection, kSelectionCases);

VT_RFC_CASE_SUITE(Rfc7208Setting, Setting, kSettingCases);

// The HELO check leaves the request's own sender as it was.
class RfcQueries : public vt::LogCaptureTest {};

TEST_F(RfcQueries, HeloCheckKeepsTheSender) {
    varden::ServerPtr server(SPF_server_new(SPF_DNS_RESOLV, 0));
    SPF_dns_free(server->resolver);
    server->resolver = SPF_dns_zone_new(nullptr, nullptr, 0);
    ASSERT_EQ(SPF_dns_zone_load_text(server->resolver,
                                     "mail.example.org TXT \"v=spf1 -all\"\n", nullptr),
              SPF_E_NONE);
    SPF_server_set_rfc7208(server.get(), 1);
    varden::RequestPtr request(SPF_request_new(server.get()));
    ASSERT_EQ(SPF_request_parse_client_ipv4(request.get(), "192.0.2.1"), 0);
    ASSERT_EQ(SPF_request_set_helo(request.get(), "mail.example.org"), SPF_E_NONE);
    ASSERT_EQ(SPF_request_set_sender(request.get(), "user@example.com"), SPF_E_NONE);
    SPF_response_t *raw = nullptr;
    SPF_request_query_helo(request.get(), &raw);
    varden::ResponsePtr response(raw);
    EXPECT_EQ(SPF_response_get_result(response.get()), SPF_RESULT_FAIL);
    EXPECT_STREQ(request->sender, "user@example.com");
    EXPECT_STREQ(request->sender_local_part, "user");
    EXPECT_STREQ(request->sender_domain, "example.com");
    EXPECT_EQ(request->identity, SPF_IDENTITY_HELO);
}

// A request with neither sender nor HELO name has no domain: none in the
// mode (the library mode reports the missing domain as a fatal error).
TEST_F(RfcQueries, NoDomainAtAll) {
    varden::ServerPtr server(SPF_server_new(SPF_DNS_RESOLV, 0));
    SPF_server_set_rfc7208(server.get(), 1);
    varden::RequestPtr request(SPF_request_new(server.get()));
    ASSERT_EQ(SPF_request_parse_client_ipv4(request.get(), "192.0.2.1"), 0);
    SPF_response_t *raw = nullptr;
    EXPECT_EQ(SPF_request_query_sender(request.get(), &raw), SPF_E_INVALID_DOMAIN);
    varden::ResponsePtr response(raw);
    EXPECT_EQ(SPF_response_get_result(response.get()), SPF_RESULT_NONE);
}

// A null sender before the HELO name waits for it; without one it stays
// unset. (The library mode keeps "" as "postmaster@" and an empty domain.)
TEST(RfcNullSender, FilledInByTheHeloName) {
    varden::ServerPtr server(SPF_server_new(SPF_DNS_RESOLV, 0));
    SPF_server_set_rfc7208(server.get(), 1);
    varden::RequestPtr request(SPF_request_new(server.get()));
    ASSERT_EQ(SPF_request_set_sender(request.get(), ""), SPF_E_NONE);
    EXPECT_EQ(request->sender, nullptr);
    EXPECT_EQ(request->sender_domain, nullptr);
    ASSERT_EQ(SPF_request_set_helo(request.get(), "mail.example.org"), SPF_E_NONE);
    EXPECT_STREQ(request->sender, "postmaster@mail.example.org");
    EXPECT_STREQ(request->sender_local_part, "postmaster");
    EXPECT_STREQ(request->sender_domain, "mail.example.org");
    // A HELO name with an "@" is still the domain of a null sender.
    ASSERT_EQ(SPF_request_set_helo(request.get(), "a@b.example.org"), SPF_E_NONE);
    ASSERT_EQ(SPF_request_set_sender(request.get(), "<>"), SPF_E_NONE);
    EXPECT_STREQ(request->sender, "postmaster@a@b.example.org");
    EXPECT_STREQ(request->sender_domain, "a@b.example.org");
}

TEST(RfcResultNames, RfcNamesBesideTheLibraryNames) {
    const struct {
        int result;
        const char *rfc;
        const char *library;
    } cases[] = {
        {SPF_RESULT_INVALID, "(invalid)", "(invalid)"},
        {SPF_RESULT_NEUTRAL, "neutral", "neutral"},
        {SPF_RESULT_PASS, "pass", "pass"},
        {SPF_RESULT_FAIL, "fail", "fail"},
        {SPF_RESULT_SOFTFAIL, "softfail", "softfail"},
        {SPF_RESULT_NONE, "none", "none"},
        {SPF_RESULT_ERROR, "temperror", "error (temporary)"},
        {SPF_RESULT_UNKNOWN, "permerror", "unknown (permanent error)"},
        {8, "(invalid)", "(error: unknown result)"},
        {-1, "(invalid)", "(error: unknown result)"},
    };
    for (const auto &c : cases) {
        const auto r = static_cast<SPF_result_t>(c.result);
        EXPECT_STREQ(SPF_result_rfc7208_name(r), c.rfc) << c.result;
        EXPECT_STREQ(SPF_result_name(r), c.library) << c.result;
    }
}

TEST(RfcSetting, OffByDefaultAndAFlag) {
    varden::ServerPtr server(SPF_server_new(SPF_DNS_RESOLV, 0));
    EXPECT_EQ(SPF_server_get_rfc7208(server.get()), 0);
    EXPECT_EQ(SPF_server_set_rfc7208(server.get(), 7), SPF_E_NONE);
    EXPECT_EQ(SPF_server_get_rfc7208(server.get()), 1);
    EXPECT_EQ(SPF_server_set_rfc7208(server.get(), 0), SPF_E_NONE);
    EXPECT_EQ(SPF_server_get_rfc7208(server.get()), 0);
}

}  // namespace
