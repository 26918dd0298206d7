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

class Headers : public vt::ApiTest {
  protected:
    void SetUp() override {
        vt::ApiTest::SetUp();
        int line = 0;
        ASSERT_EQ(SPF_dns_zone_load_file(zone(), VARDEN_TEST_ZONES "/headers.zone", &line),
                  SPF_E_NONE)
            << "headers.zone line " << line;
    }
    // The response of the MAIL FROM check of u@<domain> from ip.
    SPF_response_t *check(const char *ip, const std::string &domain) {
        SPF_request_t *sr = make_request(ip, ("u@" + domain).c_str(), "mail.headers.test");
        SPF_response_t *rp = nullptr;
        SPF_request_query_sender(sr, &rp);
        response_.reset(rp);
        return rp;
    }
    // The texts of a pass concluded for the request (reason mechanism).
    SPF_response_t *pass(SPF_request_t *sr) {
        response_.reset(SPF_response_create(sr));
        SPF_response_conclude(response_.get(), SPF_RESULT_PASS, SPF_REASON_MECHANISM, SPF_E_NONE);
        return response_.get();
    }
    ResponsePtr response_;
};

struct QuotingCase {
    const char *name;
    const char *sender;  // NULL: none set
    const char *helo;    // NULL: none set
    const char *want;    // the Received-SPF line behind "Received-SPF: pass "
};

class ReceivedQuoting : public Headers, public testing::WithParamInterface<QuotingCase> {};

TEST_P(ReceivedQuoting, KeysAndCommentHoldTheirText) {
    const QuotingCase &c = GetParam();
    SPF_request_t *sr = make_request("192.0.2.1", c.sender, c.helo);
    SPF_response_t *rp = pass(sr);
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
    ASSERT_EQ(SPF_server_set_receiving_domain(server(), "mx) client-ip=203.0.113.9; (x"), SPF_E_NONE);
    SPF_response_t *rp = pass(make_request("192.0.2.1", "user@example.org", nullptr));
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
    const std::string sender = "x; client-ip=203.0.113.9;" + std::string(600, 'l') + "@example.org";
    SPF_response_t *rp = pass(make_request("192.0.2.1", sender.c_str(), "mail.example.org"));
    const std::string line = vt::or_null(SPF_response_get_received_header(rp));
    EXPECT_EQ(line.size(), 479u);
    EXPECT_NE(line.find(" envelope-from=\"x; client-ip=203.0.113.9;lll"), std::string::npos) << line;
    EXPECT_EQ(line.find(" helo="), std::string::npos) << line;
}

struct MatchCase {
    const char *name;
    const char *ip;
    const char *domain;
    const char *want;  // the mechanism named, "(null)" for none
};

class MatchedMechanism : public Headers, public testing::WithParamInterface<MatchCase> {};

// The interpreter names the mechanism whose match made the result: the
// include itself for an include, the target's mechanism for a redirect.
TEST_P(MatchedMechanism, IsTheOneThatMatched) {
    const MatchCase &c = GetParam();
    SPF_response_t *rp = check(c.ip, c.domain);
    ASSERT_NE(rp, nullptr);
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
