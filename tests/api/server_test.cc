// The server: creation and its DNS stacks, the compiled defaults, every
// setter and getter, and record retrieval (DNS outcomes and the choice of
// the one SPF record); then record selection with a column per mode.
#include <varden/spf_dns.h>
#include <varden/spf_record.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "api/api_fixture.h"

namespace {

using vt::print_messages;
using vt::record_text;
using vt::RecordPtr;
using vt::ResponsePtr;
using vt::ServerPtr;

// Follows a server from its creation and defaults through its setters to the retrieval of one SPF
// record, then repeats record selection with one expected column per mode. Retrieval tests set the
// request's current domain by hand, call SPF_server_get_record, and compare the code, the messages
// and the text of the record handed out. Answers come from the fixture's zone, or from a small
// substitute DNS layer for outcomes a zone cannot give. Smart pointers take over the raw responses
// and records that the library hands back through out parameters.
const std::string kWhitelist = "include:" VARDEN_WHITELIST_DOMAIN;

TEST(Server, NewHasTheDefaults) {
    vt::LogCapture log;  // debug 3 makes the compiler talk
    // Both stacks go through the same checks, because the defaults must not depend on the DNS
    // layers chosen; the layers alone differ.
    for (SPF_dns_type_t type : {SPF_DNS_RESOLV, SPF_DNS_CACHE}) {
        ServerPtr sp(SPF_server_new(type, 3));
        ASSERT_NE(sp, nullptr);
        EXPECT_EQ(sp->debug, 3);
        EXPECT_EQ(sp->sanitize, 0);
        EXPECT_EQ(SPF_server_get_max_dns_lookups(sp.get()), 10);
        EXPECT_EQ(SPF_server_get_max_mx_names(sp.get()), 5);
        EXPECT_EQ(SPF_server_get_max_ptr_names(sp.get()), 5);
        ASSERT_NE(sp->resolver, nullptr);
        // The resolver field is the top of a chain linked by layer_below. With the cache type a
        // question meets "cache" first and "resolv" beneath it; without it "resolv" stands alone
        // and the link is null.
        if (type == SPF_DNS_CACHE) {
            EXPECT_STREQ(sp->resolver->name, "cache");
            ASSERT_NE(sp->resolver->layer_below, nullptr);
            EXPECT_STREQ(sp->resolver->layer_below->name, "resolv");
        } else {
            EXPECT_STREQ(sp->resolver->name, "resolv");
            EXPECT_EQ(sp->resolver->layer_below, nullptr);
        }
        EXPECT_NE(sp->explanation, nullptr);
        // The default policy is the whitelist include alone.
        EXPECT_EQ(record_text(sp->local_policy), "v=spf1 " + kWhitelist);
        // gethostname need not terminate a name it has to cut short. The buffer starts zeroed and
        // one byte is held back, so the text ends in a NUL either way.
        char host[256] = "";
        ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
        EXPECT_STREQ(sp->receiving_domain, host);
    }
    log.drop("debug");
}

// An unknown type ends the process instead of giving a null server. The casts are needed to pass
// numbers that have no enumerator, and the message shows the value as signed, hence "-1".
TEST(ServerNewDeathTest, UnknownDnsTypeIsFatal) {
    // 2 and 3 are the c-ares stacks.
    EXPECT_DEATH(SPF_server_new(static_cast<SPF_dns_type_t>(4), 0), "Unknown DNS type 4");
    EXPECT_DEATH(SPF_server_new(static_cast<SPF_dns_type_t>(-1), 0), "Unknown DNS type -1");
}

class ServerSetters : public vt::ApiTest {};

TEST_F(ServerSetters, LocalPolicyWithAndWithoutWhitelist) {
    // A null response pointer asks the call to create one. The ResponsePtr then owns it, while raw
    // keeps pointing at the same object and is passed in again for the second call.
    SPF_response_t *raw = nullptr;
    EXPECT_EQ(SPF_server_set_local_policy(server(), "a mx", 1, &raw), SPF_E_NONE);
    ResponsePtr rp(raw);
    ASSERT_NE(rp, nullptr);
    // The policy is given without the version tag, which the compiled text gains. With the flag at
    // 1 the whitelist include follows the given terms, so "a mx" keeps its place in front.
    EXPECT_EQ(record_text(server()->local_policy), "v=spf1 a mx " + kWhitelist);
    EXPECT_EQ(SPF_server_set_local_policy(server(), "a mx", 0, &raw), SPF_E_NONE);
    EXPECT_EQ(raw, rp.get());  // an existing response is used, not replaced
    EXPECT_EQ(record_text(server()->local_policy), "v=spf1 a mx");
    EXPECT_EQ(print_messages(rp.get()), "");
}

TEST_F(ServerSetters, FailedCompileKeepsThePrevious) {
    // The old pointers are kept for comparison by identity: a compile that fails must leave the
    // very same objects in place, neither replaced by null nor by an empty record.
    SPF_record_t *policy = server()->local_policy;
    SPF_macro_t *explanation = server()->explanation;
    SPF_response_t *raw = nullptr;
    // 300 does not fit an octet, which makes the mechanism invalid. The text is searched for a
    // part because the compiler's own message is in the response as well.
    EXPECT_NE(SPF_server_set_local_policy(server(), "ip4:300.1.1.1", 0, &raw), SPF_E_NONE);
    ResponsePtr rp(raw);
    EXPECT_EQ(server()->local_policy, policy);
    EXPECT_NE(print_messages(rp.get()).find("Failed to compile local policy 'ip4:300.1.1.1'"),
              std::string::npos)
        << print_messages(rp.get());

    // "q" is not an SPF macro letter, so the macro cannot compile. The response from the policy
    // call is used again and by now holds the messages of both failures.
    EXPECT_NE(SPF_server_set_explanation(server(), "bad %{q} macro", &raw), SPF_E_NONE);
    EXPECT_EQ(server()->explanation, explanation);
    EXPECT_NE(print_messages(rp.get()).find("Failed to compile explanation 'bad %{q} macro'"),
              std::string::npos)
        << print_messages(rp.get());

    // A good explanation is still accepted after the failed one. The new pointer is tested for
    // non-null and not against the old one, since an allocator may hand out the freed address
    // again.
    EXPECT_EQ(SPF_server_set_explanation(server(), "See %{d}", &raw), SPF_E_NONE);
    EXPECT_NE(server()->explanation, nullptr);
}

TEST_F(ServerSetters, LimitsAreStoredUnchecked) {
    // The three limits get neighbouring but different values, for example -1, 0 and 1, so a setter
    // or getter that touches the wrong field shows up. Zero, negative and very large numbers come
    // back as they were given.
    for (int v : {0, -1, 11, 1000000}) {
        EXPECT_EQ(SPF_server_set_max_dns_lookups(server(), v), SPF_E_NONE);
        EXPECT_EQ(SPF_server_set_max_mx_names(server(), v + 1), SPF_E_NONE);
        EXPECT_EQ(SPF_server_set_max_ptr_names(server(), v + 2), SPF_E_NONE);
        EXPECT_EQ(SPF_server_get_max_dns_lookups(server()), v);
        EXPECT_EQ(SPF_server_get_max_mx_names(server()), v + 1);
        EXPECT_EQ(SPF_server_get_max_ptr_names(server()), v + 2);
    }
    EXPECT_EQ(SPF_server_set_sanitize(server(), 1), SPF_E_NONE);
    EXPECT_EQ(server()->sanitize, 1);
}

TEST_F(ServerSetters, ReceivingDomain) {
    EXPECT_EQ(SPF_server_set_receiving_domain(server(), "relay.example.com"), SPF_E_NONE);
    EXPECT_STREQ(server()->receiving_domain, "relay.example.com");
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // A null name brings back the machine's host name. Another name was set just before, so the
    // check cannot pass on the default left from creation.
    EXPECT_EQ(SPF_server_set_receiving_domain(server(), nullptr), SPF_E_NONE);
    EXPECT_STREQ(server()->receiving_domain, host);
}

// A DNS layer giving every question the same herrno and no records: the
// outcomes the zone format cannot express.
struct FixedLayer {
    // The herrno is read through layer_data at each question, so the int behind it has to be alive
    // whenever a lookup is made.
    static SPF_dns_rr_t *lookup(SPF_dns_server_t *s, const char *domain, int type, int) {
        return SPF_dns_rr_new_for(s, domain, type, 0, *static_cast<int *>(s->layer_data));
    }
    // Frees the layer alone, matching the calloc in make. layer_data is the caller's and is left
    // untouched.
    static void destroy(SPF_dns_server_t *s) { free(s); }
    static SPF_dns_server_t *make(int *herrno) {
        // calloc zeroes the struct, so every field not set below, layer_below among them, starts
        // out null or zero.
        auto *s = static_cast<SPF_dns_server_t *>(calloc(1, sizeof(SPF_dns_server_t)));
        s->lookup = lookup;
        s->destroy = destroy;
        s->name = "fixed";
        s->layer_data = herrno;
        return s;
    }
};

// The result and reason are compared by their printed names, which lets a row also state that the
// call left them unset, as "(invalid)" and "none".
struct RecordCase {
    const char *name;
    const char *domain;
    int fixed_herrno;  // -1: the zone answers; otherwise the fixed layer
    SPF_errcode_t code;
    const char *result;  // result and reason names afterwards
    const char *reason;
    const char *messages;  // every message
    const char *record;    // text of the compiled record, "(none)"
};

class GetRecord : public vt::ApiTest, public testing::WithParamInterface<RecordCase> {};

TEST_P(GetRecord, OutcomeAndSelection) {
    const RecordCase &c = GetParam();
    // A local copy gives the layer a plain int to point at, as the row is const. It ends with the
    // test body, which does no harm when the layer is freed later, because destroy does not read
    // it.
    int herrno = c.fixed_herrno;
    if (herrno >= 0) {
        // The server's old resolver is freed before the field is overwritten, as nothing else here
        // would release it. The new layer then takes its place in the server.
        SPF_dns_free(server()->resolver);
        server()->resolver = FixedLayer::make(&herrno);
    }
    SPF_request_t *sr = make_request("192.0.2.1", "user@example.org", nullptr);
    // The domain to look up is taken from current_domain, not from the sender, and a request
    // without it is fatal. The field is assigned directly and points at the row's own text.
    sr->current_domain = c.domain;
    ResponsePtr rp(SPF_response_create(sr));
    // A non-null marker that is no record; it is compared but not dereferenced. It shows whether
    // the call writes the out parameter even when it fails.
    SPF_record_t *const stale = reinterpret_cast<SPF_record_t *>(&herrno);
    SPF_record_t *raw = stale;
    EXPECT_EQ(SPF_server_get_record(server(), sr, rp.get(), &raw), c.code);
    // This has to be an ASSERT and come before the RecordPtr, which would otherwise take ownership
    // of the marker and try to free a stack address as a record.
    ASSERT_NE(raw, stale) << "the record pointer is not reset";
    RecordPtr record(raw);
    EXPECT_STREQ(SPF_result_name(rp->result), c.result);
    EXPECT_STREQ(SPF_reason_name(rp->reason), c.reason);
    EXPECT_EQ(print_messages(rp.get()), c.messages);
    EXPECT_EQ(record_text(record.get()), c.record);
}

// Only a missing host and missing data set the result, to "none"; the other failures leave it
// unset and speak through the code and message. For an unknown failure the number at the end of
// the message is the herrno, 7 in the fixed-layer row. A herrno of 0 with no records is a case of
// its own, with its own message.
INSTANTIATE_TEST_SUITE_P(
    Server, GetRecord,
    testing::Values(
        RecordCase{"OneAmongOthers", "one.api.test", -1, SPF_E_NONE, "(invalid)", "none", "",
                   "v=spf1 -all"},
        RecordCase{"StringsJoined", "split.api.test", -1, SPF_E_NONE, "(invalid)", "none", "",
                   "v=spf1 ip4:192.0.2.0/24 -all"},
        RecordCase{"HostNotFound", "nx.api.test", -1, SPF_E_NO_RECORD, "none", "(invalid reason)",
                   "E 2 Host 'nx.api.test' not found.\n", "(none)"},
        RecordCase{"NoData", "nodata.api.test", -1, SPF_E_NO_RECORD, "none", "(invalid reason)",
                   "E 2 No DNS data for 'nodata.api.test'.\n", "(none)"},
        RecordCase{"TryAgain", "servfail.api.test", -1, SPF_E_DNS_FAILURE, "(invalid)", "none",
                   "E 26 Temporary DNS failure for 'servfail.api.test'.\n", "(none)"},
        RecordCase{"NoRecovery", "norecovery.api.test", -1, SPF_E_DNS_FAILURE, "(invalid)",
                   "none", "E 26 Unknown DNS failure for 'norecovery.api.test': 3.\n", "(none)"},
        RecordCase{"UnknownHerrno", "any.api.test", 7, SPF_E_DNS_FAILURE, "(invalid)", "none",
                   "E 26 Unknown DNS failure for 'any.api.test': 7.\n", "(none)"},
        RecordCase{"SuccessWithoutRecords", "any.api.test", 0, SPF_E_NO_RECORD, "(invalid)",
                   "none", "E 2 No TXT records returned from DNS lookup for 'any.api.test'\n",
                   "(none)"},
        RecordCase{"TagAlone", "tag-only.api.test", -1, SPF_E_NO_RECORD, "(invalid)", "none",
                   "E 2 No SPF records for 'tag-only.api.test'\n", "(none)"},
        RecordCase{"TagInUpperCase", "upper.api.test", -1, SPF_E_NO_RECORD, "(invalid)", "none",
                   "E 2 No SPF records for 'upper.api.test'\n", "(none)"},
        RecordCase{"LongerTag", "longer-tag.api.test", -1, SPF_E_NO_RECORD, "(invalid)", "none",
                   "E 2 No SPF records for 'longer-tag.api.test'\n", "(none)"},
        RecordCase{"OtherTextOnly", "no-spf.api.test", -1, SPF_E_NO_RECORD, "(invalid)", "none",
                   "E 2 No SPF records for 'no-spf.api.test'\n", "(none)"},
        RecordCase{"TwoRecords", "two.api.test", -1, SPF_E_RESULT_UNKNOWN, "(invalid)", "none",
                   "E 22 Multiple SPF records for 'two.api.test'\n", "(none)"}),
    [](const testing::TestParamInfo<RecordCase> &i) { return std::string(i.param.name); });

class GetRecordDetails : public vt::ApiTest {};

TEST_F(GetRecordDetails, CompileFailureNamesTheDomain) {
    SPF_request_t *sr = make_request("192.0.2.1", "user@bad.api.test", nullptr);
    // current_domain now shares the text of sender_domain, so the sender must not be set again
    // while the record is being fetched.
    sr->current_domain = sr->sender_domain;
    ResponsePtr rp(SPF_response_create(sr));
    SPF_record_t *raw = nullptr;
    EXPECT_EQ(SPF_server_get_record(server(), sr, rp.get(), &raw), SPF_E_NO_RECORD);
    // The pointer is wrapped even though the call failed, because by the library's own rules a
    // record with a syntax error can still be handed out and then has to be freed.
    RecordPtr record(raw);
    std::string messages = print_messages(rp.get());
    // At least two errors are expected: one from the compiler about the record itself and a
    // closing one that names the domain, without which a reader could not tell whose record was
    // bad.
    EXPECT_GE(SPF_response_error_count(rp.get()), 2) << messages;
    EXPECT_NE(messages.find("E 2 Failed to compile SPF record for 'bad.api.test'\n"),
              std::string::npos)
        << messages;
}

TEST_F(GetRecordDetails, DebugPrintsEachRecordFound) {
    // The level is raised on the running server by writing the field, after the fixture has
    // created it, so the lines come from the lookup and the compile.
    server()->debug = 1;
    SPF_request_t *sr = make_request("192.0.2.1", "user@one.api.test", nullptr);
    sr->current_domain = sr->sender_domain;
    ResponsePtr rp(SPF_response_create(sr));
    SPF_record_t *raw = nullptr;
    EXPECT_EQ(SPF_server_get_record(server(), sr, rp.get(), &raw), SPF_E_NONE);
    RecordPtr record(raw);
    ExpectLog("debug", "found SPF record: v=spf1 -all");
    log().drop("debug");  // the compiler's and the DNS layer's own lines
}

TEST_F(GetRecordDetails, AskedOnceForTxt) {
    SPF_request_t *sr = make_request("192.0.2.1", "user@one.api.test", nullptr);
    sr->current_domain = sr->sender_domain;
    ResponsePtr rp(SPF_response_create(sr));
    SPF_record_t *raw = nullptr;
    EXPECT_EQ(SPF_server_get_record(server(), sr, rp.get(), &raw), SPF_E_NONE);
    RecordPtr record(raw);
    EXPECT_EQ(SPF_dns_zone_lookup_count(zone(), "one.api.test", SPF_DNS_RR_TXT), 1);
    // The first count covers TXT questions for this name. The total being 1 as well shows that no
    // other type or name was asked along the way.
    EXPECT_EQ(AllLookups(), 1);
}

using ServerDeathTest = vt::ApiTest;

TEST_F(ServerDeathTest, RequiredArguments) {
    // With neither a sender nor a HELO name the request has no current domain, which the "domain
    // is NULL" check below relies on.
    SPF_request_t *sr = make_request("192.0.2.1", nullptr, nullptr);
    ResponsePtr rp(SPF_response_create(sr));
    SPF_response_t *none = nullptr;
    SPF_record_t *record = nullptr;
    // The pattern is searched for in what the dying child writes to stderr, so each line pins the
    // name of the argument that was refused, not just the fact of a crash.
    EXPECT_DEATH(SPF_server_set_explanation(server(), nullptr, &none), "exp is NULL");
    EXPECT_DEATH(SPF_server_set_local_policy(server(), nullptr, 0, &none), "policy is NULL");
    EXPECT_DEATH(SPF_server_get_record(nullptr, sr, rp.get(), &record), "spf_server is NULL");
    EXPECT_DEATH(SPF_server_get_record(server(), nullptr, rp.get(), &record), "spf_request is NULL");
    EXPECT_DEATH(SPF_server_get_record(server(), sr, rp.get(), nullptr), "spf_recordp is NULL");
    EXPECT_DEATH(SPF_server_get_record(server(), sr, rp.get(), &record), "domain is NULL");
    EXPECT_DEATH(SPF_server_free(nullptr), "spf_server is NULL");
    EXPECT_DEATH(SPF_sanitize_text(nullptr, nullptr), "spf_server is NULL");
    SPF_dns_server_t *resolver = server()->resolver;
    // The resolver is taken out in the parent, and the child inherits that state. The same request
    // still lacks a domain, yet the resolver is what gets reported, so it is checked first.
    // Putting the pointer back afterwards returns the layer to the server, which would otherwise
    // lose it.
    server()->resolver = nullptr;
    EXPECT_DEATH(SPF_server_get_record(server(), sr, rp.get(), &record),
                 "spf_server->resolver is NULL");
    server()->resolver = resolver;
}

}  // namespace

// Record selection in both modes (RFC 7208 4.4, 4.5, 4.6): one table of
// TXT sets, each served by the in-memory layer for one name, with what
// SPF_server_get_record makes of it by the library's own rules and in the
// RFC 7208 mode: the code, every message, and the record handed out.
namespace {
namespace both_modes {

using varden::RecordPtr;
using varden::RequestPtr;
using varden::ResponsePtr;

// What one mode is expected to make of a zone. The messages are compared whole, warnings included,
// so a row with "" also demands silence.
struct Selected {
    SPF_errcode_t code;
    const char *messages;  // every message, "E <code> <text>" per line
    const char *record;    // canonical text of the record handed out, "(none)"
};

// Both columns are checked against the same zone text, which makes a difference between them the
// work of the mode alone.
struct SelectionCase {
    const char *name;
    const char *zone;  // zone lines for sel.test ("" for a name with no entry)
    Selected legacy;
    Selected rfc;
};

// GoogleTest finds this overload through the namespace of SelectionCase, so the two must stay
// together. It prints a failing parameter by its row name instead of as raw bytes.
void PrintTo(const SelectionCase &c, std::ostream *os) { *os << c.name; }

class RecordSelection : public vt::ZoneServerTest, public testing::WithParamInterface<SelectionCase> {
  protected:
    // The record SPF_server_get_record hands out for sel.test in one mode.
    void expect_selected(int rfc, const Selected &want) {
        // The mode is set before the request is created, so that both work under the same rules.
        // An ASSERT in this helper leaves the helper alone; the calling test goes on with the next
        // mode.
        ASSERT_EQ(SPF_server_set_rfc7208(server(), rfc), SPF_E_NONE);
        RequestPtr sr(SPF_request_new(server()));
        ASSERT_EQ(SPF_request_parse_client_ipv4(sr.get(), "192.0.2.1"), 0);
        sr->current_domain = "sel.test";
        ResponsePtr rp(SPF_response_create(sr.get()));
        SPF_record_t *raw = nullptr;
        // An EXPECT, so that after a wrong code the record is still taken over and freed, and the
        // messages that explain the code are still compared.
        EXPECT_EQ(SPF_server_get_record(server(), sr.get(), rp.get(), &raw), want.code);
        RecordPtr record(raw);
        EXPECT_EQ(vt::print_messages(rp.get()), want.messages);
        EXPECT_EQ(vt::record_text(record.get()), want.record);
    }
};

TEST_P(RecordSelection, BothModes) {
    const SelectionCase &c = GetParam();
    // An empty zone text loads nothing, which leaves sel.test without an entry: the host-not-found
    // case, as opposed to a name that exists without TXT data.
    if (*c.zone != '\0') Zone(c.zone);
    {
        // The trace is attached to the failures reported from the helper and ends with the braces,
        // so the two modes' failures are labelled apart.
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

// Shared by the rows where no text counts as a record. The quoted name and the final newline are
// part of the exact comparison.
const char kNoSpf[] = "E 2 No SPF records for 'sel.test'\n";
const char kTwo[] = "E 22 Multiple SPF records for 'sel.test'\n";

// Where the columns differ, count the records each mode recognises: in TagAloneAndARecord the bare
// tag is none by the library's rules, leaving one, but a second one in the RFC mode, hence kTwo.
// After a syntax error the library's rules return SPF_E_NO_RECORD with the terms read so far; the
// RFC mode returns the compiler's code and no record. In the "\#" rows the decimal number counts
// all data bytes, the leading length byte included (16 = 1 + 0x0f), so both change with the data.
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

// The row name becomes part of the test's name, so it has to be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Server, RecordSelection, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SelectionCase> &i) { return std::string(i.param.name); });

}  // namespace both_modes
}  // namespace
