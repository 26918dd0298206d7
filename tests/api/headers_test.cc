// Header texts against hostile input: senders, HELO names and domains made
// to end a Received-SPF value or comment early and add keys of their own.
// Each case is built for a pass by ip4 of client 192.0.2.1 on receiving
// host mx.example.net; ordinary texts must come out as they always did.
#include <varden/spf_request.h>

#include <gtest/gtest.h>

#include <string>

#include "api/api_fixture.h"

namespace {

using vt::ResponsePtr;

// Checks the Received-SPF and Authentication-Results texts byte for byte through two routes to a
// response. check() runs a real sender lookup against the test zone, so a mechanism or problem can
// appear in the texts; pass() concludes a response directly and needs no record. Both leave the
// response in response_, which frees the one before it, so a pointer returned earlier is dead
// after the next call. Derived fixtures add parameters or switch the server to the RFC 7208 mode
// before the request is made.
class Headers : public vt::ApiTest {
  protected:
    // A fatal failure here makes gtest skip the test body, so no case runs on a half-loaded zone.
    void SetUp() override {
        // The base set-up has to come first: it prepares the server and the zone that the next
        // load writes to.
        vt::ApiTest::SetUp();
        int line = 0;
        // The loader reports the position of a bad entry through line, which the failure message
        // prints.
        ASSERT_EQ(SPF_dns_zone_load_file(zone(), VARDEN_TEST_ZONES "/headers.zone", &line),
                  SPF_E_NONE)
            << "headers.zone line " << line;
    }
    // The response of the MAIL FROM check of sender from ip.
    SPF_response_t *check(const char *ip, const std::string &sender) {
        // The HELO name is fixed, so the expected lines of the sender checks can share one helo
        // key.
        SPF_request_t *sr = make_request(ip, sender.c_str(), "mail.headers.test");
        SPF_response_t *rp = nullptr;
        // The return code is not looked at: the tables include missing records, syntax errors and
        // DNS failures, and those are judged by the texts they leave.
        SPF_request_query_sender(sr, &rp);
        response_.reset(rp);
        // Still owned by response_; callers must not free it, and must fetch it anew after another
        // check.
        return rp;
    }
    // The texts of a pass concluded for the request (reason mechanism).
    SPF_response_t *pass(SPF_request_t *sr) {
        // No query runs, so no mechanism is recorded: in the RFC 7208 mode these lines carry no
        // mechanism key, unlike those from check(). This also lets a case use a domain that the
        // zone does not hold.
        response_.reset(SPF_response_create(sr));
        // Concluding is the step that builds the header texts, so server settings that should show
        // in them must be made before this call.
        SPF_response_conclude(response_.get(), SPF_RESULT_PASS, SPF_REASON_MECHANISM, SPF_E_NONE);
        return response_.get();
    }
    // Keeps the latest response alive while a test compares the strings that belong to it.
    ResponsePtr response_;
};

// One row of input and expected output for the default mode. NULL and "" differ for the HELO name:
// NULL leaves the key out, while "" gives "helo=;".
struct QuotingCase {
    // Becomes the suffix of the test's name, so gtest wants letters, digits or underscores and no
    // duplicates within the suite.
    const char *name;
    const char *sender;  // NULL: none set
    const char *helo;    // NULL: none set
    const char *want;    // the Received-SPF line behind "Received-SPF: pass "
};

// Joins the fixture's helpers with gtest's parameter, so each row gets a fresh server and request.
class ReceivedQuoting : public Headers, public testing::WithParamInterface<QuotingCase> {};

// Runs in the default mode, where an address made of dot-atoms stays plain although it holds an
// "@". The RFC 7208 mode quotes the same address in Received-SPF.
TEST_P(ReceivedQuoting, KeysAndCommentHoldTheirText) {
    const QuotingCase &c = GetParam();
    SPF_request_t *sr = make_request("192.0.2.1", c.sender, c.helo);
    SPF_response_t *rp = pass(sr);
    // The std::string makes this a comparison of characters rather than of pointers, and or_null
    // turns an absent text into "(null)" instead of handing NULL to the comparison.
    EXPECT_EQ(vt::or_null(SPF_response_get_received_header(rp)),
              std::string("Received-SPF: pass ") + c.want);
}

// The comment of every case names the sender's domain.
#define PASS_COMMENT(domain) "(mx.example.net: domain of " domain " designates 192.0.2.1 as permitted sender)"

INSTANTIATE_TEST_SUITE_P(
    Headers, ReceivedQuoting,
    testing::Values(
        QuotingCase{"Ordinary", "user@example.org", "mail.example.org",
                    PASS_COMMENT("example.org")
                    " client-ip=192.0.2.1; envelope-from=user@example.org; helo=mail.example.org;"},
        // Every atext special, and a local part of several atoms.
        QuotingCase{"AtextSpecialsStayPlain", "SRS0=Hh/x=TT=ex.com=first.last+tag#!$%&'*?^_`{|}~-@example.org",
                    "mail-1.example.org",
                    PASS_COMMENT("example.org")
                    " client-ip=192.0.2.1;"
                    " envelope-from=SRS0=Hh/x=TT=ex.com=first.last+tag#!$%&'*?^_`{|}~-@example.org;"
                    " helo=mail-1.example.org;"},
        QuotingCase{"Utf8StaysPlain", "j\xc3\xb6rg@b\xc3\xbc" "cher.example", nullptr,
                    PASS_COMMENT("b\xc3\xbc" "cher.example")
                    " client-ip=192.0.2.1; envelope-from=j\xc3\xb6rg@b\xc3\xbc" "cher.example;"},
        // The forgery of a new user's first try: a sender that writes keys.
        QuotingCase{"SenderForgesKeys", "x; client-ip=203.0.113.9; helo=evil@example.org",
                    "mail.example.org",
                    PASS_COMMENT("example.org")
                    " client-ip=192.0.2.1;"
                    " envelope-from=\"x; client-ip=203.0.113.9; helo=evil@example.org\";"
                    " helo=mail.example.org;"},
        // Without a sender the HELO name also makes the envelope-from.
        QuotingCase{"HeloForgesKeys", nullptr, "evil.example.org; client-ip=203.0.113.9",
                    PASS_COMMENT("evil.example.org; client-ip=203.0.113.9")
                    " client-ip=192.0.2.1;"
                    " envelope-from=\"postmaster@evil.example.org; client-ip=203.0.113.9\";"
                    " helo=\"evil.example.org; client-ip=203.0.113.9\";"},
        // A domain that ends the comment and opens a new one after its key.
        QuotingCase{"DomainEndsComment", "u@p)client-ip=203.0.113.9;(q.example.org", nullptr,
                    PASS_COMMENT("p\\)client-ip=203.0.113.9;\\(q.example.org")
                    " client-ip=192.0.2.1;"
                    " envelope-from=\"u@p)client-ip=203.0.113.9;(q.example.org\";"},
        QuotingCase{"QuoteAndBackslash", "a\"b\\c@back\\slash.example.org", "h\"elo\\",
                    PASS_COMMENT("back\\\\slash.example.org")
                    " client-ip=192.0.2.1;"
                    " envelope-from=\"a\\\"b\\\\c@back\\\\slash.example.org\";"
                    " helo=\"h\\\"elo\\\\\";"},
        // Not dot-atoms: empty atoms, a blank, two "@", an address literal,
        // an empty name.
        QuotingCase{"EmptyAtoms", "a..b@example.org", ".mail.example.org",
                    PASS_COMMENT("example.org")
                    " client-ip=192.0.2.1; envelope-from=\"a..b@example.org\";"
                    " helo=\".mail.example.org\";"},
        QuotingCase{"TrailingDotAndBlank", "a.@example.org", "mail example.org",
                    PASS_COMMENT("example.org")
                    " client-ip=192.0.2.1; envelope-from=\"a.@example.org\";"
                    " helo=\"mail example.org\";"},
        QuotingCase{"TwoAts", "a@b@example.org", "[192.0.2.1]",
                    PASS_COMMENT("example.org")
                    " client-ip=192.0.2.1; envelope-from=\"a@b@example.org\";"
                    " helo=\"[192.0.2.1]\";"},
        // An empty name (batch lines without one) is written as it always was.
        QuotingCase{"EmptyHelo", "user@example.org", "",
                    PASS_COMMENT("example.org")
                    " client-ip=192.0.2.1; envelope-from=user@example.org; helo=;"}),
    [](const testing::TestParamInfo<QuotingCase> &i) { return std::string(i.param.name); });

// The receiving domain is the operator's, but it too stands in the comment.
TEST_F(Headers, ReceivingDomainCannotEndTheComment) {
    // Has to be set before the response is concluded, since the comment is built with the
    // receiving domain of that moment.
    ASSERT_EQ(SPF_server_set_receiving_domain(server(), "mx) client-ip=203.0.113.9; (x"), SPF_E_NONE);
    SPF_response_t *rp = pass(make_request("192.0.2.1", "user@example.org", nullptr));
    // Both parentheses of the name are escaped, so the client-ip text in it stays comment and the
    // one real client-ip key is the one behind the closing parenthesis.
    EXPECT_EQ(vt::or_null(SPF_response_get_received_header(rp)),
              std::string("Received-SPF: pass (mx\\) client-ip=203.0.113.9; \\(x: domain of "
                          "example.org designates 192.0.2.1 as permitted sender) "
                          "client-ip=192.0.2.1; envelope-from=user@example.org;"));
    // The header comment itself is a text of its own and stays as built.
    EXPECT_EQ(vt::or_null(SPF_response_get_header_text(rp)),
              std::string("mx) client-ip=203.0.113.9; (x: domain of example.org designates "
                          "192.0.2.1 as permitted sender"));
}

// Cut at the line's end, a quoted value still opens with its quote, so the
// cut text stays inside it.
TEST_F(Headers, CutQuotedValueStaysOpen) {
    // 25 bytes of forged keys, 600 letters and 12 bytes of domain make 637, more than a whole line
    // holds, so the cut is sure to fall inside this value.
    const std::string sender = "x; client-ip=203.0.113.9;" + std::string(600, 'l') + "@example.org";
    SPF_response_t *rp = pass(make_request("192.0.2.1", sender.c_str(), "mail.example.org"));
    const std::string line = vt::or_null(SPF_response_get_received_header(rp));
    // The longest line these tests see. A change of the limit also touches the sums in the RFC
    // 7208 tests below, which use the same 479.
    EXPECT_EQ(line.size(), 479u);
    // The opening quote must stand before the forged keys. Were the value written plain once its
    // closing quote no longer fits, client-ip would read as a key.
    EXPECT_NE(line.find(" envelope-from=\"x; client-ip=203.0.113.9;lll"), std::string::npos) << line;
    // The cut value has used up the line, so no later key follows. The RFC 7208 mode behaves
    // differently: it leaves out the long key and still writes helo.
    EXPECT_EQ(line.find(" helo="), std::string::npos) << line;
}

// Both header texts of a check, in one printed form.
std::string print_headers(SPF_response_t *rp) {
    // Matches no expected pair of lines, so a check that gave no response shows up as a readable
    // mismatch and not as a crash.
    if (rp == nullptr) return "(no response)";
    return std::string(vt::or_null(SPF_response_get_received_header(rp))) + "\n" +
           "Authentication-Results: " + vt::or_null(SPF_response_get_auth_results(rp));
}

// One check with its outcome in both modes. The default mode's Authentication-Results needs no
// field, because the test expects "(null)" there for each row.
struct ModeCase {
    const char *name;
    const char *ip;
    const char *sender;
    // NULL stands for a response without the header, which print_headers() shows as "(null)".
    const char *default_line;  // Received-SPF behind "Received-SPF: " (no A-R text); NULL: none
    // Never NULL: the test appends it to a string without a check, and in this mode even a missing
    // record gets a line.
    const char *rfc_line;      // the same in the RFC 7208 mode
    const char *auth_results;  // Authentication-Results value in the RFC 7208 mode
};

// Takes its rows from the table below; the zone's records decide the result, not the test.
class ModeHeaders : public Headers, public testing::WithParamInterface<ModeCase> {};

// One MAIL FROM check with HELO mail.headers.test, in each mode.
TEST_P(ModeHeaders, InBothModes) {
    // The default mode has to be tried first, since the switch further down holds for the rest of
    // the test.
    const ModeCase &c = GetParam();
    SPF_response_t *rp = check(c.ip, c.sender);
    // The ternary sits in parentheses because "+" binds tighter than "?:"; without them the second
    // line would be added to the "(null)" branch alone.
    EXPECT_EQ(print_headers(rp), (c.default_line != nullptr
                                      ? std::string("Received-SPF: ") + c.default_line
                                      : std::string("(null)")) +
                                     "\nAuthentication-Results: (null)");
    ASSERT_EQ(SPF_server_set_rfc7208(server(), 1), SPF_E_NONE);
    // Checked again, not just read again: the texts belong to the response that was concluded in
    // the old mode. The call also frees that response, hence the new value of rp.
    rp = check(c.ip, c.sender);
    EXPECT_EQ(print_headers(rp), std::string("Received-SPF: ") + c.rfc_line +
                                     "\nAuthentication-Results: " + c.auth_results);
    // The value accessor points behind the field name.
    if (rp != nullptr && rp->received_header != nullptr) {
        // "Received-SPF: " is 14 characters long. Comparing the pointers, not the texts, shows
        // that the value is a part of the stored line and no string of its own.
        EXPECT_EQ(SPF_response_get_received_value(rp), rp->received_header + 14);
    }
}

// Comments of the cases.
#define MX "mx.example.net: "
// Arguments must be string literals, as the pieces are joined by the compiler. They go in as the
// header shows them, so a parenthesis in a domain has to be passed already escaped.
#define DESIGNATES(domain, ip) "(" MX "domain of " domain " designates " ip " as permitted sender)"
// The counterpart for a fail. Other results have wordings of their own and are spelled out in
// their rows.
#define NOT_DESIGNATES(domain, ip) \
    "(" MX "domain of " domain " does not designate " ip " as permitted sender)"
// Starts with a blank and ends with a semicolon, so it fits directly behind envelope-from and
// before a mechanism or problem key. It holds for sender checks with the fixture's HELO name; a
// HELO check has identity=helo.
#define HELO_KEYS " helo=mail.headers.test; receiver=mx.example.net; identity=mailfrom;"

INSTANTIATE_TEST_SUITE_P(
    Headers, ModeHeaders,
    testing::Values(
        ModeCase{"Ip4Pass", "192.0.2.1", "u@ip4.headers.test",
                 "pass " DESIGNATES("ip4.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1; envelope-from=u@ip4.headers.test; helo=mail.headers.test;",
                 "pass " DESIGNATES("ip4.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1; envelope-from=\"u@ip4.headers.test\";" HELO_KEYS
                 " mechanism=\"ip4:192.0.2.0/24\";",
                 "mx.example.net; spf=pass " DESIGNATES("ip4.headers.test", "192.0.2.1")
                 " smtp.mailfrom=u@ip4.headers.test"},
        ModeCase{"FailByAll", "198.51.100.1", "u@ip4.headers.test",
                 "fail " NOT_DESIGNATES("ip4.headers.test", "198.51.100.1")
                 " client-ip=198.51.100.1; envelope-from=u@ip4.headers.test; helo=mail.headers.test;",
                 "fail " NOT_DESIGNATES("ip4.headers.test", "198.51.100.1")
                 " client-ip=198.51.100.1; envelope-from=\"u@ip4.headers.test\";" HELO_KEYS
                 " mechanism=all;",
                 "mx.example.net; spf=fail " NOT_DESIGNATES("ip4.headers.test", "198.51.100.1")
                 " smtp.mailfrom=u@ip4.headers.test"},
        // "/" is atext: the mechanism stands unquoted.
        ModeCase{"AddressWithCidr", "192.0.2.1", "u@a.headers.test",
                 "pass " DESIGNATES("a.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1; envelope-from=u@a.headers.test; helo=mail.headers.test;",
                 "pass " DESIGNATES("a.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1; envelope-from=\"u@a.headers.test\";" HELO_KEYS " mechanism=a/24;",
                 "mx.example.net; spf=pass " DESIGNATES("a.headers.test", "192.0.2.1")
                 " smtp.mailfrom=u@a.headers.test"},
        ModeCase{"Include", "192.0.2.1", "u@include.headers.test",
                 "pass " DESIGNATES("include.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1; envelope-from=u@include.headers.test; helo=mail.headers.test;",
                 "pass " DESIGNATES("include.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1; envelope-from=\"u@include.headers.test\";" HELO_KEYS
                 " mechanism=\"include:ip4.headers.test\";",
                 "mx.example.net; spf=pass " DESIGNATES("include.headers.test", "192.0.2.1")
                 " smtp.mailfrom=u@include.headers.test"},
        // A redirect's target decides: its mechanism is the one named.
        ModeCase{"Redirect", "192.0.2.1", "u@redirect.headers.test",
                 "pass " DESIGNATES("redirect.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1; envelope-from=u@redirect.headers.test; helo=mail.headers.test;",
                 "pass " DESIGNATES("redirect.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1; envelope-from=\"u@redirect.headers.test\";" HELO_KEYS
                 " mechanism=\"ip4:192.0.2.0/24\";",
                 "mx.example.net; spf=pass " DESIGNATES("redirect.headers.test", "192.0.2.1")
                 " smtp.mailfrom=u@redirect.headers.test"},
        ModeCase{"NoMechanismMatched", "192.0.2.1", "u@neutral.headers.test",
                 "neutral (" MX "192.0.2.1 is neither permitted nor denied by domain of "
                 "neutral.headers.test) client-ip=192.0.2.1; envelope-from=u@neutral.headers.test;"
                 " helo=mail.headers.test;",
                 "neutral (" MX "192.0.2.1 is neither permitted nor denied by domain of "
                 "neutral.headers.test) client-ip=192.0.2.1; envelope-from=\"u@neutral.headers.test\";"
                 HELO_KEYS " mechanism=default;",
                 "mx.example.net; spf=neutral (" MX "192.0.2.1 is neither permitted nor denied by "
                 "domain of neutral.headers.test) smtp.mailfrom=u@neutral.headers.test"},
        // An IPv6 address is no dot-atom: quoted in the RFC's form.
        ModeCase{"Ipv6Client", "2001:db8::1", "u@ip4.headers.test",
                 "fail " NOT_DESIGNATES("ip4.headers.test", "2001:db8::1")
                 " client-ip=2001:db8::1; envelope-from=u@ip4.headers.test; helo=mail.headers.test;",
                 "fail " NOT_DESIGNATES("ip4.headers.test", "2001:db8::1")
                 " client-ip=\"2001:db8::1\"; envelope-from=\"u@ip4.headers.test\";" HELO_KEYS
                 " mechanism=all;",
                 "mx.example.net; spf=fail " NOT_DESIGNATES("ip4.headers.test", "2001:db8::1")
                 " smtp.mailfrom=u@ip4.headers.test"},
        ModeCase{"SenderForgesKeys", "192.0.2.1", "x; client-ip=203.0.113.9; helo=evil@ip4.headers.test",
                 "pass " DESIGNATES("ip4.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1;"
                 " envelope-from=\"x; client-ip=203.0.113.9; helo=evil@ip4.headers.test\";"
                 " helo=mail.headers.test;",
                 "pass " DESIGNATES("ip4.headers.test", "192.0.2.1")
                 " client-ip=192.0.2.1;"
                 " envelope-from=\"x; client-ip=203.0.113.9; helo=evil@ip4.headers.test\";"
                 HELO_KEYS " mechanism=\"ip4:192.0.2.0/24\";",
                 "mx.example.net; spf=pass " DESIGNATES("ip4.headers.test", "192.0.2.1")
                 " smtp.mailfrom=\"x; client-ip=203.0.113.9; helo=evil@ip4.headers.test\""},
        // A published domain whose name ends the comment; it allows anybody.
        ModeCase{"DomainEndsComment", "198.51.100.1", "u@p)client-ip=203.0.113.9;(q.headers.test",
                 "pass " DESIGNATES("p\\)client-ip=203.0.113.9;\\(q.headers.test", "198.51.100.1")
                 " client-ip=198.51.100.1;"
                 " envelope-from=\"u@p)client-ip=203.0.113.9;(q.headers.test\";"
                 " helo=mail.headers.test;",
                 "pass " DESIGNATES("p\\)client-ip=203.0.113.9;\\(q.headers.test", "198.51.100.1")
                 " client-ip=198.51.100.1;"
                 " envelope-from=\"u@p)client-ip=203.0.113.9;(q.headers.test\";" HELO_KEYS
                 " mechanism=all;",
                 "mx.example.net; spf=pass "
                 DESIGNATES("p\\)client-ip=203.0.113.9;\\(q.headers.test", "198.51.100.1")
                 " smtp.mailfrom=\"u@p)client-ip=203.0.113.9;(q.headers.test\""},
        // The default mode leaves these three unconcluded: no texts at all.
        ModeCase{"NoRecord", "192.0.2.1", "u@norecord.headers.test", nullptr,
                 "none (" MX "192.0.2.1 is neither permitted nor denied by domain of "
                 "norecord.headers.test) client-ip=192.0.2.1; envelope-from=\"u@norecord.headers.test\";"
                 HELO_KEYS,
                 "mx.example.net; spf=none (" MX "192.0.2.1 is neither permitted nor denied by "
                 "domain of norecord.headers.test) smtp.mailfrom=u@norecord.headers.test"},
        ModeCase{"SyntaxError", "192.0.2.1", "u@badrecord.headers.test", nullptr,
                 "permerror (" MX "error in processing during lookup of domain of "
                 "badrecord.headers.test: Invalid CIDR length) client-ip=192.0.2.1;"
                 " envelope-from=\"u@badrecord.headers.test\";" HELO_KEYS
                 " problem=\"Invalid CIDR length\";",
                 "mx.example.net; spf=permerror (" MX "error in processing during lookup of "
                 "domain of badrecord.headers.test: Invalid CIDR length)"
                 " smtp.mailfrom=u@badrecord.headers.test"},
        ModeCase{"DnsFailure", "192.0.2.1", "u@servfail.headers.test", nullptr,
                 "temperror (" MX "encountered temporary error during SPF processing of domain "
                 "of servfail.headers.test) client-ip=192.0.2.1;"
                 " envelope-from=\"u@servfail.headers.test\";" HELO_KEYS
                 " problem=\"DNS lookup failure\";",
                 "mx.example.net; spf=temperror (" MX "encountered temporary error during SPF "
                 "processing of domain of servfail.headers.test)"
                 " smtp.mailfrom=u@servfail.headers.test"},
        // The explanation goes to the SMTP comment only, never into a header.
        ModeCase{"HostileExplanation", "198.51.100.1", "u@exp.headers.test",
                 "fail " NOT_DESIGNATES("exp.headers.test", "198.51.100.1")
                 " client-ip=198.51.100.1; envelope-from=u@exp.headers.test; helo=mail.headers.test;",
                 "fail " NOT_DESIGNATES("exp.headers.test", "198.51.100.1")
                 " client-ip=198.51.100.1; envelope-from=\"u@exp.headers.test\";" HELO_KEYS
                 " mechanism=all;",
                 "mx.example.net; spf=fail " NOT_DESIGNATES("exp.headers.test", "198.51.100.1")
                 " smtp.mailfrom=u@exp.headers.test"}),
    [](const testing::TestParamInfo<ModeCase> &i) { return std::string(i.param.name); });

// Has the RFC 7208 mode on from the start, so the inherited check() and pass() build both header
// texts.
class RfcHeaders : public Headers {
  protected:
    // Headers::SetUp() comes first because the mode is set on the server it prepares.
    void SetUp() override {
        Headers::SetUp();
        ASSERT_EQ(SPF_server_set_rfc7208(server(), 1), SPF_E_NONE);
    }
};

// Keys are written whole or not at all; the comment takes the room left
// and is cut between characters, never inside an escape, and closed.
TEST_F(RfcHeaders, LongTextsDropKeysWholeAndCutTheComment) {
    // 512 bytes, more than a whole line, so the address can fit in neither header. The keys after
    // it are still expected, which shows that one key too long does not end the list.
    const std::string sender = std::string(500, 'l') + "@example.org";
    SPF_response_t *rp = pass(make_request("192.0.2.1", sender.c_str(), "mail.example.org"));
    EXPECT_EQ(vt::or_null(SPF_response_get_received_header(rp)),
              std::string("Received-SPF: pass " PASS_COMMENT("example.org")
                          " client-ip=192.0.2.1; helo=mail.example.org; receiver=mx.example.net;"
                          " identity=mailfrom;"));
    // The property is dropped as a whole here too: a shortened address would name a different
    // sender.
    EXPECT_EQ(vt::or_null(SPF_response_get_auth_results(rp)),
              std::string("mx.example.net; spf=pass " PASS_COMMENT("example.org")));

    // A domain of 300 "(": escaped, the comment would take 600 bytes; it
    // gets the room the keys leave, cut after a whole "\\(".
    const std::string domain(300, '(');
    // The address is 302 bytes and fits, so this time the keys stay and the comment has to give
    // way.
    rp = pass(make_request("192.0.2.1", ("u@" + domain).c_str(), "mail.example.org"));
    const std::string keys = " client-ip=192.0.2.1; envelope-from=\"u@" + domain +
                             "\"; helo=mail.example.org; receiver=mx.example.net;"
                             " identity=mailfrom;";
    std::string comment = "mx.example.net: domain of ";
    // The room worked out: 479 less 21 for the frame and 408 for the keys leaves 50 bytes. The
    // comment's opening words take 26, and the other 24 hold 12 escaped parentheses. The sum is
    // unsigned, so the keys must stay below 458 bytes or it wraps and the loop does not end as
    // meant.
    while (comment.size() + 2 <= 479 - (sizeof "Received-SPF: pass ()" - 1) - keys.size())
        comment += "\\(";
    EXPECT_EQ(vt::or_null(SPF_response_get_received_header(rp)),
              "Received-SPF: pass (" + comment + ")" + keys);
    // Since 24 is even, the escapes fill the room to the last byte. A shorter line would mean that
    // the comment was cut too early.
    EXPECT_EQ(std::string(vt::or_null(SPF_response_get_received_header(rp))).size(), 479u);

    // Authentication-Results: the property fits whole, the comment is cut.
    const std::string value = vt::or_null(SPF_response_get_auth_results(rp));
    // The value comes without its field name, but the limit counts the whole line, so the name's
    // 24 bytes are added back.
    const size_t line_length = value.size() + sizeof "Authentication-Results: " - 1;
    // An escape takes two bytes, so one byte may stay free. Here 396 bytes stand around the
    // escapes, and 41 of them bring the line to 478. Both lengths pass, so the test does not hang
    // on whether the surrounding text is odd or even.
    EXPECT_TRUE(line_length == 478 || line_length == 479) << line_length;
    // Begins with a whole escape followed by the closing parenthesis, so a cut between the
    // backslash and its character would not match.
    const std::string tail = "\\() smtp.mailfrom=\"u@" + domain + "\"";
    // Guards the subtraction below, which would wrap for a shorter value and make substr() throw.
    ASSERT_GT(value.size(), tail.size());
    EXPECT_EQ(value.substr(value.size() - tail.size()), tail);
}

// A cut comment never ends inside a UTF-8 sequence.
TEST_F(RfcHeaders, CommentCutKeepsUtf8Whole) {
    // At 600 bytes the domain overflows the comment, and the address made from it is too long for
    // a key. By the sums above, 367 bytes are left for the domain: an odd number, so a cut that
    // only counts bytes would leave half a character.
    std::string domain;
    for (int i = 0; i < 300; ++i) domain += "\xc3\xa9";  // U+00E9, two bytes each
    SPF_response_t *rp = pass(make_request("192.0.2.1", ("u@" + domain).c_str(), nullptr));
    const std::string line = vt::or_null(SPF_response_get_received_header(rp));
    // The domain holds no parenthesis, so the first match is the end of the comment.
    const size_t close = line.find(") client-ip=");
    ASSERT_NE(close, std::string::npos) << line;
    const std::string start = "Received-SPF: pass (mx.example.net: domain of ";
    const std::string cut = line.substr(start.size(), close - start.size());
    // Each character has two bytes, so an odd length means half of one was kept.
    EXPECT_EQ(cut.size() % 2, 0u) << "a sequence was split";
    // Also shows that the cut takes from the end alone and changes nothing before it.
    EXPECT_EQ(cut, domain.substr(0, cut.size()));
}

// RFC 7208 9.1: no invalid characters. A control byte is shown as "?" (a
// TAB may stand in a quoted-string), whatever the sanitize setting.
TEST_F(RfcHeaders, NoControlBytes) {
    // The sender has a control byte in its local part; the HELO name has a TAB and a DEL. The two
    // are told apart: the TAB survives inside the quotes, the DEL becomes "?".
    SPF_response_t *rp = pass(make_request("192.0.2.1", "u\x01@example.org", "mail\t\x7f.example.org"));
    // The replaced sender is plain in Authentication-Results because "?" is an atext character.
    // Received-SPF quotes it for its "@", as it does other addresses in this mode.
    EXPECT_EQ(print_headers(rp),
              "Received-SPF: pass " PASS_COMMENT("example.org")
              " client-ip=192.0.2.1; envelope-from=\"u?@example.org\"; helo=\"mail\t?.example.org\";"
              " receiver=mx.example.net; identity=mailfrom;\n"
              "Authentication-Results: mx.example.net; spf=pass " PASS_COMMENT("example.org")
              " smtp.mailfrom=u?@example.org");
}

// RFC 6532: UTF-8 may stand in a header, no other byte above US-ASCII: a
// byte that is not part of a well-formed sequence (a lone byte, an overlong
// form, a surrogate, a cut sequence) is shown as "?". The local part is
// left out of Authentication-Results, whose readers take US-ASCII only.
TEST_F(RfcHeaders, Utf8StaysStrayBytesDoNot) {
    SPF_response_t *rp = pass(make_request(
            "192.0.2.1", "j\xc3\xb6rg\xff\xc0\xaf\xed\xa0\x80\xf0\x9f\x98\x80\xe2\x82@example.org",
            "mail.example.org"));
    EXPECT_EQ(print_headers(rp),
              "Received-SPF: pass " PASS_COMMENT("example.org")
              " client-ip=192.0.2.1; envelope-from=\"j\xc3\xb6rg??????\xf0\x9f\x98\x80??@example.org\";"
              " helo=mail.example.org; receiver=mx.example.net; identity=mailfrom;\n"
              "Authentication-Results: mx.example.net; spf=pass " PASS_COMMENT("example.org")
              " smtp.mailfrom=example.org");
}

// Follows the name at the head of Authentication-Results through its states: not set, set to a
// token, set to a text that needs quotes, and reset.
TEST_F(RfcHeaders, AuthservIdDefaultsToTheReceivingDomain) {
    EXPECT_STREQ(SPF_server_get_authserv_id(server()), "mx.example.net");
    SPF_response_t *rp = pass(make_request("192.0.2.1", "user@example.org", nullptr));
    EXPECT_EQ(vt::or_null(SPF_response_get_auth_results(rp)),
              std::string("mx.example.net; spf=pass " PASS_COMMENT("example.org")
                          " smtp.mailfrom=user@example.org"));

    // From here the name differs from the receiving domain, which the comment goes on showing as
    // mx.example.net.
    ASSERT_EQ(SPF_server_set_authserv_id(server(), "example.net"), SPF_E_NONE);
    EXPECT_STREQ(SPF_server_get_authserv_id(server()), "example.net");
    // A new response is needed to see the change, as the earlier one keeps the text it was
    // concluded with.
    rp = pass(make_request("192.0.2.1", "user@example.org", nullptr));
    EXPECT_EQ(vt::or_null(SPF_response_get_auth_results(rp)),
              std::string("example.net; spf=pass " PASS_COMMENT("example.org")
                          " smtp.mailfrom=user@example.org"));

    // No token: quoted like any other value.
    ASSERT_EQ(SPF_server_set_authserv_id(server(), "auth; spf=pass"), SPF_E_NONE);
    // Unquoted, the semicolon would end the name and the rest would read as a first spf=pass
    // result.
    rp = pass(make_request("192.0.2.1", "user@example.org", nullptr));
    EXPECT_EQ(vt::or_null(SPF_response_get_auth_results(rp)),
              std::string("\"auth; spf=pass\"; spf=pass " PASS_COMMENT("example.org")
                          " smtp.mailfrom=user@example.org"));

    // NULL goes back to the receiving domain, also to one set later.
    ASSERT_EQ(SPF_server_set_authserv_id(server(), nullptr), SPF_E_NONE);
    // Set after the reset on purpose: a fallback copied at the time of the reset would still give
    // mx.example.net.
    ASSERT_EQ(SPF_server_set_receiving_domain(server(), "mx2.example.net"), SPF_E_NONE);
    EXPECT_STREQ(SPF_server_get_authserv_id(server()), "mx2.example.net");
}

// Authentication-Results values: a token or an address of dot-atoms as
// they are, anything else quoted.
TEST_F(RfcHeaders, AuthResultsValues) {
    // The addresses cover what would break a property: a semicolon ends it, a blank starts another
    // one such as smtp.helo, and a quote or backslash needs an escape. The "=" signs of the second
    // row are atext and call for no quotes.
    const struct {
        const char *sender, *want;
    } cases[] = {
        {"user@example.org", "smtp.mailfrom=user@example.org"},
        {"SRS0=ab=cd=example.com=u@fwd.example.org", "smtp.mailfrom=SRS0=ab=cd=example.com=u@fwd.example.org"},
        {"x; client-ip=203.0.113.9; helo=evil@example.org",
         "smtp.mailfrom=\"x; client-ip=203.0.113.9; helo=evil@example.org\""},
        {"a\"b\\c@example.org", "smtp.mailfrom=\"a\\\"b\\\\c@example.org\""},
        {"x smtp.helo=evil@example.org", "smtp.mailfrom=\"x smtp.helo=evil@example.org\""},
    };
    for (const auto &c : cases) {
        SPF_response_t *rp = pass(make_request("192.0.2.1", c.sender, nullptr));
        const std::string value = vt::or_null(SPF_response_get_auth_results(rp));
        // With the closing parenthesis in front, the match also shows that nothing stands between
        // the comment and the property.
        const std::string tail = std::string(") ") + c.want;
        // Without enough text the subtraction below would wrap and substr() throw; the failure
        // prints the value instead.
        ASSERT_GE(value.size(), tail.size()) << value;
        EXPECT_EQ(value.substr(value.size() - tail.size()), tail) << c.sender;
    }
}

// A HELO check names the HELO identity: no envelope-from (the sender
// fields hold postmaster@HELO while it runs), smtp.helo in
// Authentication-Results.
TEST_F(RfcHeaders, HeloIdentity) {
    // In the third row the semicolon makes the key and the property quoted, but the comment shows
    // the name unchanged, because a semicolon has no meaning inside a comment.
    const struct {
        const char *ip, *helo, *want;
    } cases[] = {
        {"192.0.2.1", "mail.headers.test",
         "Received-SPF: pass (" MX "domain of mail.headers.test designates 192.0.2.1 as "
         "permitted sender) client-ip=192.0.2.1; helo=mail.headers.test; receiver=mx.example.net;"
         " identity=helo; mechanism=a;\n"
         "Authentication-Results: mx.example.net; spf=pass (" MX "domain of mail.headers.test "
         "designates 192.0.2.1 as permitted sender) smtp.helo=mail.headers.test"},
        {"198.51.100.1", "mail.headers.test",
         "Received-SPF: fail (" MX "domain of mail.headers.test does not designate 198.51.100.1 "
         "as permitted sender) client-ip=198.51.100.1; helo=mail.headers.test;"
         " receiver=mx.example.net; identity=helo; mechanism=all;\n"
         "Authentication-Results: mx.example.net; spf=fail (" MX "domain of mail.headers.test "
         "does not designate 198.51.100.1 as permitted sender) smtp.helo=mail.headers.test"},
        // No domain name at all: none, and the name quoted in both texts.
        {"192.0.2.1", "mail.headers.test; x=y",
         "Received-SPF: none (" MX "192.0.2.1 is neither permitted nor denied by domain of "
         "mail.headers.test; x=y) client-ip=192.0.2.1; helo=\"mail.headers.test; x=y\";"
         " receiver=mx.example.net; identity=helo;\n"
         "Authentication-Results: mx.example.net; spf=none (" MX "192.0.2.1 is neither permitted "
         "nor denied by domain of mail.headers.test; x=y) smtp.helo=\"mail.headers.test; x=y\""},
    };
    for (const auto &c : cases) {
        SPF_request_t *sr = make_request(c.ip, "user@ip4.headers.test", c.helo);
        SPF_response_t *rp = nullptr;
        SPF_request_query_helo(sr, &rp);
        // Taken over before the comparison, so the response is freed even when a case fails.
        response_.reset(rp);
        EXPECT_EQ(print_headers(rp), c.want) << c.helo;
    }
}

// Errors name their problem; the default mode builds no Authentication-
// Results text at all.
TEST_F(RfcHeaders, ProblemOfAnError) {
    // Built without a query, so the error code can be chosen freely and no zone entry has to
    // provoke it.
    response_.reset(SPF_response_create(make_request("192.0.2.1", "user@example.org", nullptr)));
    // The text of this error contains quotes, which puts both rules in one line: they stay as they
    // are in the comment and are escaped in the quoted problem value. The unknown result is named
    // permerror in this mode.
    SPF_response_conclude(response_.get(), SPF_RESULT_UNKNOWN, SPF_REASON_NONE, SPF_E_AFTER_ALL);
    EXPECT_EQ(vt::or_null(SPF_response_get_received_value(response_.get())),
              std::string("permerror (mx.example.net: error in processing during lookup of domain "
                          "of example.org: Mechanisms found after the \"all:\" mechanism will be "
                          "ignored) client-ip=192.0.2.1; envelope-from=\"user@example.org\";"
                          " receiver=mx.example.net; identity=mailfrom; problem=\"Mechanisms found"
                          " after the \\\"all:\\\" mechanism will be ignored\";"));

    ASSERT_EQ(SPF_server_set_rfc7208(server(), 0), SPF_E_NONE);
    // Concludes the same response a second time. It already had an Authentication-Results text
    // from the first time, so NULL here means that the old text was dropped and not just that none
    // was built.
    SPF_response_conclude(response_.get(), SPF_RESULT_PASS, SPF_REASON_MECHANISM, SPF_E_NONE);
    EXPECT_EQ(SPF_response_get_auth_results(response_.get()), nullptr);
}

// A row names the client and the domain; the test makes the sender from the domain.
struct MatchCase {
    const char *name;
    const char *ip;
    const char *domain;
    const char *want;  // the mechanism named, "(null)" for none
};

// Stays in the default mode, whose header lines do not show the mechanism, and so reads the
// response's field directly.
class MatchedMechanism : public Headers, public testing::WithParamInterface<MatchCase> {};

// The interpreter names the mechanism whose match made the result: the
// include itself for an include, the target's mechanism for a redirect.
TEST_P(MatchedMechanism, IsTheOneThatMatched) {
    const MatchCase &c = GetParam();
    SPF_response_t *rp = check(c.ip, std::string("u@") + c.domain);
    // Fatal, because the next line reads a member of the response.
    ASSERT_NE(rp, nullptr);
    // The whole response is printed on a failure, since a wrong mechanism often comes with a wrong
    // result.
    EXPECT_EQ(vt::or_null(rp->matched_mechanism), std::string(c.want)) << vt::print_response(rp);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, MatchedMechanism,
    testing::Values(MatchCase{"Ip4", "192.0.2.1", "ip4.headers.test", "ip4:192.0.2.0/24"},
                    MatchCase{"AllAfterNoMatch", "198.51.100.1", "ip4.headers.test", "all"},
                    MatchCase{"AddressWithCidr", "192.0.2.1", "a.headers.test", "a/24"},
                    MatchCase{"Include", "192.0.2.1", "include.headers.test",
                              "include:ip4.headers.test"},
                    MatchCase{"IncludeNoMatch", "198.51.100.1", "include.headers.test", "all"},
                    MatchCase{"Redirect", "192.0.2.1", "redirect.headers.test", "ip4:192.0.2.0/24"},
                    MatchCase{"MacroAsWritten", "192.0.2.1", "exists.headers.test",
                              "exists:%{i}.list.headers.test"},
                    MatchCase{"NoneMatched", "192.0.2.1", "neutral.headers.test", "(null)"},
                    MatchCase{"NoRecord", "192.0.2.1", "norecord.headers.test", "(null)"}),
    [](const testing::TestParamInfo<MatchCase> &i) { return std::string(i.param.name); });

}  // namespace
