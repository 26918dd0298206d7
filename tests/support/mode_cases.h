// The two-column case tables of the query, evaluation and macro tests: each
// row is a small zone, a request and the outcome of a whole query with the
// RFC 7208 mode off and on, so a table shows what the mode changes section
// by section. The fixture runs every row twice on the in-memory DNS layer,
// each time on a fresh server, and prints both outcomes with the shared
// printer (support/response_print.h) in the mode they were reached in. It
// runs each row again behind the cache layer with the compiled-record
// cache on and off, twice on one server, and wants the same outcome, SMTP
// comment and messages; and once more with fetching records ahead off,
// wanting the same response, explanation, counts, messages and lookups
// (the in-memory layer notes the names asked ahead, so the table shows
// that fetching ahead was at work where it could be).
#ifndef VARDEN_TESTS_SUPPORT_MODE_CASES_H
#define VARDEN_TESTS_SUPPORT_MODE_CASES_H

#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>

#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "diag/spf_handles.h"
#include "dns/spf_dns_internal.h"
#include "support/log_capture.h"
#include "support/response_print.h"

namespace vt {

// Which query a row runs.
enum class Identity { kMailFrom, kHelo };

// What a row expects in one mode: the outcome, and (when set) the SMTP
// comment, with "(null)" for none.
struct Want {
    SPF_result_t result;
    SPF_reason_t reason;
    int err;
    const char *smtp = nullptr;
};

struct RfcCase {
    const char *name;
    const char *zone;    // zone-file lines for this row
    const char *client;  // IPv4 or IPv6 text
    const char *sender;  // nullptr: not set; "" the null sender
    const char *helo;    // nullptr: not set
    Want library;        // the mode off
    Want rfc;            // the mode on
    Identity identity = Identity::kMailFrom;
};

// The outcomes most rows of the tables expect in one mode or both.
constexpr SPF_reason_t kMech = SPF_REASON_MECHANISM;
constexpr SPF_reason_t kNoReason = SPF_REASON_NONE;
inline const Want kPass{SPF_RESULT_PASS, kMech, 0};
inline const Want kFail{SPF_RESULT_FAIL, kMech, 0};

// gtest prints a failing row by its name.
inline void PrintTo(const RfcCase &c, std::ostream *os) { *os << c.name; }

// Names the parameterised cases after their rows.
struct RfcCaseName {
    std::string operator()(const testing::TestParamInfo<RfcCase> &info) const {
        return info.param.name;
    }
};

// The row's zone with a TTL of an hour on every line that gives none, so
// that behind the cache the RFC 7208 mode (which keeps answers for their
// own TTL, and none of TTL 0) keeps its records too.
inline std::string zone_with_ttls(const char *zone) {
    std::istringstream in(zone);
    std::string line, out;
    while (std::getline(in, line)) {
        const size_t name = line.find_first_not_of(" \t");
        const size_t gap = name == std::string::npos ? name : line.find_first_of(" \t", name);
        const size_t next = gap == std::string::npos ? gap : line.find_first_not_of(" \t", gap);
        if (next == std::string::npos || line[name] == '#' || isdigit(static_cast<unsigned char>(line[next])) ||
            line.compare(next, 5, "DELAY") == 0) {
            out += line + "\n";
            continue;
        }
        out += line.substr(0, gap) + " 3600" + line.substr(gap) + "\n";
    }
    return out;
}

// Where a row's answers come from: the in-memory layer alone; the cache
// layer over it, with the compiled-record cache on (the row is checked
// twice on one server, so the second check borrows every record the first
// compiled) or off.
enum class Stack { kZone, kCachedRecords, kCachedNoRecords };

// One row in both modes. The receiving domain is mx.example.net; the
// default explanation is the server's own.
class RfcCaseTest : public LogCaptureTest, public testing::WithParamInterface<RfcCase> {
  protected:
    // Runs the row with the mode set to rfc; returns the printed outcome
    // and keeps the SMTP comment and the response's messages.
    std::string Run(const RfcCase &c, bool rfc, Stack stack = Stack::kZone, bool ahead = true) {
        varden::ServerPtr server(SPF_server_new(SPF_DNS_RESOLV, 0));
        EXPECT_NE(server, nullptr);
        SPF_dns_free(server->resolver);
        SPF_dns_server_t *zone = SPF_dns_zone_new(nullptr, nullptr, 0);
        server->resolver = zone;
        zone_ = zone;
        // Notes the names asked ahead while the layer still exists.
        struct NoteAhead {
            RfcCaseTest *t;
            ~NoteAhead() {
                t->ahead_asked_ = varden::dns_zone_ahead_count(t->zone_, nullptr, SPF_DNS_RR_TXT);
                t->txt_lookups_ = varden::dns_zone_lookups_of_type(t->zone_, SPF_DNS_RR_TXT);
                t->zone_ = nullptr;
            }
        } note{this};
        EXPECT_EQ(SPF_server_set_fetch_ahead(server.get(), ahead), SPF_E_NONE);
        int line = 0;
        const std::string text = stack == Stack::kZone ? c.zone : zone_with_ttls(c.zone);
        EXPECT_EQ(SPF_dns_zone_load_text(zone, text.c_str(), &line), SPF_E_NONE)
            << "zone line " << line << " of " << c.name << ":\n" << text;
        if (stack != Stack::kZone) server->resolver = SPF_dns_cache_new(zone, nullptr, 0, 8);
        if (stack == Stack::kCachedNoRecords) {
            EXPECT_EQ(SPF_server_set_record_cache(server.get(), 0, 1), SPF_E_NONE);
        }
        EXPECT_EQ(SPF_server_set_receiving_domain(server.get(), "mx.example.net"), SPF_E_NONE);
        EXPECT_EQ(SPF_server_set_rfc7208(server.get(), rfc), SPF_E_NONE);
        EXPECT_EQ(SPF_server_get_rfc7208(server.get()), rfc ? 1 : 0);

        std::string first = Check(server.get(), c, rfc);
        if (stack == Stack::kZone) return first;
        const std::string first_messages = messages_;
        SPF_record_stats_t kept{};
        EXPECT_EQ(SPF_server_get_record_stats(server.get(), &kept), SPF_E_NONE);
        std::string second = Check(server.get(), c, rfc);
        SPF_record_stats_t after{};
        EXPECT_EQ(SPF_server_get_record_stats(server.get(), &after), SPF_E_NONE);
        // Each record the first check kept is borrowed by the second.
        EXPECT_GE(after.hits, kept.entries) << "records kept by the first check";
        EXPECT_EQ(second, first) << "the row checked again on the same server";
        EXPECT_EQ(messages_, first_messages) << "the row checked again on the same server";
        return second;
    }

    // One check of the row on `server`.
    std::string Check(SPF_server_t *server, const RfcCase &c, bool rfc) {
        varden::RequestPtr request(SPF_request_new(server));
        const bool v6 = std::string(c.client).find(':') != std::string::npos;
        EXPECT_EQ(v6 ? SPF_request_parse_client_ipv6(request.get(), c.client)
                     : SPF_request_parse_client_ipv4(request.get(), c.client),
                  0)
            << c.client;
        if (c.helo != nullptr) {
            EXPECT_EQ(SPF_request_set_helo(request.get(), c.helo), SPF_E_NONE);
        }
        if (c.sender != nullptr) {
            EXPECT_EQ(SPF_request_set_sender(request.get(), c.sender), SPF_E_NONE);
        }

        SPF_response_t *raw = nullptr;
        SPF_errcode_t code = c.identity == Identity::kHelo
                                 ? SPF_request_query_helo(request.get(), &raw)
                                 : SPF_request_query_sender(request.get(), &raw);
        varden::ResponsePtr response(raw);
        EXPECT_NE(response, nullptr);
        if (response == nullptr) return "(no response)";
        // In the mode the query returns what it stored.
        if (rfc) {
            EXPECT_EQ(code, SPF_response_get_errcode(response.get())) << c.name;
        }
        smtp_ = response->smtp_comment != nullptr ? response->smtp_comment : "(null)";
        messages_.clear();
        for (int i = 0; i < SPF_response_message_count(response.get()); ++i) {
            SPF_error_t *m = SPF_response_get_message(response.get(), i);
            messages_ += (SPF_error_is_error(m) ? "error " : "warning ") +
                         std::to_string(SPF_error_get_code(m)) + " " + SPF_error_get_text(m) + "\n";
        }
        // In the mode the explanation text is the SMTP comment; otherwise
        // nothing fills it.
        const char *exp = SPF_response_get_explanation_text(response.get());
        if (rfc) {
            EXPECT_EQ(exp != nullptr ? exp : "(null)", smtp_) << c.name;
        } else {
            EXPECT_EQ(exp, nullptr) << c.name;
        }
        std::string out = print_outcome(SPF_response_get_result(response.get()),
                                        SPF_response_get_reason(response.get()),
                                        SPF_response_get_errcode(response.get()), mode_of(rfc));
        facts_ = print_response(response.get(), Shown::kAll, mode_of(rfc)) + " exp=\"" +
                 (exp != nullptr ? exp : "(null)") + "\" lookups=" + std::to_string(response->dns_mechs_used) +
                 " voids=" + std::to_string(response->void_lookups) +
                 " asked=" + std::to_string(SPF_dns_zone_lookup_count(zone_, nullptr, SPF_DNS_RR_ANY));
        // Default-mode checks that end before evaluation may leave the
        // information line about errors; it carries nothing to compare.
        log().drop("info");
        return out;
    }

    // Both modes of one row against its two expectations; behind the
    // cache layer, with the record cache on and off, the outcome, the SMTP
    // comment and the messages are those of the plain layer.
    void RunBoth(const RfcCase &c) {
        for (bool rfc : {false, true}) {
            const Want &w = rfc ? c.rfc : c.library;
            const char *mode = rfc ? "RFC 7208 mode" : "library mode";
            EXPECT_EQ(Run(c, rfc), print_outcome(w.result, w.reason, w.err, mode_of(rfc))) << mode;
            if (w.smtp != nullptr) {
                EXPECT_EQ(smtp_, w.smtp) << mode;
            }
            const std::string plain_smtp = smtp_, plain_messages = messages_, plain_facts = facts_;
            // Fetching ahead only makes answers come sooner.
            const long ahead = ahead_asked_;
            EXPECT_EQ(Run(c, rfc, Stack::kZone, false), print_outcome(w.result, w.reason, w.err, mode_of(rfc)))
                << mode << ", fetching ahead off";
            EXPECT_EQ(facts_, plain_facts) << mode << ", fetching ahead off";
            EXPECT_EQ(messages_, plain_messages) << mode << ", fetching ahead off";
            EXPECT_EQ(ahead_asked_, 0) << mode << ", fetching ahead off";
            // A walk that fetched a record besides its own, in a row that
            // includes or redirects to names written out, asked ahead.
            const bool follows = strstr(c.zone, "include:") != nullptr || strstr(c.zone, "redirect=") != nullptr;
            if (follows && strstr(c.zone, "%{") == nullptr && txt_lookups_ > 1) {
                EXPECT_GT(ahead, 0) << mode << ": nothing was asked ahead";
            }
            for (Stack stack : {Stack::kCachedRecords, Stack::kCachedNoRecords}) {
                const char *which = stack == Stack::kCachedRecords ? "record cache on" : "record cache off";
                EXPECT_EQ(Run(c, rfc, stack), print_outcome(w.result, w.reason, w.err, mode_of(rfc)))
                    << mode << ", " << which;
                EXPECT_EQ(smtp_, plain_smtp) << mode << ", " << which;
                EXPECT_EQ(messages_, plain_messages) << mode << ", " << which;
            }
        }
    }

    std::string messages_;
    std::string smtp_;
    std::string facts_;  // the whole response, its counts and the lookups made
    SPF_dns_server_t *zone_ = nullptr;  // the in-memory layer of the server in use
    long ahead_asked_ = 0;              // records the last server asked ahead
    long txt_lookups_ = 0;              // and TXT lookups it made
};

}  // namespace vt

// One table of rows as the parameterised suite PREFIX/SUITE.BothModes/ROW,
// each row run in both modes; a macro, so that every table keeps a suite
// of its own name in the test list.
#define VT_RFC_CASE_SUITE(prefix, suite, table)                                  \
    class suite : public vt::RfcCaseTest {};                                     \
    TEST_P(suite, BothModes) { RunBoth(GetParam()); }                            \
    INSTANTIATE_TEST_SUITE_P(prefix, suite, testing::ValuesIn(table), vt::RfcCaseName())

#endif
