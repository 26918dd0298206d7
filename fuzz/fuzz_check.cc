/*
 * fuzz_check: whole checks on a zone the input describes.
 *
 * What it does: the first input byte sets the client (IPv4 or IPv6) and
 * the server's limits (DNS mechanisms, MX names, PTR names, some of them
 * above or below the built-in limits); every following line adds one entry
 * to an in-memory DNS zone:
 *     S<name> <text>   SPF record: TXT "v=spf1 <text>"
 *     T<name> <text>   any other TXT record
 *     A<name> <addr>   A record        6<name> <addr>   AAAA record
 *     M<name> <host>   MX record       C<name> <host>   CNAME record
 *     P<name> <host>   PTR record; the name "@" is the client's reverse name
 *     X<name> <h><t>   forced outcome: h a herrno digit 1-4, t one of
 *                      a 6 m p t (A AAAA MX PTR TXT), anything else any type
 * The sender is user@d0; a sender check runs, then the same check through
 * a cache layer over the zone (same outcome, no more queries reaching the
 * zone), then a secondary-MX check for d1 through the cache, then the
 * sender check once more in the RFC 7208 mode on the zone itself: it must
 * always conclude (one of the seven results, with its texts), evaluate at
 * most kRfcMaxDnsTerms DNS terms and send at most
 * fuzz::kRfcMaxQueriesPerCheck queries. The cached check and the RFC 7208
 * check run with the trace on: it must not change the outcome, and its
 * text tree must be plain ASCII and its JSON (whole, and each shorter form
 * for a small room) valid JSON. Each must end with a valid result, reason and error code (concluded,
 * unless no record could be had),
 * with at most kMaxDnsMechs + 1 DNS mechanisms evaluated and no more DNS
 * queries than fuzz::kMaxQueriesPerCheck. The largest number of queries
 * one check sent is reported whenever it grows ("worst case").
 * Owns: the server (made once), the zone, request and responses of one
 * input.
 * Trust: the input is any bytes.
 * Limits: those of the evaluation; names and records as the zone accepts.
 * Errors: a broken property aborts.
 */
#include <varden/spf_dns.h>
#include <varden/spf_request.h>
#include <varden/spf_response.h>
#include <varden/spf_server.h>
#include <varden/spf_trace.h>

#include "dns_bound.h"
#include "fuzz_support.h"
#include "json_check.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

constexpr const char *kClient4 = "192.0.2.1";
constexpr const char *kClient6 = "2001:db8::1";

// A TXT value in zone-file form: quoted strings of at most 255 bytes, with
// quotes, backslashes and bytes outside printable ASCII escaped.
std::string quoted(const std::string &text) {
    std::string out;
    size_t i = 0;
    do {
        out += out.empty() ? "\"" : " \"";
        size_t end = i + 255 < text.size() ? i + 255 : text.size();
        for (; i < end; i++) {
            unsigned char c = static_cast<unsigned char>(text[i]);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c > 0x7e) {
                char esc[5];
                snprintf(esc, sizeof esc, "\\%03u", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
        out += '"';
    } while (i < text.size());
    return out;
}

int herrno_of(char c) {
    switch (c) {
    case '1': return SPF_DNS_HOST_NOT_FOUND;
    case '2': return SPF_DNS_TRY_AGAIN;
    case '3': return SPF_DNS_NO_RECOVERY;
    default: return SPF_DNS_NO_DATA;
    }
}

int type_of(char c) {
    switch (c) {
    case 'a': return SPF_DNS_RR_A;
    case '6': return SPF_DNS_RR_AAAA;
    case 'm': return SPF_DNS_RR_MX;
    case 'p': return SPF_DNS_RR_PTR;
    case 't': return SPF_DNS_RR_TXT;
    default: return SPF_DNS_RR_ANY;
    }
}

// Adds one input line to the zone; lines the zone refuses are dropped.
void add_line(SPF_dns_server_t *zone, const std::string &line, const std::string &reverse) {
    if (line.size() < 2) return;
    size_t sp = line.find(' ');
    std::string name = line.substr(1, sp == std::string::npos ? std::string::npos : sp - 1);
    std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (name == "@") name = reverse;
    if (name.empty()) return;
    switch (line[0]) {
    case 'S': SPF_dns_zone_add(zone, name.c_str(), SPF_DNS_RR_TXT, quoted("v=spf1 " + value).c_str()); break;
    case 'T': SPF_dns_zone_add(zone, name.c_str(), SPF_DNS_RR_TXT, quoted(value).c_str()); break;
    case 'A': SPF_dns_zone_add(zone, name.c_str(), SPF_DNS_RR_A, value.c_str()); break;
    case '6': SPF_dns_zone_add(zone, name.c_str(), SPF_DNS_RR_AAAA, value.c_str()); break;
    case 'M': SPF_dns_zone_add(zone, name.c_str(), SPF_DNS_RR_MX, value.c_str()); break;
    case 'C': SPF_dns_zone_add(zone, name.c_str(), SPF_DNS_RR_CNAME, value.c_str()); break;
    case 'P': SPF_dns_zone_add(zone, name.c_str(), SPF_DNS_RR_PTR, value.c_str()); break;
    case 'X':
        SPF_dns_zone_set_outcome(zone, name.c_str(), type_of(value.size() > 1 ? value[1] : '*'),
                                 herrno_of(value.empty() ? '4' : value[0]));
        break;
    default: break;
    }
}

long g_worst = 0;

// One query's response: valid and within the limits. A query that could
// not obtain a record returns its code before any evaluation, leaving the
// result unset or none (no record); an evaluated one ends concluded, with
// a real result and its texts.
void check_response(SPF_dns_server_t *zone, SPF_errcode_t rc, SPF_response_t *r, const char *what) {
    FUZZ_CHECK(r != nullptr, "%s: no response", what);
    int result = static_cast<int>(r->result), reason = static_cast<int>(r->reason);
    int err = static_cast<int>(r->errcode);
    if (rc != SPF_E_NONE && r->dns_mechs_used == 0 && r->received_header == nullptr) {
        FUZZ_CHECK(result == SPF_RESULT_INVALID || result == SPF_RESULT_NONE, "%s: result %d without evaluation",
                   what, result);
    } else {
        FUZZ_CHECK(result >= SPF_RESULT_NEUTRAL && result <= SPF_RESULT_UNKNOWN, "%s: result %d", what,
                   result);
        FUZZ_CHECK(r->received_header != nullptr, "%s: concluded without a Received-SPF header", what);
    }
    FUZZ_CHECK(reason >= SPF_REASON_NONE && reason <= SPF_REASON_SECONDARY_MX, "%s: reason %d", what, reason);
    FUZZ_CHECK(err >= SPF_E_NONE && err <= SPF_E_RECURSION, "%s: error code %d", what, err);
    FUZZ_CHECK(r->dns_mechs_used <= fuzz::kMaxEvaluatedDnsMechs, "%s: %d DNS mechanisms", what,
               r->dns_mechs_used);
    long queries = SPF_dns_zone_lookup_count(zone, nullptr, SPF_DNS_RR_ANY);
    FUZZ_CHECK(queries <= fuzz::kMaxQueriesPerCheck, "%s: %ld DNS queries, bound %ld", what, queries,
               fuzz::kMaxQueriesPerCheck);
    if (queries > g_worst) {
        g_worst = queries;
        fprintf(stderr, "worst case so far: %ld DNS queries in one check (bound %ld), %d DNS mechanisms, %s\n",
                queries, fuzz::kMaxQueriesPerCheck, r->dns_mechs_used, SPF_result_name(r->result));
    }
    SPF_dns_zone_reset_counts(zone);
}

// The RFC 7208 mode's response: always concluded, within its limits.
void check_rfc_response(SPF_dns_server_t *zone, SPF_errcode_t rc, SPF_response_t *r) {
    FUZZ_CHECK(r != nullptr, "RFC 7208 check: no response");
    int result = static_cast<int>(r->result), err = static_cast<int>(r->errcode);
    FUZZ_CHECK(result >= SPF_RESULT_NEUTRAL && result <= SPF_RESULT_UNKNOWN,
               "RFC 7208 check: result %d", result);
    FUZZ_CHECK(rc == r->errcode, "RFC 7208 check: returned %d, stored %d", rc, err);
    FUZZ_CHECK(r->received_header != nullptr, "RFC 7208 check: no Received-SPF header");
    FUZZ_CHECK(err >= SPF_E_NONE && err <= SPF_E_DUPLICATE_MODIFIER, "RFC 7208 check: error code %d",
               err);
    FUZZ_CHECK(r->dns_mechs_used <= varden::kRfcMaxDnsTerms, "RFC 7208 check: %d DNS terms",
               r->dns_mechs_used);
    FUZZ_CHECK(r->void_lookups <= varden::kRfcMaxVoidLookups + 1, "RFC 7208 check: %d void lookups",
               r->void_lookups);
    long queries = SPF_dns_zone_lookup_count(zone, nullptr, SPF_DNS_RR_ANY);
    FUZZ_CHECK(queries <= fuzz::kRfcMaxQueriesPerCheck, "RFC 7208 check: %ld DNS queries, bound %ld",
               queries, fuzz::kRfcMaxQueriesPerCheck);
    SPF_dns_zone_reset_counts(zone);
}

// A traced response's trace: bounded steps ending in the result, a plain
// ASCII tree, valid JSON in every form.
void check_trace(SPF_response_t *r, const char *what) {
    SPF_trace_t *trace = SPF_response_get_trace(r);
    FUZZ_CHECK(trace != nullptr, "%s: no trace", what);
    const int n = SPF_trace_step_count(trace);
    FUZZ_CHECK(n >= 2 && n <= 2001, "%s: %d trace steps", what, n);
    const SPF_trace_step_t *last = SPF_trace_get_step(trace, n - 1);
    FUZZ_CHECK(last->kind == SPF_TRACE_RESULT && last->result == r->result &&
                   last->errcode == r->errcode,
               "%s: the trace's last step is not the result", what);
    const char *text = SPF_trace_text(trace);
    FUZZ_CHECK(text != nullptr && fuzz::plain_ascii(text, true), "%s: trace text not plain ASCII",
               what);
    const char *json = SPF_trace_json(trace);
    FUZZ_CHECK(fuzz::json_valid(json) && fuzz::plain_ascii(json, false), "%s: trace JSON invalid: %s",
               what, json != nullptr ? json : "(null)");
    for (size_t room : {size_t{4000}, size_t{1000}, size_t{300}}) {
        char *fit = SPF_trace_json_within(trace, room);
        if (fit == nullptr) continue;
        FUZZ_CHECK(strlen(fit) <= room && fuzz::json_valid(fit), "%s: trace JSON within %zu: %s",
                   what, room, fit);
        free(fit);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static SPF_server_t *server = [] {
        fuzz::quiet_logs();
        SPF_server_t *s = SPF_server_new(SPF_DNS_RESOLV, 0);
        SPF_dns_free(s->resolver);
        s->resolver = nullptr;
        SPF_server_set_receiving_domain(s, "mx.receiver.fuzz.test");
        return s;
    }();
    if (size == 0) return 0;
    static const int kMechLimits[] = {10, 0, 1, 2, 5, 9, 11, -1};
    static const int kNameLimits[] = {5, 0, 2, 100};
    uint8_t opts = data[0];
    bool ipv6 = (opts & 1) != 0;
    SPF_server_set_max_dns_lookups(server, kMechLimits[(opts >> 1) & 7]);
    SPF_server_set_max_mx_names(server, kNameLimits[(opts >> 4) & 3]);
    SPF_server_set_max_ptr_names(server, kNameLimits[(opts >> 6) & 3]);

    SPF_dns_server_t *zone = SPF_dns_zone_new(nullptr, nullptr, 0);
    FUZZ_CHECK(zone != nullptr, "no zone layer");
    server->resolver = zone;
    char reverse[SPF_DNS_IPV6_REVERSE_SIZE];
    if (ipv6) {
        in6_addr a{};
        inet_pton(AF_INET6, kClient6, &a);
        SPF_dns_ipv6_reverse_name(a, reverse);
    } else {
        in_addr a{};
        inet_pton(AF_INET, kClient4, &a);
        SPF_dns_ipv4_reverse_name(a, reverse);
    }
    fuzz::Reader in(data + 1, size - 1);
    while (!in.at_end()) add_line(zone, in.until('\n'), reverse);

    SPF_request_t *req = SPF_request_new(server);
    FUZZ_CHECK(req != nullptr, "no request");
    if (ipv6)
        SPF_request_parse_client_ipv6(req, kClient6);
    else
        SPF_request_parse_client_ipv4(req, kClient4);
    SPF_request_set_helo(req, "helo.d0");
    SPF_request_set_sender(req, "user@d0");

    SPF_response_t *resp = nullptr;
    SPF_errcode_t rc = SPF_request_query_sender(req, &resp);
    long direct_queries = SPF_dns_zone_lookup_count(zone, nullptr, SPF_DNS_RR_ANY);
    check_response(zone, rc, resp, "sender check");

    // The same check through a small cache layer (four buckets, so names
    // collide) gives the same outcome and asks the zone no more often.
    SPF_dns_server_t *cache = SPF_dns_cache_new(zone, nullptr, 0, 2);
    FUZZ_CHECK(cache != nullptr, "no cache layer");
    server->resolver = cache;
    // Setting the client again drops the request's kept name behind %{p}.
    if (ipv6)
        SPF_request_parse_client_ipv6(req, kClient6);
    else
        SPF_request_parse_client_ipv4(req, kClient4);
    SPF_response_t *cached = nullptr;
    SPF_request_set_trace(req, 1);
    SPF_errcode_t crc = SPF_request_query_sender(req, &cached);
    long cached_queries = SPF_dns_zone_lookup_count(zone, nullptr, SPF_DNS_RR_ANY);
    FUZZ_CHECK(cached_queries <= direct_queries, "%ld queries through the cache, %ld without",
               cached_queries, direct_queries);
    check_response(zone, crc, cached, "cached sender check");
    check_trace(cached, "cached sender check");
    FUZZ_CHECK(crc == rc && cached->result == resp->result && cached->reason == resp->reason &&
                   cached->errcode == resp->errcode,
               "the cache changed the outcome: %d/%d/%d, without it %d/%d/%d", cached->result,
               cached->reason, cached->errcode, resp->result, resp->reason, resp->errcode);
    SPF_response_destroy(cached);
    SPF_response_destroy(resp);

    resp = nullptr;
    rc = SPF_request_query_secondary_mx(req, &resp, "postmaster@d1");
    check_response(zone, rc, resp, "secondary-MX check");
    check_trace(resp, "secondary-MX check");
    SPF_response_destroy(resp);

    // The RFC 7208 mode on the zone itself; the record is compiled anew by
    // the mode's grammar.
    server->resolver = zone;
    SPF_dns_zone_reset_counts(zone);
    SPF_server_set_rfc7208(server, 1);
    resp = nullptr;
    rc = SPF_request_query_sender(req, &resp);
    check_rfc_response(zone, rc, resp);
    check_trace(resp, "RFC 7208 check");
    SPF_response_destroy(resp);
    SPF_server_set_rfc7208(server, 0);

    SPF_request_free(req);
    server->resolver = nullptr;
    SPF_dns_free(cache);  // and the zone below it
    return 0;
}
