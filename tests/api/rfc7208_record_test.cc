// Record selection in both modes (RFC 7208 4.4, 4.5, 4.6): one table of
// TXT sets, each served by the in-memory layer for one name, with what
// SPF_server_get_record makes of it by the library's own rules and in the
// RFC 7208 mode: the code, every message, and the record handed out.
#include "api/api_fixture.h"

#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using varden::RecordPtr;
using varden::RequestPtr;
using varden::ResponsePtr;

struct Selected {
    SPF_errcode_t code;
    const char *messages;  // every message, "E <code> <text>" per line
    const char *record;    // canonical text of the record handed out, "(none)"
};

struct SelectionCase {
    const char *name;
    const char *zone;  // zone lines for sel.test ("" for a name with no entry)
    Selected legacy;
    Selected rfc;
};

void PrintTo(const SelectionCase &c, std::ostream *os) { *os << c.name; }

class Selection : public vt::ZoneServerTest, public testing::WithParamInterface<SelectionCase> {
  protected:
    // The record SPF_server_get_record hands out for sel.test in one mode.
    void expect_selected(int rfc, const Selected &want) {
        ASSERT_EQ(SPF_server_set_rfc7208(server(), rfc), SPF_E_NONE);
        RequestPtr sr(SPF_request_new(server()));
        ASSERT_EQ(SPF_request_parse_client_ipv4(sr.get(), "192.0.2.1"), 0);
        sr->current_domain = "sel.test";
        ResponsePtr rp(SPF_response_create(sr.get()));
        SPF_record_t *raw = nullptr;
        EXPECT_EQ(SPF_server_get_record(server(), sr.get(), rp.get(), &raw), want.code);
        RecordPtr record(raw);
        EXPECT_EQ(vt::print_messages(rp.get()), want.messages);
        EXPECT_EQ(vt::record_text(record.get()), want.record);
    }
};

TEST_P(Selection, BothModes) {
    const SelectionCase &c = GetParam();
    if (*c.zone != '\0') Zone(c.zone);
    {
        SCOPED_TRACE("default mode");
        expect_selected(0, c.legacy);
    }
    {
        SCOPED_TRACE("RFC 7208 mode");
        expect_selected(1, c.rfc);
    }
    // One TXT question per selection, in either mode.
    EXPECT_EQ(Lookups("sel.test", SPF_DNS_RR_TXT), 2);
}

const char kNoSpf[] = "E 2 No SPF records for 'sel.test'\n";
const char kTwo[] = "E 22 Multiple SPF records for 'sel.test'\n";

const SelectionCase kCases[] = {
    {"OneAmongOthers", "sel.test TXT \"some other text\"\nsel.test TXT \"v=spf1 -all\"\n",
     {SPF_E_NONE, "", "v=spf1 -all"}, {SPF_E_NONE, "", "v=spf1 -all"}},
    {"StringsJoinedWithoutSpaces", "sel.test TXT \"v=spf1 ip4:192.0.2.0\" \"/24 -all\"\n",
     {SPF_E_NONE, "", "v=spf1 ip4:192.0.2.0/24 -all"}, {SPF_E_NONE, "", "v=spf1 ip4:192.0.2.0/24 -all"}},
    // RFC 7208 4.5: "v=spf1" alone is a record (with no terms: neutral).
    {"TagAlone", "sel.test TXT \"v=spf1\"\n",
     {SPF_E_NO_RECORD, kNoSpf, "(none)"}, {SPF_E_NONE, "", "v=spf1"}},
    {"TagAloneAndARecord", "sel.test TXT \"v=spf1\"\nsel.test TXT \"v=spf1 -all\"\n",
     {SPF_E_NONE, "", "v=spf1 -all"}, {SPF_E_RESULT_UNKNOWN, kTwo, "(none)"}},
    // RFC 7208 12: the version, an ABNF literal, ignores case.
    {"TagInUpperCase", "sel.test TXT \"V=SPF1 -all\"\n",
     {SPF_E_NO_RECORD, kNoSpf, "(none)"}, {SPF_E_NONE, "", "v=spf1 -all"}},
    {"TagInMixedCaseAndLowerCase", "sel.test TXT \"v=Spf1 a\"\nsel.test TXT \"v=spf1 -all\"\n",
     {SPF_E_NONE, "", "v=spf1 -all"}, {SPF_E_RESULT_UNKNOWN, kTwo, "(none)"}},
    {"LongerTag", "sel.test TXT \"v=spf10 -all\"\n",
     {SPF_E_NO_RECORD, kNoSpf, "(none)"}, {SPF_E_NO_RECORD, kNoSpf, "(none)"}},
    {"TagThenTab", "sel.test TXT \"v=spf1\\009-all\"\n",
     {SPF_E_NO_RECORD, kNoSpf, "(none)"}, {SPF_E_NO_RECORD, kNoSpf, "(none)"}},
    {"LeadingSpace", "sel.test TXT \" v=spf1 -all\"\n",
     {SPF_E_NO_RECORD, kNoSpf, "(none)"}, {SPF_E_NO_RECORD, kNoSpf, "(none)"}},
    {"OtherVersion", "sel.test TXT \"spf2.0/pra -all\"\n",
     {SPF_E_NO_RECORD, kNoSpf, "(none)"}, {SPF_E_NO_RECORD, kNoSpf, "(none)"}},
    {"TwoRecords", "sel.test TXT \"v=spf1 -all\"\nsel.test TXT \"v=spf1 +all\"\n",
     {SPF_E_RESULT_UNKNOWN, kTwo, "(none)"}, {SPF_E_RESULT_UNKNOWN, kTwo, "(none)"}},
    // RFC 7208 4.6: a syntax error anywhere: nothing of the record is used.
    {"SyntaxErrorAfterAll", "sel.test TXT \"v=spf1 -all foo\"\n",
     {SPF_E_NO_RECORD,
      "E 6 Unknown mechanism found near 'foo'\nE 2 Failed to compile SPF record for 'sel.test'\n",
      "v=spf1 -all"},
     {SPF_E_UNKNOWN_MECHANISM,
      "E 6 Unknown mechanism found near 'foo'\nE 6 Failed to compile SPF record for 'sel.test'\n",
      "(none)"}},
    {"GrammarOfTheMode", "sel.test TXT \"v=spf1 a:localhost -all\"\n",
     {SPF_E_NONE, "W 28 Hostname has a missing or invalid TLD\n", "v=spf1 a:localhost -all"},
     {SPF_E_BAD_TLD,
      "E 28 Hostname has a missing or invalid TLD near 'localhost -a'\n"
      "E 28 Failed to compile SPF record for 'sel.test'\n",
      "(none)"}},
    // A NUL inside TXT data (generic data: 0a "v=spf1 -a" 00 ...): the
    // library's own rules read up to it; the RFC mode sees the whole text.
    {"NulInsideRecord", "sel.test TXT \\# 16 0f763d73706631202d616c6c00202b61\n",
     {SPF_E_NONE, "", "v=spf1 -all"},
     {SPF_E_SYNTAX, "E 3 SPF record for 'sel.test' holds a NUL character\n", "(none)"}},
    {"NulInsideOtherText", "sel.test TXT \\# 4 03610062\nsel.test TXT \"v=spf1 -all\"\n",
     {SPF_E_NONE, "", "v=spf1 -all"}, {SPF_E_NONE, "", "v=spf1 -all"}},
    {"NulRightAfterTag", "sel.test TXT \\# 12 0b763d7370663100202d616c\n",
     {SPF_E_NO_RECORD, kNoSpf, "(none)"}, {SPF_E_NO_RECORD, kNoSpf, "(none)"}},
    {"NameWithoutEntry", "",
     {SPF_E_NO_RECORD, "E 2 Host 'sel.test' not found.\n", "(none)"},
     {SPF_E_NO_RECORD, "E 2 Host 'sel.test' not found.\n", "(none)"}},
    {"NoTxtAtName", "sel.test A 192.0.2.1\n",
     {SPF_E_NO_RECORD, "E 2 No DNS data for 'sel.test'.\n", "(none)"},
     {SPF_E_NO_RECORD, "E 2 No DNS data for 'sel.test'.\n", "(none)"}},
    {"ServerFailure", "sel.test TXT SERVFAIL\n",
     {SPF_E_DNS_FAILURE, "E 26 Temporary DNS failure for 'sel.test'.\n", "(none)"},
     {SPF_E_DNS_FAILURE, "E 26 Temporary DNS failure for 'sel.test'.\n", "(none)"}},
};

INSTANTIATE_TEST_SUITE_P(Server, Selection, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SelectionCase> &i) { return std::string(i.param.name); });

}  // namespace
