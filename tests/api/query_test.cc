// The three queries end to end on the in-memory layer: the localhost
// shortcut, record retrieval and evaluation, the secondary-MX record and
// its merge, the given record, the local policy switch, IPv6 and
// IPv4-mapped clients, and hostile senders and HELO names; then the
// whole-query tables with a column per mode (identities, the arguments of
// a check, record lookup and selection, the setting itself).
#include <varden/spf_request.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_fixture.h"
#include "support/mode_cases.h"

namespace {

using vt::or_null;
using vt::print_messages;
using vt::print_response;
using vt::ResponsePtr;

// Chooses the entry point that Queries::run() calls, so one test body can go through all three
// queries in a loop.
enum class Query { kSender, kSecondaryMx, kGivenRecord };

// Base of the tests that run one query at a time. It owns the latest response, so a test can
// compare result, reason and texts after run() has returned, without freeing anything itself.
class Queries : public vt::ApiTest {
  protected:
    // Runs one query and returns its code, keeping the response in response_. The sender query
    // ignores arg; the other two replace a null arg by a default. The default given record is
    // "v=spf1 -all", so the localhost loop, which passes no arg, would see a fail there if the
    // shortcut were not taken.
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
        // Ownership is taken whatever the code says, because a failing query hands out a response
        // too, with its messages in it; the check on raw requires that for every outcome. The
        // reset also destroys the response of the previous run.
        response_.reset(raw);
        EXPECT_NE(raw, nullptr);
        return code;
    }
    // Borrowed pointer: the next run() on the same fixture destroys what it points to, so fetch it
    // again after each run.
    SPF_response_t *response() { return response_.get(); }

    ResponsePtr response_;
};

// Adjacent literals are joined at compile time, so VARDEN_EXP_HOST has to be a string literal. The
// expected SMTP texts append the escaped sender, the client address and the receiver to this
// start.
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
    // Checked once after all nine runs: a single question from one of them would make the count
    // non-zero.
    EXPECT_EQ(AllLookups(), 0);
}

TEST_F(Queries, OnlyLoopbackIpv4TakesTheShortcut) {
    for (const char *ip : {"128.0.0.1", "126.255.255.255", "::1", "::127.0.0.1"}) {
        SPF_request_t *sr = make_request(ip, "user@pass.api.test", nullptr);
        EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
        EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_FAIL) << ip;
        EXPECT_EQ(SPF_response_get_reason(response()), SPF_REASON_MECHANISM) << ip;
    }
    // Four clients, one TXT question each. A lower count would mean that some check ended before
    // it fetched the record.
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "pass.api.test", SPF_DNS_RR_TXT), 4);
}

// One row of the sender query table. A null sender or helo leaves that identity out of the
// request, and want is the complete printed response, so a change in any text or counter shows up.
struct SenderCase {
    const char *name;
    const char *ip, *sender, *helo;
    SPF_errcode_t code;
    std::string want;  // print_response
};

class SenderQuery : public Queries, public testing::WithParamInterface<SenderCase> {};

// The last expectation compares pointers, not text: after the query the current domain is the
// request's own sender_domain string. That holds in the HeloOnly row as well, where the sender is
// null and its domain has to come from the HELO name, and in the rows where no record was found.
TEST_P(SenderQuery, ChecksTheSendersDomain) {
    const SenderCase &c = GetParam();
    SPF_request_t *sr = make_request(c.ip, c.sender, c.helo);
    EXPECT_EQ(run(Query::kSender, sr), c.code) << print_messages(response());
    EXPECT_EQ(print_response(response()), c.want) << print_messages(response());
    EXPECT_EQ(sr->current_domain, sr->sender_domain);
}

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

// The lambda at the end turns the row's name into the test name, so names must be unique and made
// of letters and digits. The rows differ in where the failure shows: a missing record gives result
// none, a DNS failure or two records leave the result invalid, and all three have a null header
// text. A missing client address is reported in err with a header text instead.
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

// The sender's domain nx.api.test has no record, so a pass can only come from the HELO domain's
// record. The current domain is again the request's own string, this time helo_domain, and the
// sender's domain must not be asked about at all.
TEST_F(Queries, CheckHeloEvaluatesTheHeloDomain) {
    SPF_request_t *sr = make_request("192.0.2.77", "user@nx.api.test", "pass.api.test");
    sr->check_helo = 1;
    EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_PASS);
    EXPECT_EQ(sr->current_domain, sr->helo_domain);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "nx.api.test", SPF_DNS_RR_ANY), 0);
}

// One row of the secondary-MX table. The lookups field is the total over all names and types, so
// an extra question for anything, the sender's domain included, breaks the row.
struct RecipientCase {
    const char *name;
    const char *ip, *rcpt;
    SPF_errcode_t code;
    SPF_result_t result;
    long lookups;  // questions the check asks
};

class SecondaryMx : public Queries, public testing::WithParamInterface<RecipientCase> {};

// The request always has a valid sender, so what differs between rows comes from the client and
// the recipient. An accepted recipient costs two questions whether the client matches or not; a
// refused one costs none, which shows that the text is checked before DNS is used.
TEST_P(SecondaryMx, PassesMailExchangersOfTheRecipientDomain) {
    const RecipientCase &c = GetParam();
    SPF_request_t *sr = make_request(c.ip, "user@pass.api.test", nullptr);
    EXPECT_EQ(run(Query::kSecondaryMx, sr, c.rcpt), c.code) << print_messages(response());
    EXPECT_EQ(SPF_response_get_result(response()), c.result) << print_response(response());
    EXPECT_EQ(AllLookups(), c.lookups);
    // Only the start of the message is compared, up to the opening quote, because the rest repeats
    // the recipient text and differs from row to row.
    if (c.code == SPF_E_BAD_CHAR) {
        EXPECT_NE(print_messages(response()).find("E 5 Invalid recipient domain '"),
                  std::string::npos);
    }
}

// The recipient's domain ends up inside an SPF record, so its characters matter. A blank or tab
// followed by +all would add a term that passes every client, /0 would make any IPv4 client match
// an exchanger's address, and %{i} would be expanded as a macro. Those rows expect an invalid
// result, as no record gets evaluated.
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

// Calls the library directly instead of using run(), because run() would destroy the first
// response before the merge. The client fails the sender's policy but is an exchanger of the
// recipient's domain, so the merged answer is a pass.
TEST_F(Queries, SecondaryMxRescuesAFailInTheMerge) {
    SPF_request_t *sr = make_request("192.0.2.25", "user@policy.api.test", nullptr);
    SPF_response_t *main_raw = nullptr, *secondary_raw = nullptr;
    EXPECT_EQ(SPF_request_query_sender(sr, &main_raw), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(main_raw), SPF_RESULT_FAIL);
    // Kept in a variable because the request's current domain points into this buffer after the
    // query; a temporary would leave it dangling.
    const std::string rcpt = "someone@rcpt.api.test";
    EXPECT_EQ(SPF_request_query_secondary_mx(sr, &secondary_raw, rcpt.c_str()), SPF_E_NONE);
    // Pointer comparison: "someone@" has 8 characters, so offset 8 is the start of rcpt.api.test
    // within the caller's own text. The query copies nothing here.
    EXPECT_EQ(sr->current_domain, rcpt.c_str() + 8);
    // The merge takes over both responses and returns one of its two arguments. Only the returned
    // one is owned from here on, and main_raw must not be used or freed any more.
    ResponsePtr kept(SPF_response_merge(main_raw, secondary_raw));
    EXPECT_EQ(kept.get(), secondary_raw);
    EXPECT_EQ(SPF_response_get_result(kept.get()), SPF_RESULT_PASS);
}

// nx.api.test publishes no record, so the pass comes from the text handed in, while the header
// still names the sender's domain. The ip4 mechanism needs no DNS, and a count of zero shows that
// the domain's TXT record was not asked for either.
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
    EXPECT_EQ(response()->header_comment, nullptr);
}

// The policy belongs to the server, but whether it is applied is a flag of the request. The same
// request runs three times, with the flag off, on and off again; fail, pass, fail shows that a
// policy on the server has no effect by itself and that an earlier run with the flag leaves
// nothing behind.
TEST_F(Queries, LocalPolicyTakesPartWhenTheRequestAsks) {
    SPF_response_t *setup = nullptr;
    ASSERT_EQ(SPF_server_set_local_policy(server(), "ip4:192.0.2.1", 0, &setup), SPF_E_NONE);
    // The setup call hands out a response of its own even on success, and the caller has to
    // destroy it.
    SPF_response_destroy(setup);
    SPF_request_t *sr = make_request("192.0.2.1", "user@policy.api.test", nullptr);

    EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_FAIL);

    SPF_request_set_apply_local_policy(sr, 1);
    EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_PASS);
    EXPECT_EQ(SPF_response_get_reason(response()), SPF_REASON_MECHANISM);

    SPF_request_set_apply_local_policy(sr, 0);
    EXPECT_EQ(run(Query::kSender, sr), SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_result(response()), SPF_RESULT_FAIL);
}

// Senders and HELO names of any length and bytes: the check ends with a
// result and texts that keep their limits.
TEST_F(Queries, HostileSendersAndHeloNames) {
    // Far longer than a DNS name may be (255 bytes) and than the text limits checked below, so
    // every copy and truncation on the way gets used.
    const std::string huge(100000, 'a');
    // Empty parts, oversized parts on either side of the "@", bytes above 0x7f, control
    // characters, a line break, and macro text that must not be expanded as if it belonged to a
    // record. The texts are passed as C strings, so an embedded null byte could not be tested this
    // way.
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
        // Each text is used once as sender with no HELO name and once as HELO name with no sender,
        // so nothing valid in the other identity can hide a problem.
        for (bool as_helo : {false, true}) {
            SPF_request_t *sr = make_request("192.0.2.1", as_helo ? nullptr : text.c_str(),
                                             as_helo ? text.c_str() : nullptr);
            SPF_errcode_t code = run(Query::kSender, sr);
            // Both codes are accepted because the texts fail in different ways: some give a name
            // without a record, others a name that cannot be asked for at all.
            EXPECT_TRUE(code == SPF_E_NO_RECORD || code == SPF_E_DNS_FAILURE)
                << code << " " << print_messages(response());

            // The same request through a record that always evaluates, with
            // the sender in the explanation.
            code = run(Query::kGivenRecord, sr, "v=spf1 a:%{d}.example.org -all");
            SPF_response_t *rp = response();
            EXPECT_TRUE(code == SPF_E_NONE || SPF_response_get_result(rp) != SPF_RESULT_INVALID);
            // Assertions rather than expectations: strlen() and strpbrk() below would read through
            // a null pointer if the test went on.
            ASSERT_NE(rp->header_comment, nullptr);
            ASSERT_NE(rp->received_header, nullptr);
            EXPECT_LE(strlen(rp->received_header), 479u);
            // A carriage return or line feed taken over from the sender or HELO name would end the
            // header line early and let the rest of that text pass for a header of its own. The
            // SMTP text has the same rule, since it goes into a reply line.
            EXPECT_EQ(strpbrk(rp->received_header, "\r\n"), nullptr);
            // The SMTP text may be absent, as it is for a pass, so its limits are checked only
            // when there is one.
            if (rp->smtp_comment != nullptr) {
                EXPECT_LE(strlen(rp->smtp_comment), 320u);
                EXPECT_EQ(strpbrk(rp->smtp_comment, "\r\n"), nullptr);
            }
        }
    }
}

using QueriesDeathTest = Queries;

// Each EXPECT_DEATH statement runs in a child process, so the aborts do not touch rp or the
// requests here, and one request can serve several of them. The second argument is a pattern
// searched for in the child's error output.
TEST_F(QueriesDeathTest, RequiredArguments) {
    SPF_response_t *rp = nullptr;
    EXPECT_DEATH(SPF_request_query_sender(nullptr, &rp), "spf_request is NULL");
    EXPECT_DEATH(SPF_request_query_secondary_mx(nullptr, &rp, "x"), "spf_request is NULL");
    EXPECT_DEATH(SPF_request_query_given_record(nullptr, &rp, "v=spf1"), "spf_request is NULL");
    vt::RequestPtr orphan(SPF_request_new(nullptr));
    EXPECT_DEATH(SPF_request_query_sender(orphan.get(), &rp), "spf_server is NULL");
    SPF_request_t *sr = make_request("192.0.2.1", "user@pass.api.test", nullptr);
    EXPECT_DEATH(SPF_request_query_sender(sr, nullptr), "spf_responsep is NULL");
    EXPECT_DEATH(SPF_request_query_secondary_mx(sr, &rp, nullptr), "rcpt_to is NULL");
    // The address is not loopback on purpose: a 127.x client would pass by the shortcut before the
    // missing domain is noticed.
    SPF_request_t *empty = make_request("192.0.2.1", nullptr, nullptr);
    EXPECT_DEATH(SPF_request_query_sender(empty, &rp), "domain is NULL");
}

}  // namespace

// RFC 7208 sections 2 and 4.1 to 4.5 in both modes: the identities that
// are checked, the arguments of check_host() (which domains are names),
// record lookup and record selection, and what the setting itself does.
namespace {
namespace both_modes {

using vt::Identity;
using vt::kFail;
using vt::kMech;
using vt::kNoReason;
using vt::kPass;
using vt::RfcCase;
using vt::Want;

// The reason the library mode gives together with result none, used in the first expectation of
// the rows below.
constexpr SPF_reason_t kNotFound = SPF_REASON_NOT_FOUND;

// What the RFC mode answers for a domain that is refused as a name. The error code tells it apart
// from a none that comes from a lookup, which has SPF_E_NO_RECORD.
const Want kNoneInvalid{SPF_RESULT_NONE, kNoReason, SPF_E_INVALID_DOMAIN};

// 63 bytes is the longest label DNS can carry, so these two strings sit on either side of the
// limit. They have to stay above the tables: objects in one file are initialised in order of
// definition, and the rows call c_str() on the strings built here.
const std::string kLabel63(63, 'a');
const std::string kLabel64(64, 'a');
// Holds a record for both names, so the row with the 64-byte label fails because of its length and
// not because the zone has nothing for it.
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

// In every row the first expectation is for the library mode and the second for the RFC 7208 mode.
// Example: with an empty sender and HELO mail.example.org, %{l}.%{o} becomes
// postmaster.mail.example.org, the zone has an address for that name under x.example.org, and
// exists matches, so the RFC mode passes.
VT_RFC_CASE_SUITE(Rfc7208Section2, Identities, kIdentityCases);

VT_RFC_CASE_SUITE(Rfc7208Section4_3, Domains, kDomainCases);

// The RFC mode treats a missing name and a name without TXT data alike, as none with
// SPF_E_NO_RECORD. An unreadable answer counts as a temporary error just like a server failure.
VT_RFC_CASE_SUITE(Rfc7208Section4_4, Lookups, kLookupCases);

// "v=spf10" is not the version tag "v=spf1" followed by something, so it is no record. In
// SyntaxErrorAfterMatch the +all would match first, yet 300 is no valid address byte and the RFC
// mode reports an error: the whole record is parsed before any term is evaluated. In StringsJoined
// the blank before -all comes from the second string itself.
VT_RFC_CASE_SUITE(Rfc7208Section4_5, Selection, kSelectionCases);

// The loopback client against -all shows the difference most directly: pass by localhost in the
// library mode, fail by mechanism in the RFC mode. A mapped client matches ip4 in both.
VT_RFC_CASE_SUITE(Rfc7208Setting, Setting, kSettingCases);

// The HELO check leaves the request's own sender as it was.
class RfcQueries : public vt::LogCaptureTest {};

// The zone has a record for the HELO name only, so the fail must come from that check and not from
// example.com. Afterwards all three sender strings have to read as they were set, although a HELO
// check works with postmaster as the local part; the identity field does stay at HELO.
TEST_F(RfcQueries, HeloCheckKeepsTheSender) {
    varden::ServerPtr server(SPF_server_new(SPF_DNS_RESOLV, 0));
    // The resolver made by SPF_server_new() is freed before the pointer is overwritten, otherwise
    // it would leak. The server owns the zone layer that replaces it, so the test does not free
    // that one.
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
    // No zone replaces the resolver here: without a domain there is nothing to look up, and the
    // query ends with SPF_E_INVALID_DOMAIN. In the library mode the same kind of request aborts,
    // as RequiredArguments shows.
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
    // The mode has to be on before the sender is set, because a null sender is interpreted by the
    // setters and not by the query.
    SPF_server_set_rfc7208(server.get(), 1);
    varden::RequestPtr request(SPF_request_new(server.get()));
    // The call succeeds although the sender stays null, so a caller cannot tell from the code that
    // the sender is still waiting for a HELO name.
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

// The result is held as an int so that the table can also contain 8 and -1, which are no results.
// For those the RFC names fall back to "(invalid)", the same text as for SPF_RESULT_INVALID, while
// the library names have a text of their own.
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

// Any non-zero value turns the mode on and is stored as 1: setting 7 reads back as 1, so callers
// may compare the getter with 1.
TEST(RfcSetting, OffByDefaultAndAFlag) {
    varden::ServerPtr server(SPF_server_new(SPF_DNS_RESOLV, 0));
    EXPECT_EQ(SPF_server_get_rfc7208(server.get()), 0);
    EXPECT_EQ(SPF_server_set_rfc7208(server.get(), 7), SPF_E_NONE);
    EXPECT_EQ(SPF_server_get_rfc7208(server.get()), 1);
    EXPECT_EQ(SPF_server_set_rfc7208(server.get(), 0), SPF_E_NONE);
    EXPECT_EQ(SPF_server_get_rfc7208(server.get()), 0);
}

}  // namespace both_modes
}  // namespace
