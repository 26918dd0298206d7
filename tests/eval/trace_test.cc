// The evaluation trace on the in-memory DNS layer: for each kind of check
// (include tree, redirect, mx with several names, ptr, exists with macros,
// a limit hit, void lookups, a temporary failure) the steps the trace
// holds, read through the C accessors; the bounds on what it keeps; that
// it costs nothing unless asked; and that both formatters escape every
// stranger byte.
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>
#include <varden/spf_trace.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/zone_server.h"

namespace {

// Runs whole SPF checks against an in-memory zone and examines the trace attached to each
// response. A query made through the fixture's helper hands back a response, and the trace is read
// from it while that response is alive. For the table rows the trace is flattened into indented
// text and compared with the expected text as a whole, so a moved, added or missing step fails the
// row. The other tests walk the steps directly to check limits, cache marks, cuts and raw bytes,
// or search the text and JSON output for escapes.
const char *const kKinds[] = {"check", "record", "term", "lookup", "explanation", "result"};

// One line per step, indented by level: what the step says, without the
// milliseconds.
std::string Shape(SPF_trace_t *trace, bool rfc) {
    std::string out;
    // The two modes name the same result differently, such as "error (temporary)" and "temperror",
    // so the expected text of a row fits only the mode it ran in.
    auto name = [rfc](SPF_result_t r) {
        return std::string(rfc ? SPF_result_rfc7208_name(r) : SPF_result_name(r));
    };
    const int n = SPF_trace_step_count(trace);
    for (int i = 0; i < n; ++i) {
        const SPF_trace_step_t *s = SPF_trace_get_step(trace, i);
        // Two blanks per level make the nesting part of the comparison: a step recorded under the
        // wrong parent changes the text even when its own fields are right.
        out.append(static_cast<size_t>(s->level) * 2, ' ');
        // The kind is used directly as an index, so kKinds has to keep the order of the enum and
        // gain an entry for each new kind that a trace can hold.
        out += kKinds[s->kind];
        // The meaning of text depends on the kind: the client address for a check, the record for
        // a record step, the term as written for a term, and the message for an explanation.
        switch (s->kind) {
            case SPF_TRACE_CHECK: out += std::string(" ") + s->domain + " " + s->text; break;
            case SPF_TRACE_RECORD:
                out += std::string(" ") + s->domain + " depth=" + std::to_string(s->depth) +
                       " \"" + s->text + "\" -> " + name(s->result);
                break;
            case SPF_TRACE_TERM:
                out += std::string(" ") + s->text;
                // A term that matched gives a result, one that did not gives a reason, and one
                // that ended the check gives both. A term in some other state would print only its
                // counts.
                if (s->match == SPF_TRACE_MATCHED) out += " match -> " + name(s->result);
                if (s->match == SPF_TRACE_NO_MATCH) out += std::string(" no match: ") + s->why;
                if (s->match == SPF_TRACE_ENDED)
                    out += " ended -> " + name(s->result) + ": " + s->why;
                // The count runs through the whole check and is read when the term is finished. In
                // IncludeTree the include of b.trace.test is the second DNS term, yet its line
                // shows dns=3, because the include of c.trace.test inside it was counted before it
                // ended.
                out += " dns=" + std::to_string(s->dns_terms);
                // Void lookups are printed in RFC 7208 mode alone, so the rows of the library mode
                // carry no such count.
                if (rfc) out += " void=" + std::to_string(s->void_lookups);
                // Names are printed when a term examined some, as the mx and ptr rows show: two
                // mail hosts give names=2.
                if (s->names > 0) out += " names=" + std::to_string(s->names);
                break;
            case SPF_TRACE_LOOKUP:
                out += std::string(" ") + s->domain + " " + SPF_dns_rr_type_name(s->rr_type) +
                       " " + s->outcome;
                // Only the kept items can be read; item_count may be larger when a long answer was
                // cut, so it must not bound this loop.
                for (int j = 0; j < s->items_kept; ++j) out += std::string(" ") + s->items[j];
                if (s->from_cache) out += " (cached)";
                break;
            case SPF_TRACE_EXPLANATION: out += std::string(" \"") + s->text + "\""; break;
            case SPF_TRACE_RESULT:
                out += " " + name(s->result) + " " + SPF_reason_name(s->reason) + " err=" +
                       std::to_string(s->errcode);
                break;
        }
        out += '\n';
    }
    return out;
}

// One row: a sender whose domain picks the record in the zone file, the mode to run in, and the
// exact text Shape() must return. The strings are literals, so copies of a row stay valid.
struct TraceCase {
    const char *name;
    const char *sender;
    bool rfc;
    const char *shape;
};

// Without this, gtest would describe a row by its raw bytes; with it, a failure shows the row's
// name.
void PrintTo(const TraceCase &c, std::ostream *os) { *os << c.name; }

// A record or term line stands before the steps nested under it but already shows how it ended, so
// its outcome is filled in after its children ran. Adding a DNS term to a record in the zone
// therefore changes the counts on the enclosing lines and on the later terms of the same check.
const std::vector<TraceCase> kCases = {
    {"IncludeTree", "alice@tree.trace.test", false,
     "check tree.trace.test 198.51.100.7\n"
     "  lookup tree.trace.test TXT answer v=spf1 include:a.trace.test include:b.trace.test -all\n"
     "  record tree.trace.test depth=0 \"v=spf1 include:a.trace.test include:b.trace.test -all\" -> fail\n"
     "    term include:a.trace.test no match: included record ended fail (not pass) dns=1\n"
     "      lookup a.trace.test TXT answer v=spf1 ip4:192.0.2.1 -all\n"
     "      record a.trace.test depth=1 \"v=spf1 ip4:192.0.2.1 -all\" -> fail\n"
     "        term ip4:192.0.2.1 no match: no match for 198.51.100.7 dns=1\n"
     "        term -all match -> fail dns=1\n"
     "    term include:b.trace.test no match: included record ended softfail (not pass) dns=3\n"
     "      lookup b.trace.test TXT answer v=spf1 include:c.trace.test ~all\n"
     "      record b.trace.test depth=1 \"v=spf1 include:c.trace.test ~all\" -> softfail\n"
     "        term include:c.trace.test no match: included record ended neutral (not pass) dns=3\n"
     "          lookup c.trace.test TXT answer v=spf1 ip4:192.0.2.3 ?all\n"
     "          record c.trace.test depth=2 \"v=spf1 ip4:192.0.2.3 ?all\" -> neutral\n"
     "            term ip4:192.0.2.3 no match: no match for 198.51.100.7 dns=3\n"
     "            term ?all match -> neutral dns=3\n"
     "        term ~all match -> softfail dns=3\n"
     "    term -all match -> fail dns=3\n"
     "    explanation \"explained\"\n"
     "  result fail mechanism err=0\n"},
    // The redirect's record is nested under the term, and its result is
    // the check's.
    {"Redirect", "alice@redir.trace.test", false,
     "check redir.trace.test 198.51.100.7\n"
     "  lookup redir.trace.test TXT answer v=spf1 ip4:192.0.2.9 redirect=a.trace.test\n"
     "  record redir.trace.test depth=0 \"v=spf1 ip4:192.0.2.9 redirect:a.trace.test\" -> fail\n"
     "    term ip4:192.0.2.9 no match: no match for 198.51.100.7 dns=0\n"
     "    term redirect=a.trace.test ended -> fail: the redirect's record gave the result dns=1\n"
     "      lookup a.trace.test TXT answer v=spf1 ip4:192.0.2.1 -all\n"
     "      record a.trace.test depth=1 \"v=spf1 ip4:192.0.2.1 -all\" -> fail\n"
     "        term ip4:192.0.2.1 no match: no match for 198.51.100.7 dns=1\n"
     "        term -all match -> fail dns=1\n"
     "        explanation \"explained\"\n"
     "  result fail mechanism err=0\n"},
    {"RedirectRfc", "alice@redir.trace.test", true,
     "check redir.trace.test 198.51.100.7\n"
     "  lookup redir.trace.test TXT answer v=spf1 ip4:192.0.2.9 redirect=a.trace.test\n"
     "  record redir.trace.test depth=0 \"v=spf1 ip4:192.0.2.9 redirect=a.trace.test\" -> fail\n"
     "    term ip4:192.0.2.9 no match: no match for 198.51.100.7 dns=0 void=0\n"
     "    term redirect=a.trace.test ended -> fail: the redirect's record gave the result dns=1 void=0\n"
     "      lookup a.trace.test TXT answer v=spf1 ip4:192.0.2.1 -all\n"
     "      record a.trace.test depth=1 \"v=spf1 ip4:192.0.2.1 -all\" -> fail\n"
     "        term ip4:192.0.2.1 no match: no match for 198.51.100.7 dns=1 void=0\n"
     "        term -all match -> fail dns=1 void=0\n"
     "        explanation \"explained\"\n"
     "  result fail mechanism err=0\n"},
    {"MxWithSeveralNames", "alice@mx.trace.test", false,
     "check mx.trace.test 198.51.100.7\n"
     "  lookup mx.trace.test TXT answer v=spf1 mx -all\n"
     "  record mx.trace.test depth=0 \"v=spf1 mx -all\" -> fail\n"
     "    term mx no match: no match for 198.51.100.7 dns=1 names=2\n"
     "      lookup mx.trace.test MX answer mx1.trace.test mx2.trace.test\n"
     "      lookup mx1.trace.test A answer 192.0.2.10\n"
     "      lookup mx2.trace.test A answer 192.0.2.11\n"
     "    term -all match -> fail dns=1\n"
     "    explanation \"explained\"\n"
     "  result fail mechanism err=0\n"},
    {"PtrConfirmed", "alice@ptr.trace.test", false,
     "check ptr.trace.test 198.51.100.7\n"
     "  lookup ptr.trace.test TXT answer v=spf1 ptr:trace.test -all\n"
     "  record ptr.trace.test depth=0 \"v=spf1 ptr:trace.test -all\" -> pass\n"
     "    term ptr:trace.test match -> pass dns=1 names=1\n"
     "      lookup 7.100.51.198.in-addr.arpa PTR answer host.trace.test\n"
     "      lookup host.trace.test A answer 198.51.100.7\n"
     "  result pass mechanism err=0\n"},
    // The lookup shows the name the macros made.
    {"ExistsWithMacros", "alice@exists.trace.test", false,
     "check exists.trace.test 198.51.100.7\n"
     "  lookup exists.trace.test TXT answer v=spf1 exists:%{ir}.%{l}.ex.trace.test -all\n"
     "  record exists.trace.test depth=0 \"v=spf1 exists:%{ir}.%{l}.ex.trace.test -all\" -> pass\n"
     "    term exists:%{ir}.%{l}.ex.trace.test match -> pass dns=1\n"
     "      lookup 7.100.51.198.alice.ex.trace.test A answer 127.0.0.2\n"
     "  result pass mechanism err=0\n"},
    // The eleventh DNS term still runs; the term after it ends the check.
    {"LimitHit", "alice@limit.trace.test", false,
     "check limit.trace.test 198.51.100.7\n"
     "  lookup limit.trace.test TXT answer v=spf1 a:l1.trace.test a:l2.trace.test a:l3.trace.test a:l4.trace.test a:l5.trace.test a:l6.trace.test a:l7.trace.test a:l8.trace.test a:l9.trace.test a:l10.trace.test a:l11.trace.test -all\n"
     "  record limit.trace.test depth=0 \"v=spf1 a:l1.trace.test a:l2.trace.test a:l3.trace.test a:l4.trace.test a:l5.trace.test a:l6.trace.test a:l7.trace.test a:l8.trace.test a:l9.trace.test a:l10.trace.test a:l11.trace.test -all\" -> error (temporary)\n"
     "    term a:l1.trace.test no match: no such name for l1.trace.test A dns=1\n"
     "      lookup l1.trace.test A no such name\n"
     "    term a:l2.trace.test no match: no such name for l2.trace.test A dns=2\n"
     "      lookup l2.trace.test A no such name\n"
     "    term a:l3.trace.test no match: no such name for l3.trace.test A dns=3\n"
     "      lookup l3.trace.test A no such name\n"
     "    term a:l4.trace.test no match: no such name for l4.trace.test A dns=4\n"
     "      lookup l4.trace.test A no such name\n"
     "    term a:l5.trace.test no match: no such name for l5.trace.test A dns=5\n"
     "      lookup l5.trace.test A no such name\n"
     "    term a:l6.trace.test no match: no such name for l6.trace.test A dns=6\n"
     "      lookup l6.trace.test A no such name\n"
     "    term a:l7.trace.test no match: no such name for l7.trace.test A dns=7\n"
     "      lookup l7.trace.test A no such name\n"
     "    term a:l8.trace.test no match: no such name for l8.trace.test A dns=8\n"
     "      lookup l8.trace.test A no such name\n"
     "    term a:l9.trace.test no match: no such name for l9.trace.test A dns=9\n"
     "      lookup l9.trace.test A no such name\n"
     "    term a:l10.trace.test no match: no such name for l10.trace.test A dns=10\n"
     "      lookup l10.trace.test A no such name\n"
     "    term a:l11.trace.test no match: no such name for l11.trace.test A dns=11\n"
     "      lookup l11.trace.test A no such name\n"
     "    term -all ended -> error (temporary): Mechanisms used too many DNS lookups dns=11\n"
     "  result error (temporary) none err=18\n"},
    // The RFC 7208 mode counts void lookups; the third is permerror.
    {"VoidLookupsRfc", "alice@void.trace.test", true,
     "check void.trace.test 198.51.100.7\n"
     "  lookup void.trace.test TXT answer v=spf1 a:nx1.trace.test a:nx2.trace.test a:nx3.trace.test -all\n"
     "  record void.trace.test depth=0 \"v=spf1 a:nx1.trace.test a:nx2.trace.test a:nx3.trace.test -all\" -> permerror\n"
     "    term a:nx1.trace.test no match: no such name for nx1.trace.test A dns=1 void=1\n"
     "      lookup nx1.trace.test A no such name\n"
     "    term a:nx2.trace.test no match: no such name for nx2.trace.test A dns=2 void=2\n"
     "      lookup nx2.trace.test A no such name\n"
     "    term a:nx3.trace.test ended -> permerror: More than two DNS lookups found no record dns=3 void=3\n"
     "      lookup nx3.trace.test A no such name\n"
     "  result permerror none err=33\n"},
    {"TemporaryFailure", "alice@temp.trace.test", false,
     "check temp.trace.test 198.51.100.7\n"
     "  lookup temp.trace.test TXT answer v=spf1 a:servfail.trace.test -all\n"
     "  record temp.trace.test depth=0 \"v=spf1 a:servfail.trace.test -all\" -> error (temporary)\n"
     "    term a:servfail.trace.test ended -> error (temporary): DNS lookup failure dns=1\n"
     "      lookup servfail.trace.test A temporary failure\n"
     "  result error (temporary) none err=26\n"},
    {"NoRecord", "alice@nx.trace.test", true,
     "check nx.trace.test 198.51.100.7\n"
     "  lookup nx.trace.test TXT no such name\n"
     "  result none none err=2\n"},
};

// Fixture for a server that answers from trace.zone and has a fixed explanation. Tests may add
// zone text or change the mode before they call Check(), which makes a new request each time.
class TraceTest : public vt::ZoneServerTest {
  protected:
    void SetUp() override {
        // The base set-up comes first because the zone file and the explanation both need the
        // server it provides.
        vt::ZoneServerTest::SetUp();
        ZoneFile("trace.zone");
        SPF_response_t *ignored = nullptr;
        // The fixed text is what the failing rows expect as their explanation step. The call can
        // hand back a response of its own, which is released below and plays no part in the
        // checks.
        ASSERT_EQ(SPF_server_set_explanation(server(), "explained", &ignored), SPF_E_NONE);
        SPF_response_destroy(ignored);
    }

    // A query of sender from 198.51.100.7 with the trace asked for.
    SPF_response_t *Check(const char *sender, bool trace = true) {
        SPF_request_t *sr = SPF_request_new(server());
        EXPECT_EQ(SPF_request_parse_client_ipv4(sr, "198.51.100.7"), 0);
        EXPECT_EQ(SPF_request_set_sender(sr, sender), SPF_E_NONE);
        if (trace) {
            // The trace is a setting of the request, so it has to be asked for before the query
            // runs.
            EXPECT_EQ(SPF_request_set_trace(sr, 1), SPF_E_NONE);
        }
        SPF_response_t *rp = nullptr;
        SPF_request_query_sender(sr, &rp);
        // The request is gone when the caller reads the response, so nothing the tests read from
        // the response or its trace may point into the request. The caller owns the response and
        // must destroy it.
        SPF_request_free(sr);
        return rp;
    }
};

// Joins the zone fixture with a table row as parameter; each row gets a new fixture, so a mode
// switched on by one row does not reach the next.
class TraceCaseTest : public TraceTest, public testing::WithParamInterface<TraceCase> {};

// Compares the complete shape first, then checks that the final step repeats the response's result
// and error code, and that reading outside the steps gives null.
TEST_P(TraceCaseTest, StepsSayWhyTheCheckEndedAsItDid) {
    const TraceCase &c = GetParam();
    // The mode belongs to the server and is set before Check() creates the request and runs the
    // query.
    if (c.rfc) {
        ASSERT_EQ(SPF_server_set_rfc7208(server(), 1), SPF_E_NONE);
    }
    varden::ResponsePtr rp(Check(c.sender));
    ASSERT_NE(rp, nullptr);
    SPF_trace_t *trace = SPF_response_get_trace(rp.get());
    ASSERT_NE(trace, nullptr);
    EXPECT_EQ(Shape(trace, c.rfc), c.shape);
    // The result step agrees with the response.
    const SPF_trace_step_t *last = SPF_trace_get_step(trace, SPF_trace_step_count(trace) - 1);
    EXPECT_EQ(last->kind, SPF_TRACE_RESULT);
    EXPECT_EQ(last->result, rp->result);
    EXPECT_EQ(last->errcode, rp->errcode);
    // Valid indexes run from 0 to count - 1, so the count itself is the first one past the end.
    EXPECT_EQ(SPF_trace_get_step(trace, SPF_trace_step_count(trace)), nullptr);
    EXPECT_EQ(SPF_trace_get_step(trace, -1), nullptr);
    // No step may have been dropped, or the shape would describe only part of the check.
    EXPECT_EQ(SPF_trace_steps_cut(trace), 0);
}

// Row names become test names, so they have to be unique and made of letters, digits or
// underscores, as gtest demands.
INSTANTIATE_TEST_SUITE_P(Zones, TraceCaseTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TraceCase> &row) {
                             return std::string(row.param.name);
                         });

TEST_F(TraceTest, NoTraceUnlessAsked) {
    varden::ResponsePtr rp(Check("alice@tree.trace.test", false));
    ASSERT_NE(rp, nullptr);
    EXPECT_EQ(SPF_response_get_trace(rp.get()), nullptr);
    // The same sender ends in fail with the trace on, in the IncludeTree row, so the result does
    // not depend on tracing.
    EXPECT_EQ(rp->result, SPF_RESULT_FAIL);
}

// Limits of the mode in the trace, for readers of the counts.
TEST_F(TraceTest, LimitsOfEachMode) {
    varden::ResponsePtr rp(Check("alice@mx.trace.test"));
    SPF_trace_limits_t l{};
    SPF_trace_get_limits(SPF_response_get_trace(rp.get()), &l);
    EXPECT_EQ(l.dns_terms, 10);
    // The library mode reports -1 here, as distinct from 0, which would read as a limit of no void
    // lookups at all.
    EXPECT_EQ(l.void_lookups, -1);
    EXPECT_EQ(l.mx_names, 5);
    ASSERT_EQ(SPF_server_set_rfc7208(server(), 1), SPF_E_NONE);
    // The first response and its trace are destroyed here, so the trace is fetched again from the
    // new response. The mode changed after the first check, and only the second one reports the
    // new limits.
    rp.reset(Check("alice@mx.trace.test"));
    SPF_trace_get_limits(SPF_response_get_trace(rp.get()), &l);
    EXPECT_EQ(l.dns_terms, 10);
    EXPECT_EQ(l.void_lookups, 2);
    EXPECT_EQ(l.mx_names, 10);
}

// A cache layer over the zone: the second check's lookups are marked as
// answered by the cache, and the zone is not asked again.
TEST_F(TraceTest, CacheHitsAreMarked) {
    SPF_dns_server_t *cache = SPF_dns_cache_new(zone(), nullptr, 0, 8);
    ASSERT_NE(cache, nullptr);
    // The cache is put in front of the zone before the first check, so that check fills it and the
    // second can be answered from it.
    server_->resolver = cache;
    varden::ResponsePtr first(Check("alice@mx.trace.test"));
    // Clears the zone's count after the first check, so the zero below speaks for the second check
    // alone.
    ResetLookups();
    varden::ResponsePtr second(Check("alice@mx.trace.test"));
    EXPECT_EQ(AllLookups(), 0);
    for (SPF_response_t *rp : {first.get(), second.get()}) {
        SPF_trace_t *trace = SPF_response_get_trace(rp);
        int lookups = 0, cached = 0;
        for (int i = 0; i < SPF_trace_step_count(trace); ++i) {
            const SPF_trace_step_t *s = SPF_trace_get_step(trace, i);
            if (s->kind != SPF_TRACE_LOOKUP) continue;
            ++lookups;
            cached += s->from_cache;
            // Shape() leaves the milliseconds out because they vary from run to run; here they are
            // only required not to be negative.
            EXPECT_GE(s->elapsed_ms, 0);
        }
        EXPECT_EQ(lookups, 4);  // TXT, MX and two A: the cache's own questions are not steps
        EXPECT_EQ(cached, rp == first.get() ? 0 : 4);
    }
}

// Long texts and long answers are cut and marked; the check is unchanged.
TEST_F(TraceTest, LongAnswersAreCutAndMarked) {
    std::string zone;
    for (int i = 0; i < 20; ++i)
        zone += "many.trace.test MX " + std::to_string(i) + " m" + std::to_string(i) +
                ".trace.test\n";
    // A single string in a TXT record holds at most 255 bytes, so the long text is made of six
    // strings of 250, which join to 1500 bytes.
    std::string txt;
    for (int i = 0; i < 6; ++i) txt += " \"" + std::string(250, 'x') + "\"";
    zone += "long.trace.test TXT" + txt + "\n";
    Zone(zone);
    Zone("mxonly.trace.test TXT \"v=spf1 mx:many.trace.test exists:long.trace.test -all\"\n"
         "long.trace.test A 127.0.0.2\n");
    varden::ResponsePtr rp(Check("alice@mxonly.trace.test"));
    SPF_trace_t *trace = SPF_response_get_trace(rp.get());
    // Without this flag the expectations inside the loop would pass unnoticed if the trace held no
    // MX lookup.
    bool saw_mx = false;
    for (int i = 0; i < SPF_trace_step_count(trace); ++i) {
        const SPF_trace_step_t *s = SPF_trace_get_step(trace, i);
        if (s->kind == SPF_TRACE_LOOKUP && s->rr_type == SPF_DNS_RR_MX) {
            saw_mx = true;
            // item_count keeps the true size of the answer while items_kept is what the trace
            // stored, so a reader can tell how many were left out.
            EXPECT_EQ(s->item_count, 20);
            EXPECT_LT(s->items_kept, 20);
            EXPECT_NE(s->items_cut, 0);
        }
        // The term's text is "mx:many.trace.test", so the prefix is enough to find it. Its names
        // count is 5 although the answer had 20: the limit on names and the cut of the answer are
        // separate bounds.
        if (s->kind == SPF_TRACE_TERM && strncmp(s->text, "mx", 2) == 0) {
            EXPECT_EQ(s->names, 5) << "five names are examined by default";
        }
    }
    EXPECT_TRUE(saw_mx);
    // The text form closes a shortened answer with a note ending in "more)".
    EXPECT_NE(strstr(SPF_trace_text(trace), "more)"), nullptr);

    // A TXT answer of 1500 bytes is kept up to the bound and marked.
    SPF_request_t *sr = SPF_request_new(server());
    ASSERT_EQ(SPF_request_parse_client_ipv4(sr, "198.51.100.7"), 0);
    ASSERT_EQ(SPF_request_set_sender(sr, "a@long.trace.test"), SPF_E_NONE);
    ASSERT_EQ(SPF_request_set_trace(sr, 1), SPF_E_NONE);
    SPF_response_t *long_rp = nullptr;
    SPF_request_query_sender(sr, &long_rp);
    // held owns the response; long_rp stays usable as a plain pointer for as long as held lives.
    varden::ResponsePtr held(long_rp);
    SPF_request_free(sr);
    trace = SPF_response_get_trace(long_rp);
    // Step 0 is the check itself and step 1 the TXT lookup of the sender's domain, the order seen
    // in the table's shapes.
    const SPF_trace_step_t *txt_step = SPF_trace_get_step(trace, 1);
    ASSERT_EQ(txt_step->kind, SPF_TRACE_LOOKUP);
    // The six strings arrive as one item. It is the item's text that is shortened here, not the
    // list, and items_cut is set for that as well.
    ASSERT_EQ(txt_step->items_kept, 1);
    EXPECT_LT(strlen(txt_step->items[0]), 1500u);
    EXPECT_NE(txt_step->items_cut, 0);
}

// Accepts printable ASCII and the newline. Read as unsigned, the bytes 0x80 to 0xff lie above 0x7e
// and are refused, as is 0x7f.
bool PlainAscii(const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\n') || c > 0x7e) return false;
    }
    return true;
}

// Record and answer bytes of every value come out escaped in both forms.
TEST_F(TraceTest, HostileBytesStayEscaped) {
    varden::ResponsePtr rp(Check("alice@hostile.trace.test"));
    SPF_trace_t *trace = SPF_response_get_trace(rp.get());
    const char *text = SPF_trace_text(trace);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(PlainAscii(text)) << text;
    // In the text form a quote and each backslash gain a backslash, and other bytes outside
    // printable ASCII become \x and two hex digits. A newline inside a value turns into \x0a, so
    // it cannot be taken for the end of a step's line.
    EXPECT_NE(strstr(text, "junk=h\\\"\\\\\\\\\\x01\\x80\\xff"), nullptr) << text;
    EXPECT_NE(strstr(text, "\"bad\\x01\\\"\\\\\\\\\\x80\\xff\\x0atext\""), nullptr) << text;
    const char *json = SPF_trace_json(trace);
    ASSERT_NE(json, nullptr);
    EXPECT_TRUE(PlainAscii(json));
    // PlainAscii() lets newlines through for the text form; the JSON form has to stay on one line,
    // so that is checked separately.
    EXPECT_EQ(strchr(json, '\n'), nullptr);
    EXPECT_NE(strstr(json, "\"bad\\u0001\\\"\\\\\\\\\\u0080\\u00ff\\u000atext\""), nullptr)
        << json;
    // Each text is kept as its bytes; only the formatters escape.
    bool raw = false;
    for (int i = 0; i < SPF_trace_step_count(trace); ++i) {
        const SPF_trace_step_t *s = SPF_trace_get_step(trace, i);
        // A later explanation step would overwrite the answer of an earlier one, so the last one
        // decides.
        if (s->kind == SPF_TRACE_EXPLANATION)
            raw = strcmp(s->text, "bad\001\"\\\\\200\377\ntext") == 0;
    }
    EXPECT_TRUE(raw);
}

// Quotes a string holding each byte value and checks the places where the treatment of bytes
// changes, rather than the whole output.
TEST(TraceJsonQuote, EveryByteValue) {
    std::string all;
    // The counter is an int because an unsigned char would wrap at 255 and never end the loop.
    // Zero is left out here and added afterwards, followed by more text.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    all += '\0';
    all += "end";
    // The length is passed along, so the zero byte near the end does not stop the quoting. The
    // result is a C string that the caller releases with free(), hence the copy before that.
    char *q = SPF_json_quote(all.data(), all.size());
    ASSERT_NE(q, nullptr);
    std::string quoted(q);
    free(q);
    EXPECT_TRUE(PlainAscii(quoted.c_str()));
    // Seven characters: the opening quote and the six of the first escape.
    EXPECT_EQ(quoted.substr(0, 7), "\"\\u0001");
    EXPECT_NE(quoted.find(" !\\\"#"), std::string::npos);
    EXPECT_NE(quoted.find("[\\\\]"), std::string::npos);
    // 0x7e is the last byte to pass through unchanged; 0x7f is already escaped.
    EXPECT_NE(quoted.find("~\\u007f\\u0080"), std::string::npos);
    // Text after the zero byte is still there, followed by the closing quote.
    EXPECT_NE(quoted.find("\\u00ff\\u0000end\""), std::string::npos);
}

}  // namespace
