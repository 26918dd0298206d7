// The three texts of a concluded response: every sentence of the header
// comment, the SMTP comment's length rules, the Received-SPF line and its
// truncation, and sanitizing.
#include <varden/spf_request.h>

#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"

namespace {

using vt::or_null;
using vt::RecordPtr;
using vt::ResponsePtr;

// Fixture for building texts without running a check: outcome() makes a response with chosen
// values, then header_comment() or received() builds and returns the text. It holds one response
// at a time.
class Texts : public vt::ApiTest {
  protected:
    // A response of the request with the given outcome, texts not built.
    SPF_response_t *outcome(SPF_request_t *sr, int result, int reason, int errcode) {
        // This destroys the response of the previous call, so a pointer from an earlier outcome()
        // must not be used afterwards. The strings returned by the helpers are copies and stay
        // valid.
        response_.reset(SPF_response_create(sr));
        SPF_response_t *rp = response_.get();
        // The values arrive as int and are cast here, so that a test can also pass numbers that
        // name no result, reason or code, such as 9 or 99.
        rp->result = static_cast<SPF_result_t>(result);
        rp->reason = static_cast<SPF_reason_t>(reason);
        rp->errcode = static_cast<SPF_errcode_t>(errcode);
        return rp;
    }
    std::string header_comment(SPF_response_t *rp) {
        EXPECT_EQ(SPF_response_build_header_comment(rp), SPF_E_NONE);
        return or_null(rp->header_comment);
    }
    // The header comment is built first because the Received-SPF line carries it in parentheses
    // after the result word.
    std::string received(SPF_response_t *rp) {
        EXPECT_EQ(SPF_response_build_header_comment(rp), SPF_E_NONE);
        EXPECT_EQ(SPF_response_build_received_header(rp), SPF_E_NONE);
        if (rp->received_header == nullptr) return "(null)";
        // received_value points into the same buffer, just behind the 14 characters of
        // "Received-SPF: ", so it is valid only as long as received_header is.
        EXPECT_EQ(rp->received_value, rp->received_header + 14);
        return rp->received_header;
    }

    // Owns the current response until the next outcome() or the end of the test.
    ResponsePtr response_;
};

struct SentenceCase {
    const char *name;
    // Plain int rather than the enum types, since some rows lie outside them on purpose.
    int result, reason, errcode;
    const char *want;  // behind "mx.example.net: "
};

class HeaderSentence : public Texts, public testing::WithParamInterface<SentenceCase> {};

TEST_P(HeaderSentence, ForResultAndReason) {
    const SentenceCase &c = GetParam();
    SPF_request_t *sr = make_request("192.0.2.1", "user@example.org", "mail.example.org");
    // Named only in the sentence for a secondary MX; the other rows show that a known recipient
    // does not leak into their text.
    sr->recipient_domain = "rcpt.example.com";
    SPF_response_t *rp = outcome(sr, c.result, c.reason, c.errcode);
    EXPECT_EQ(header_comment(rp), std::string("mx.example.net: ") + c.want);
}

// For a pass, the reason picks among four sentences. Neutral and none share one sentence, although
// their reasons and codes differ. Unknown appends the text of the error code, while error does not
// name its code. Results without a sentence of their own, 0 included, are printed as numbers. The
// lowest int is written as -2147483647 - 1 because 2147483648 does not fit an int.
INSTANTIATE_TEST_SUITE_P(
    Texts, HeaderSentence,
    testing::Values(
        SentenceCase{"PassLocalhost", SPF_RESULT_PASS, SPF_REASON_LOCALHOST, 0,
                     "localhost is always allowed."},
        SentenceCase{"PassSecondaryMx", SPF_RESULT_PASS, SPF_REASON_SECONDARY_MX, 0,
                     "message received from 192.0.2.1 which is an MX secondary for "
                     "rcpt.example.com."},
        SentenceCase{"Pass", SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0,
                     "domain of example.org designates 192.0.2.1 as permitted sender"},
        SentenceCase{"PassLocalPolicy", SPF_RESULT_PASS, SPF_REASON_LOCAL_POLICY, 0,
                     "local policy designates 192.0.2.1 as permitted sender"},
        SentenceCase{"Fail", SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0,
                     "domain of example.org does not designate 192.0.2.1 as permitted sender"},
        SentenceCase{"Softfail", SPF_RESULT_SOFTFAIL, SPF_REASON_MECHANISM, 0,
                     "transitioning domain of example.org does not designate 192.0.2.1 as "
                     "permitted sender"},
        SentenceCase{"Neutral", SPF_RESULT_NEUTRAL, SPF_REASON_DEFAULT, 0,
                     "192.0.2.1 is neither permitted nor denied by domain of example.org"},
        SentenceCase{"None", SPF_RESULT_NONE, SPF_REASON_NOT_FOUND, SPF_E_NO_RECORD,
                     "192.0.2.1 is neither permitted nor denied by domain of example.org"},
        SentenceCase{"Error", SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_DNS_FAILURE,
                     "encountered temporary error during SPF processing of domain of "
                     "example.org"},
        // The error text is never cut, however short the address.
        SentenceCase{"Unknown", SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_RECURSION,
                     "error in processing during lookup of domain of example.org: include: or "
                     "redirect= caused unlimited recursion"},
        SentenceCase{"UnknownLongestErrorText", SPF_RESULT_UNKNOWN, SPF_REASON_NONE,
                     SPF_E_AFTER_ALL,
                     "error in processing during lookup of domain of example.org: Mechanisms "
                     "found after the \"all:\" mechanism will be ignored"},
        SentenceCase{"UnknownCodeOutOfRange", SPF_RESULT_UNKNOWN, SPF_REASON_NONE, 99,
                     "error in processing during lookup of domain of example.org: Unknown SPF "
                     "error code"},
        SentenceCase{"Invalid", SPF_RESULT_INVALID, SPF_REASON_NONE, 0,
                     "error: unknown SPF result 0 encountered while checking 192.0.2.1 for "
                     "domain of example.org"},
        SentenceCase{"ResultNine", 9, SPF_REASON_NONE, 0,
                     "error: unknown SPF result 9 encountered while checking 192.0.2.1 for "
                     "domain of example.org"},
        SentenceCase{"ResultNegative", -2147483647 - 1, 99, 0,
                     "error: unknown SPF result -2147483648 encountered while checking "
                     "192.0.2.1 for domain of example.org"}),
    [](const testing::TestParamInfo<SentenceCase> &i) { return std::string(i.param.name); });

// One combination of client and sender data. A null sender or helo means that the request has
// none, and an empty ip that it has no client address.
struct PartiesCase {
    const char *name;
    const char *ip, *sender, *helo;
    const char *want;  // pass sentence behind "mx.example.net: "
};

class HeaderParties : public Texts, public testing::WithParamInterface<PartiesCase> {};

// Result and reason are fixed to the plain pass, so that the rows differ only in the domain and
// the address named.
TEST_P(HeaderParties, NamesDomainAndClient) {
    const PartiesCase &c = GetParam();
    SPF_request_t *sr = make_request(c.ip, c.sender, c.helo);
    SPF_response_t *rp = outcome(sr, SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0);
    EXPECT_EQ(header_comment(rp), std::string("mx.example.net: ") + c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HeaderParties,
    testing::Values(
        PartiesCase{"HeloOnly", "192.0.2.1", nullptr, "mail.example.org",
                    "domain of mail.example.org designates 192.0.2.1 as permitted sender"},
        PartiesCase{"Nothing", "192.0.2.1", nullptr, nullptr,
                    "unknown domain designates 192.0.2.1 as permitted sender"},
        PartiesCase{"Ipv6", "2001:db8::1", "user@example.org", nullptr,
                    "domain of example.org designates 2001:db8::1 as permitted sender"},
        PartiesCase{"Ipv4Mapped", "::ffff:192.0.2.1", "user@example.org", nullptr,
                    "domain of example.org designates 192.0.2.1 as permitted sender"},
        PartiesCase{"NoAddress", "", "user@example.org", nullptr,
                    "domain of example.org designates (unknown ip address) as permitted "
                    "sender"}),
    [](const testing::TestParamInfo<PartiesCase> &i) { return std::string(i.param.name); });

TEST_F(Texts, SecondaryMxWithoutRecipientIsFatal) {
    SPF_request_t *sr = make_request("192.0.2.1", "user@example.org", nullptr);
    SPF_response_t *rp = outcome(sr, SPF_RESULT_PASS, SPF_REASON_SECONDARY_MX, 0);
    // The death test runs the statement in a child process, so rp is untouched here and can be
    // used again below.
    EXPECT_DEATH(SPF_response_build_header_comment(rp), "RCPT TO domain is NULL");
    // An empty domain is treated like a missing one and ends with the same message.
    sr->recipient_domain = "";
    EXPECT_DEATH(SPF_response_build_header_comment(rp), "RCPT TO domain is NULL");
}

// Three requests show the order of the terms, client-ip, envelope-from, helo, and that a term
// without data is left out rather than printed empty.
TEST_F(Texts, ReceivedSpfLine) {
    SPF_request_t *sr = make_request("192.0.2.1", "user@example.org", "mail.example.org");
    EXPECT_EQ(received(outcome(sr, SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0)),
              "Received-SPF: pass (mx.example.net: domain of example.org designates 192.0.2.1 "
              "as permitted sender) client-ip=192.0.2.1; envelope-from=user@example.org; "
              "helo=mail.example.org;");

    sr = make_request("2001:db8::1", "user@example.org", nullptr);
    EXPECT_EQ(received(outcome(sr, SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0)),
              "Received-SPF: fail (mx.example.net: domain of example.org does not designate "
              "2001:db8::1 as permitted sender) client-ip=2001:db8::1; "
              "envelope-from=user@example.org;");

    // Without a sender, the envelope-from term is postmaster at the HELO name, and without an
    // address there is no client-ip term. The result word for an error is "error (temporary)".
    sr = make_request("", nullptr, "mail.example.org");
    EXPECT_EQ(received(outcome(sr, SPF_RESULT_ERROR, SPF_REASON_NONE, SPF_E_DNS_FAILURE)),
              "Received-SPF: error (temporary) (mx.example.net: encountered temporary error "
              "during SPF processing of domain of mail.example.org) "
              "envelope-from=postmaster@mail.example.org; helo=mail.example.org;");
}

TEST_F(Texts, ReceivedSpfLineIsCutAt479) {
    // A sender long enough to fill the line: the envelope-from part is cut
    // and the HELO part no longer fits at all.
    const std::string sender = std::string(600, 'l') + "@example.org";
    // 143 characters stand ahead of the sender in this line, which leaves 336 of the 479 for its
    // 600 letters; nothing is left for the HELO term.
    SPF_request_t *sr = make_request("192.0.2.1", sender.c_str(), "mail.example.org");
    std::string line = received(outcome(sr, SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0));
    EXPECT_EQ(line.size(), 479u);
    EXPECT_EQ(line.find(" helo="), std::string::npos);
    EXPECT_NE(line.find("permitted sender) client-ip=192.0.2.1; envelope-from=lll"),
              std::string::npos);

    // Room left for part of the HELO term only: it is cut, not dropped.
    const std::string helo(600, 'h');
    // Here 155 characters come before the HELO name, so 324 of its 600 letters fit. The cut line
    // has no closing semicolon.
    sr = make_request("192.0.2.1", "u@example.org", helo.c_str());
    line = received(outcome(sr, SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0));
    EXPECT_EQ(line.size(), 479u);
    EXPECT_NE(line.find("envelope-from=u@example.org; helo=hhh"), std::string::npos);

    // A header comment longer than the whole line.
    const std::string domain(1000, 'd');
    // The domain starts after 46 characters, so at most 433 of its 1000 letters fit and the
    // client-ip term is never reached.
    sr = make_request("192.0.2.1", ("u@" + domain).c_str(), nullptr);
    line = received(outcome(sr, SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0));
    EXPECT_EQ(line.size(), 479u);
    EXPECT_EQ(line.find("client-ip="), std::string::npos);
}

// The same request is used with the setting off and then on, which shows that the replacement
// happens while the texts are built and not when the request is filled.
TEST_F(Texts, SanitizeSettingAndLineBreaks) {
    SPF_request_t *sr = make_request("192.0.2.1", "user@ex\xe9mple.org", "mail\texample.org");
    std::string line = received(outcome(sr, SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0));
    // A tab is no atext: the name is quoted; shown as "?" it needs no quotes.
    EXPECT_NE(line.find("helo=\"mail\texample.org\";"), std::string::npos);
    // With the setting off, a byte above ASCII is passed on unchanged in the comment.
    EXPECT_NE(line.find("domain of ex\xe9mple.org"), std::string::npos);

    // The change takes effect on the next build: outcome() makes a new response, and the domain in
    // the comment, the sender and the HELO name all show "?" now.
    SPF_server_set_sanitize(server(), 1);
    line = received(outcome(sr, SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0));
    EXPECT_NE(line.find("helo=mail?example.org;"), std::string::npos);
    EXPECT_NE(line.find("domain of ex?mple.org"), std::string::npos);
    EXPECT_NE(line.find("envelope-from=user@ex?mple.org;"), std::string::npos);

    // A line break would end the header line early (or the SMTP reply):
    // never in a built text, whatever the setting.
    SPF_server_set_sanitize(server(), 0);
    // CR and LF are replaced one for one, hence two question marks. The quotes remain because the
    // name still holds a colon and a blank, which are no atext either.
    sr = make_request("192.0.2.1", "user@example.org", "mail\r\nX-Injected: yes");
    line = received(outcome(sr, SPF_RESULT_PASS, SPF_REASON_MECHANISM, 0));
    EXPECT_NE(line.find("helo=\"mail??X-Injected: yes\";"), std::string::npos);
}

// With the setting on, each byte outside printable ASCII becomes one "?", so the length stays the
// same; with it off, the tab and the high byte stay. In the table "\x80" and "c" are separate
// literals because c is a hex digit and would be read as part of the escape.
TEST_F(Texts, SanitizeText) {
    const struct {
        int setting;
        const char *in, *want;
    } cases[] = {
        {1, "a\tb\x80" "c", "a?b?c"},
        {1, "Az09 !\"#%&'()*+,-./:;<=>?@[\\]^_`{|}~", "Az09 !\"#%&'()*+,-./:;<=>?@[\\]^_`{|}~"},
        {1, "\x01\x1f\x7f\xff", "????"},
        {1, "", ""},
        {0, "a\tb\x80" "c", "a\tb\x80" "c"},
    };
    for (const auto &c : cases) {
        SPF_server_set_sanitize(server(), c.setting);
        // The function writes into the text it is given, so the literal is copied first. For the
        // empty string, &text[0] is the terminating NUL, which makes it a valid empty text.
        std::string text = c.in;
        char *got = SPF_sanitize_text(server(), &text[0]);
        // The caller gets its own buffer back, not a new one that it would have to free.
        EXPECT_EQ(got, &text[0]);
        EXPECT_STREQ(got, c.want) << c.setting << " " << c.in;
    }
    // A null text is accepted and returned as null.
    EXPECT_EQ(SPF_sanitize_text(server(), nullptr), nullptr);
}

// Fixture for the SMTP comment, which needs more than an outcome: an explanation on the server, a
// current domain in the request and a compiled record in the response.
class SmtpComment : public Texts {
  protected:
    // A fail response for user@example.org whose record has no exp= of
    // its own, so the server's explanation (here `explanation`) applies.
    SPF_response_t *failing(const std::string &explanation, int result = SPF_RESULT_FAIL) {
        // Receives messages from setting the explanation; the test has no use for it and releases
        // it at once.
        SPF_response_t *setup = nullptr;
        EXPECT_EQ(SPF_server_set_explanation(server(), explanation.c_str(), &setup), SPF_E_NONE);
        SPF_response_destroy(setup);
        SPF_request_t *sr = make_request("192.0.2.1", "x@example.org", nullptr);
        // No query runs here to fill in the current domain, so the test does it.
        sr->current_domain = sr->sender_domain;
        SPF_response_t *rp = outcome(sr, result, SPF_REASON_MECHANISM, 0);
        SPF_record_t *raw = nullptr;
        EXPECT_EQ(SPF_compile_record(server(), rp, &raw, "v=spf1 -all"), SPF_E_NONE);
        // record_ owns the record and the response only points to it. The previous record is freed
        // here, after outcome() has already dropped the response that pointed to it.
        record_.reset(raw);
        rp->exp_record = raw;
        return rp;
    }
    RecordPtr record_;
};

// An explanation that expands to n times "x": literal runs are at most
// 255 characters, so every 200th "x" comes from %{l} of the sender x@...
std::string x_explanation(size_t n) {
    std::string text;
    // For n = 400 this gives 199 "x", a macro, 199 "x" and a macro. Each macro expands to the
    // one-letter local part "x", so the result is 400 characters long and no literal run exceeds
    // 199.
    for (size_t i = 1; i <= n; ++i) text += i % 200 == 0 ? "%{l}" : "x";
    return text;
}

TEST_F(SmtpComment, LengthRules) {
    // The suffix has 20 characters and may fill the comment only up to 318, while the explanation
    // itself may reach 320. So 10 gives 30, 298 just fits whole, 300 keeps 18 characters of the
    // suffix, 317 keeps one and 318 none. 319 and 320 stay as they are, and 400 is cut to 320.
    const struct {
        size_t explanation;  // characters of the explanation
        size_t want;         // characters of the comment
        bool suffix;         // any part of " : Reason: mechanism" kept
    } cases[] = {
        {10, 30, true},  {298, 318, true}, {300, 318, true},  {317, 318, true},
        {318, 318, false}, {319, 319, false}, {320, 320, false}, {400, 320, false},
    };
    for (const auto &c : cases) {
        // The expected text is plain "x" throughout, so a macro left unexpanded in the comment
        // would show up in the comparison.
        const std::string explanation(c.explanation, 'x');
        SPF_response_t *rp = failing(x_explanation(c.explanation));
        EXPECT_EQ(SPF_response_build_smtp_comment(rp), SPF_E_NONE);
        ASSERT_NE(rp->smtp_comment, nullptr) << c.explanation;
        std::string got = rp->smtp_comment;
        EXPECT_EQ(got.size(), c.want) << c.explanation;
        // Compares just the part of the comment that comes from the explanation: 10 of 30
        // characters in the first row, 320 in the last.
        EXPECT_EQ(got.compare(0, std::min(c.explanation, c.want), explanation, 0,
                              std::min(c.explanation, c.want)),
                  0);
        if (c.suffix) {
            // Works out how much of the suffix is left: for 300 it is the first 318 - 300 = 18
            // characters.
            EXPECT_EQ(got.substr(c.explanation),
                      std::string(" : Reason: mechanism").substr(0, c.want - c.explanation));
        }
    }
}

// Fail, softfail and none get a comment; the other results, including the unknown number 9, must
// end with a null field.
TEST_F(SmtpComment, OnlyForRejectingResults) {
    const struct {
        int result;
        bool made;
    } cases[] = {
        {SPF_RESULT_FAIL, true},      {SPF_RESULT_SOFTFAIL, true}, {SPF_RESULT_NONE, true},
        {SPF_RESULT_PASS, false},     {SPF_RESULT_NEUTRAL, false}, {SPF_RESULT_ERROR, false},
        {SPF_RESULT_UNKNOWN, false},  {SPF_RESULT_INVALID, false}, {9, false},
    };
    for (const auto &c : cases) {
        SPF_response_t *rp = failing("Go away", c.result);
        // An old comment is planted before the build. It must be replaced where a comment is made
        // and removed where none is, so that no text of an earlier outcome survives.
        rp->smtp_comment = strdup("stale");
        EXPECT_EQ(SPF_response_build_smtp_comment(rp), SPF_E_NONE);
        if (c.made) {
            EXPECT_STREQ(or_null(rp->smtp_comment), "Go away : Reason: mechanism") << c.result;
        } else {
            EXPECT_EQ(rp->smtp_comment, nullptr) << c.result;
        }
    }
}

// No explanation is set here, so the server's default applies. Its macros are expanded with the
// request's data, and the "@" of the sender appears as %40 in the URL.
TEST_F(SmtpComment, DefaultExplanationExpanded) {
    SPF_request_t *sr = make_request("192.0.2.1", "user@example.org", nullptr);
    sr->current_domain = sr->sender_domain;
    SPF_response_t *rp = outcome(sr, SPF_RESULT_FAIL, SPF_REASON_MECHANISM, 0);
    SPF_record_t *raw = nullptr;
    ASSERT_EQ(SPF_compile_record(server(), rp, &raw, "v=spf1 -all"), SPF_E_NONE);
    // Frees the record at the end of the test; exp_record below merely points to it.
    RecordPtr record(raw);
    rp->exp_record = raw;
    EXPECT_EQ(SPF_response_build_smtp_comment(rp), SPF_E_NONE);
    // The host is joined in from VARDEN_EXP_HOST at compile time, so the expectation follows a
    // build with another host.
    EXPECT_STREQ(or_null(rp->smtp_comment),
                 "Please see http://" VARDEN_EXP_HOST
                 "/why.html?sender=user%40example.org&ip=192.0.2.1&receiver=mx.example.net"
                 " : Reason: mechanism");
}

TEST_F(SmtpComment, MissingExplanationRecordIsFatal) {
    SPF_response_t *rp = failing("Go away");
    // record_ still owns the record, so clearing the pointer loses nothing. For a fail result the
    // builder needs the record even though the server has an explanation.
    rp->exp_record = nullptr;
    EXPECT_DEATH(SPF_response_build_smtp_comment(rp), "spf_record is NULL");
}

// Each step gets one link further along the chain from response to request to server, and the
// message names the first link that is missing.
TEST_F(Texts, BuildersNeedResponseRequestAndServer) {
    EXPECT_DEATH(SPF_response_build_smtp_comment(nullptr), "spf_response is NULL");
    EXPECT_DEATH(SPF_response_build_header_comment(nullptr), "spf_response is NULL");
    EXPECT_DEATH(SPF_response_build_received_header(nullptr), "spf_response is NULL");
    ResponsePtr orphan(SPF_response_create(nullptr));
    EXPECT_DEATH(SPF_response_build_header_comment(orphan.get()), "spf_request is NULL");
    // With a response and a request in place, the missing server is what stops the builder. rp is
    // declared after sr and so is destroyed before it.
    vt::RequestPtr sr(SPF_request_new(nullptr));
    ResponsePtr rp(SPF_response_create(sr.get()));
    EXPECT_DEATH(SPF_response_build_received_header(rp.get()), "spf_server is NULL");
}

}  // namespace
