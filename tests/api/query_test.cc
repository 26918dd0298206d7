// The three queries end to end on the in-memory layer: the localhost
// shortcut, record retrieval and evaluation, the secondary-MX record and
// its merge, the given record, the local policy switch, IPv6 and
// IPv4-mapped clients, and hostile senders and HELO names.
#include <varden/spf_request.h>

#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"

namespace {

using vt::or_null;
using vt::print_messages;
using vt::print_response;
using vt::ResponsePtr;

// Selects which library call Queries::run makes, so one test body can loop over the three, as
// LocalhostPassesWithoutDns does.
enum class Query { kSender, kSecondaryMx, kGivenRecord };

// Adds to the API fixture one slot that owns the latest response. A test that needs two responses
// alive at once has to call the library directly, as SecondaryMxRescuesAFailInTheMerge does.
class Queries : public vt::ApiTest {
  protected:
    // Makes the chosen query, stores its response and returns its code. A null arg selects a
    // default recipient domain or record, and kSender ignores arg. The pointer from response() is
    // dead after the next run, because the new response replaces the old one.
    SPF_errcode_t run(Query q, SPF_request_t *sr, const char *arg = nullptr) {
        SPF_response_t *raw = nullptr;
        SPF_errcode_t code = SPF_E_INTERNAL;
        switch (q) {
        case Query::kSender:
            code = SPF_request_query_sender(sr, &raw);
            break;
        case Query::kSecondaryMx:
            code = SPF_request_query_secondary_mx(sr, &raw, arg != nullptr ? arg : "rcpt.api.test");
            break;
        case Query::kGivenRecord:
            code = SPF_request_query_given_record(sr, &raw, arg != nullptr ? arg : "v=spf1 -all");
            break;
        }
        response_.reset(raw);
        // Holds for failing queries too: a refused recipient or a missing record must still hand
        // back a response, since callers go on to read its result and messages.
        EXPECT_NE(raw, nullptr);
        return code;
    }
    SPF_response_t *response() { return response_.get(); }

    ResponsePtr response_;
};

// Common start of the default explanation. The host macro is a string literal that the
// preprocessor joins in, so expected texts follow the build's setting.
const std::string kDefaultExplanationStart = "Please see http://" VARDEN_EXP_HOST "/why.html?sender=";

TEST_F(Queries, LocalhostPassesWithoutDns) {
    for (Query q : {Query::kSender, Query::kSecondaryMx, Query::kGivenRecord}) {
        for (const char *ip : {"127.0.0.2", "127.255.255.255", "::ffff:127.0.0.1"}) {
            SPF_request_t *sr = make_request(ip, nullptr, nullptr);
            EXPECT_EQ(run(q, sr), SPF_E_NONE);
            EXPECT_EQ(print_response(response()),
                      "result=pass reason=localhost err=0 errors=0 "
                      "header=\"mx.example.net: localhost is always allowed.\" smtp=\"(null)\"")
                << ip;
        }
    }
    // Checked once after the nine runs, three queries times three addresses, so a single question
    // from one of them fails the test.
    EXPECT_EQ(AllLookups(), 0);
}

TEST_F(Queries, OnlyLoopbackIpv4TakesTheShortcut) {
    for (const char *ip : {"128.0.0.1", "126.255.255.255", "::1", "::127.0.0.1"}) {
        SPF_request_t *sr = make_request(ip, "user@pass.api.test", nullptr);
        EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
        EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_FAIL) << ip;
        // The reason matters as much as the result: it shows that a record's mechanism decided.
        EXPECT_EQ(SPF_response_get_reason(response()), SPF_REASON_MECHANISM) << ip;
    }
    // Four addresses and four TXT questions: no query was answered by the shortcut or from an
    // earlier query's record.
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "pass.api.test", SPF_DNS_RR_TXT), 4);
}

// One row of the sender table. The name becomes part of the test's name, so it must be unique and
// made of characters GoogleTest accepts there. A null sender or helo leaves that identity out of
// the request, while an empty ip stands for a client without address.
struct SenderCase {
    const char *name;
    const char *ip, *sender, *helo;
    SPF_errcode_t code;
    // A std::string rather than a literal, because most rows assemble it from helpers and the
    // explanation start.
    std::string want;  // print_response
};

class SenderQuery : public Queries, public testing::WithParamInterface<SenderCase> {};

TEST_P(SenderQuery, ChecksTheSendersDomain) {
    const SenderCase &c = GetParam();
    SPF_request_t *sr = make_request(c.ip, c.sender, c.helo);
    EXPECT_EQ(run(Query::kSender, sr), c.code) << print_messages(response());
    EXPECT_EQ(print_response(response()), c.want) << print_messages(response());
    // Must hold in the HeloOnly row as well, where no sender is given, and in the rows where
    // retrieval fails.
    EXPECT_EQ(sr->current_domain, sr->sender_domain);
}

// Builds the full printed response for a fail with the default explanation. The ip goes into the
// URL unescaped, so this fits only IPv4 clients. The Ipv6Fail row spells its text out, because
// there the colons turn into %3a while the header keeps them plain.
std::string fail_text(const char *domain, const char *ip, const char *sender) {
    std::string escaped = sender;
    escaped.replace(escaped.find('@'), 1, "%40");
    return std::string("result=fail reason=mechanism err=0 errors=0 header=\"mx.example.net: "
                       "domain of ") +
           domain + " does not designate " + ip + " as permitted sender\" smtp=\"" +
           kDefaultExplanationStart + escaped + "&ip=" + ip +
           "&receiver=mx.example.net : Reason: mechanism\"";
}

std::string pass_text(const char *domain, const char *ip) {
    return std::string("result=pass reason=mechanism err=0 errors=0 header=\"mx.example.net: "
                       "domain of ") +
           domain + " designates " + ip + " as permitted sender\" smtp=\"(null)\"";
}

// Of the evaluated results, fail and softfail carry an SMTP explanation, pass and neutral do not.
// In the retrieval rows the error shows up as errors=1 with err=0, and only NoSuchDomain yields a
// definite result, none. NoAddress is the reverse: err=25, no counted error, and a header text
// that names the problem.
INSTANTIATE_TEST_SUITE_P(
    Queries, SenderQuery,
    testing::Values(
        SenderCase{"Pass", "192.0.2.77", "user@pass.api.test", "mail.example.org", SPF_E_NONE,
                   pass_text("pass.api.test", "192.0.2.77")},
        SenderCase{"Fail", "198.51.100.1", "user@pass.api.test", nullptr, SPF_E_NONE,
                   fail_text("pass.api.test", "198.51.100.1", "user@pass.api.test")},
        SenderCase{"Ipv6Pass", "2001:db8:1::5", "user@pass.api.test", nullptr, SPF_E_NONE,
                   pass_text("pass.api.test", "2001:db8:1::5")},
        SenderCase{"Ipv6Fail", "2001:db8:2::5", "user@pass.api.test", nullptr, SPF_E_NONE,
                   "result=fail reason=mechanism err=0 errors=0 header=\"mx.example.net: "
                   "domain of pass.api.test does not designate 2001:db8:2::5 as permitted "
                   "sender\" smtp=\"" +
                       kDefaultExplanationStart +
                       "user%40pass.api.test&ip=2001%3adb8%3a2%3a%3a5&receiver=mx.example.net : "
                       "Reason: "
                       "mechanism\""},
        SenderCase{"Ipv4MappedIsIpv4", "::ffff:192.0.2.77", "user@pass.api.test", nullptr,
                   SPF_E_NONE, pass_text("pass.api.test", "192.0.2.77")},
        SenderCase{"HeloOnly", "192.0.2.77", nullptr, "pass.api.test", SPF_E_NONE,
                   pass_text("pass.api.test", "192.0.2.77")},
        SenderCase{"Softfail", "192.0.2.1", "user@soft.api.test", nullptr, SPF_E_NONE,
                   "result=softfail reason=mechanism err=0 errors=0 header=\"mx.example.net: "
                   "transitioning domain of soft.api.test does not designate 192.0.2.1 as "
                   "permitted sender\" smtp=\"" +
                       kDefaultExplanationStart +
                       "user%40soft.api.test&ip=192.0.2.1&receiver=mx.example.net : Reason: "
                       "mechanism\""},
        SenderCase{"Neutral", "192.0.2.1", "user@neutral.api.test", nullptr, SPF_E_NONE,
                   "result=neutral reason=mechanism err=0 errors=0 header=\"mx.example.net: "
                   "192.0.2.1 is neither permitted nor denied by domain of neutral.api.test\" "
                   "smtp=\"(null)\""},
        SenderCase{"ExplanationOfTheDomain", "198.51.100.1", "user@explained.api.test", nullptr,
                   SPF_E_NONE,
                   "result=fail reason=mechanism err=0 errors=0 header=\"mx.example.net: "
                   "domain of explained.api.test does not designate 198.51.100.1 as permitted "
                   "sender\" smtp=\"198.51.100.1 is not one of explained.api.test's senders : "
                   "Reason: mechanism\""},
        SenderCase{"Mx", "192.0.2.25", "user@mx-only.api.test", nullptr, SPF_E_NONE,
                   pass_text("mx-only.api.test", "192.0.2.25")},
        SenderCase{"MxIpv6", "2001:db8::25", "user@mx-only.api.test", nullptr, SPF_E_NONE,
                   pass_text("mx-only.api.test", "2001:db8::25")},
        SenderCase{"Include", "192.0.2.5", "user@include.api.test", nullptr, SPF_E_NONE,
                   pass_text("include.api.test", "192.0.2.5")},
        // Record retrieval failures are the query's code; nothing is
        // evaluated, so no texts are built.
        SenderCase{"NoSuchDomain", "192.0.2.1", "user@nx.api.test", nullptr, SPF_E_NO_RECORD,
                   "result=none reason=(invalid reason) err=0 errors=1 header=\"(null)\" "
                   "smtp=\"(null)\""},
        SenderCase{"TemporaryFailure", "192.0.2.1", "user@servfail.api.test", nullptr,
                   SPF_E_DNS_FAILURE,
                   "result=(invalid) reason=none err=0 errors=1 header=\"(null)\" smtp=\"(null)\""},
        SenderCase{"TwoRecords", "192.0.2.1", "user@two.api.test", nullptr, SPF_E_RESULT_UNKNOWN,
                   "result=(invalid) reason=none err=0 errors=1 header=\"(null)\" smtp=\"(null)\""},
        // A client without address is not configured.
        SenderCase{"NoAddress", "", "user@pass.api.test", nullptr, SPF_E_NOT_CONFIGURED,
                   "result=unknown (permanent error) reason=none err=25 errors=0 "
                   "header=\"mx.example.net: error in processing during lookup of domain of "
                   "pass.api.test: Not configured\" smtp=\"(null)\""}),
    [](const testing::TestParamInfo<SenderCase> &i) { return std::string(i.param.name); });

// The sender's domain is one that the NoSuchDomain row shows to have no record, so a pass can come
// only from the HELO domain.
TEST_F(Queries, CheckHeloEvaluatesTheHeloDomain) {
    SPF_request_t *sr = make_request("192.0.2.77", "user@nx.api.test", "pass.api.test");
    sr->check_helo = 1;
    EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_PASS);
    EXPECT_EQ(sr->current_domain, sr->helo_domain);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "nx.api.test", SPF_DNS_RR_ANY), 0);
}

// One row of the recipient table. The lookups field counts the questions of the whole check, so 0
// proves that a refused recipient was stopped before DNS was touched.
struct RecipientCase {
    const char *name;
    const char *ip, *rcpt;
    SPF_errcode_t code;
    SPF_result_t result;
    long lookups;  // questions the check asks
};

class SecondaryMx : public Queries, public testing::WithParamInterface<RecipientCase> {};

TEST_P(SecondaryMx, PassesMailExchangersOfTheRecipientDomain) {
    const RecipientCase &c = GetParam();
    SPF_request_t *sr = make_request(c.ip, "user@pass.api.test", nullptr);
    // The rcpt of a row must not be null, or run would quietly substitute its default domain.
    EXPECT_EQ(run(Query::kSecondaryMx, sr, c.rcpt), c.code) << print_messages(response());
    EXPECT_EQ(SPF_response_get_result(response()), c.result) << print_response(response());
    EXPECT_EQ(AllLookups(), c.lookups);
    // Only refused rows carry this message. The search stops at the opening quote, so the test
    // does not fix how the offending text is printed.
    if (c.code == SPF_E_BAD_CHAR) {
        EXPECT_NE(print_messages(response()).find("E 5 Invalid recipient domain '"),
                  std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Queries, SecondaryMx,
    testing::Values(
        RecipientCase{"Address", "192.0.2.25", "someone@rcpt.api.test", SPF_E_NONE,
                      SPF_RESULT_PASS, 2},
        RecipientCase{"BareDomain", "192.0.2.25", "rcpt.api.test", SPF_E_NONE, SPF_RESULT_PASS, 2},
        RecipientCase{"Ipv6Exchanger", "2001:db8::25", "rcpt.api.test", SPF_E_NONE,
                      SPF_RESULT_PASS, 2},
        // The record has no "all": another client is neutral by default.
        RecipientCase{"OtherClient", "192.0.2.26", "someone@rcpt.api.test", SPF_E_NONE,
                      SPF_RESULT_NEUTRAL, 2},
        // Recipient text that would rewrite the record is refused.
        RecipientCase{"BlankAddsATerm", "192.0.2.99", "someone@rcpt.api.test +all", SPF_E_BAD_CHAR,
                      SPF_RESULT_INVALID, 0},
        RecipientCase{"TabAddsATerm", "192.0.2.99", "someone@rcpt.api.test\t+all", SPF_E_BAD_CHAR,
                      SPF_RESULT_INVALID, 0},
        RecipientCase{"CidrWidensTheMatch", "192.0.2.99", "someone@rcpt.api.test/0",
                      SPF_E_BAD_CHAR, SPF_RESULT_INVALID, 0},
        RecipientCase{"Macro", "192.0.2.99", "someone@%{i}.rcpt.api.test", SPF_E_BAD_CHAR,
                      SPF_RESULT_INVALID, 0}),
    [](const testing::TestParamInfo<RecipientCase> &i) { return std::string(i.param.name); });

TEST_F(Queries, SecondaryMxRescuesAFailInTheMerge) {
    SPF_request_t *sr = make_request("192.0.2.25", "user@policy.api.test", nullptr);
    // Raw pointers instead of run(), which would destroy the main response when the secondary one
    // arrives.
    SPF_response_t *main_raw = nullptr, *secondary_raw = nullptr;
    EXPECT_EQ(SPF_request_query_sender(sr, &main_raw), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(main_raw), SPF_RESULT_FAIL);
    const std::string rcpt = "someone@rcpt.api.test";
    EXPECT_EQ(SPF_request_query_secondary_mx(sr, &secondary_raw, rcpt.c_str()), SPF_E_NONE);
    // Compares addresses, not text: "someone@" is 8 characters, so the domain starts at offset 8
    // of the caller's own string. The request keeps pointing into rcpt, which must therefore
    // outlive any use of current_domain.
    EXPECT_EQ(sr->current_domain, rcpt.c_str() + 8);
    // The merge returns one of its two inputs rather than a new object, and only that one gets an
    // owner here. Neither raw pointer may be freed separately.
    ResponsePtr kept(SPF_response_merge(main_raw, secondary_raw));
    EXPECT_EQ(kept.get(), secondary_raw);
    EXPECT_EQ(SPF_response_get_result(kept.get()), SPF_RESULT_PASS);
}

// The sender's domain has no record in the zone, so the pass must come from the text handed in.
// The header still names that domain, and ip4 needs no lookup, hence the zero count.
TEST_F(Queries, GivenRecord) {
    SPF_request_t *sr = make_request("192.0.2.1", "user@nx.api.test", nullptr);
    EXPECT_EQ(run(Query::kGivenRecord, sr, "v=spf1 ip4:192.0.2.1 -all"), SPF_E_NONE);
    EXPECT_EQ(print_response(response()), pass_text("nx.api.test", "192.0.2.1"));
    EXPECT_EQ(sr->current_domain, sr->sender_domain);
    EXPECT_EQ(AllLookups(), 0);

    // Not a record: the compiler's complaint, and no evaluation.
    EXPECT_EQ(run(Query::kGivenRecord, sr, "spf1 -all"), SPF_E_NO_RECORD);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_INVALID);
    EXPECT_GE(SPF_response_error_count(response()), 1);
    // Without a compiled record there is no evaluation, so no header text is built, unlike the
    // pass above on the same request.
    EXPECT_EQ(response()->header_comment, nullptr);
}

// Runs one request three times with the switch off, on and off again, expecting fail, pass, fail.
// The domain's record stays the same, so only the switch can explain the change.
TEST_F(Queries, LocalPolicyTakesPartWhenTheRequestAsks) {
    SPF_response_t *setup = nullptr;
    ASSERT_EQ(SPF_server_set_local_policy(server(), "ip4:192.0.2.1", 0, &setup), SPF_E_NONE);
    // The setup call hands out a response of its own, which the test must free because it never
    // enters response_.
    SPF_response_destroy(setup);
    SPF_request_t *sr = make_request("192.0.2.1", "user@policy.api.test", nullptr);

    // The policy is already set on the server, but a request that has not asked for it must not
    // see it.
    EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_FAIL);

    SPF_request_set_apply_local_policy(sr, 1);
    EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_PASS);
    // A match from the local policy is reported as a plain mechanism match, so callers cannot tell
    // it apart by the reason.
    EXPECT_EQ(SPF_response_get_reason(response()), SPF_REASON_MECHANISM);

    // The switch is read per query: an earlier pass must not stick to the request.
    SPF_request_set_apply_local_policy(sr, 0);
    EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_FAIL);
}

// Senders and HELO names of any length and bytes: the check ends with a
// result and texts that keep their limits.
TEST_F(Queries, HostileSendersAndHeloNames) {
    const std::string huge(100000, 'a');
    // Covers empty parts, 100000-byte local parts and domains, bytes outside ASCII, control
    // characters, a line break inside a domain, and text that looks like SPF macros. None holds a
    // NUL, so c_str() passes each one whole.
    const std::string cases[] = {
        "",
        "@",
        huge,
        huge + "@" + huge,
        "user@" + huge + ".api.test",
        "\xff\xfe@\x80\x81.api.test",
        "us\ter@ex\x01ample\x7f.org",
        "user@exa\r\nmple.org",
        "%{s}%{l}@%{d}.example.org",
    };
    for (const std::string &text : cases) {
        // Nine texts, once as sender and once as HELO name, make 18 requests. The other identity
        // stays null, so the hostile text is the only source of a domain.
        for (bool as_helo : {false, true}) {
            SPF_request_t *sr = make_request("192.0.2.1", as_helo ? nullptr : text.c_str(),
                                             as_helo ? text.c_str() : nullptr);
            SPF_errcode_t code = run(Query::kSender, sr);
            // Which of the two codes comes back depends on the text, so either is accepted.
            EXPECT_TRUE(code == SPF_E_NO_RECORD || code == SPF_E_DNS_FAILURE)
                << code << " " << print_messages(response());

            // The same request through a record that always evaluates, with
            // the sender in the explanation.
            code = run(Query::kGivenRecord, sr, "v=spf1 a:%{d}.example.org -all");
            // Fetched after the second run, since that run destroyed the first response.
            SPF_response_t *rp = response();
            // An error code is tolerated here as long as the response still carries a usable
            // result.
            EXPECT_TRUE(code == SPF_E_NONE || SPF_response_get_result(rp) != SPF_RESULT_INVALID);
            // ASSERT rather than EXPECT, because the following lines pass these pointers to string
            // functions and a null would crash the test.
            ASSERT_NE(rp->header_comment, nullptr);
            ASSERT_NE(rp->received_header, nullptr);
            EXPECT_LE(strlen(rp->received_header), 479u);
            // A CR or LF copied from the sender, as in the "exa\r\nmple.org" case, would end the
            // header line and let the rest pass as a new one. strpbrk returns null when neither
            // occurs.
            EXPECT_EQ(strpbrk(rp->received_header, "\r\n"), nullptr);
            // The SMTP text is optional, as a pass has none, so its limits apply only when it
            // exists.
            if (rp->smtp_comment != nullptr) {
                EXPECT_LE(strlen(rp->smtp_comment), 320u);
                EXPECT_EQ(strpbrk(rp->smtp_comment, "\r\n"), nullptr);
            }
        }
    }
}

using QueriesDeathTest = Queries;

// EXPECT_DEATH runs its statement in a child process and matches the error output, so rp stays
// null here and there is nothing to free. The suite name ends in DeathTest so that GoogleTest runs
// it ahead of the ordinary suites.
TEST_F(QueriesDeathTest, RequiredArguments) {
    SPF_response_t *rp = nullptr;
    EXPECT_DEATH(SPF_request_query_sender(nullptr, &rp), "spf_request is NULL");
    EXPECT_DEATH(SPF_request_query_secondary_mx(nullptr, &rp, "x"), "spf_request is NULL");
    EXPECT_DEATH(SPF_request_query_given_record(nullptr, &rp, "v=spf1"), "spf_request is NULL");
    // A request without a server can be created; the missing server is noticed only when a query
    // is made.
    vt::RequestPtr orphan(SPF_request_new(nullptr));
    EXPECT_DEATH(SPF_request_query_sender(orphan.get(), &rp), "spf_server is NULL");
    // A complete request, so that the null argument is the only thing that can stop the next two
    // calls.
    SPF_request_t *sr = make_request("192.0.2.1", "user@pass.api.test", nullptr);
    EXPECT_DEATH(SPF_request_query_sender(sr, nullptr), "spf_responsep is NULL");
    EXPECT_DEATH(SPF_request_query_secondary_mx(sr, &rp, nullptr), "rcpt_to is NULL");
    SPF_request_t *empty = make_request("192.0.2.1", nullptr, nullptr);
    EXPECT_DEATH(SPF_request_query_sender(empty, &rp), "domain is NULL");
}

}  // namespace
